#pragma once

// The text forms the whole system shares: certificate PEM, base64 values,
// hexadecimal and serial number texts.
#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace esign {

enum EncodeMode {
    ENCODE_CERTIFICATE = 0,  // certificate PEM: armour and CR LF line ends
    ENCODE_BASE64 = 1,       // base64 value: 64-character lines, CR LF between them
};

// Strict base64: any character outside the alphabet (CR and LF included) or a
// misplaced padding makes the whole text undecodable. The decoded bytes replace
// whatever out held; an undecodable or empty text leaves out empty and length 0.
void base64Decode(std::string_view text, std::unique_ptr<unsigned char[]>& out, size_t& outLength);

// Base64 of the bytes in 64-character lines separated by CR LF (none after the
// last line); in certificate mode framed by the armour lines, each ended by CR LF.
// Any other mode gives an empty text.
std::string encodeBytes(const unsigned char* bytes, size_t length, int mode);

// Drops trailing space characters (only ' ').
std::string trimRight(std::string_view text);

// Two hexadecimal digits per byte, upper case unless lowerCase.
std::string toHex(const unsigned char* bytes, size_t length, bool lowerCase);

// The serial number as BN_bn2hex writes it; empty when it cannot be converted.
std::string serialNumberToHex(const ASN1_INTEGER* serial);

// SHA-1 of the certificate's DER form as 40 upper-case hexadecimal digits;
// empty when there is no certificate or the digest fails.
std::string certificateFingerprint(const X509* cert);

}  // namespace esign
