#include "platform/TrustStore.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <map>
#include <mutex>

#include "platform/Curl.h"

namespace qb {

namespace {

// The places libcurl would read for a handle left at its defaults.
struct SystemLocations {
    std::string caFile;
    std::string caPath;
};

SystemLocations systemLocations() {
    CurlEasy probe;
    SystemLocations out;
    char* text = nullptr;
    if (curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &text) == CURLE_OK && text)
        out.caFile = text;
    text = nullptr;
    if (curl_easy_getinfo(probe.get(), CURLINFO_CAPATH, &text) == CURLE_OK && text)
        out.caPath = text;
    return out;
}

std::shared_ptr<X509_STORE> readStore(const std::string& extraCaBundle, std::string& error) {
    static const SystemLocations system = systemLocations();
    std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
    if (!store) {
        error = "X509_STORE_new failed";
        return nullptr;
    }
    if (!system.caFile.empty() && X509_STORE_load_file(store.get(), system.caFile.c_str()) != 1) {
        error = "cannot read the CA bundle " + system.caFile;
    } else if (!system.caPath.empty() &&
               X509_STORE_load_path(store.get(), system.caPath.c_str()) != 1) {
        error = "cannot read the CA folder " + system.caPath;
    } else if (!extraCaBundle.empty() &&
               X509_STORE_load_file(store.get(), extraCaBundle.c_str()) != 1) {
        error = "cannot read the CA bundle " + extraCaBundle;
    }
    if (!error.empty()) {
        // Left on the queue, the errors would be taken for the next handshake's.
        ERR_clear_error();
        return nullptr;
    }
    // No partial chains: with an intermediate CA in a bundle the verified chain
    // would end there, and the pinning would compare the intermediate's key.
    // Every chain ends at a self-signed root.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST);
    // OpenSSL decodes a certificate's extensions (its key identifiers among
    // them) on first use and keeps them in the certificate. Two first
    // handshakes at once would have one thread write them while the other
    // reads them; decoded here, before the store is shared, they are only read.
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store.get());
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i)))
            X509_check_purpose(cert, -1, 0);
    }
    ERR_clear_error();
    return store;
}

}  // namespace

std::shared_ptr<X509_STORE> sharedTrustStore(const std::string& extraCaBundle, std::string& error) {
    static std::mutex mutex;
    // Never destroyed: a request may still be on its way out at exit.
    static auto* stores = new std::map<std::string, std::shared_ptr<X509_STORE>>;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = stores->find(extraCaBundle);
    if (it != stores->end())
        return it->second;
    auto store = readStore(extraCaBundle, error);
    if (store)
        stores->emplace(extraCaBundle, store);
    return store;
}

}  // namespace qb
