/*
 * Reads the deployment settings file, a line-based "name = value" text that may also hold PEM
 * public-key blocks, into a Deployment. load reads the whole file and hands it to parse, which
 * fills a fresh Deployment; only a successful parse moves it into the caller's object. path picks
 * the file from an environment variable, or else from a build-time default. current caches the
 * result under a mutex and reloads it when the path changes; a file that fails to load is logged,
 * and a default Deployment is cached in its place.
 */
#include "platform/Deployment.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/Log.h"
#include "platform/Url.h"

#ifndef QB_DEPLOYMENT_FILE
#define QB_DEPLOYMENT_FILE "/usr/share/quillbarrow/deployment.conf"
#endif

namespace qb {

namespace {

constexpr const char* kBeginKey = "-----BEGIN PUBLIC KEY-----";
constexpr const char* kEndKey = "-----END PUBLIC KEY-----";

// Strips only spaces, tabs and LF, not CR; all-blank text gives "". For example, "  a b\t" gives
// "a b".
std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t\n");
    if (b == std::string::npos)
        return std::string();
    auto e = s.find_last_not_of(" \t\n");
    return s.substr(b, e - b + 1);
}

// True only when OpenSSL reads a SubjectPublicKeyInfo from the first PEM block of the text.
bool isPublicKeyPem(const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    if (!bio)
        return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    return key != nullptr;
}

// host[:port] and nothing else.
bool validServer(const std::string& value) {
    auto url = Url::parse("https://" + value + "/");
    return url && !url->userInfo && url->host && !url->host->empty() && url->path == "/" &&
           !url->query && !url->fragment;
}

// Stops at the first error, with the message prefixed by the line number counted from 1. d may
// then be half filled, and the caller discards it.
bool parse(const std::string& text, const std::string& folder, Deployment& d, std::string& error) {
    std::istringstream in(text);
    std::string line;
    int number = 0;
    std::string key;
    bool inKey = false;
    bool haveHost = false;
    bool haveBundle = false;
    bool haveQrksHost = false;
    while (std::getline(in, line)) {
        ++number;
        // A file edited elsewhere may have CR LF line ends; the keys are
        // compared in their LF form.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::string where = "line " + std::to_string(number) + ": ";
        // Inside a key block, lines are neither trimmed nor checked for comments; each one is
        // appended raw with an LF until the end line.
        if (inKey) {
            key += line + "\n";
            if (trim(line) == kEndKey) {
                if (!isPublicKeyPem(trim(key))) {
                    error = where + "the key block is not a public key";
                    return false;
                }
                // The block is stored as collected: untrimmed, with its LF ends.
                d.pinnedRootKeys.push_back(key);
                inKey = false;
            }
            continue;
        }
        std::string t = trim(line);
        if (t.empty() || t[0] == '#')
            continue;
        // Kept as written: blanks around a key are the comparison's matter.
        if (t == kBeginKey) {
            key = line + "\n";
            inKey = true;
            continue;
        }
        auto eq = t.find('=');
        if (eq == std::string::npos) {
            error = where + "expected \"name = value\"";
            return false;
        }
        std::string name = trim(t.substr(0, eq));
        std::string value = trim(t.substr(eq + 1));
        if (name == "whitelist-host") {
            if (haveHost || !validServer(value)) {
                error = where + "whitelist-host must be given once, as host or host:port";
                return false;
            }
            d.whiteListHost = value;
            haveHost = true;
        } else if (name == "arks-default-host") {
            // Uniqueness is tested through the field itself, which validServer keeps from being
            // set empty; the colon test refuses a port.
            if (!d.arksDefaultHost.empty() || !validServer(value) ||
                value.find(':') != std::string::npos) {
                error = where + "arks-default-host must be given once, as a host name";
                return false;
            }
            d.arksDefaultHost = value;
        } else if (name == "extra-ca-bundle") {
            if (haveBundle || value.empty()) {
                error = where + "extra-ca-bundle must be given once, as a path";
                return false;
            }
            // A relative path is taken against the file's folder, so "ca.pem" in
            // "/etc/qb/deployment.conf" becomes "/etc/qb/ca.pem".
            d.extraCaBundle = value[0] == '/' ? value : folder + "/" + value;
            haveBundle = true;
        } else if (name == "qrks-default-host") {
            if (haveQrksHost || !validServer(value) || value.find(':') != std::string::npos) {
                error = where + "qrks-default-host must be given once, as a host name";
                return false;
            }
            d.qrksDefaultHost = value;
            haveQrksHost = true;
        } else {
            error = where + "unknown setting \"" + name + "\"";
            return false;
        }
    }
    // The text ended before a key block's end line.
    if (inKey) {
        error = "a key block has no end line";
        return false;
    }
    return true;
}

}  // namespace

bool Deployment::load(const std::string& path, Deployment& out, std::string* error) {
    // Binary mode keeps CR bytes for parse, which removes them itself.
    std::ifstream in(path, std::ios::binary);
    std::string why;
    if (!in) {
        why = "cannot be opened";
    } else {
        std::stringstream buffer;
        buffer << in.rdbuf();
        auto slash = path.find_last_of('/');
        // "deployment.conf" gives "."; "/deployment.conf" gives "", which the next call turns into
        // "/".
        std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
        Deployment d;
        if (parse(buffer.str(), folder.empty() ? "/" : folder, d, why)) {
            out = std::move(d);
            return true;
        }
    }
    if (error)
        *error = why;
    return false;
}

std::string Deployment::path() {
    const char* env = getenv(kEnvironmentVariable);
    return env && *env ? std::string(env) : std::string(QB_DEPLOYMENT_FILE);
}

std::shared_ptr<const Deployment> Deployment::current() {
    static std::mutex mutex;
    static std::string loadedPath;
    static std::shared_ptr<const Deployment> loaded;
    std::string p = path();
    std::lock_guard<std::mutex> lock(mutex);
    // Reloads when nothing is cached or the path changed. A failed load is cached too, so it is
    // not retried on every call.
    if (!loaded || p != loadedPath) {
        auto d = std::make_shared<Deployment>();
        std::string error;
        if (!load(p, *d, &error)) {
            writeLog("deployment file %s: %s", p.c_str(), error.c_str());
        }
        loaded = std::move(d);
        loadedPath = p;
    }
    return loaded;
}

}  // namespace qb
