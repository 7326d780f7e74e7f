/*
 * Checks TLS servers against pinned root keys and logs connection details. When the pinned check
 * is on, handleServerTrustChallenge takes the last certificate of the server's chain as the root.
 * isPinnedRootCertificate then compares that root's public key PEM, with white space trimmed at
 * both ends, against each pinned key of the current deployment. trimWhitespace decodes UTF-8
 * itself, so it trims Unicode white space and treats malformed bytes as text that is not white
 * space.
 */
#include "session/URLHelper.h"

#include "certificates/Certificate.h"
#include "platform/Deployment.h"
#include "platform/Log.h"

namespace qb {

namespace {

// Code points treated as white space: the ones listed plus U+2000 through U+200A.
bool isWhiteSpace(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// The code point starting at text[i] and its length in bytes; a byte that
// starts no valid sequence counts as one character that is not white space.
char32_t decodeAt(std::string_view text, size_t i, size_t& length) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char b = byte(i);
    length = 1;
    if (b < 0x80)
        return b;
    // The lead byte gives the sequence length: 110xxxxx gives 2, 1110xxxx gives 3 and 11110xxx
    // gives 4. A continuation byte, or a byte of 0xF8 and above, starts no sequence. For example,
    // 0xE2 gives n = 3.
    size_t n = b >= 0xF8 ? 0 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    if (n == 0 || i + n > text.size())
        return 0xFFFD;
    // 0x7F >> n keeps the lead byte's payload bits: for n = 3 the mask is 0x0F, so 0xE2
    // contributes 0x2.
    char32_t c = b & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0xFFFD;
        c = (c << 6) | (byte(i + k) & 0x3F);
    }
    static const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    // Overlong forms, values past U+10FFFF and surrogates are rejected, so each accepted character
    // has exactly one encoding.
    if (c < least[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return 0xFFFD;
    length = n;
    return c;
}

// The start of the last code point before end.
size_t previousStart(std::string_view text, size_t end) {
    size_t i = end - 1;
    size_t steps = 1;
    // Steps back over at most three continuation bytes to reach a possible lead byte.
    while (i > 0 && steps < 4 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) {
        --i;
        ++steps;
    }
    size_t length = 0;
    decodeAt(text, i, length);
    // If the decoded sequence does not end exactly at end, the last byte alone counts as one
    // character, so trimming still moves back one byte at a time.
    return i + length == end ? i : end - 1;
}

}  // namespace

std::string trimWhitespace(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        size_t length = 0;
        if (!isWhiteSpace(decodeAt(text, begin, length)))
            break;
        begin += length;
    }
    // The back is trimmed only down to begin, so an all-space text yields an empty string without
    // the two ends crossing.
    size_t end = text.size();
    while (end > begin) {
        size_t start = previousStart(text, end);
        size_t length = 0;
        if (!isWhiteSpace(decodeAt(text, start, length)))
            break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

bool URLHelper::handleServerTrustChallenge(const std::vector<std::string>& chainDer) const {
    // Off: the standard verification that has already passed decides.
    if (!tarnwickWebServerCertificateExpected_)
        return true;
    // No chain is no root, which is not a pinned one.
    return isPinnedRootCertificate(chainDer.empty() ? std::string() : chainDer.back());
}

bool URLHelper::isPinnedRootCertificate(const std::string& rootDer) {
    auto root = Certificate::fromDer(reinterpret_cast<const unsigned char*>(rootDer.data()),
                                     rootDer.size());
    if (!root)
        return false;
    writeLog("Fingerprint of root certificate: %s", root->fingerprint().c_str());
    if (auto key = publicKeyOfCertificate(root->pem())) {
        writeLog("Public key of root certificate:\n%s", key->pem().c_str());
        const std::string trimmed = trimWhitespace(key->pem());
        auto deployment = Deployment::current();
        // A match with any one pinned key accepts the root.
        for (const auto& pinned : deployment->pinnedRootKeys) {
            if (trimWhitespace(pinned) == trimmed)
                return true;
        }
    }
    writeLog("Certificate is not tarnwick root: %s",
             escapeForLog(distinguishedName(root->pem(), 0)).c_str());
    return false;
}

void URLHelper::logTransactionMetrics(const std::vector<HttpTransaction>& transactions) {
    for (const auto& t : transactions) {
        writeLog("connected to host: %s", escapeForLog(t.host).c_str());
        writeLog("negotiated TLS protocol version: %s", tlsVersionName(t.tlsVersion).c_str());
    }
}

// Values not listed, and a missing version, give "unknown".
std::string URLHelper::tlsVersionName(std::optional<int> version) {
    if (!version)
        return "unknown";
    switch (*version) {
        case 0x0301:
            return "TLS 1.0";
        case 0x0302:
            return "TLS 1.1";
        case 0x0303:
            return "TLS 1.2";
        case 0x0304:
            return "TLS 1.3";
        case 0xFEFD:
            return "DTLS 1.2";
        case 0xFEFF:
            return "DTLS 1.0";
        default:
            return "unknown";
    }
}

}  // namespace qb
