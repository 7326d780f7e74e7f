// How the native core reads FiltersJson: which texts read, which members count,
// and which faults make the whole reading fail (-1).
#include <gtest/gtest.h>

#include <string>

#include "esign/Filter.h"
#include "esign/FilterCheck.h"
#include "tests/fixtures/TestPki.h"

using namespace qb::test;

namespace {

// A certificate with digitalSignature and nonRepudiation, no QC statements,
// serial A1 and an authority key identifier with the key id only.
struct Subject {
    // One CA and one certificate, made once. The table's expected values depend on exactly these
    // properties.
    Subject() {
        TestIdentity ca = makeCA("Test Root", KeyKind::P256);
        CertOptions o;
        o.key = KeyKind::P256;
        o.serialHex = "A1";
        TestIdentity id = issueCert(ca, o);
        pem = id.certPem();
        fingerprint = id.fingerprintHex();
        keyId = ca.subjectKeyIdHex();
    }
    std::string expand(std::string json) const {
        // Only $FP and $SKI exist here, with no lower-case forms. name is a const char*, hence
        // std::string(name).size() for the length to replace.
        for (auto [name, value] : {std::pair{"$FP", fingerprint}, std::pair{"$SKI", keyId}}) {
            for (size_t at = json.find(name); at != std::string::npos; at = json.find(name, at))
                json.replace(at, std::string(name).size(), value);
        }
        return json;
    }
    std::string pem, fingerprint, keyId;
};

// Built on first use and shared by all Reading cases.
const Subject& subject() {
    static Subject s;
    return s;
}

struct ReadCase {
    const char* name;
    std::string json;
    int expected;  // Filter_checkCertificate without the validity check
};

void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

class Reading : public testing::TestWithParam<ReadCase> {};

TEST_P(Reading, Answers) {
    const ReadCase& c = GetParam();
    std::string json = subject().expand(c.json);
    EXPECT_EQ(Filter_checkCertificate(subject().pem.c_str(), 0, json.c_str()), c.expected);
    // An unreadable text must give -1 whatever the certificate, even with validity asked for. On
    // failure, parseFiltersText must also leave the caller's list untouched.
    if (c.expected == -1) {
        // A text that does not read fails before the certificate is looked at.
        EXPECT_EQ(Filter_checkCertificate("no certificate", 1, json.c_str()), -1);
        // Starts with one default Filter, so a cleared or partly filled list would show in the
        // size.
        esign::FilterList kept(1);
        EXPECT_FALSE(esign::parseFiltersText(json.c_str(), kept));
        EXPECT_EQ(kept.size(), 1u) << "the caller's list is left alone";
    }
}

// depth opening brackets, optionally followed by as many closing ones, to probe the nesting bound.
std::string nested(size_t depth, bool closed) {
    return std::string(depth, '[') + (closed ? std::string(depth, ']') : std::string());
}

// Worked bound: "[{\"x\":" opens two levels, so nested(62) reaches 64 and reads, while nested(63)
// reaches 65 and fails the whole text, even inside an ignored member.
INSTANTIATE_TEST_SUITE_P(
    Table, Reading,
    testing::Values(
        // The text as a whole.
        ReadCase{"emptyArray", "[]", 1}, ReadCase{"emptyObjectFilter", "[{}]", 1},
        ReadCase{"whiteSpaceAround", " \r\n\t[ {} ] \n", 1}, ReadCase{"emptyText", "", -1},
        ReadCase{"onlyWhiteSpace", "  ", -1}, ReadCase{"rootObject", "{}", -1},
        ReadCase{"rootString", "\"[]\"", -1}, ReadCase{"rootNull", "null", -1},
        ReadCase{"trailingValue", "[] []", -1}, ReadCase{"trailingGarbage", "[]x", -1},
        ReadCase{"unclosed", "[{}", -1}, ReadCase{"trailingComma", "[{},]", -1},
        ReadCase{"deepNestingUnclosed", nested(100000, false), -1},
        ReadCase{"deepNestingClosed", nested(100000, true), -1},
        // Nesting is bounded even where nothing is read: 64 levels in all.
        ReadCase{"nestingAtTheBoundInIgnoredMember", "[{\"x\":" + nested(62, true) + "}]", 1},
        ReadCase{"nestingPastTheBoundInIgnoredMember", "[{\"x\":" + nested(63, true) + "}]", -1},
        ReadCase{"deepNestingInIgnoredMember", "[{\"x\":" + nested(100000, true) + "}]", -1},
        // Elements of the root.
        ReadCase{"numberElement", "[1]", -1}, ReadCase{"nullElement", "[null]", -1},
        ReadCase{"faultAfterGoodFilter", "[{}, []]", -1},
        // keyUsage must be an object; its flags count only as true or false.
        ReadCase{"keyUsageEmpty", R"([{"keyUsage":{}}])", 1},
        ReadCase{"keyUsageNull", R"([{"keyUsage":null}])", -1},
        ReadCase{"keyUsageArray", R"([{"keyUsage":[]}])", -1},
        ReadCase{"keyUsageTrueIsNoObject", R"([{"keyUsage":true}])", -1},
        ReadCase{"keyUsageFlag", R"([{"keyUsage":{"keyEncipherment":true}}])", 0},
        ReadCase{"keyUsageFlagAsString", R"([{"keyUsage":{"keyEncipherment":"true"}}])", 1},
        ReadCase{"keyUsageFlagAsNumber", R"([{"keyUsage":{"digitalSignature":0}}])", 1},
        ReadCase{"keyUsageOtherName", R"([{"keyUsage":{"DigitalSignature":false}}])", 1},
        // The QC members count only with their own JSON type and exact text.
        ReadCase{"qcStatementTrue", R"([{"hasQCStatement":true}])", 0},
        ReadCase{"qcStatementString", R"([{"hasQCStatement":"true"}])", 1},
        ReadCase{"qcComplianceNull", R"([{"hasQCCompliance":null}])", 1},
        ReadCase{"qcTypeUpper", R"([{"qcType":"ESIGN"}])", 0},
        ReadCase{"qcTypeLower", R"([{"qcType":"esign"}])", 1},
        ReadCase{"qcTypeWithBlank", R"([{"qcType":"WEB "}])", 1},
        ReadCase{"qcTypeNumber", R"([{"qcType":0}])", 1},
        // A string counts up to its first NUL: "ESIGN\0..." still asks for ESIGN,
        // which this certificate without QC statements fails.
        ReadCase{"qcTypeNulAtEnd", R"([{"qcType":"ESIGN\u0000"}])", 0},
        ReadCase{"qcTypeNulInside", R"([{"qcType":"ESIGN\u0000x"}])", 0},
        ReadCase{"qcTypeNulFirst", R"([{"qcType":"\u0000ESIGN"}])", 1},
        // Texts: only strings count; escapes are decoded; a NUL ends the text.
        ReadCase{"fingerprint", R"([{"fingerprint":"$FP"}])", 1},
        ReadCase{"fingerprintNumber", R"([{"fingerprint":123}])", 1},
        ReadCase{"fingerprintOther", R"([{"fingerprint":"00"}])", 0},
        ReadCase{"fingerprintNulInside", R"([{"fingerprint":"$FP\u0000tail"}])", 1},
        ReadCase{"serialEscaped", R"([{"serialNumber":"\u0041\u0031"}])", 1},
        ReadCase{"serialOnlyNul", R"([{"serialNumber":"\u0000"}])", 0},
        ReadCase{"serialNull", R"([{"serialNumber":null}])", 1},
        ReadCase{"invalidUtf8InText", "[{\"serialNumber\":\"A1\xff\"}]", 0},
        ReadCase{"invalidUtf8InName", "[{\"x\xc3\":1}]", 1},
        ReadCase{"unknownMember", R"([{"foo":{"bar":[1,2]},"serialNumber":"A1"}])", 1},
        // Duplicate names: the first occurrence counts.
        ReadCase{"duplicateFirstMatches", R"([{"serialNumber":"A1","serialNumber":"FF"}])", 1},
        ReadCase{"duplicateFirstFails", R"([{"serialNumber":"FF","serialNumber":"A1"}])", 0},
        ReadCase{"duplicateKeyUsageFirstObject", R"([{"keyUsage":{},"keyUsage":null}])", 1},
        // acceptedAuthorityKeyIdentifiers must be an array of objects.
        ReadCase{"akiEmptyList", R"([{"acceptedAuthorityKeyIdentifiers":[]}])", 0},
        ReadCase{"akiNull", R"([{"acceptedAuthorityKeyIdentifiers":null}])", -1},
        ReadCase{"akiObject", R"([{"acceptedAuthorityKeyIdentifiers":{}}])", -1},
        ReadCase{"akiNonObjectEntry",
                 R"([{"acceptedAuthorityKeyIdentifiers":[{"keyIdentifier":"$SKI"},"x"]}])", -1},
        ReadCase{"akiKeyId", R"([{"acceptedAuthorityKeyIdentifiers":[{"keyIdentifier":"$SKI"}]}])",
                 1},
        ReadCase{"akiMemberOfWrongType",
                 R"([{"acceptedAuthorityKeyIdentifiers":[{"keyIdentifier":"$SKI",)"
                 R"("authorityCertIssuer":7,"authorityCertSerialNumber":null}]}])",
                 1}),
    [](const testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

TEST(ReadingResult, MembersAsRead) {
    esign::FilterList filters;
    ASSERT_TRUE(esign::parseFiltersText(
        R"([{"keyUsage":{"nonRepudiation":false,"cRLSign":true,"decipherOnly":1},)"
        R"("qcType":"ESEAL","fingerprint":"ab","acceptedAuthorityKeyIdentifiers":[)"
        R"({"authorityCertIssuer":"CN=A\\,B","keyIdentifier":"01"},{}]},{"keyUsage":{}}])",
        filters));
    // One Filter per array element, including the second filter with an empty keyUsage object.
    ASSERT_EQ(filters.size(), 2u);
    const esign::Filter& f = filters[0];
    ASSERT_TRUE(f.keyUsage);
    EXPECT_EQ(f.keyUsage->nonRepudiation, false);
    EXPECT_EQ(f.keyUsage->cRLSign, true);
    EXPECT_FALSE(f.keyUsage->decipherOnly);
    EXPECT_FALSE(f.keyUsage->digitalSignature);
    EXPECT_EQ(f.qcType, esign::ESEAL);
    EXPECT_EQ(f.fingerprint, "ab");
    EXPECT_FALSE(f.serialNumber);
    EXPECT_FALSE(f.hasQCStatement);
    ASSERT_TRUE(f.acceptedAuthorityKeyIdentifiers);
    ASSERT_EQ(f.acceptedAuthorityKeyIdentifiers->size(), 2u);
    EXPECT_EQ((*f.acceptedAuthorityKeyIdentifiers)[0].keyIdentifier, "01");
    EXPECT_EQ((*f.acceptedAuthorityKeyIdentifiers)[0].authorityCertIssuer, "CN=A\\,B");
    EXPECT_FALSE((*f.acceptedAuthorityKeyIdentifiers)[0].authorityCertSerialNumber);
    EXPECT_FALSE((*f.acceptedAuthorityKeyIdentifiers)[1].keyIdentifier);
    ASSERT_TRUE(filters[1].keyUsage) << "an empty keyUsage object is present, without flags";
    EXPECT_FALSE(filters[1].keyUsage->digitalSignature);
    EXPECT_FALSE(filters[1].acceptedAuthorityKeyIdentifiers);

    // A null text is refused both by the parser and by Filter_checkCertificate, which returns -1.
    EXPECT_FALSE(esign::parseFiltersText(nullptr, filters));
    EXPECT_EQ(Filter_checkCertificate(subject().pem.c_str(), 0, nullptr), -1);
}

}  // namespace
