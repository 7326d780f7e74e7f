// Certificate utilities and the text forms shared across the system.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/dsa.h>
#include <openssl/ec.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <unistd.h>
#include <cstdio>
#include <memory>
#include <string>

#include "esign/Encoding.h"
#include "esign/Log.h"
#include "esign/pkiutils.h"
#include "tests/fixtures/CertEdit.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/TestPki.h"

using namespace qb::test;

namespace {

// Deleter for the unique_ptr aliases below, so strings and buffers that the pkiutils functions
// return are released through pkiutils_free rather than delete or free.
struct Freed {
    void operator()(void* p) const { pkiutils_free(p); }
};
using Text = std::unique_ptr<char, Freed>;
using Bytes = std::unique_ptr<unsigned char, Freed>;

// Takes ownership of a returned C string and copies it out; a null result becomes the marker
// "<absent>", so a missing value shows in a failed comparison instead of crashing the std::string
// constructor.
std::string text(char* owned) {
    Text t(owned);
    return t ? std::string(t.get()) : std::string("<absent>");
}

// Builds n consecutive byte values from start; the char cast wraps past 255, e.g. bytesOf(3, 254)
// gives 0xFE, 0xFF, 0x00.
std::string bytesOf(size_t n, unsigned char start = 0) {
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += static_cast<char>(start + i);
    return s;
}

std::string encode(const std::string& bytes, int mode) {
    return esign::encodeBytes(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                              mode);
}

// Seeds a one-byte buffer and a length of 99 to see what base64Decode does with them on failure: a
// zero length while the buffer is still held reads as "<stale buffer>", and a zero length with the
// buffer released reads as "".
std::string decode(const std::string& base64) {
    std::unique_ptr<unsigned char[]> out(new unsigned char[1]);
    size_t length = 99;
    esign::base64Decode(base64, out, length);
    if (length == 0)
        return out ? "<stale buffer>" : "";
    return std::string(reinterpret_cast<char*>(out.get()), length);
}

// Reads the bytes as an unsigned big-endian number, so leading zero bytes are lost; the caller
// owns the BIGNUM.
BIGNUM* bnOfBytes(const std::string& bytes) {
    return BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                     static_cast<int>(bytes.size()), nullptr);
}

// DER of an ECDSA-Sig-Value with the given big-endian r and s.
std::string ecdsaDer(const std::string& r, const std::string& s) {
    // ECDSA_SIG_set0 takes over both BIGNUMs, so only the signature is freed. i2d with a null
    // output pointer makes OpenSSL allocate the DER, which is copied before OPENSSL_free. DSA
    // signatures use the same SEQUENCE of two INTEGERs, so the DSA test reuses this.
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, bnOfBytes(r), bnOfBytes(s));
    unsigned char* der = nullptr;
    int n = i2d_ECDSA_SIG(sig, &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    return out;
}

// Function-local static, so the root certificate and key are made once per process and shared by
// every test here.
const TestIdentity& ca() {
    static TestIdentity id = makeCA("Test Root");
    return id;
}

// A certificate with the given key kind, signed by the shared root, with all other options at
// their defaults.
TestIdentity issue(KeyKind key) {
    CertOptions o;
    o.key = key;
    return issueCert(ca(), o);
}

// A DSA key of 1024 bits with a 160-bit q: r and s of 20 bytes each.
std::shared_ptr<EVP_PKEY> dsaKey() {
    // Parameters are generated first and a key context is built from them; the context keeps its
    // own reference to the parameters, which is why they can be freed on the next line and keygen
    // still works.
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> paramContext(
        EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* params = nullptr;
    EVP_PKEY_paramgen_init(paramContext.get());
    EVP_PKEY_CTX_set_dsa_paramgen_bits(paramContext.get(), 1024);
    EVP_PKEY_CTX_set_dsa_paramgen_q_bits(paramContext.get(), 160);
    EVP_PKEY_paramgen(paramContext.get(), &params);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> keyContext(
        EVP_PKEY_CTX_new(params, nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY_free(params);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_keygen_init(keyContext.get());
    EVP_PKEY_keygen(keyContext.get(), &key);
    return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

// A signature over data in the form a token gives it: PKCS#1 v1.5 over the
// bytes as they are, or r followed by s.
std::string tokenSignature(EVP_PKEY* key, const std::string& data) {
    // No message digest is set on the context, so data is signed exactly as given, like a token's
    // raw sign operation.
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY_sign_init(context.get());
    const int base = EVP_PKEY_get_base_id(key);
    if (base == EVP_PKEY_RSA)
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING);
    // Sized to the key's largest signature; EVP_PKEY_sign writes back the real length, and the
    // resize trims it, since DER signatures vary by a byte or two.
    std::string out(static_cast<size_t>(EVP_PKEY_get_size(key)), '\0');
    size_t length = out.size();
    EVP_PKEY_sign(context.get(), reinterpret_cast<unsigned char*>(out.data()), &length,
                  reinterpret_cast<const unsigned char*>(data.data()), data.size());
    out.resize(length);
    // RSA output is already in token form; DSA and EC come out as DER and must become fixed-width
    // r followed by s.
    if (base == EVP_PKEY_RSA)
        return out;
    unsigned char* raw = nullptr;
    size_t rawLength = 0;
    const auto* der = reinterpret_cast<const unsigned char*>(out.data());
    if (base == EVP_PKEY_DSA) {
        pkiutils_convertDSASignature(der, out.size(), &raw, &rawLength);
    } else {
        std::string pem = issue(KeyKind::P256).certPem();  // only the curve's order counts
        pkiutils_convertECDSASignature(der, out.size(), pem.c_str(), &raw, &rawLength);
    }
    // Hands the converted buffer to pkiutils_free when the function returns, after the copy on the
    // next line has been made.
    Bytes owned(raw);
    return std::string(reinterpret_cast<char*>(raw), rawLength);
}

}  // namespace

// 48 bytes encode to exactly one 64-character line with no line break; 49 bytes spill into a
// second line after a CRLF, where the single leftover byte takes four characters with padding: 64
// + 2 + 4.
TEST(TextForms, Base64ValueLinesAndCertificateFraming) {
    EXPECT_EQ(encode(bytesOf(48), esign::ENCODE_BASE64).size(), 64u);
    EXPECT_EQ(encode(bytesOf(48), esign::ENCODE_BASE64).find('\r'), std::string::npos);

    std::string two = encode(bytesOf(49), esign::ENCODE_BASE64);
    ASSERT_EQ(two.size(), 64u + 2 + 4);
    EXPECT_EQ(two.substr(64, 2), "\r\n");
    EXPECT_EQ(two.substr(66), "MA==");

    std::string der = bytesOf(100, 7);
    // The certificate form puts CRLF after the header, after the base64 body and after the footer.
    std::string pem = encode(der, esign::ENCODE_CERTIFICATE);
    EXPECT_EQ(pem, "-----BEGIN CERTIFICATE-----\r\n" + encode(der, esign::ENCODE_BASE64) +
                       "\r\n-----END CERTIFICATE-----\r\n");
    EXPECT_EQ(encode(der, 2), "");
    EXPECT_EQ(encode("", esign::ENCODE_BASE64), "");
}

TEST(TextForms, StrictBase64Reading) {
    std::string bytes = bytesOf(49, 200);
    std::string lines = encode(bytes, esign::ENCODE_BASE64);
    // Joins the two lines without their CRLF; the decoder accepts that unbroken form, while the
    // line-broken text is in the rejected list below.
    std::string flat = lines.substr(0, 64) + lines.substr(66);
    EXPECT_EQ(decode(flat), bytes);
    EXPECT_EQ(decode("QQ=="), "A");
    EXPECT_EQ(decode("QUI="), "AB");

    // Each of these reads as nothing, and any earlier buffer is gone.
    std::string bad[] = {"",     lines,  flat + "\n", " QUJD", "QUJ",
                         "Q===", "QQ=A", "QQ==QUJD",  "QU-D",  "QUJD\xc3\xa9QQ=="};
    for (const auto& b : bad)
        EXPECT_EQ(decode(b), "") << b;
}

TEST(TextForms, HexTrimAndSerialText) {
    const unsigned char b[] = {0x0A, 0xFF};
    EXPECT_EQ(esign::toHex(b, 2, false), "0AFF");
    // The third argument selects lowercase digits; each byte always gives two digits, so 0x0A is
    // "0A".
    EXPECT_EQ(esign::toHex(b, 2, true), "0aff");
    EXPECT_EQ(esign::toHex(b, 0, false), "");

    // A 10-character label padded with 22 spaces to 32 characters; only trailing spaces go, and a
    // trailing tab or a leading space stays.
    EXPECT_EQ(esign::trimRight("Card #0001" + std::string(22, ' ')), "Card #0001");
    EXPECT_EQ(esign::trimRight(std::string(32, ' ')), "");
    EXPECT_EQ(esign::trimRight(" a\t "), " a\t");

    struct {
        long value;
        const char* text;
    } serials[] = {{0, "0"}, {0xA1, "A1"}, {0x0100, "0100"}, {-0x1F, "-1F"}};
    for (const auto& s : serials) {
        ASN1_INTEGER* i = ASN1_INTEGER_new();
        ASN1_INTEGER_set(i, s.value);
        EXPECT_EQ(esign::serialNumberToHex(i), s.text);
        ASN1_INTEGER_free(i);
    }
}

TEST(Pkiutils, FingerprintNamesAndPublicKey) {
    CertOptions o;
    // A common name with non-ASCII UTF-8: the one-line form escapes each such byte as \xHH, while
    // getCommonName returns the UTF-8 unchanged.
    o.commonName = "Anna \xc3\x85str\xc3\xb6m";
    TestIdentity id = issueCert(ca(), o);
    std::string pem = id.certPem();
    std::string crlf = encode(id.certDer(), esign::ENCODE_CERTIFICATE);

    EXPECT_EQ(text(pkiutils_getFingerprint(pem.c_str())), id.fingerprintHex());
    // The fingerprint comes out the same for LF and CRLF PEM, because it is taken over the
    // certificate and not over the text.
    EXPECT_EQ(text(pkiutils_getFingerprint(crlf.c_str())), id.fingerprintHex());
    // The second argument picks the name: 0 the subject, 1 the issuer.
    EXPECT_EQ(text(pkiutils_getNameOneline(pem.c_str(), 0)),
              "/O=Quillbarrow Test/CN=Anna \\xC3\\x85str\\xC3\\xB6m");
    EXPECT_EQ(text(pkiutils_getNameOneline(pem.c_str(), 1)), "/O=Quillbarrow Test/CN=Test Root");
    EXPECT_EQ(text(pkiutils_getCommonName(pem.c_str(), 0)), o.commonName);
    EXPECT_EQ(text(pkiutils_getCommonName(pem.c_str(), 1)), "Test Root");
    EXPECT_EQ(text(pkiutils_getSubjectSerialNumber(pem.c_str())), "<absent>");
    EXPECT_EQ(text(pkiutils_getPublicKeyPEM(pem.c_str())), id.publicKeyPem());

    std::unique_ptr<X509, void (*)(X509*)> cert(pkiutils_readCertificate(crlf.c_str()), X509_free);
    ASSERT_NE(cert, nullptr);
    // OpenSSL sets EXFLAG_SET only once it has cached the extensions, so the returned certificate
    // has already had them processed.
    EXPECT_NE(X509_get_extension_flags(cert.get()) & EXFLAG_SET, 0u) << "extensions cached";
}

TEST(Pkiutils, FirstAttributeOnlyAndMissingAttributes) {
    // Adds a second CN after the first and a subject serialNumber, then removes the issuer's CN;
    // X509_NAME_delete_entry returns the removed entry, which the caller must free.
    TestIdentity edited = editCert(issue(KeyKind::P256), ca(), [](X509* c) {
        X509_NAME* name = X509_get_subject_name(c);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("Second"), -1, -1, 0);
        X509_NAME_add_entry_by_txt(name, "serialNumber", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("PNOEE-1"), -1, -1, 0);
        X509_NAME* issuer = X509_get_issuer_name(c);
        X509_NAME_ENTRY_free(
            X509_NAME_delete_entry(issuer, X509_NAME_get_index_by_NID(issuer, NID_commonName, -1)));
    });
    std::string pem = edited.certPem();
    // Only the first CN is returned, and an issuer with no CN gives null.
    EXPECT_EQ(text(pkiutils_getCommonName(pem.c_str(), 0)), "Test Signer");
    EXPECT_EQ(text(pkiutils_getSubjectSerialNumber(pem.c_str())), "PNOEE-1");
    EXPECT_EQ(text(pkiutils_getCommonName(pem.c_str(), 1)), "<absent>");
}

TEST(Pkiutils, TextThatIsNoCertificate) {
    std::string der = issue(KeyKind::P256).certDer();
    // Empty text, plain text, raw DER and a PEM frame around a body that is no certificate all
    // fail the same way: null for text results, 0 for the integer ones.
    std::string notPem[] = {"", "garbage", der,
                            "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"};
    for (const auto& candidate : notPem) {
        const char* pem = candidate.c_str();
        EXPECT_EQ(pkiutils_readCertificate(pem), nullptr);
        EXPECT_EQ(text(pkiutils_getFingerprint(pem)), "<absent>");
        EXPECT_EQ(text(pkiutils_getNameOneline(pem, 0)), "<absent>");
        EXPECT_EQ(text(pkiutils_getCommonName(pem, 0)), "<absent>");
        EXPECT_EQ(text(pkiutils_getPublicKeyPEM(pem)), "<absent>");
        EXPECT_EQ(pkiutils_getKeyType(pem), 0);
        EXPECT_EQ(pkiutils_getECOrderSize(pem), 0);
    }
    EXPECT_EQ(pkiutils_readCertificate(nullptr), nullptr);
    // Must accept null without effect.
    pkiutils_free(nullptr);
    EXPECT_EQ(text(pkiutils_getOpenSSLVersion()).rfind("OpenSSL 3.", 0), 0u);
}

TEST(Pkiutils, KeyTypesAndOrderSizes) {
    struct {
        KeyKind key;
        int type;
        int orderSize;
    } cases[] = {{KeyKind::RSA2048, 1, 0}, {KeyKind::P256, 3, 32},  {KeyKind::P384, 3, 48},
                 {KeyKind::P521, 3, 66},   {KeyKind::RSAPSS, 0, 0}, {KeyKind::Ed25519, 0, 0}};
    for (const auto& c : cases) {
        std::string pem = issue(c.key).certPem();
        EXPECT_EQ(pkiutils_getKeyType(pem.c_str()), c.type) << static_cast<int>(c.key);
        EXPECT_EQ(pkiutils_getECOrderSize(pem.c_str()), c.orderSize) << static_cast<int>(c.key);
    }
}

TEST(Pkiutils, JoinRSPadsAndRefusesWhatDoesNotFit) {
    std::unique_ptr<BIGNUM, void (*)(BIGNUM*)> r(bnOfBytes("\x01\x02"), BN_free);
    std::unique_ptr<BIGNUM, void (*)(BIGNUM*)> s(bnOfBytes("\x03\x04\x05"), BN_free);
    // Each value is left-padded to n bytes, then the two are joined: r 01 02 becomes 00 01 02, s
    // 03 04 05 fits as it is, giving 2n = 6 bytes.
    Bytes joined(pkiutils_joinRS(r.get(), s.get(), 3));
    ASSERT_NE(joined, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(joined.get()), 6),
              std::string("\x00\x01\x02\x03\x04\x05", 6));

    EXPECT_EQ(Bytes(pkiutils_joinRS(r.get(), s.get(), 2)), nullptr) << "s longer than n";
    EXPECT_EQ(Bytes(pkiutils_joinRS(s.get(), r.get(), 2)), nullptr) << "r longer than n";
    // Null whenever either value is longer than n, or n is zero or negative.
    EXPECT_EQ(Bytes(pkiutils_joinRS(r.get(), s.get(), 0)), nullptr);
    EXPECT_EQ(Bytes(pkiutils_joinRS(r.get(), s.get(), -4)), nullptr);
}

TEST(Pkiutils, ConvertECDSASignature) {
    std::string p256 = issue(KeyKind::P256).certPem();
    // A 31-byte r and a 32-byte s whose top bit is set, so DER gives s a leading sign byte;
    // against P-256's 32-byte order, r gets one zero byte in front, s loses the sign byte, and the
    // output is 64 bytes.
    std::string r31 = "\x7f" + bytesOf(30, 1);
    std::string s32 = "\x80" + bytesOf(31, 40);
    std::string der = ecdsaDer(r31, s32);

    unsigned char* out = nullptr;
    size_t outLength = 0;
    pkiutils_convertECDSASignature(reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                                   p256.c_str(), &out, &outLength);
    Bytes owned(out);
    ASSERT_NE(owned, nullptr);
    ASSERT_EQ(outLength, 64u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 64), std::string(1, '\0') + r31 + s32);

    // No output at all, whatever the caller had set: a signature too long for the
    // curve, one that does not decode, a key that is not EC.
    std::string rsa = issue(KeyKind::RSA2048).certPem();
    struct {
        std::string der;
        std::string pem;
    } failing[] = {{ecdsaDer("\x01" + bytesOf(32), s32), p256},
                   {der.substr(0, der.size() - 1), p256},
                   {"\x30\x00", p256},
                   {der, rsa},
                   {der, "garbage"}};
    for (const auto& f : failing) {
        unsigned char* o = nullptr;
        // A sentinel length: on failure neither the pointer nor the length may be written.
        size_t n = 7;
        pkiutils_convertECDSASignature(reinterpret_cast<const unsigned char*>(f.der.data()),
                                       f.der.size(), f.pem.c_str(), &o, &n);
        EXPECT_EQ(o, nullptr);
        EXPECT_EQ(n, 7u);
        pkiutils_free(o);
    }
}

TEST(Pkiutils, ConvertDSASignature) {
    std::string der = ecdsaDer(bytesOf(19, 1), bytesOf(20, 100));
    unsigned char* out = nullptr;
    size_t outLength = 0;
    pkiutils_convertDSASignature(reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                                 &out, &outLength);
    Bytes owned(out);
    // The 19-byte r gets one leading zero to match the 20-byte s, giving 40 bytes.
    ASSERT_EQ(outLength, 40u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 40),
              std::string(1, '\0') + bytesOf(19, 1) + bytesOf(20, 100));
}

TEST(Pkiutils, VerifyTokenSignature) {
    // Each key kind signs the same data; verification must give 1 only for the right key over the
    // exact data and signature, and 0 for another key of the same kind, a flipped data bit, data
    // one byte short, a flipped or truncated signature, or an empty one.
    const std::string data = std::string("\x30\x31\x30\x0d", 4) + bytesOf(47, 3);
    struct Case {
        const char* name;
        std::shared_ptr<EVP_PKEY> key, other;
    };
    const Case cases[] = {
        {"RSA", issue(KeyKind::RSA2048).key, issue(KeyKind::RSA2048).key},
        {"EC", issue(KeyKind::P256).key, issue(KeyKind::P256).key},
        {"DSA", dsaKey(), dsaKey()},
    };
    auto verify = [&](EVP_PKEY* key, const std::string& signed_, const std::string& signature) {
        return pkiutils_verifyTokenSignature(
            key, reinterpret_cast<const unsigned char*>(signed_.data()), signed_.size(),
            reinterpret_cast<const unsigned char*>(signature.data()), signature.size());
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string signature = tokenSignature(c.key.get(), data);
        ASSERT_FALSE(signature.empty());
        EXPECT_EQ(verify(c.key.get(), data, signature), 1);
        EXPECT_EQ(verify(c.other.get(), data, signature), 0);
        std::string otherData = data;
        otherData[5] ^= 1;
        EXPECT_EQ(verify(c.key.get(), otherData, signature), 0);
        EXPECT_EQ(verify(c.key.get(), data.substr(1), signature), 0);
        std::string tampered = signature;
        // In the r-then-s forms, size / 2 + 1 lands inside the s half, e.g. byte 33 of a 64-byte
        // P-256 signature.
        tampered[tampered.size() / 2 + 1] ^= 1;
        EXPECT_EQ(verify(c.key.get(), data, tampered), 0);
        EXPECT_EQ(verify(c.key.get(), data, signature.substr(1)), 0);
        EXPECT_EQ(verify(c.key.get(), data, ""), 0);
    }
}

TEST(LogLines, PrefixesAndCutAt1023Characters) {
    TempDir dir;
    std::string path = dir.file("stderr");
    // Flushed first so that output already buffered is not written into the capture file.
    fflush(stderr);
    int saved = dup(STDERR_FILENO);
    FILE* file = fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    // The log functions write to the standard error descriptor, which is pointed at the file until
    // it is restored below.
    dup2(fileno(file), STDERR_FILENO);
    std::string longText(2000, 'x');
    esign::logError("e %d", 1);
    esign::logWarn("w %s", "two");
    esign::logInfo("%s", longText.c_str());
    esign::logDebug("d");
    // Restored before fclose, so the standard error descriptor is never left pointing at a closed
    // file.
    dup2(saved, STDERR_FILENO);
    close(saved);
    fclose(file);

    std::string log = readFile(path);
    EXPECT_NE(log.find("] [ERROR] e 1\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] [WARN ] w two\n"), std::string::npos);
    // A 2000-character message is cut to 1023 characters; each level is padded to five characters
    // inside its brackets.
    EXPECT_NE(log.find("] [INFO ] " + std::string(1023, 'x') + "\n"), std::string::npos);
    EXPECT_NE(log.find("] [DEBUG] d\n"), std::string::npos);
}
