/*
 * Converts between bytes and the shared text forms. A strict base64 decoder is written out by
 * hand, and a base64 encoder built on EVP_EncodeBlock adds line breaks and optional certificate
 * armour. Hexadecimal helpers cover raw bytes, serial numbers and SHA-1 fingerprints. The
 * functions keep no state and may be called in any order.
 */
#include "esign/Encoding.h"

#include <openssl/evp.h>

#include <algorithm>

#include "esign/OpenSslPtr.h"

namespace esign {

namespace {

// Index in the standard alphabet; -1 for anything else, '=' and line breaks included.
int base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

}  // namespace

void base64Decode(std::string_view text, std::unique_ptr<unsigned char[]>& out, size_t& outLength) {
    out.reset();
    outLength = 0;
    if (text.empty() || text.size() % 4 != 0)
        return;
    // Padding is judged from the last two characters only. Worked: "QQ==" has padding 2 and length
    // 4 / 4 * 3 - 2 = 1.
    size_t padding = 0;
    if (text.back() == '=')
        padding = text[text.size() - 2] == '=' ? 2 : 1;
    size_t length = text.size() / 4 * 3 - padding;
    std::unique_ptr<unsigned char[]> bytes(new (std::nothrow) unsigned char[length]);
    if (!bytes)
        return;

    size_t written = 0;
    for (size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        unsigned int group = 0;
        for (size_t j = 0; j < 4; ++j) {
            unsigned char c = static_cast<unsigned char>(text[i + j]);
            int v = base64Value(c);
            if (v < 0) {
                // '=' only as the padding counted above.
                if (!(c == '=' && last && j >= 4 - padding))
                    return;
                // Padding counts as zero bits; its bytes are cut off below.
                v = 0;
            }
            // Four 6-bit values fill the low 24 bits, which split into three bytes.
            group = (group << 6) | static_cast<unsigned int>(v);
        }
        unsigned char three[3] = {static_cast<unsigned char>(group >> 16),
                                  static_cast<unsigned char>(group >> 8),
                                  static_cast<unsigned char>(group)};
        // Worked: "QQ==" gives group 0x410000, and only its first byte, 0x41, is kept.
        size_t take = last ? 3 - padding : 3;
        for (size_t k = 0; k < take; ++k)
            bytes[written++] = three[k];
    }
    // out is set only after every group has decoded, so any early return leaves it empty.
    out = std::move(bytes);
    outLength = length;
}

std::string encodeBytes(const unsigned char* bytes, size_t length, int mode) {
    if (mode != ENCODE_CERTIFICATE && mode != ENCODE_BASE64)
        return {};
    // EVP_EncodeBlock takes an int length and writes a NUL: encode in whole groups
    // of three into a buffer with room for it.
    std::string flat((length + 2) / 3 * 4 + 1, '\0');
    // A multiple of three, so no chunk but the last is padded and the pieces join into one base64
    // text; each chunk also fits the int length.
    constexpr size_t kChunk = 3 * 1024 * 1024;
    size_t outPos = 0;
    for (size_t in = 0; in < length; in += kChunk) {
        size_t n = std::min(kChunk, length - in);
        int w = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(flat.data()) + outPos, bytes + in,
                                static_cast<int>(n));
        outPos += static_cast<size_t>(w);
    }
    // Drops the NUL that EVP_EncodeBlock wrote. Worked: 5 bytes get a buffer of (5 + 2) / 3 * 4 +
    // 1 = 9 and keep 8 characters.
    flat.resize(outPos);

    std::string lines;
    lines.reserve(flat.size() + flat.size() / 64 * 2 + 64);
    for (size_t i = 0; i < flat.size(); i += 64) {
        if (i > 0)
            lines += "\r\n";
        // The last line may be shorter. An empty input gives no lines, and in certificate mode it
        // gives the armour lines with an empty line between them.
        lines.append(flat, i, 64);
    }
    if (mode == ENCODE_BASE64)
        return lines;
    return "-----BEGIN CERTIFICATE-----\r\n" + lines + "\r\n-----END CERTIFICATE-----\r\n";
}

std::string trimRight(std::string_view text) {
    // Worked: "ab  " keeps "ab"; a text of only spaces, or an empty one, gives an empty text.
    size_t end = text.find_last_not_of(' ');
    return end == std::string_view::npos ? std::string() : std::string(text.substr(0, end + 1));
}

std::string toHex(const unsigned char* bytes, size_t length, bool lowerCase) {
    const char* digits = lowerCase ? "0123456789abcdef" : "0123456789ABCDEF";
    std::string out;
    out.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        // High nibble first: byte 0xA7 gives "A7", or "a7" in lower case.
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0f];
    }
    return out;
}

std::string serialNumberToHex(const ASN1_INTEGER* serial) {
    if (!serial)
        return {};
    // Through a BIGNUM; BN_bn2hex writes a negative serial with a leading '-'.
    BignumPtr bn(ASN1_INTEGER_to_BN(serial, nullptr));
    if (!bn)
        return {};
    OpenSslMem<char> hex(BN_bn2hex(bn.get()));
    return hex ? std::string(hex.get()) : std::string();
}

std::string certificateFingerprint(const X509* cert) {
    if (!cert)
        return {};
    // The digest of the DER form, as X509_digest takes it, made here: a
    // certificate read without its key may come from a library context that
    // has no digests.
    unsigned char* der = nullptr;
    // Given a null buffer, i2d_X509 allocates one, which owned then frees.
    int length = i2d_X509(cert, &der);
    if (length <= 0)
        return {};
    OpenSslMem<unsigned char> owned(der);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(der, static_cast<size_t>(length), md, &n, EVP_sha1(), nullptr) != 1)
        return {};
    // SHA-1 gives 20 bytes, so the text has 40 digits.
    return toHex(md, n, false);
}

}  // namespace esign
