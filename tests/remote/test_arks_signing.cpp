// The ARKS signing run against the mock service: the start and status
// requests, the second factors, the approval wait and the signatures.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <thread>

#include "platform/Json.h"
#include "platform/StringTable.h"
#include "tests/fixtures/DeepJson.h"
#include "tests/fixtures/SignatureCheck.h"
#include "tests/remote/ARKSTestSupport.h"

using namespace qb;
using namespace qb::test;
using namespace qb::test::arks;

namespace {

// The SHA-256 OID, as the case table of the start-request test maps it to "SHA-256"; it is used as
// the hash algorithm of most runs.
const char* kSha256 = "2.16.840.1.101.3.4.2.1";

// Digests of the kind, base64 in one line, as the driver hands them over.
std::vector<std::string> digests(size_t count, const EVP_MD* md = EVP_sha256()) {
    // Digest i always covers the text "document i", so equal counts give equal digests on every
    // call. The buffer is sized by EVP_MD_get_size, 32 bytes for SHA-256.
    std::vector<std::string> out;
    for (size_t i = 0; i < count; ++i) {
        std::string data = "document " + std::to_string(i);
        std::string digest(static_cast<size_t>(EVP_MD_get_size(md)), '\0');
        unsigned int length = 0;
        EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()),
                   &length, md, nullptr);
        out.push_back(base64(digest));
    }
    return out;
}

// script builds a run the mock plays back: the second factor its start reply names, and the
// statuses its polls return in order. The default is a single APPROVED poll.
ARKSMockSigning script(const char* secondFactor, std::vector<std::string> statuses = {"APPROVED"}) {
    ARKSMockSigning s;
    s.secondFactor = secondFactor;
    s.statuses = std::move(statuses);
    return s;
}

}  // namespace

// Each supported OID maps to its type name. The start form holds six fields: the certificate PEM,
// the type, the three hashes in order, and languageCode last. Basic authorization carries
// user:password, and the status form carries only the session id.
TEST_F(ARKSTest, TheStartRequestCarriesCertificateTypeHashesInOrderAndLanguage) {
    // The lookup answers "de" for the language code of the Main table and returns the key itself
    // for anything else.
    setStringLookup([](const std::string& table, const std::string& key) {
        return table == "Main" && key == "languageCode" ? std::string("de") : key;
    });
    struct Case {
        const char* oid;
        const EVP_MD* md;
        const char* type;
    } cases[] = {
        {"1.3.14.3.2.26", EVP_sha1(), "SHA"},
        {"2.16.840.1.101.3.4.2.1", EVP_sha256(), "SHA-256"},
        {"2.16.840.1.101.3.4.2.2", EVP_sha384(), "SHA-384"},
        {"2.16.840.1.101.3.4.2.3", EVP_sha512(), "SHA-512"},
    };
    auto p = readyProvider(arksRsaSigner());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        auto hashes = digests(3, c.md);
        std::vector<std::string> signatures;
        ASSERT_EQ(p->signHashes(c.oid, hashes, signatures), 0);
        auto start = mock.requests("signHashesStart").back();
        ASSERT_EQ(start.form.size(), 6u);
        EXPECT_EQ(start.form[0],
                  std::make_pair(std::string("certificate"), arksRsaSigner().certPem()));
        EXPECT_EQ(start.form[1],
                  std::make_pair(std::string("unsignedHashType"), std::string(c.type)));
        EXPECT_EQ(start.values("unsignedHashValue"), hashes);
        EXPECT_EQ(start.form[5], std::make_pair(std::string("languageCode"), std::string("de")));
        EXPECT_EQ(start.authorization, "Basic " + base64(std::string(kUser) + ":" + kPassword));
        auto status = mock.requests("signHashesStatus").back();
        EXPECT_EQ(
            status.form,
            (std::vector<std::pair<std::string, std::string>>{{"sessionId", p->sessionId()}}));
    }
    // Request 0 is the log-in's certificates request, so requests 1 and 2 are the first run's
    // start and status.
    auto targets = mock.server().requests();
    EXPECT_EQ(targets[1].target, "/arks/ksp/signHashesStart");
    EXPECT_EQ(targets[2].target, "/arks/ksp/signHashesStatus");
    // Clearing the lookup keeps "de" from reaching later tests.
    setStringLookup({});
}

// An empty OID, an OID the table lacks, and the SHA-256 OID with a trailing space each return 1.
// The finish message is still logged for each.
TEST_F(ARKSTest, RunsThatCannotStartSendNothing) {
    auto p = readyProvider(arksRsaSigner());
    for (const char* oid : {"", "1.2.840.113549.2.5", "2.16.840.1.101.3.4.2.1 "}) {
        LogCapture log;
        std::vector<std::string> signatures;
        EXPECT_EQ(p->signHashes(oid, digests(1), signatures), 1) << oid;
        EXPECT_TRUE(log.contains("sign finished in "));
    }
    // Logged in but nothing chosen; chosen but not logged in.
    SigningProviderARKS unchosen(nullptr, mock.baseUrl(), kUser, credentials.passwordProvider(),
                                 nullptr);
    credentials.passwords = {std::string(kPassword)};
    credentials.passwordAsked.clear();
    ASSERT_TRUE(unchosen.login());
    SigningProviderARKS unlogged(nullptr, mock.baseUrl(), kUser, nullptr, nullptr);
    // Without a chosen certificate, or without a log-in, signHashes returns 1. Across all these
    // runs, not one start request is sent.
    for (SigningProviderARKS* q : {&unchosen, &unlogged}) {
        std::vector<std::string> signatures;
        EXPECT_EQ(q->signHashes(kSha256, digests(1), signatures), 1);
    }
    EXPECT_TRUE(mock.requests("signHashesStart").empty());
}

// None, PinCode and TapVouch succeed when approved. DENIED, or a final WAITING_FOR_APPROVAL, fails
// after a poll. An unknown or lower-case factor fails right after start. A cancelled PIN sends no
// status request, and a wrong PIN alerts with the tries left.
TEST_F(ARKSTest, SecondFactors) {
    struct Case {
        const char* name;
        ARKSMockSigning script;
        std::vector<std::optional<std::string>> pins;
        int result;
        std::vector<std::string> endpoints;  // after the log-in
        std::vector<std::string> alerts;
    } cases[] = {
        {"None", script("None"), {}, 0, {"signHashesStart", "signHashesStatus"}, {}},
        {"None denied",
         script("None", {"DENIED"}),
         {},
         1,
         {"signHashesStart", "signHashesStatus"},
         {}},
        {"None still waiting",
         script("None", {"WAITING_FOR_APPROVAL"}),
         {},
         1,
         {"signHashesStart", "signHashesStatus"},
         {}},
        {"PinCode",
         script("PinCode"),
         {std::string("97531864")},
         0,
         {"signHashesStart", "signHashesStatus"},
         {}},
        {"PinCode cancelled", script("PinCode"), {std::nullopt}, 1, {"signHashesStart"}, {}},
        {"PinCode wrong",
         script("PinCode"),
         {std::string("11112222")},
         1,
         {"signHashesStart", "signHashesStatus"},
         {"Wrong PIN! Number of tries left: 2"}},
        {"PinCode denied",
         script("PinCode", {"DENIED"}),
         {std::string("97531864")},
         1,
         {"signHashesStart", "signHashesStatus"},
         {}},
        {"unknown factor", script("SMS"), {}, 1, {"signHashesStart"}, {}},
        {"factor in lower case", script("none"), {}, 1, {"signHashesStart"}, {}},
        {"TapVouch", script("TapVouch"), {}, 0, {"signHashesStart", "signHashesStatus"}, {}},
        {"TapVouch denied",
         script("TapVouch", {"WAITING_FOR_APPROVAL", "DENIED"}),
         {},
         1,
         {"signHashesStart", "signHashesStatus", "signHashesStatus"},
         {}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        ARKSMockService service;
        service.addUser(kUser, kPassword);
        service.addIdentity(arksRsaSigner());
        // Only the PinCode cases make the mock expect a particular PIN; this is why the loop takes
        // c by non-const reference.
        if (std::string(c.name).rfind("PinCode", 0) == 0)
            c.script.expectedPin = "97531864";
        service.addSigning(c.script);
        credentials = ScriptedCredentials{};
        credentials.passwords = {std::string(kPassword)};
        credentials.pins = c.pins;
        alerts.clear();
        auto parent = std::make_shared<ScriptedSheetParent>();
        SigningProviderARKS p(parent, service.baseUrl(), kUser, credentials.passwordProvider(),
                              credentials.pinCodeProvider());
        ASSERT_TRUE(p.login());
        ASSERT_EQ(p.findCertificate(arksRsaSigner().certPem()), 0);

        LogCapture log;
        std::vector<std::string> signatures;
        EXPECT_EQ(p.signHashes(kSha256, digests(2), signatures), c.result);
        // Two digests give two signatures on success, and the vector stays empty on any failure.
        EXPECT_EQ(signatures.size(), c.result == 0 ? 2u : 0u);
        std::vector<std::string> seen;
        for (const auto& r : service.requests())
            seen.push_back(r.endpoint);
        // Erasing the first entry drops the log-in's list request, leaving only the run's
        // requests.
        seen.erase(seen.begin());
        EXPECT_EQ(seen, c.endpoints);
        EXPECT_EQ(alertTexts(alerts), c.alerts);
        EXPECT_EQ(log.count("sign finished in "), 1u);
        EXPECT_FALSE(log.contains("97531864")) << "no PIN in the log";
        EXPECT_FALSE(log.contains(kPassword));

        // The PIN goes once, after the session, and only on the PIN path.
        for (const auto& r : service.requests("signHashesStatus")) {
            std::vector<std::string> names;
            for (const auto& item : r.form)
                names.push_back(item.first);
            // secondFactor, read after the run, gives the factor the start reply named, so the PIN
            // field is expected only on that path.
            bool pinPath = p.secondFactor() == SigningProviderARKSSecondFactor::PinCode;
            std::vector<std::string> expected = {"sessionId"};
            if (pinPath)
                expected.push_back("pinCode");
            EXPECT_EQ(names, expected);
        }
        EXPECT_EQ(credentials.pinAsked.size(), c.pins.size());
        if (!c.pins.empty()) {
            EXPECT_EQ(credentials.pinAsked[0], kUser);
        }
        EXPECT_FALSE(p.hasPinCode()) << "the PIN is wiped after its request";
        // The sheet only for TapVouch, and always closed again.
        bool tapVouch = p.secondFactor() == SigningProviderARKSSecondFactor::TapVouch;
        EXPECT_EQ(parent->shown.size(), tapVouch ? 1u : 0u);
        EXPECT_EQ(*parent->closes, tapVouch ? 1 : 0);
    }
}

// One provider makes three runs: PinCode, None, then TapVouch with two polls, so 1 + 1 + 2 = 4
// status requests. Only the first carries the PIN, and the PIN dialog opens once.
TEST_F(ARKSTest, APinIsNeverSentAgainByALaterRun) {
    ARKSMockSigning pin = script("PinCode");
    pin.expectedPin = "97531864";
    mock.addSigning(pin);
    mock.addSigning(script("None"));
    mock.addSigning(script("TapVouch", {"WAITING_FOR_APPROVAL", "APPROVED"}));
    credentials.pins = {std::string("97531864")};
    auto p = readyProvider(arksRsaSigner());
    for (int run = 0; run < 3; ++run) {
        std::vector<std::string> signatures;
        EXPECT_EQ(p->signHashes(kSha256, digests(1), signatures), 0) << run;
        EXPECT_FALSE(p->hasPinCode());
    }
    auto statuses = mock.requests("signHashesStatus");
    ASSERT_EQ(statuses.size(), 4u);
    EXPECT_EQ(statuses[0].values("pinCode"), std::vector<std::string>{"97531864"});
    for (size_t i = 1; i < statuses.size(); ++i)
        EXPECT_TRUE(statuses[i].values("pinCode").empty()) << i;
    EXPECT_EQ(credentials.pinAsked.size(), 1u);
}

TEST_F(ARKSTest, TheApprovalWaitEndsAfter300Polls) {
    mock.addSigning(script("TapVouch", {"WAITING_FOR_APPROVAL"}));
    auto parent = std::make_shared<ScriptedSheetParent>();
    auto p = readyProvider(arksRsaSigner(), parent);
    std::vector<std::string> signatures;
    EXPECT_EQ(p->signHashes(kSha256, digests(1), signatures), 1);
    EXPECT_EQ(mock.requests("signHashesStatus").size(), 300u);
    // One sleep of 1000 precedes each of the 300 polls, so the wait gives up after about 300
    // seconds. The run fails without an alert and closes the sheet.
    EXPECT_EQ(sleeps.durations(), std::vector<long>(300, 1000));
    EXPECT_EQ(*parent->closes, 1);
    EXPECT_TRUE(signatures.empty());
    EXPECT_TRUE(alerts.entries().empty());
}

TEST_F(ARKSTest, CancelOnTheSheetStopsBeforeTheNextPoll) {
    ARKSMockSigning waiting = script("TapVouch", {"WAITING_FOR_APPROVAL"});
    waiting.secureIdTapVouch = "4711-ab";
    mock.addSigning(waiting);
    auto parent = std::make_shared<ScriptedSheetParent>();
    auto p = readyProvider(arksRsaSigner(), parent);
    // The hook presses Cancel during the third sleep. The sheet is checked before the next poll,
    // so only two polls went out.
    sleeps.onSleep = [&](size_t n) {
        if (n == 3)
            parent->pressCancel();
    };
    std::vector<std::string> signatures;
    EXPECT_EQ(p->signHashes(kSha256, digests(1), signatures), 1);
    EXPECT_EQ(mock.requests("signHashesStatus").size(), 2u);
    // The sheet shows the secure id taken from the start reply.
    EXPECT_EQ(parent->shown, std::vector<std::string>{"4711-ab"});
    EXPECT_EQ(*parent->closes, 1);
    EXPECT_TRUE(alerts.entries().empty());
}

// The window's cancellation: a PIN typed while it came is not sent, and the
// approval wait ends before its next poll, with or without a sheet.
TEST_F(ARKSTest, TheWindowsCancelEndsTheRun) {
    // In the PIN case the flag rises while the PIN dialog is up, so the typed PIN is dropped and
    // no status request follows. In the approval cases it rises in the second sleep, after the
    // single poll.
    struct Case {
        const char* name;
        ARKSMockSigning script;
        bool sheet;
        std::vector<std::string> sent;  // after the log-in
    };
    ARKSMockSigning pin = script("PinCode");
    pin.expectedPin = "97531864";
    const ARKSMockSigning waiting = script("TapVouch", {"WAITING_FOR_APPROVAL"});
    const std::vector<Case> cases = {
        {"PIN typed while cancelled", pin, false, {"signHashesStart"}},
        {"approval without a sheet", waiting, false, {"signHashesStart", "signHashesStatus"}},
        {"approval with a sheet", waiting, true, {"signHashesStart", "signHashesStatus"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ARKSMockService service;
        service.addUser(kUser, kPassword);
        service.addIdentity(arksRsaSigner());
        service.addSigning(c.script);
        credentials = ScriptedCredentials{};
        credentials.passwords = {std::string(kPassword)};
        credentials.pins = {std::string("97531864")};
        std::atomic<bool> canceled{false};
        credentials.whileUp = [&](const std::string& dialog) {
            if (dialog == "pin")
                canceled = true;
        };
        // Cancelled during the second wait between polls.
        const size_t waited = sleeps.count();
        sleeps.onSleep = [&](size_t n) {
            if (n == waited + 2)
                canceled = true;
        };
        // A null parent means no sheet is shown at all.
        auto parent = c.sheet ? std::make_shared<ScriptedSheetParent>() : nullptr;
        SigningProviderARKS p(parent, service.baseUrl(), kUser, credentials.passwordProvider(),
                              credentials.pinCodeProvider());
        p.setCancelCheck([&] { return canceled.load(); });
        ASSERT_TRUE(p.login());
        ASSERT_EQ(p.findCertificate(arksRsaSigner().certPem()), 0);
        std::vector<std::string> signatures;
        EXPECT_EQ(p.signHashes(kSha256, digests(1), signatures), 1);
        auto seen = endpoints(service);
        seen.erase(seen.begin());
        EXPECT_EQ(seen, c.sent);
        if (parent) {
            EXPECT_EQ(*parent->closes, 1);
        }
    }
}

TEST_F(ARKSTest, TheApprovalWaitWithoutAWindowOrSecureId) {
    // No parent: no sheet, the wait runs to its end.
    mock.addSigning(
        script("TapVouch", {"WAITING_FOR_APPROVAL", "WAITING_FOR_APPROVAL", "APPROVED"}));
    // A parent but no secure id: the sheet shows the empty text.
    mock.addSigning(script("TapVouch", {"APPROVED"}));
    // The two queued scripts are used in order: p takes the three-poll run without a window, and q
    // takes the single approval with a sheet.
    auto p = readyProvider(arksRsaSigner());
    std::vector<std::string> signatures;
    EXPECT_EQ(p->signHashes(kSha256, digests(2), signatures), 0);
    EXPECT_EQ(mock.requests("signHashesStatus").size(), 3u);

    auto parent = std::make_shared<ScriptedSheetParent>();
    auto q = readyProvider(arksRsaSigner(), parent);
    signatures.clear();
    EXPECT_EQ(q->signHashes(kSha256, digests(2), signatures), 0);
    EXPECT_EQ(parent->shown, std::vector<std::string>{""});
    EXPECT_EQ(*parent->closes, 1);
}

TEST_F(ARKSTest, AFailedPollEndsTheWaitAndClosesTheSheet) {
    mock.addSigning(script("TapVouch", {"WAITING_FOR_APPROVAL"}));
    // The 500 is the reply to the second status request. The wait ends after two polls, the sheet
    // closes, and the status keeps the last value read.
    mock.setFault("signHashesStatus", 1, ScriptedReply::json(500, R"({"error":"x"})"));
    auto parent = std::make_shared<ScriptedSheetParent>();
    auto p = readyProvider(arksRsaSigner(), parent);
    std::vector<std::string> signatures;
    EXPECT_EQ(p->signHashes(kSha256, digests(1), signatures), 1);
    EXPECT_EQ(mock.requests("signHashesStatus").size(), 2u);
    EXPECT_EQ(*parent->closes, 1);
    EXPECT_EQ(p->status(), SigningProviderARKSStatusCode::WAITING_FOR_APPROVAL)
        << "a failed reply changes nothing";
}

TEST_F(ARKSTest, RsaSignaturesAreHandedOnAsSent) {
    mock.addSigning([] {
        // The mock breaks its signatures into base64 lines. The provider hands them on unchanged,
        // keeps them in signedHashes, and each one verifies against its digest.
        ARKSMockSigning s = script("None");
        // In lines, as a service may well send them.
        s.alterSignatures = [](std::vector<std::string>& sigs) {
            for (auto& sig : sigs)
                sig = base64Lines(*decodeBase64Lines(sig));
        };
        return s;
    }());
    auto p = readyProvider(arksRsaSigner());
    auto hashes = digests(2);
    std::vector<std::string> signatures;
    ASSERT_EQ(p->signHashes(kSha256, hashes, signatures), 0);
    EXPECT_EQ(signatures, p->signedHashes());
    ASSERT_EQ(signatures.size(), 2u);
    // The CR LF found in the first signature shows the lines reached the caller as the service
    // sent them.
    EXPECT_NE(signatures[0].find("\r\n"), std::string::npos);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(verifyDigestSignature(arksRsaSigner().key.get(), EVP_sha256(),
                                          *decodeBase64Lines(hashes[i]),
                                          *decodeBase64Lines(signatures[i])));
    }
}

// Each EC signature comes back as 64 raw bytes of r and s, re-encoded in base64 lines, and
// verifies as raw ECDSA over its digest.
TEST_F(ARKSTest, EcSignaturesAreConvertedToRawRAndS) {
    auto p = readyProvider(arksEcSigner());
    auto hashes = digests(3);
    std::vector<std::string> signatures;
    ASSERT_EQ(p->signHashes(kSha256, hashes, signatures), 0);
    ASSERT_EQ(signatures.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        auto raw = decodeBase64Lines(signatures[i]);
        ASSERT_TRUE(raw);
        EXPECT_EQ(raw->size(), 64u);
        EXPECT_EQ(signatures[i], base64Lines(*raw)) << "64-character lines, CR LF between";
        EXPECT_TRUE(verifyRawEcdsa(arksEcSigner().key.get(), *decodeBase64Lines(hashes[i]), *raw));
    }
}

// Each case fails the run with 1: a signature count unequal to the hash count, an empty RSA
// signature, or an EC signature that is empty, not base64, broken into lines, or not a DER
// sequence.
TEST_F(ARKSTest, SignaturesThatCannotBeHandedOnFailTheRun) {
    using Alter = std::function<void(std::vector<std::string>&)>;
    struct Case {
        const char* name;
        const TestIdentity& signer;
        Alter alter;
    } cases[] = {
        {"one missing", arksRsaSigner(), [](auto& s) { s.pop_back(); }},
        {"one too many", arksRsaSigner(), [](auto& s) { s.push_back(s.front()); }},
        {"none", arksEcSigner(), [](auto& s) { s.clear(); }},
        {"empty RSA signature", arksRsaSigner(), [](auto& s) { s[1] = ""; }},
        {"EC not base64", arksEcSigner(), [](auto& s) { s[0] = "not base64!"; }},
        {"EC in lines", arksEcSigner(),
         [](auto& s) { s[0] = s[0].substr(0, 8) + "\r\n" + s[0].substr(8); }},
        {"EC empty", arksEcSigner(), [](auto& s) { s[1] = ""; }},
        {"EC no DER", arksEcSigner(), [](auto& s) { s[1] = base64("raw bytes, no DER sequence"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ARKSMockService service;
        service.addUser(kUser, kPassword);
        service.addIdentity(c.signer);
        ARKSMockSigning s = script("None");
        s.alterSignatures = c.alter;
        service.addSigning(s);
        credentials = ScriptedCredentials{};
        credentials.passwords = {std::string(kPassword)};
        SigningProviderARKS p(nullptr, service.baseUrl(), kUser, credentials.passwordProvider(),
                              nullptr);
        ASSERT_TRUE(p.login());
        ASSERT_EQ(p.findCertificate(c.signer.certPem()), 0);
        // The seed value shows that a failed run neither clears nor partly fills the caller's
        // vector.
        std::vector<std::string> signatures = {"untouched"};
        EXPECT_EQ(p.signHashes(kSha256, digests(2), signatures), 1);
        EXPECT_EQ(signatures, std::vector<std::string>{"untouched"});
    }
}

// Each reply fails the run with 1 and no signatures: a start reply with a bad status, missing or
// mistyped members, an array or no JSON, or a status reply with 401, no status, or APPROVED
// without a list of texts.
TEST_F(ARKSTest, RepliesTheRunCannotReadFailIt) {
    struct Case {
        const char* name;
        const char* endpoint;
        ScriptedReply reply;
    } cases[] = {
        {"start 400", "signHashesStart",
         ScriptedReply::json(400, R"({"sessionId":"s","secondFactor":"None"})")},
        {"start 500", "signHashesStart", ScriptedReply::json(500, R"({"error":"x"})")},
        {"start empty object", "signHashesStart", ScriptedReply::json(200, "{}")},
        {"start no sessionId", "signHashesStart",
         ScriptedReply::json(200, R"({"secondFactor":"None"})")},
        {"start factor no text", "signHashesStart",
         ScriptedReply::json(200, R"({"sessionId":"s","secondFactor":1})")},
        {"start array", "signHashesStart", ScriptedReply::json(200, "[]")},
        {"start no JSON", "signHashesStart", ScriptedReply::typed(200, "text/plain", "ok")},
        {"status 401", "signHashesStatus", ScriptedReply::typed(401, std::nullopt, "")},
        {"status no status", "signHashesStatus",
         ScriptedReply::json(200, R"({"signedHashes":[]})")},
        {"status approved no list", "signHashesStatus",
         ScriptedReply::json(200, R"({"status":"APPROVED"})")},
        {"status approved not texts", "signHashesStatus",
         ScriptedReply::json(200, R"({"status":"APPROVED","signedHashes":["QUJD",2]})")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ARKSMockService service;
        service.addUser(kUser, kPassword);
        service.addIdentity(arksRsaSigner());
        // Index 0 makes the first request to that endpoint get the scripted reply.
        service.setFault(c.endpoint, 0, c.reply);
        credentials = ScriptedCredentials{};
        credentials.passwords = {std::string(kPassword)};
        SigningProviderARKS p(nullptr, service.baseUrl(), kUser, credentials.passwordProvider(),
                              nullptr);
        ASSERT_TRUE(p.login());
        ASSERT_EQ(p.findCertificate(arksRsaSigner().certPem()), 0);
        std::vector<std::string> signatures;
        EXPECT_EQ(p.signHashes(kSha256, digests(1), signatures), 1);
        EXPECT_TRUE(signatures.empty());
    }
}

// Each reader of the service with a reply that is good but for a member nested
// deeper than the reader allows: the request ends with the parser's error, and
// the log-in or the run fails.
TEST_F(ARKSTest, RepliesNestedPastTheBoundEndInTheParseError) {
    // The signer's PEM is written as a JSON string so it can be spliced into the certificates
    // reply as its one pems entry.
    const std::string pem = *writeJson(JsonValue(
        rapidjson::StringRef(arksRsaSigner().certPem().data(), arksRsaSigner().certPem().size())));
    struct Reader {
        const char* endpoint;
        std::string good;  // the reply's other members
    };
    const Reader readers[] = {
        {"certificates", R"("pems":[)" + pem + "]"},
        {"signHashesStart", R"("sessionId":"s","secondFactor":"None")"},
        {"signHashesStatus", R"("status":"WAITING_FOR_APPROVAL")"},
    };
    // Even depth 64, placed inside the reply's own object, is refused. Depth 50000 shows that a
    // very deep reply also ends in the parse error.
    for (size_t depth : {64, 100, 50000}) {
        for (bool objects : {false, true}) {
            for (const Reader& r : readers) {
                SCOPED_TRACE(std::string(r.endpoint) + ": " + std::to_string(depth) +
                             (objects ? " objects" : " arrays"));
                ARKSMockService service;
                service.addUser(kUser, kPassword);
                service.addIdentity(arksRsaSigner());
                service.setFault(
                    r.endpoint, 0,
                    ScriptedReply::json(
                        200, R"({"nested":)" + deepJson(depth, objects) + "," + r.good + "}"));
                credentials = ScriptedCredentials{};
                credentials.passwords = {std::string(kPassword)};
                SigningProviderARKS p(nullptr, service.baseUrl(), kUser,
                                      credentials.passwordProvider(), nullptr);
                alerts.clear();
                const bool login = p.login();
                // The certificates reply is read by the log-in, so there the log-in fails; the
                // other two replies are read by the run.
                if (std::string(r.endpoint) == "certificates") {
                    EXPECT_FALSE(login);
                } else {
                    ASSERT_TRUE(login);
                    ASSERT_EQ(p.findCertificate(arksRsaSigner().certPem()), 0);
                    std::vector<std::string> signatures;
                    EXPECT_EQ(p.signHashes(kSha256, digests(1), signatures), 1);
                    EXPECT_TRUE(signatures.empty());
                }
                auto shown = alerts.entries();
                ASSERT_FALSE(shown.empty());
                // The first alert is the JSON parse error, and its informative text names the
                // bound of 64.
                EXPECT_TRUE(shown[0].alert.isError);
                EXPECT_EQ(shown[0].alert.text, "The data is not valid JSON.");
                EXPECT_NE(shown[0].alert.informative.value_or("").find("nests deeper than 64"),
                          std::string::npos);
            }
        }
    }
}

TEST_F(ARKSTest, StatusRepliesAreLoggedValueByValue) {
    ARKSMockSigning s = script("TapVouch", {"WAITING_FOR_APPROVAL", "APPROVED"});
    s.secureIdTapVouch = "line\r\nbreak";
    mock.addSigning(s);
    // Only the first status reply is replaced, adding pinRetryCount as a string.
    mock.setFault(
        "signHashesStatus", 0,
        ScriptedReply::json(200, R"({"status":"WAITING_FOR_APPROVAL","pinRetryCount":"2"})"));
    auto p = readyProvider(arksRsaSigner());
    LogCapture log;
    std::vector<std::string> signatures;
    ASSERT_EQ(p->signHashes(kSha256, digests(1), signatures), 0);
    EXPECT_TRUE(log.contains("sessionId: arks-session-1"));
    EXPECT_TRUE(log.contains("secondFactor: TapVouch"));
    // The CR LF in the secure id appears escaped, so one logged value stays on one line.
    EXPECT_TRUE(log.contains("secureIdTapVouch: line\\r\\nbreak"));
    EXPECT_TRUE(log.contains("status: WAITING_FOR_APPROVAL"));
    // A pinRetryCount given as a string is logged empty, and the provider keeps no count.
    EXPECT_TRUE(log.contains("pinRetryCount: \n")) << "a count that is no integer is absent";
    EXPECT_FALSE(p->pinRetryCount().has_value());
    EXPECT_TRUE(log.contains("status: APPROVED"));
    EXPECT_TRUE(log.contains("signedHashes: (\"" + signatures[0].substr(0, 20)));
    // The authorization header value never reaches the log.
    EXPECT_FALSE(log.contains("Basic "));
}

// Two windows may sign at once, each with a provider of its own.
TEST_F(ARKSTest, TwoProvidersSignAtOnce) {
    // Both providers run at once against one mock, and their sessions get distinct ids. The six
    // status requests are three per run, matching the script's three statuses.
    mock.addSigning(
        script("TapVouch", {"WAITING_FOR_APPROVAL", "WAITING_FOR_APPROVAL", "APPROVED"}));
    auto rsa = readyProvider(arksRsaSigner());
    auto ec = readyProvider(arksEcSigner());
    auto hashes = digests(4);
    std::vector<std::string> rsaSignatures, ecSignatures;
    int rsaResult = -1, ecResult = -1;
    std::thread a([&] { rsaResult = rsa->signHashes(kSha256, hashes, rsaSignatures); });
    std::thread b([&] { ecResult = ec->signHashes(kSha256, hashes, ecSignatures); });
    a.join();
    b.join();
    ASSERT_EQ(rsaResult, 0);
    ASSERT_EQ(ecResult, 0);
    EXPECT_NE(rsa->sessionId(), ec->sessionId());
    for (size_t i = 0; i < hashes.size(); ++i) {
        auto digest = *decodeBase64Lines(hashes[i]);
        EXPECT_TRUE(verifyDigestSignature(arksRsaSigner().key.get(), EVP_sha256(), digest,
                                          *decodeBase64Lines(rsaSignatures[i])));
        EXPECT_TRUE(
            verifyRawEcdsa(arksEcSigner().key.get(), digest, *decodeBase64Lines(ecSignatures[i])));
    }
    EXPECT_EQ(mock.requests("signHashesStatus").size(), 6u);
}
