#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "platform/FilePreferences.h"
#include "platform/MemoryPreferences.h"
#include "tests/fixtures/TempDir.h"

using qb::FilePreferences;
using qb::test::TempDir;

TEST(Preferences, AbsentKeysReadAsFalseAndEmpty) {
    qb::MemoryPreferences prefs;
    EXPECT_FALSE(prefs.getBool("CheckValidity").has_value());
    EXPECT_FALSE(prefs.boolValue("CheckValidity"));
    EXPECT_EQ(prefs.stringValue("QRKS.baseURL"), "");
    prefs.setString("CheckValidity", "yes");
    EXPECT_FALSE(prefs.getBool("CheckValidity").has_value()) << "a text is not a boolean";
}

TEST(FilePreferences, SurvivesReopenAndIsPrivate) {
    TempDir dir;
    std::string path = dir.file("sub/folder/preferences.json");
    {
        FilePreferences prefs(path);
        prefs.setBool("AutomaticallyCloseWindow", true);
        prefs.setString("QRKS.username", "anna \"q\" \xc3\xa9");
        prefs.setBool("logging.HTTPResponses", false);
        prefs.remove("logging.HTTPResponses");
        EXPECT_TRUE(prefs.saved());
    }
    FilePreferences again(path);
    EXPECT_EQ(again.getBool("AutomaticallyCloseWindow"), std::optional<bool>(true));
    EXPECT_EQ(again.stringValue("QRKS.username"), "anna \"q\" \xc3\xa9");
    EXPECT_FALSE(again.getBool("logging.HTTPResponses").has_value());
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(FilePreferences, UnreadableFileGivesDefaults) {
    TempDir dir;
    for (const char* text : {"", "not json", "[1,2]", "{\"a\":", "\"text\""}) {
        qb::test::writeFile(dir.file("p.json"), text);
        FilePreferences prefs(dir.file("p.json"));
        EXPECT_FALSE(prefs.getBool("a").has_value()) << text;
        prefs.setBool("a", true);  // a broken file is replaced, not kept
        EXPECT_EQ(FilePreferences(dir.file("p.json")).getBool("a"), std::optional<bool>(true));
    }
}

TEST(FilePreferences, ConcurrentWritersLoseNothing) {
    TempDir dir;
    FilePreferences prefs(dir.file("p.json"));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i)
                prefs.setBool("k" + std::to_string(t * 100 + i), true);
        });
    }
    for (auto& th : threads)
        th.join();
    FilePreferences again(dir.file("p.json"));
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 25; ++i)
            EXPECT_TRUE(again.boolValue("k" + std::to_string(t * 100 + i)));
}

// A value that is no UTF-8 is not written: the file keeps what it held, and
// the write counts as failed.
TEST(FilePreferences, TextThatIsNoUtf8IsNotWritten) {
    TempDir dir;
    const std::string path = dir.file("p.json");
    for (const std::string& bad : {std::string("abc\xE2\x82"), std::string(16, 'a') + "\xE2"}) {
        SCOPED_TRACE(testing::PrintToString(bad));
        FilePreferences prefs(path);
        prefs.setString("QRKS.username", "anna");
        ASSERT_TRUE(prefs.saved());
        const std::string before = qb::test::readFile(path);
        prefs.setString("ARKS.username", bad);
        EXPECT_FALSE(prefs.saved());
        EXPECT_EQ(qb::test::readFile(path), before);
        EXPECT_EQ(FilePreferences(path).stringValue("QRKS.username"), "anna");
    }
}
