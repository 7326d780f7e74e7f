// The filter matcher: what each constraint demands of a certificate, and the
// validity period at its boundaries.
#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <map>
#include <string>

#include "esign/CertificateInfo.h"
#include "esign/FilterCheck.h"
#include "esign/TimeSource.h"
#include "tests/fixtures/CertEdit.h"
#include "tests/fixtures/TestPki.h"

using namespace qb::test;

namespace {

const char* const kQcESign = "0.4.0.1862.1.6.1";
const char* const kQcESeal = "0.4.0.1862.1.6.2";
const char* const kQcWeb = "0.4.0.1862.1.6.3";

// Lowercases byte by byte. The cast to unsigned char keeps bytes above 0x7F from reaching tolower
// as negative values, which is undefined. The string is taken by value, so the caller's copy stays
// unchanged.
std::string lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// Certificates of one CA, by name, and the texts the filters refer to.
class Certificates {
  public:
    // Every certificate here is issued by the one CA made in this initializer. That is why the
    // $SKI, $ISSUER and $CASERIAL texts below describe the issuer of each of them.
    Certificates() : ca_(makeCA("Test Root", KeyKind::P256)) {
        add("plain", {});
        // Resetting the optional drops the key usage extension altogether, rather than writing one
        // with no bits.
        add("noKeyUsage", [] {
            CertOptions o;
            o.keyUsage.reset();
            return o;
        }());
        add("agreementDecipherOnly", [] {
            CertOptions o;
            // Only two key usage bits are set. The table expects keyAgreement and decipherOnly to
            // read as set, and digitalSignature and encipherOnly as clear.
            o.keyUsage = 0x08u | 0x8000u;
            return o;
        }());
        // The table expects qcFull to satisfy compliance, QSCD and ESIGN, and qcComplianceOnly
        // compliance without QSCD. It expects qcESignThenUnknown to show no QSCD, and
        // qcESealThenWeb to show QSCD.
        add("qcFull", qc(qcStatements(true, true, {kQcESign})));
        add("qcComplianceOnly", qc(qcStatements(true, false)));
        // ESIGN followed by an unlisted identifier fails a qcType ESIGN filter. With
        // qcESealThenWeb, where WEB matches and ESEAL does not, the table expects the last type in
        // the list to decide.
        add("qcESignThenUnknown", qc(qcStatements(false, false, {kQcESign, "1.2.3.4"})));
        add("qcESealThenWeb", qc(qcStatements(false, true, {kQcESeal, kQcWeb})));
        // A statement that is no SEQUENCE: the extension does not decode.
        add("qcUndecodable", qc(std::string("\x30\x03\x02\x01\x05", 5)));
        // QcType whose info is an identifier rather than a list.
        add("qcTypeNotAList", qc(std::string("\x30\x13\x30\x11\x06\x06\x04\x00\x8e\x46\x01\x06"
                                             "\x06\x07\x04\x00\x8e\x46\x01\x06\x01",
                                             21)));
        // Written with a leading 00 so the table can show that the stored serial still compares as
        // A1.
        add("serialA1", [] {
            CertOptions o;
            o.serialHex = "00A1";
            return o;
        }());
        // The table expects "00" to match a zero serial but an empty filter text not to, so zero
        // still needs at least one digit.
        add("serialZero", [] {
            CertOptions o;
            o.serialHex = "0";
            return o;
        }());
        // The table expects akiFull to carry key id, issuer and serial, and akiIssuerAndSerial
        // only the latter two. plain carries the key id alone.
        add("akiFull", [] {
            CertOptions o;
            o.authorityKeyIdentifier = CertOptions::Aki{true, true};
            return o;
        }());
        add("akiIssuerAndSerial", [] {
            CertOptions o;
            o.authorityKeyIdentifier = CertOptions::Aki{false, true};
            return o;
        }());
        add("akiNone", [] {
            CertOptions o;
            // akiNone has no authority key identifier extension at all. akiEmpty below has one
            // with no members. A filter entry {} tells them apart: it fails on akiNone and passes
            // on akiEmpty.
            o.authorityKeyIdentifier.reset();
            return o;
        }());
        // An authority key identifier extension that names nothing.
        pems_["akiEmpty"] =
            editCert(issueCert(ca_, p256()), ca_, [](X509* c) {
                // The extension value becomes a SEQUENCE with no members. This entry goes straight
                // into pems_, so it has no fingerprint.
                setRawExtension(c, NID_authority_key_identifier, std::string("\x30\x00", 2));
            }).certPem();

        // Upper- and lower-case forms of the same value let the table show that hex texts compare
        // without regard to case.
        vars_["$FP"] = fingerprints_["plain"];
        vars_["$fp"] = lower(fingerprints_["plain"]);
        vars_["$SKI"] = ca_.subjectKeyIdHex();
        vars_["$ski"] = lower(ca_.subjectKeyIdHex());
        vars_["$ISSUER"] = ca_.subjectRfc2253();
        vars_["$CASERIAL"] = ca_.serialHex();
        // $caserial adds a leading 00 as well as lowercasing. The akiFull match with it shows that
        // neither case nor leading zeros count in authorityCertSerialNumber.
        vars_["$caserial"] = "00" + lower(ca_.serialHex());
    }

    // at() throws std::out_of_range for an unknown name, so a misspelt certificate in the table
    // fails the test instead of reading an empty PEM.
    const std::string& pem(const std::string& name) const { return pems_.at(name); }

    // Replaces the $ names in a filters text.
    std::string expand(std::string json) const {
        // In reverse key order, a name that is a prefix of another sorts after it and is replaced
        // second. Every occurrence of each name is replaced, not just the first.
        for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
            for (size_t at = json.find(it->first); at != std::string::npos;
                 at = json.find(it->first, at))
                json.replace(at, it->first.size(), it->second);
        }
        return json;
    }

  private:
    // Used only for akiEmpty, which is issued outside add().
    static CertOptions p256() {
        CertOptions o;
        o.key = KeyKind::P256;
        return o;
    }
    // Options that differ from the defaults only in the raw DER of the QC statements extension.
    static CertOptions qc(const std::string& der) {
        CertOptions o;
        o.qcStatementsDer = der;
        return o;
    }
    // Stores both the PEM and the fingerprint under the name. Adding a name twice would overwrite
    // the earlier entry.
    void add(const std::string& name, CertOptions o) {
        o.key = KeyKind::P256;  // quick to make; the key plays no part here
        TestIdentity id = issueCert(ca_, o);
        pems_[name] = id.certPem();
        fingerprints_[name] = id.fingerprintHex();
    }

    // The issuing CA; its key id, subject and serial supply $SKI, $ISSUER and $CASERIAL.
    TestIdentity ca_;
    std::map<std::string, std::string> pems_;
    std::map<std::string, std::string> fingerprints_;
    std::map<std::string, std::string> vars_;
};

// A function-local static builds the set on the first call and shares it across every
// parameterized case. Since C++11 its initialization is thread-safe.
const Certificates& certificates() {
    static Certificates c;
    return c;
}

// expected is the return of Filter_checkCertificate: 1 on a match, 0 on no match, -1 when the
// filters text does not read.
struct MatchCase {
    const char* certificate;
    const char* filters;
    int expected;
};

// gtest calls this to name a failing parameter, so the output shows the certificate and filters
// instead of raw bytes.
void PrintTo(const MatchCase& c, std::ostream* os) {
    *os << c.certificate << " " << c.filters;
}

class Matcher : public testing::TestWithParam<MatchCase> {};

TEST_P(Matcher, AnswersAsExpected) {
    const MatchCase& c = GetParam();
    std::string filters = certificates().expand(c.filters);
    std::string pem = certificates().pem(c.certificate);
    // The validity argument is 0, so these answers depend only on the filters and never on the
    // clock.
    EXPECT_EQ(Filter_checkCertificate(pem.c_str(), 0, filters.c_str()), c.expected)
        << c.certificate << " with " << filters;
}

// Every filters text in this table reads, so each expected value is 1 or 0 and never -1.
INSTANTIATE_TEST_SUITE_P(
    Table, Matcher,
    testing::Values(
        // Key usage: without the extension every bit counts as set.
        MatchCase{"noKeyUsage", R"([{"keyUsage":{"nonRepudiation":true}}])", 1},
        MatchCase{"noKeyUsage", R"([{"keyUsage":{"nonRepudiation":false}}])", 0},
        MatchCase{"plain",
                  R"([{"keyUsage":{"digitalSignature":true,"nonRepudiation":true,)"
                  R"("keyEncipherment":false,"decipherOnly":false}}])",
                  1},
        MatchCase{"plain", R"([{"keyUsage":{"keyEncipherment":true}}])", 0},
        MatchCase{
            "agreementDecipherOnly",
            R"([{"keyUsage":{"keyAgreement":true,"decipherOnly":true,"encipherOnly":false}}])", 1},
        MatchCase{"agreementDecipherOnly", R"([{"keyUsage":{"decipherOnly":false}}])", 0},
        MatchCase{"agreementDecipherOnly", R"([{"keyUsage":{"digitalSignature":true}}])", 0},
        // QC statements.
        MatchCase{"plain", R"([{"hasQCStatement":false,"hasQCCompliance":false}])", 1},
        MatchCase{"plain", R"([{"hasQCStatement":true}])", 0},
        MatchCase{"qcFull",
                  R"([{"hasQCStatement":true,"hasQCCompliance":true,"hasQCQSCD":true,)"
                  R"("qcType":"ESIGN"}])",
                  1},
        MatchCase{"qcFull", R"([{"qcType":"ESEAL"}])", 0},
        MatchCase{"qcFull", R"([{"qcType":"ESEAL\u0000"}])", 0},
        MatchCase{"qcComplianceOnly", R"([{"hasQCCompliance":true,"hasQCQSCD":false}])", 1},
        MatchCase{"qcComplianceOnly", R"([{"qcType":"ESIGN"}])", 0},
        MatchCase{"qcESignThenUnknown", R"([{"qcType":"ESIGN"}])", 0},
        MatchCase{"qcESignThenUnknown", R"([{"hasQCStatement":true,"hasQCQSCD":false}])", 1},
        MatchCase{"qcESealThenWeb", R"([{"qcType":"WEB","hasQCQSCD":true}])", 1},
        MatchCase{"qcESealThenWeb", R"([{"qcType":"ESEAL"}])", 0},
        MatchCase{"qcUndecodable", R"([{"hasQCStatement":true,"hasQCCompliance":false}])", 1},
        MatchCase{"qcUndecodable", R"([{"hasQCCompliance":true}])", 0},
        MatchCase{"qcTypeNotAList", R"([{"hasQCStatement":true,"qcType":"ESIGN"}])", 0},
        // Fingerprint: case does not count, the whole text does.
        MatchCase{"plain", R"([{"fingerprint":"$fp"}])", 1},
        MatchCase{"plain", R"([{"fingerprint":"$FP"}])", 1},
        MatchCase{"plain", R"([{"fingerprint":"$FP "}])", 0},
        MatchCase{"serialA1", R"([{"fingerprint":"$FP"}])", 0},
        // Serial numbers: case and leading zeros do not count.
        MatchCase{"serialA1", R"([{"serialNumber":"a1"}])", 1},
        MatchCase{"serialA1", R"([{"serialNumber":"0000A1"}])", 1},
        MatchCase{"serialA1", R"([{"serialNumber":"A10"}])", 0},
        MatchCase{"serialZero", R"([{"serialNumber":"00"}])", 1},
        MatchCase{"serialZero", R"([{"serialNumber":""}])", 0},
        // Authority key identifiers: each member present on both sides or on neither.
        MatchCase{"plain", R"([{"acceptedAuthorityKeyIdentifiers":[{"keyIdentifier":"$ski"}]}])",
                  1},
        MatchCase{"plain", R"([{"acceptedAuthorityKeyIdentifiers":[]}])", 0},
        MatchCase{"plain", R"([{"acceptedAuthorityKeyIdentifiers":[{}]}])", 0},
        MatchCase{"plain",
                  R"([{"acceptedAuthorityKeyIdentifiers":[{"keyIdentifier":"$SKI",)"
                  R"("authorityCertSerialNumber":"$CASERIAL"}]}])",
                  0},
        MatchCase{"akiFull", R"([{"acceptedAuthorityKeyIdentifiers":[{"keyIdentifier":"$SKI"}]}])",
                  0},
        MatchCase{"akiFull", R"([{"acceptedAuthorityKeyIdentifiers":[]}])", 0},
        MatchCase{"akiFull",
                  R"([{"acceptedAuthorityKeyIdentifiers":[{"keyIdentifier":"00"},)"
                  R"({"keyIdentifier":"$ski","authorityCertIssuer":"$ISSUER",)"
                  R"("authorityCertSerialNumber":"$caserial"}]}])",
                  1},
        MatchCase{"akiFull",
                  R"([{"acceptedAuthorityKeyIdentifiers":[{"keyIdentifier":"$SKI",)"
                  R"("authorityCertIssuer":"$ISSUER ","authorityCertSerialNumber":"$CASERIAL"}]}])",
                  0},
        MatchCase{"akiIssuerAndSerial",
                  R"([{"acceptedAuthorityKeyIdentifiers":[{"authorityCertIssuer":"$ISSUER",)"
                  R"("authorityCertSerialNumber":"$CASERIAL"}]}])",
                  1},
        MatchCase{"akiIssuerAndSerial", R"([{"acceptedAuthorityKeyIdentifiers":[{}]}])", 0},
        MatchCase{"akiNone", R"([{"acceptedAuthorityKeyIdentifiers":[{}]}])", 0},
        MatchCase{"akiNone", R"([{"serialNumber":"FF"},{}])", 1},
        MatchCase{"akiEmpty", R"([{"acceptedAuthorityKeyIdentifiers":[{}]}])", 1},
        MatchCase{"akiEmpty", R"([{"acceptedAuthorityKeyIdentifiers":[{"keyIdentifier":""}]}])", 0},
        // Lists: empty passes; otherwise one filter must hold in every member.
        MatchCase{"plain", "[]", 1},
        MatchCase{"serialA1", R"([{"serialNumber":"FF"},{"serialNumber":"A1"}])", 1},
        MatchCase{"serialA1", R"([{"serialNumber":"FF"},{"serialNumber":"A1","hasQCQSCD":true}])",
                  0}));

// A missing or unreadable certificate reads as a record with nothing set. Unlike noKeyUsage,
// digitalSignature then counts as clear, and an empty AKI entry fails. Asking for validity gives
// 0, and a text that is no array still gives -1.
TEST(MatcherWithoutCertificate, ReadsAsEmptyRecord) {
    struct {
        const char* filters;
        int checkValidity;
        int expected;
    } cases[] = {{"[]", 0, 1},
                 {"[{}]", 0, 1},
                 {R"([{"keyUsage":{"digitalSignature":false,"decipherOnly":false}}])", 0, 1},
                 {R"([{"keyUsage":{"digitalSignature":true}}])", 0, 0},
                 {R"([{"hasQCStatement":false,"qcType":"WEB"}])", 0, 0},
                 {R"([{"acceptedAuthorityKeyIdentifiers":[{}]}])", 0, 0},
                 {"[]", 1, 0},
                 {"{}", 1, -1}};
    // A garbage text and a null pointer must give the same answer for every case.
    for (const auto& c : cases) {
        EXPECT_EQ(Filter_checkCertificate("no certificate", c.checkValidity, c.filters), c.expected)
            << c.filters;
        EXPECT_EQ(Filter_checkCertificate(nullptr, c.checkValidity, c.filters), c.expected);
    }
}

// Key identifiers compare without regard to case, and serials also ignore leading zeros ("00A1"
// equals "a1"). Issuer names are compared exactly.
TEST(MatcherRecord, AuthorityKeyIdentifierEquality) {
    esign::AuthorityKeyIdentifier a{"0aff", "CN=Root,O=Test", "00A1"};
    esign::AuthorityKeyIdentifier b{"0AFF", "CN=Root,O=Test", "a1"};
    EXPECT_TRUE(a == a);
    EXPECT_TRUE(a == b);
    b.authorityCertIssuer = "cn=Root,O=Test";
    EXPECT_FALSE(a == b) << "issuer names compare byte for byte";
    b.authorityCertIssuer = std::string("CN=Root,O=Test\0x", 16);
    EXPECT_FALSE(a == b) << "and with their length";
    esign::AuthorityKeyIdentifier none;
    EXPECT_TRUE(none == esign::AuthorityKeyIdentifier{});
    // An empty string counts as present, so it differs from the absent member of a default record.
    esign::AuthorityKeyIdentifier emptyKeyId;
    emptyKeyId.keyIdentifier = "";
    EXPECT_FALSE(none == emptyKeyId);
}

// Validity against a fixed clock.
time_t fixedNow() {
    // A constant instant, so that the bounds can be tested to the second.
    return 1900000000;
}

class Validity : public testing::Test {
  protected:
    // setTimeSource swaps the clock the matcher reads. TearDown clears it again so the fixed time
    // does not leak into later tests.
    void SetUp() override { esign::setTimeSource(fixedNow); }
    void TearDown() override { esign::setTimeSource(nullptr); }

    // Issues a certificate from ca_ with the given bounds, in seconds since the epoch.
    std::string issue(time_t notBefore, time_t notAfter) {
        CertOptions o;
        o.key = KeyKind::P256;
        o.notBefore = notBefore;
        o.notAfter = notAfter;
        return issueCert(ca_, o).certPem();
    }
    // The empty list passes on its own, so the result reflects only the validity check.
    int check(const std::string& pem) { return Filter_checkCertificate(pem.c_str(), 1, "[]"); }

    TestIdentity ca_ = makeCA("Test Root", KeyKind::P256);
};

// notBefore equal to now passes and notAfter equal to now fails, so a certificate is valid from
// notBefore up to but not including notAfter.
TEST_F(Validity, FromNotBeforeInclusiveToNotAfterExclusive) {
    const time_t now = fixedNow();
    EXPECT_EQ(check(issue(now, now + 100)), 1);
    EXPECT_EQ(check(issue(now - 100, now + 1)), 1);
    EXPECT_EQ(check(issue(now + 1, now + 100)), 0);
    EXPECT_EQ(check(issue(now - 100, now)), 0);
    EXPECT_EQ(check(issue(now - 100, now - 1)), 0);

    // Issued with notAfter equal to now, so it is expired at the fixed time.
    std::string expired = issue(now - 100, now);
    EXPECT_EQ(Filter_checkCertificate(expired.c_str(), 0, "[]"), 1) << "only when asked for";
    EXPECT_EQ(Filter_checkCertificate(expired.c_str(), 0, "[{}]"), 1);
    EXPECT_EQ(Filter_checkCertificate(expired.c_str(), 1, "[{}]"), 0);
}

TEST_F(Validity, OnlyStrictTimeFormsCompare) {
    // now is 2030-03-17 17:46:40 UTC; every form below lies around it.
    CertOptions p256;
    p256.key = KeyKind::P256;
    // A valid certificate whose time fields each case rewrites.
    TestIdentity base = issueCert(ca_, p256);
    // Each field in turn takes the form; the other one is strict.
    struct {
        bool notAfter;
        int type;
        const char* text;
        int expected;
    } cases[] = {
        {false, V_ASN1_UTCTIME, "300101000000Z", 1},
        {false, V_ASN1_GENERALIZEDTIME, "20300101000000Z", 1},
        {false, V_ASN1_UTCTIME, "3001010000Z", 0},
        {false, V_ASN1_UTCTIME, "300101000000+0000", 0},
        {false, V_ASN1_GENERALIZEDTIME, "20300101000000.5Z", 0},
        {false, V_ASN1_GENERALIZEDTIME, "203001010000Z", 0},
        {true, V_ASN1_UTCTIME, "400101000000Z", 1},
        {true, V_ASN1_UTCTIME, "4001010000Z", 0},
        {true, V_ASN1_GENERALIZEDTIME, "20400101000000+0100", 0},
        {true, V_ASN1_UTCTIME, "40010100000aZ", 0},
    };
    for (const auto& c : cases) {
        // Both bounds are first set to strict GeneralizedTime values around now. Only the field
        // under test is then overwritten, so a 0 can come only from that field's form.
        TestIdentity edited = editCert(base, ca_, [&](X509* x) {
            setTimeText(X509_getm_notBefore(x), V_ASN1_GENERALIZEDTIME, "20300101000000Z");
            setTimeText(X509_getm_notAfter(x), V_ASN1_GENERALIZEDTIME, "20400101000000Z");
            setTimeText(c.notAfter ? X509_getm_notAfter(x) : X509_getm_notBefore(x), c.type,
                        c.text);
        });
        std::string pem = edited.certPem();
        esign::CertificateInfo info(pem.c_str());
        // The edited certificate must still parse, so a 0 comes from the time comparison and not
        // from an unreadable certificate.
        ASSERT_NE(info.certificate(), nullptr) << c.text;
        EXPECT_EQ(check(pem), c.expected) << c.text;
    }
}

}  // namespace
