// Signing 200 SHA-256 hashes on SoftHSM2 through the token signer's flat
// interface, against a bare loop of the PKCS#11 calls the signer makes per
// hash (session, login, key search, sign, logout, close). Prints both times
// and their ratio for an RSA 2048 and a P-256 key. Goal: ratio at most 1.10.
#include <fcntl.h>
#include <p11-kit/pkcs11.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "esign/DialogBridges.h"
#include "esign/HashAlgorithm.h"
#include "esign/PKCS11Module.h"
#include "esign/SigningProviderPKCS11Flat.h"
#include "tests/fixtures/SignatureCheck.h"
#include "tests/fixtures/SoftHsmToken.h"
#include "tests/fixtures/TestPki.h"
#include "tests/fixtures/TokenSigner.h"

using namespace qb::test;
using Clock = std::chrono::steady_clock;

namespace {

// Dotted OID passed to the signer as the hash algorithm and used to look up the DigestInfo prefix
// for the bare RSA loop.
const char* const kSha256 = "2.16.840.1.101.3.4.2.1";
// Number of fresh random hashes signed per key in each round.
constexpr int kHashes = 200;
// Each hash is signed once per round by each path, and only its fastest time over these rounds is
// kept.
constexpr int kRounds = 5;

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Throws with the step's name; main catches it, prints it and exits with 1.
void check(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(what);
}

// Sends the signer's log lines to a file while timing, as the application does.
class LogToFile {
  public:
    // Keeps a duplicate of the current stderr, then points descriptor 2 at the file, opened for
    // appending. The extra descriptor from open is closed because dup2 has already copied it.
    explicit LogToFile(const std::string& path) {
        saved_ = dup(STDERR_FILENO);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    // Puts the saved stderr back and closes the duplicate, so output after the scope reaches the
    // terminal again.
    ~LogToFile() {
        dup2(saved_, STDERR_FILENO);
        close(saved_);
    }

  private:
    int saved_;
};

// Does the whole per-hash sequence from scratch each time, with nothing cached between calls, so
// it is the baseline the signer's cost is compared with. Any step that does not answer CKR_OK
// throws through check.
void bareSign(CK_FUNCTION_LIST_PTR f, CK_SLOT_ID slot, const std::string& pin,
              const std::vector<unsigned char>& id, CK_MECHANISM_TYPE mechanism,
              const std::string& input) {
    CK_SESSION_HANDLE session = 0;
    check(f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) == CKR_OK, "open");
    // C_Login takes a non-const pointer, so the PIN is copied into a writable buffer.
    std::string pinCopy = pin;
    check(f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pinCopy.data()),
                     pinCopy.size()) == CKR_OK,
          "login");
    CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    // Matches private keys whose CKA_ID equals the given bytes; the find step demands exactly one
    // result.
    CK_ATTRIBUTE search[2] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                              {CKA_ID, const_cast<unsigned char*>(id.data()), id.size()}};
    CK_OBJECT_HANDLE key = 0;
    CK_ULONG count = 0;
    check(f->C_FindObjectsInit(session, search, 2) == CKR_OK, "find init");
    check(f->C_FindObjects(session, &key, 1, &count) == CKR_OK && count == 1, "find");
    check(f->C_FindObjectsFinal(session) == CKR_OK, "find final");
    CK_MECHANISM mech = {mechanism, nullptr, 0};
    check(f->C_SignInit(session, &mech, key) == CKR_OK, "sign init");
    auto* data = reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(input.data()));
    CK_ULONG length = 0;
    // The first C_Sign, with a null buffer, only reports the signature length; the second fills a
    // buffer of that size.
    check(f->C_Sign(session, data, input.size(), nullptr, &length) == CKR_OK, "sign length");
    std::vector<unsigned char> signature(length);
    check(f->C_Sign(session, data, input.size(), signature.data(), &length) == CKR_OK, "sign");
    // Results of logout and close are not checked.
    f->C_Logout(session);
    f->C_CloseSession(session);
}

// One hash at a time through each, in turn, so that drifts of the machine's
// speed touch both alike; each hash's fastest time over the rounds counts, so
// that a burst of other work on the machine does not. Answers both totals in
// milliseconds.
std::pair<double, double> timeBoth(const SoftHsmToken& token, const std::string& pem,
                                   const std::string& idHex, bool rsa,
                                   const std::vector<std::string>& hashes) {
    TokenSigner signer = openTokenSigner(SoftHsmToken::kModulePath);
    check(SigningProviderPKCS11_findCertificate(signer.get(), pem.c_str()) == 0, "find");

    // The bare loop shares the module the signer initialised.
    esign::PKCS11Module module;
    check(module.load(SoftHsmToken::kModulePath), "load");
    CK_FUNCTION_LIST_PTR f = module.functions();
    // The signer has already initialised the same module in this process, so only
    // CKR_CRYPTOKI_ALREADY_INITIALIZED passes; CKR_OK or any other result throws.
    check(f->C_Initialize(nullptr) == CKR_CRYPTOKI_ALREADY_INITIALIZED, "initialize");
    std::vector<unsigned char> id;
    // Turns hex pairs into bytes, for example "02" into {0x02}; an odd trailing digit is dropped.
    for (size_t i = 0; i + 1 < idHex.size(); i += 2) {
        id.push_back(static_cast<unsigned char>(std::stoul(idHex.substr(i, 2), nullptr, 16)));
    }
    // CKM_RSA_PKCS signs its input as given, so the DigestInfo prefix is put in front of the hash.
    // CKM_ECDSA signs the bare hash, so it gets no prefix.
    std::string prefix =
        rsa ? std::string(esign::findHashAlgorithm(kSha256)->digestInfoPrefix) : "";
    std::vector<std::string> inputs;
    for (const std::string& hash : hashes)
        inputs.push_back(prefix + *decodeBase64Lines(hash));
    CK_MECHANISM_TYPE mechanism = rsa ? CKM_RSA_PKCS : CKM_ECDSA;

    // 1e30 acts as "no time yet", so the first round's measurement always replaces it.
    std::vector<double> signerMs(hashes.size(), 1e30), bareMs(hashes.size(), 1e30);
    for (int round = 0; round < kRounds; ++round) {
        SigningProviderPKCS11_prepareSigning(signer.get(), static_cast<uint32_t>(hashes.size()));
        for (size_t i = 0; i < hashes.size(); ++i) {
            auto start = Clock::now();
            check(SigningProviderPKCS11_signHash(signer.get(), kSha256, hashes[i].c_str()) == 0,
                  "sign");
            signerMs[i] = std::min(signerMs[i], millisecondsSince(start));
            start = Clock::now();
            bareSign(f, token.slotId(), token.userPin(), id, mechanism, inputs[i]);
            bareMs[i] = std::min(bareMs[i], millisecondsSince(start));
        }
        // Ends each round by clearing the signer's PINs, so the next round does not start with the
        // PINs stored by the previous one.
        SigningProviderPKCS11_clearPINs(signer.get());
    }
    // Sums the per-hash minimums, which can be lower than the total of any single round.
    double signerTotal = 0, bareTotal = 0;
    for (size_t i = 0; i < hashes.size(); ++i) {
        signerTotal += signerMs[i];
        bareTotal += bareMs[i];
    }
    return {signerTotal, bareTotal};
}

}  // namespace

int main() {
    try {
        TempDir work("pkcs11bench");
        TestIdentity ca = makeCA("Bench CA");
        CertOptions options;
        TestIdentity rsa = issueCert(ca, options);
        options.key = KeyKind::P256;
        TestIdentity ec = issueCert(ca, options);
        SoftHsmToken token("Bench token");
        // The ids "01" and "02" must match the ids in the Key list below, which bareSign searches
        // for by CKA_ID.
        token.addIdentity(rsa, "01", "rsa");
        token.addIdentity(ec, "02", "ec");
        std::string pin = token.userPin();
        // Answers every PIN prompt from the signer with the token's user PIN, without a dialog.
        esign::setDialogBridges(
            [pin](const std::string&) { return std::optional<std::string>(pin); }, nullptr);

        struct Key {
            const char* name;
            const TestIdentity* identity;
            const char* id;
            bool rsa;
        };
        for (const Key& key : {Key{"RSA 2048", &rsa, "01", true}, Key{"P-256", &ec, "02", false}}) {
            std::vector<std::string> hashes;
            // New random 32-byte hashes for each key, base64-encoded as the signer's interface
            // takes them.
            for (int i = 0; i < kHashes; ++i)
                hashes.push_back(base64(randomBytes(32)));
            std::string pem = tokenPem(*key.identity);

            double signer = 0, bare = 0;
            {
                // The block restores stderr as soon as timing ends, before the result line is
                // printed.
                LogToFile quiet(work.file("signer.log"));
                std::tie(signer, bare) = timeBoth(token, pem, key.id, key.rsa, hashes);
            }
            // A ratio of 1.0 means the signer costs the same as the bare loop; the goal is at most
            // 1.10.
            printf(
                "%-8s %d hashes: signer %.1f ms (%.3f ms/hash), bare PKCS#11 loop %.1f ms "
                "(%.3f ms/hash), ratio %.3f\n",
                key.name, kHashes, signer, signer / kHashes, bare, bare / kHashes, signer / bare);
        }
        esign::setDialogBridges(nullptr, nullptr);
        return 0;
    } catch (const std::exception& e) {
        fprintf(stderr, "benchmark failed: %s\n", e.what());
        return 1;
    }
}
