/*
 * Checks how Deployment::load turns a deployment file into a Deployment and which files it
 * refuses, and how Deployment::current and Deployment::path choose the file. Each test writes its
 * text into a TempDir, loads it and compares fields. keyPem supplies real public-key PEM text from
 * the test PKI, so pinned keys can be compared byte for byte. A refused file must report a message
 * and leave the target object as it was. The environment test sets the variable several times and
 * unsets it at the end, so later code sees the installed path.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/Deployment.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/TestPki.h"

using qb::Deployment;
using qb::test::TempDir;
using qb::test::writeFile;

namespace {

// Builds a throwaway identity of the given kind only to take its public key as PEM text.
std::string keyPem(qb::test::KeyKind kind) {
    qb::test::TestIdentity id;
    id.key = qb::test::makeKey(kind);
    return id.publicKeyPem();
}

}  // namespace

TEST(Deployment, ReadsHostKeysInOrderAndBundle) {
    TempDir dir;
    const std::string rsa = keyPem(qb::test::KeyKind::RSA2048);
    const std::string p256 = keyPem(qb::test::KeyKind::P256);
    // Blank lines and CR LF line ends as an editor elsewhere may leave them;
    // blanks around a key block stay for the comparison to judge.
    std::string p256Crlf;
    // Turns each LF into CR LF, so the loaded key can later be compared with the LF-only original.
    for (char c : p256)
        p256Crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    // Mixes a comment line, a blank line, key = value lines and raw PEM blocks; the RSA block is
    // followed by an extra blank line and the P-256 block starts after two spaces.
    writeFile(dir.file("d.conf"), "# comment\n\nwhitelist-host = proxy.example:8443\n" + rsa +
                                      "\n  " + p256Crlf +
                                      "extra-ca-bundle = certs/ca.pem\n"
                                      "qrks-default-host = qrks.example\n");
    Deployment d;
    std::string error;
    ASSERT_TRUE(Deployment::load(dir.file("d.conf"), d, &error)) << error;
    EXPECT_EQ(d.whiteListHost, "proxy.example:8443");
    ASSERT_EQ(d.pinnedRootKeys.size(), 2u);
    EXPECT_EQ(d.pinnedRootKeys[0], rsa);
    // The expected text has LF endings although the file had CR LF, so the loader drops the CR
    // characters while keeping the two leading spaces.
    EXPECT_EQ(d.pinnedRootKeys[1], "  " + p256);
    // A relative bundle path is resolved against the directory that holds the deployment file.
    EXPECT_EQ(d.extraCaBundle, dir.file("certs/ca.pem"));
    EXPECT_EQ(d.qrksDefaultHost, "qrks.example");
}

TEST(Deployment, RefusesFilesThatBreakTheFormat) {
    TempDir dir;
    const std::string key = keyPem(qb::test::KeyKind::P256);
    std::string garbled = key;
    // Swaps one character so it always differs ('A' becomes 'B', anything else becomes 'A'), then
    // inserts '!' at offset 60, giving a key block the loader must refuse.
    garbled[40] = garbled[40] == 'A' ? 'B' : 'A';
    garbled.insert(60, "!");
    // Each text breaks one rule: a host with a path or user part, an empty value, a key given
    // twice, an unknown key, a line without '=', an empty bundle, or a qrks-default-host with a
    // port, a scheme or a second entry.
    const char* texts[] = {
        "whitelist-host = proxy.example/path\n",
        "whitelist-host = user@proxy.example\n",
        "whitelist-host = \n",
        "whitelist-host = a.example\nwhitelist-host = b.example\n",
        "proxy = a.example\n",
        "just words\n",
        "extra-ca-bundle =\n",
        "qrks-default-host = qrks.example:443\n",
        "qrks-default-host = https://qrks.example/\n",
        "qrks-default-host = a.example\nqrks-default-host = b.example\n",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        writeFile(dir.file("d.conf"), text);
        Deployment d;
        // Sentinel: a refused file must leave the passed Deployment untouched, which the check
        // below confirms.
        d.whiteListHost = "kept";
        std::string error;
        EXPECT_FALSE(Deployment::load(dir.file("d.conf"), d, &error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(d.whiteListHost, "kept");
    }
    // The first text drops the last 26 characters, cutting the key block short; load is called
    // here without the error pointer.
    for (const std::string& text : {key.substr(0, key.size() - 26), garbled}) {
        writeFile(dir.file("d.conf"), text);
        Deployment d;
        EXPECT_FALSE(Deployment::load(dir.file("d.conf"), d));
    }
    Deployment d;
    EXPECT_FALSE(Deployment::load(dir.file("missing.conf"), d));
}

TEST(Deployment, CurrentFollowsTheEnvironmentAndFailsClosed) {
    TempDir dir;
    writeFile(dir.file("one.conf"), "whitelist-host = one.example\n");
    writeFile(dir.file("two.conf"), "whitelist-host = two.example\n");
    setenv(Deployment::kEnvironmentVariable, dir.file("one.conf").c_str(), 1);
    EXPECT_EQ(Deployment::current()->whiteListHost, "one.example");
    setenv(Deployment::kEnvironmentVariable, dir.file("two.conf").c_str(), 1);
    EXPECT_EQ(Deployment::current()->whiteListHost, "two.example");
    setenv(Deployment::kEnvironmentVariable, dir.file("missing.conf").c_str(), 1);
    // A missing file still yields an object: current() hands back an empty Deployment, with no
    // host and no pinned keys.
    auto none = Deployment::current();
    EXPECT_EQ(none->whiteListHost, "");
    EXPECT_TRUE(none->pinnedRootKeys.empty());
    // With the variable unset, path() falls back to the installed location, checked only by its
    // last two path components.
    unsetenv(Deployment::kEnvironmentVariable);
    const std::string installed = Deployment::path();
    EXPECT_EQ(installed.substr(installed.rfind("/quillbarrow/")), "/quillbarrow/deployment.conf");
}

TEST(Deployment, ShippedFileReads) {
    Deployment d;
    std::string error;
    // QB_SOURCE_DIR is a preprocessor macro joined to the literal by string concatenation, so this
    // loads the packaged file from the source tree.
    EXPECT_TRUE(Deployment::load(QB_SOURCE_DIR "/packaging/deployment.conf", d, &error)) << error;
}

TEST(Deployment, ReadsTheArksDefaultHostOnceAsAHostName) {
    TempDir dir;
    Deployment d;
    writeFile(dir.file("ok.conf"),
              "whitelist-host = proxy.example\narks-default-host = arks.example\n");
    ASSERT_TRUE(Deployment::load(dir.file("ok.conf"), d));
    EXPECT_EQ(d.arksDefaultHost, "arks.example");
    // These are the same host-name rules as for qrks-default-host: no port, no scheme, no empty
    // value, no second entry.
    for (const char* text : {"arks-default-host = arks.example:443\n",
                             "arks-default-host = https://arks.example/\n", "arks-default-host =\n",
                             "arks-default-host = a.example\narks-default-host = b.example\n"}) {
        SCOPED_TRACE(text);
        writeFile(dir.file("bad.conf"), text);
        Deployment refused;
        EXPECT_FALSE(Deployment::load(dir.file("bad.conf"), refused));
    }
}
