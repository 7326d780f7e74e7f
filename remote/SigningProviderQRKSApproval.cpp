// The approval of a signing in the mobile app, through the approval connector.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdint>

#include "esign/SecretText.h"
#include "remote/SigningProviderQRKS.h"

namespace qb {

namespace {

// 62 characters, which is the upper bound generateRandomString accepts.
constexpr std::string_view kAlphabet =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// A uniform index below bound from the system's random source.
std::optional<size_t> randomIndex(size_t bound) {
    // The largest multiple of bound that a byte holds: values at or above it
    // would favour the low indexes.
    const unsigned limit = 256u - 256u % static_cast<unsigned>(bound);
    // Rejection sampling: for bound 62 the limit is 256 - 256 % 62 = 248, so bytes 248 to 255 are
    // drawn again. A failing RAND_bytes gives nothing.
    for (;;) {
        unsigned char byte = 0;
        if (RAND_bytes(&byte, 1) != 1)
            return std::nullopt;
        if (byte < limit)
            return byte % bound;
    }
}

}  // namespace

// Draws without replacement: each chosen character leaves the pool, so the characters are
// distinct, and length 62 yields a permutation of the alphabet.
std::optional<std::string> generateRandomString(int length) {
    if (length < 1 || static_cast<size_t>(length) > kAlphabet.size())
        return std::nullopt;
    std::string pool(kAlphabet);
    std::string result;
    for (int i = 0; i < length; ++i) {
        auto index = randomIndex(pool.size());
        if (!index)
            return std::nullopt;
        result += pool[*index];
        pool.erase(*index, 1);
    }
    return result;
}

// Salt "s" with hashes ["h1","h2"] joins to "s,h1,h2". The 32-byte digest encodes to 44 base64
// characters plus a NUL in the 45-byte buffer, and the first 10 are kept.
std::string computeSecureID(const std::string& salt, const std::vector<std::string>& hashes) {
    std::string joined = salt;
    for (const auto& hash : hashes)
        joined += "," + hash;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
    unsigned char encoded[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
    return std::string(reinterpret_cast<const char*>(encoded), 10);
}

// Without a salt it returns nothing, before any sheet opens or request is sent.
std::optional<std::string> SigningProviderQRKS::approveWithTapVouch(
    const std::optional<std::string>& salt, const std::vector<std::string>& unsignedhashes) {
    if (!salt)
        return std::nullopt;
    std::unique_ptr<Sheet> sheet =
        parent_ ? parent_->beginApprovalSheet(computeSecureID(*salt, unsignedhashes)) : nullptr;
    const auto start = std::chrono::steady_clock::now();

    auto approve = [&]() -> std::optional<std::string> {
        if (!startTapVouchConnector(*salt, unsignedhashes))
            return std::nullopt;
        if (canceled(sheet.get()))
            return std::nullopt;
        std::string evidence;
        if (!checkTapVouchConnectorStatus(evidence))
            return std::nullopt;
        if (!evidence.empty())
            return evidence;
        // Up to kPollLimit further checks after the first one, 301 status requests at most. Any
        // status other than WAITING_FOR_APPROVAL without evidence ends the wait with nothing.
        for (int polls = 0;; ++polls) {
            if (statusTapVouchConnector_ !=
                    SigningProviderQRKSTapVouchConnetorStatusCode::WAITING_FOR_APPROVAL ||
                polls >= kPollLimit)
                return std::nullopt;
            pause(pollingTimeInterval_);
            if (canceled(sheet.get()))
                return std::nullopt;
            if (!checkTapVouchConnectorStatus(evidence))
                return std::nullopt;
            if (!evidence.empty())
                return evidence;
        }
    };
    // The lambda lets every outcome share the timing log and the closing of the sheet.
    auto result = approve();
    logElapsed(start, "tapvouch");
    if (sheet)
        sheet->close();
    return result;
}

}  // namespace qb
