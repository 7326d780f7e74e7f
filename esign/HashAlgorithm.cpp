/*
 * Holds a fixed table of the hash algorithms the providers accept and looks entries up by
 * identifier; the table is constant, so the returned pointers stay valid for the whole run.
 */
#include "esign/HashAlgorithm.h"

namespace esign {

namespace {

using namespace std::string_view_literals;

// DigestInfo prefixes of RFC 8017, section 9.2, note 1.
constexpr HashAlgorithm kAlgorithms[] = {
    {""sv, HashKind::NONE, 0, ""sv, ""sv, ""sv},
    {"1.3.14.3.2.26"sv, HashKind::SHA1, 20,
     "\x30\x21\x30\x09\x06\x05\x2b\x0e\x03\x02\x1a\x05\x00\x04\x14"sv, "{SHA-1}"sv, "SHA"sv},
    {"2.16.840.1.101.3.4.2.1"sv, HashKind::SHA256, 32,
     "\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20"sv,
     "{SHA-256}"sv, "SHA-256"sv},
    {"2.16.840.1.101.3.4.2.2"sv, HashKind::SHA384, 48,
     "\x30\x41\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x02\x05\x00\x04\x30"sv,
     "{SHA-384}"sv, "SHA-384"sv},
    {"2.16.840.1.101.3.4.2.3"sv, HashKind::SHA512, 64,
     "\x30\x51\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x03\x05\x00\x04\x40"sv,
     "{SHA-512}"sv, "SHA-512"sv},
};

}  // namespace

// Linear search in table order. Worked: "" finds the first entry, HashKind::NONE, while
// "1.3.14.3.2.26 " with a trailing space finds nothing.
const HashAlgorithm* findHashAlgorithm(std::string_view identifier) {
    for (const auto& algorithm : kAlgorithms) {
        if (algorithm.identifier == identifier)
            return &algorithm;
    }
    return nullptr;
}

}  // namespace esign
