// FiltersJson as the application writes it: present members only, in
// declaration order, and always readable by the native core.
#include <gtest/gtest.h>

#include <string>

#include "certificates/Filter.h"
#include "esign/Filter.h"

namespace {

// Sets every optional member. Key usage bits alternate true and false in declaration order, and
// the identifier list holds a full entry, a serial-only entry and an empty one.
qb::Filter everyMember() {
    qb::Filter f;
    f.keyUsage = qb::KeyUsage{true, false, true, false, true, false, true, false, true};
    f.hasQCStatement = true;
    f.hasQCCompliance = false;
    f.hasQCQSCD = true;
    f.qcType = "ESEAL";
    f.fingerprint = "ab01";
    f.serialNumber = "00A1";
    qb::AuthorityKeyIdentifier full{"0A", "CN=Root,O=Test", "01"};
    qb::AuthorityKeyIdentifier serialOnly;
    serialOnly.authorityCertSerialNumber = "02";
    // The outer braces build the optional and the inner braces the vector of three identifiers.
    f.acceptedAuthorityKeyIdentifiers = {{full, serialOnly, {}}};
    return f;
}

}  // namespace

TEST(FiltersJson, PresentMembersInDeclarationOrder) {
    qb::Filter onlyQc;
    onlyQc.hasQCStatement = true;
    qb::Filter emptyLists;
    // A member that is set but empty is written as {} or [], while an absent member is left out,
    // so a default Filter encodes as {}.
    emptyLists.keyUsage = qb::KeyUsage{};
    emptyLists.acceptedAuthorityKeyIdentifiers.emplace();

    struct {
        std::vector<qb::Filter> filters;
        const char* json;
    } cases[] = {
        {{}, "[]"},
        {{qb::Filter{}}, "[{}]"},
        {{onlyQc}, R"([{"hasQCStatement":true}])"},
        {{emptyLists, qb::Filter{}},
         R"([{"keyUsage":{},"acceptedAuthorityKeyIdentifiers":[]},{}])"},
        {{everyMember()},
         R"([{"keyUsage":{"digitalSignature":true,"nonRepudiation":false,"keyEncipherment":true,)"
         R"("dataEncipherment":false,"keyAgreement":true,"keyCertSign":false,"cRLSign":true,)"
         R"("encipherOnly":false,"decipherOnly":true},"hasQCStatement":true,)"
         R"("hasQCCompliance":false,"hasQCQSCD":true,"qcType":"ESEAL","fingerprint":"ab01",)"
         R"("serialNumber":"00A1","acceptedAuthorityKeyIdentifiers":[{"keyIdentifier":"0A",)"
         R"("authorityCertIssuer":"CN=Root,O=Test","authorityCertSerialNumber":"01"},)"
         R"({"authorityCertSerialNumber":"02"},{}]}])"},
    };
    // encodeFilters returns an optional string, and a present value compares equal to the expected
    // JSON.
    for (const auto& c : cases)
        EXPECT_EQ(qb::encodeFilters(c.filters), c.json);
}

TEST(FiltersJson, TextsAreEscapedAndReadBackAsWritten) {
    qb::Filter f;
    // Holds a quote, a backslash, a slash, a newline, a control byte, a two-byte UTF-8 sequence, a
    // NUL and a tail; sizeof minus 1 keeps the NUL and the tail in the std::string.
    const char withNul[] = "q\"\\/\n\x01 \xc3\xa9 \0tail";
    f.fingerprint = std::string(withNul, sizeof withNul - 1);
    f.serialNumber = "CN=\xe2\x82\xac";
    f.qcType = "esign";
    std::string json = qb::encodeFilters({f, everyMember()}).value();
    EXPECT_NE(json.find(R"("fingerprint":"q\"\\/\n\u0001 )"), std::string::npos) << json;

    esign::FilterList read;
    // The native reader parses the encoder's output through a C string and returns one entry per
    // filter.
    ASSERT_TRUE(esign::parseFiltersText(json.c_str(), read));
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].fingerprint, std::string("q\"\\/\n\x01 \xc3\xa9 ")) << "up to the NUL";
    EXPECT_EQ(read[0].serialNumber, f.serialNumber);
    // A lower-case type string leaves the reader's qcType unset.
    EXPECT_FALSE(read[0].qcType) << "only the exact upper-case types constrain";
    EXPECT_EQ(read[1].qcType, esign::ESEAL);
    ASSERT_TRUE(read[1].keyUsage);
    EXPECT_EQ(read[1].keyUsage->decipherOnly, true);
    EXPECT_EQ(read[1].keyUsage->nonRepudiation, false);
    ASSERT_EQ(read[1].acceptedAuthorityKeyIdentifiers->size(), 3u);
    // The empty identifier object reads back equal to a default-constructed identifier.
    EXPECT_TRUE((*read[1].acceptedAuthorityKeyIdentifiers)[2] == esign::AuthorityKeyIdentifier{});
    EXPECT_EQ((*read[1].acceptedAuthorityKeyIdentifiers)[0].authorityCertIssuer, "CN=Root,O=Test");
}

// A text that is no UTF-8 cannot be written: the encoding fails, whichever
// member holds it.
TEST(FiltersJson, TextThatIsNoUtf8IsNotEncoded) {
    // Both strings end inside a three-byte UTF-8 sequence, one after two of its bytes and one
    // after the lead byte that follows 16 ASCII letters.
    for (const std::string& bad : {std::string("abc\xE2\x82"), std::string(16, 'a') + "\xE2"}) {
        SCOPED_TRACE(testing::PrintToString(bad));
        qb::Filter f;
        f.fingerprint = bad;
        // One bad text fails the whole list, even when it sits in a later filter or inside a
        // nested identifier.
        EXPECT_FALSE(qb::encodeFilters({qb::Filter{}, f}));
        qb::Filter g = everyMember();
        (*g.acceptedAuthorityKeyIdentifiers)[0].authorityCertIssuer = "CN=" + bad;
        EXPECT_FALSE(qb::encodeFilters({g}));
    }
    qb::Filter whole;
    // A complete three-byte sequence is valid and is written through unescaped.
    whole.fingerprint = "abc\xE2\x82\xAC";
    EXPECT_EQ(qb::encodeFilters({whole}), "[{\"fingerprint\":\"abc\xE2\x82\xAC\"}]");
}
