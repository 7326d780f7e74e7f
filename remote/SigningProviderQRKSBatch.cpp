// The batch entry of the QRKS provider: all hashes of a session in one run.
#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "esign/Encoding.h"
#include "platform/Log.h"
#include "remote/SigningProviderQRKS.h"

namespace qb {

namespace {

constexpr std::array<std::pair<const char*, const char*>, 4> kTags{{
    {"1.3.14.3.2.26", "{SHA-1}"},
    {"2.16.840.1.101.3.4.2.1", "{SHA-256}"},
    {"2.16.840.1.101.3.4.2.2", "{SHA-384}"},
    {"2.16.840.1.101.3.4.2.3", "{SHA-512}"},
}};

const char* tagOf(const std::string& hashAlgorithm) {
    for (const auto& [oid, tag] : kTags) {
        if (hashAlgorithm == oid)
            return tag;
    }
    return nullptr;
}

std::vector<unsigned char> decodeStrict(const std::string& text) {
    std::unique_ptr<unsigned char[]> bytes;
    size_t length = 0;
    esign::base64Decode(text, bytes, length);
    return std::vector<unsigned char>(bytes.get(), bytes.get() + length);
}

// The service's RSA signature is handed on as sent, line breaks included;
// it must still be base64 of something.
bool decodesAsBase64Lines(std::string text) {
    text.erase(
        std::remove_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }),
        text.end());
    return !decodeStrict(text).empty();
}

}  // namespace

int SigningProviderQRKS::signHashes(const std::string& hashAlgorithm,
                                    const std::vector<std::string>& hashes,
                                    std::vector<std::string>& signatures) {
    constexpr int kFailed = 1;
    const char* tag = tagOf(hashAlgorithm);
    if (!hashes.empty() && !tag)
        return kFailed;
    std::vector<std::string> tagged;
    for (const auto& hash : hashes)
        tagged.push_back(tag + hash);

    resetRun();
    if (!runSigning(tagged))
        return kFailed;
    if (status_ != SigningProviderQRKSStatusCode::OK)
        return kFailed;
    auto certificate =
        selectedCertificateInPEM_ ? Certificate::fromPem(*selectedCertificateInPEM_) : std::nullopt;
    if (!certificate)
        return kFailed;
    // Signatures pair with the hashes by position: any other count, or a list
    // that did not read, would put a signature on the wrong document.
    if (!signedhashesReadable_ || signedhashes_.size() != hashes.size()) {
        writeLog("the service returned %zu signatures for %zu hashes", signedhashes_.size(),
                 hashes.size());
        return kFailed;
    }

    std::vector<std::string> result;
    if (keyTypeOfCertificate(certificate->pem()) != 3) {
        for (const auto& signature : signedhashes_) {
            if (!decodesAsBase64Lines(signature)) {
                writeLog("the service returned a signature that is no base64");
                return kFailed;
            }
        }
        result = signedhashes_;
    } else {
        for (const auto& signature : signedhashes_) {
            auto der = decodeStrict(signature);
            auto raw = der.empty() ? std::nullopt : rawECDSASignature(der, certificate->pem());
            if (!raw) {
                writeLog("the service returned an EC signature that does not convert");
                return kFailed;
            }
            result.push_back(esign::encodeBytes(raw->data(), raw->size(), esign::ENCODE_BASE64));
        }
    }
    signatures = std::move(result);
    return SUCCESS;
}

}  // namespace qb
