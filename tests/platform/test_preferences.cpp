#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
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

// The texts of the files kept aside beside path, in name order.
std::vector<std::string> keptAside(const std::string& path) {
    std::vector<std::string> names;
    const std::filesystem::path p(path);
    for (const auto& entry : std::filesystem::directory_iterator(p.parent_path())) {
        if (entry.path().filename().string().starts_with(p.filename().string() + ".unreadable-"))
            names.push_back(entry.path().string());
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> texts;
    for (const auto& name : names)
        texts.push_back(qb::test::readFile(name));
    return texts;
}

// A file that does not read is kept aside with its bytes, never over one kept
// earlier, and the preferences start empty in a new file.
TEST(FilePreferences, UnreadableFileIsKeptAside) {
    TempDir dir;
    const std::string path = dir.file("preferences.json");
    const std::vector<std::string> texts = {
        R"({"QRKS.username":"anna","CheckValidity":false,})",
        "not json",
        "[1,2]",
        R"({"a":)",
        "\"text\"",
        "",
    };
    std::multiset<std::string> expected;
    for (const std::string& text : texts) {
        qb::test::writeFile(path, text);
        FilePreferences prefs(path);
        expected.insert(text);
        auto kept = keptAside(path);
        EXPECT_EQ(std::multiset<std::string>(kept.begin(), kept.end()), expected) << text;
        EXPECT_FALSE(prefs.getBool("CheckValidity").has_value()) << text;
        EXPECT_FALSE(prefs.getString("QRKS.username").has_value()) << text;
        EXPECT_TRUE(prefs.setBool("a", true)) << text;
        EXPECT_EQ(FilePreferences(path).getBool("a"), std::optional<bool>(true)) << text;
    }
    EXPECT_EQ(keptAside(path).size(), texts.size()) << "a file that reads stays";
}

// A file that does not read and cannot be moved aside (here its name leaves
// no room for the suffix) is left as it is: nothing is written over it.
TEST(FilePreferences, UnreadableFileThatStaysIsNotOverwritten) {
    TempDir dir;
    const std::string path = dir.file(std::string(240, 'p'));
    qb::test::writeFile(path, R"({"QRKS.username":"anna",})");
    FilePreferences prefs(path);
    EXPECT_FALSE(prefs.setBool("a", true));
    EXPECT_FALSE(prefs.getBool("a").has_value());
    EXPECT_EQ(qb::test::readFile(path), R"({"QRKS.username":"anna",})");
}

// A change that cannot be stored fails, and both the file and the values in
// effect stay what the file held; once the cause is gone, changes are stored.
TEST(FilePreferences, FailedWriteChangesNothing) {
    struct Case {
        const char* name;
        std::function<bool(FilePreferences&)> change;
        std::function<void(const std::string& path)> before;  // makes the write fail
        std::function<void(const std::string& path)> after;   // undoes that
    };
    auto noop = [](const std::string&) {};
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    const Case cases[] = {
        {"text not UTF-8",
         [](FilePreferences& p) { return p.setString("QRKS.username", "al\xffice"); }, noop, noop},
        {"UTF-8 cut short",
         [](FilePreferences& p) { return p.setString("QRKS.username", "b\xc3"); }, noop, noop},
        {"key not UTF-8", [](FilePreferences& p) { return p.setBool("k\xe2\x82", true); }, noop,
         noop},
        {"one of two texts not UTF-8",
         [](FilePreferences& p) {
             return p.setStrings({{"QRKS.baseURL", "https://new/"}, {"QRKS.username", "\xc0\xaf"}});
         },
         noop, noop},
        {"disk full", [](FilePreferences& p) { return p.setString("QRKS.username", "bob"); },
         [&saved](const std::string&) {
             signal(SIGXFSZ, SIG_IGN);
             rlimit small = saved;
             small.rlim_cur = 1;
             setrlimit(RLIMIT_FSIZE, &small);
         },
         [&saved](const std::string&) {
             setrlimit(RLIMIT_FSIZE, &saved);
             signal(SIGXFSZ, SIG_DFL);
         }},
        {"fsync fails", [](FilePreferences& p) { return p.remove("QRKS.baseURL"); },
         // The temporary file is a device that takes writes but no fsync.
         [](const std::string& path) {
             ASSERT_EQ(symlink("/dev/null", (path + ".tmp").c_str()), 0);
         },
         [](const std::string& path) { unlink((path + ".tmp").c_str()); }},
        {"rename fails", [](FilePreferences& p) { return p.setBool("CheckValidity", true); },
         // A folder in the file's place takes no rename.
         [](const std::string& path) {
             std::filesystem::rename(path, path + ".saved");
             std::filesystem::create_directories(path + "/inside");
         },
         [](const std::string& path) {
             std::filesystem::remove_all(path);
             std::filesystem::rename(path + ".saved", path);
         }},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string path = dir.file("preferences.json");
        const std::string stored =
            R"({"CheckValidity":false,"QRKS.baseURL":"https://old/","QRKS.username":"anna"})"
            "\n";
        qb::test::writeFile(path, stored);
        FilePreferences prefs(path);
        c.before(path);
        EXPECT_FALSE(c.change(prefs)) << c.name;
        c.after(path);
        EXPECT_FALSE(prefs.saved()) << c.name;
        EXPECT_EQ(prefs.getBool("CheckValidity"), std::optional<bool>(false)) << c.name;
        EXPECT_EQ(prefs.getString("QRKS.baseURL"), std::optional<std::string>("https://old/"))
            << c.name;
        EXPECT_EQ(prefs.getString("QRKS.username"), std::optional<std::string>("anna")) << c.name;
        EXPECT_EQ(prefs.getBool("k\xe2\x82"), std::nullopt) << c.name;
        EXPECT_EQ(qb::test::readFile(path), stored) << c.name;
        EXPECT_TRUE(keptAside(path).empty()) << c.name;
        EXPECT_TRUE(prefs.setString("QRKS.username", "carol")) << c.name;
        EXPECT_EQ(FilePreferences(path).getString("QRKS.username"),
                  std::optional<std::string>("carol"))
            << c.name;
    }
}

// A default is stored where nothing is; one that cannot be stored still holds
// for the run.
TEST(FilePreferences, DefaultsHoldWhenTheyCannotBeStored) {
    TempDir dir;
    const std::string path = dir.file("preferences.json");
    {
        FilePreferences prefs(path);
        prefs.storeDefault("CheckValidity", true);
        EXPECT_TRUE(prefs.setBool("AutomaticallyCloseWindow", false));
        prefs.storeDefault("AutomaticallyCloseWindow", true);
        EXPECT_EQ(prefs.getBool("AutomaticallyCloseWindow"), std::optional<bool>(false));
    }
    EXPECT_EQ(FilePreferences(path).getBool("CheckValidity"), std::optional<bool>(true));
    // A name that leaves no room for the temporary file's suffix.
    FilePreferences unwritable(dir.file(std::string(253, 'p')));
    unwritable.storeDefault("CheckValidity", true);
    EXPECT_FALSE(unwritable.saved());
    EXPECT_EQ(unwritable.getBool("CheckValidity"), std::optional<bool>(true));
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
