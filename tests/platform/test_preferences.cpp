#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/FilePreferences.h"
#include "platform/Json.h"
#include "platform/MemoryPreferences.h"
#include "tests/fixtures/LogCapture.h"
#include "tests/fixtures/TempDir.h"

using qb::FilePreferences;
using qb::test::TempDir;

extern char** environ;

namespace {

// Another client for the tests below: this program run again with
// QB_PREFS_WRITER="<path> <prefix> <writes> <keys>" makes that many changes,
// one at a time, to keys of its own (text values "<n>" where the key's number is
// even, true where it is odd, n counting the writes), and ends before any test
// runs.
const bool writerRun = [] {
    const char* job = getenv("QB_PREFS_WRITER");
    if (!job)
        return false;
    std::istringstream in(job);
    std::string path, prefix;
    int writes = 0;
    int keys = 0;
    in >> path >> prefix >> writes >> keys;
    FilePreferences prefs(path);
    bool ok = writes > 0 && keys > 0;
    for (int i = 0; i < writes; ++i) {
        const int k = i % keys;
        const std::string key = prefix + std::to_string(k);
        ok = (k % 2 ? prefs.setBool(key, true) : prefs.setString(key, std::to_string(i))) && ok;
    }
    _exit(ok ? 0 : 1);
}();

pid_t startWriter(const std::string& path, const std::string& prefix, int writes, int keys) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    env.push_back("QB_PREFS_WRITER=" + path + " " + prefix + " " + std::to_string(writes) + " " +
                  std::to_string(keys));
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    char name[] = "writer";
    char* argv[] = {name, nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()) != 0)
        return -1;
    return pid;
}

// The names in a folder.
std::set<std::string> folderNames(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

bool isSymlink(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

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

// A FIFO at the path is no file to read: waiting for a writer would hold the
// launch for ever. It is moved aside like any file that does not read.
TEST(FilePreferences, FifoAtThePathIsMovedAsideWithoutWaiting) {
    TempDir dir;
    const std::string path = dir.file("preferences.json");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    auto opened = std::async(std::launch::async, [&] {
        FilePreferences prefs(path);
        return prefs.setBool("a", true);
    });
    if (opened.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Let the reader go, so that the test ends.
        const int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0)
            close(writer);
        opened.wait();
        FAIL() << "reading the FIFO waited for a writer";
    }
    EXPECT_TRUE(opened.get());
    size_t fifos = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        fifos += entry.is_fifo() &&
                 entry.path().filename().string().starts_with("preferences.json.unreadable-");
    EXPECT_EQ(fifos, 1u) << "the FIFO is kept aside";
    EXPECT_EQ(FilePreferences(path).getBool("a"), std::optional<bool>(true));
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
        {"lock file is a link", [](FilePreferences& p) { return p.remove("QRKS.baseURL"); },
         // Planted by someone else: never followed, nothing made where it points.
         [](const std::string& path) {
             unlink((path + ".lock").c_str());
             ASSERT_EQ(symlink((path + ".elsewhere").c_str(), (path + ".lock").c_str()), 0);
         },
         [](const std::string& path) {
             EXPECT_FALSE(std::filesystem::exists(path + ".elsewhere"));
             unlink((path + ".lock").c_str());
         }},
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

// Two clients at once, each in a process of its own, make thousands of
// changes while this one reads the file: every read finds a whole JSON object,
// and at the end every key of both holds its last value.
TEST(FilePreferences, TwoProcessesNeverSeeATornFileAndLoseNoKey) {
    TempDir dir;
    const std::string path = dir.file("preferences.json");
    // Few keys, so that the file, rewritten whole at each change, stays small;
    // each change waits for its fsync.
    constexpr int kWrites = 1000;
    constexpr int kKeys = 100;
    const pid_t writers[] = {startWriter(path, "a.", kWrites, kKeys),
                             startWriter(path, "b.", kWrites, kKeys)};
    ASSERT_GT(writers[0], 0);
    ASSERT_GT(writers[1], 0);
    int statuses[2] = {-1, -1};
    int running = 2;
    size_t reads = 0;
    std::vector<std::string> bad;
    // Only a hung writer meets this bound.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(4);
    while (running > 0 && std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(path, std::ios::binary);
        if (in) {
            std::stringstream text;
            text << in.rdbuf();
            ++reads;
            auto doc = qb::parseJson(text.str());
            if ((!doc || !doc->IsObject()) && bad.size() < 5)
                bad.push_back(text.str().substr(0, 80));
        }
        for (int i = 0; i < 2; ++i) {
            if (statuses[i] == -1 && waitpid(writers[i], &statuses[i], WNOHANG) == writers[i])
                --running;
        }
        // Room for the writers on a machine of two cores.
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    for (int i = 0; i < 2; ++i) {
        if (statuses[i] == -1) {
            kill(writers[i], SIGKILL);
            waitpid(writers[i], nullptr, 0);
        }
    }
    ASSERT_EQ(running, 0) << "the writers did not end";
    EXPECT_TRUE(WIFEXITED(statuses[0]) && WEXITSTATUS(statuses[0]) == 0);
    EXPECT_TRUE(WIFEXITED(statuses[1]) && WEXITSTATUS(statuses[1]) == 0);
    EXPECT_GT(reads, 0u);
    EXPECT_EQ(bad, std::vector<std::string>()) << "reads that found no whole object";

    FilePreferences all(path);
    int wrong = 0;
    for (const char* prefix : {"a.", "b."}) {
        for (int k = 0; k < kKeys; ++k) {
            const std::string key = prefix + std::to_string(k);
            wrong += k % 2 ? !all.getBool(key)
                           : all.getString(key) != std::to_string(kWrites - kKeys + k);
        }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(folderNames(dir.path()),
              (std::set<std::string>{"preferences.json", "preferences.json.lock"}));
}

// Each client stores only what it changes: a value another client stored
// since this one read the file stays, and the values in effect follow the
// file.
TEST(FilePreferences, ClientsKeepEachOthersKeys) {
    TempDir dir;
    const std::string path = dir.file("preferences.json");
    qb::test::writeFile(path, R"({"CheckValidity":false,"gone":"soon"})");
    FilePreferences settingsWindow(path);
    FilePreferences mainWindow(path);
    ASSERT_TRUE(
        settingsWindow.setStrings({{"QRKS.baseURL", "https://q/"}, {"QRKS.username", "a"}}));
    ASSERT_TRUE(settingsWindow.remove("gone"));
    ASSERT_TRUE(mainWindow.setBool("AutomaticallyCloseWindow", false));
    // A default fills only what the file itself lacks.
    mainWindow.storeDefault("CheckValidity", true);
    settingsWindow.storeDefault("AutomaticallyCloseWindow", true);
    ASSERT_TRUE(settingsWindow.setString("ARKS.username", "b"));
    ASSERT_TRUE(mainWindow.remove("ARKS.username"));

    const std::string expected = R"({"AutomaticallyCloseWindow":false,"CheckValidity":false,)"
                                 R"("QRKS.baseURL":"https://q/","QRKS.username":"a"})"
                                 "\n";
    EXPECT_EQ(qb::test::readFile(path), expected);
    for (FilePreferences* client : {&settingsWindow, &mainWindow}) {
        EXPECT_EQ(client->getBool("AutomaticallyCloseWindow"), std::optional<bool>(false));
        EXPECT_EQ(client->getBool("CheckValidity"), std::optional<bool>(false));
        EXPECT_FALSE(client->getString("gone"));
    }
    EXPECT_EQ(mainWindow.stringValue("QRKS.baseURL"), "https://q/");
    EXPECT_FALSE(mainWindow.getString("ARKS.username"));
}

// A settings file that is a link (a dotfile kept elsewhere) is written
// through: the file it ends at holds the values, the link stays, and nothing
// else is left beside either.
TEST(FilePreferences, LinkIsWrittenThrough) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links;  // link, what it holds
        const char* target;                                      // under the dotfiles folder
        const char* before;                                      // its text, or none
    };
    const Case cases[] = {
        {"relative link",
         {{"config/preferences.json", "../dotfiles/prefs.json"}},
         "prefs.json",
         R"({"QRKS.username":"anna"})"},
        {"chain of links",
         {{"config/preferences.json", "@/config/middle"},
          {"config/middle", "../dotfiles/prefs.json"}},
         "prefs.json",
         R"({"QRKS.username":"anna"})"},
        // The file to be, as a shell's redirection would make it.
        {"dangling link",
         {{"config/preferences.json", "@/dotfiles/new.json"}},
         "new.json",
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::filesystem::create_directories(dir.file("config"));
        std::filesystem::create_directories(dir.file("dotfiles"));
        for (const auto& [link, to] : c.links) {
            const std::string dest = to.starts_with('@') ? dir.path() + to.substr(1) : to;
            ASSERT_EQ(symlink(dest.c_str(), dir.file(link).c_str()), 0);
        }
        const std::string target = dir.file(std::string("dotfiles/") + c.target);
        if (c.before)
            qb::test::writeFile(target, c.before);
        const std::string path = dir.file("config/preferences.json");
        {
            FilePreferences prefs(path);
            prefs.storeDefault("CheckValidity", true);
            EXPECT_TRUE(prefs.setBool("AutomaticallyCloseWindow", false));
            EXPECT_TRUE(prefs.saved());
        }
        EXPECT_TRUE(isSymlink(path));
        EXPECT_EQ(folderNames(dir.file("dotfiles")), std::set<std::string>{c.target});
        std::set<std::string> config{"preferences.json", "preferences.json.lock"};
        if (c.links.size() > 1)
            config.insert("middle");
        EXPECT_EQ(folderNames(dir.file("config")), config);
        std::string expected = R"({"AutomaticallyCloseWindow":false,"CheckValidity":true)";
        expected += c.before ? R"(,"QRKS.username":"anna"})" : "}";
        EXPECT_EQ(qb::test::readFile(target), expected + "\n");
    }
}

// Through a link, a file that does not read is kept aside beside itself; the
// link stays and leads to the new file. A link into a folder that is not there
// is reported, and nothing is made.
TEST(FilePreferences, LinkToAFileThatDoesNotReadOrCannotBe) {
    TempDir dir;
    std::filesystem::create_directories(dir.file("dotfiles"));
    const std::string path = dir.file("preferences.json");
    const std::string target = dir.file("dotfiles/prefs.json");
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    qb::test::writeFile(target, "{,}");
    {
        FilePreferences prefs(path);
        EXPECT_TRUE(prefs.setBool("a", true));
    }
    EXPECT_TRUE(isSymlink(path));
    EXPECT_EQ(keptAside(target), std::vector<std::string>{"{,}"});
    EXPECT_EQ(FilePreferences(target).getBool("a"), std::optional<bool>(true));

    const std::string nowhere = dir.file("nowhere/prefs.json");
    const std::string dangling = dir.file("dangling.json");
    ASSERT_EQ(symlink(nowhere.c_str(), dangling.c_str()), 0);
    qb::test::LogCapture log;
    FilePreferences prefs(dangling);
    EXPECT_FALSE(prefs.setBool("a", true));
    EXPECT_TRUE(log.contains("cannot write the preferences file " + nowhere));
    EXPECT_FALSE(std::filesystem::exists(dir.file("nowhere")));
}

// A file that did not read and is gone when it is to be moved aside (another
// launch moved it first) leaves nothing to keep: the launch goes on as with
// no file, and stores.
TEST(FilePreferences, UnreadableFileGoneBeforeItIsMovedAside) {
    TempDir dir;
    const std::string path = dir.file("preferences.json");
    qb::test::writeFile(path, "{,}");
    qb::test::LogCapture log;
    FilePreferences prefs(
        path, [&] { std::filesystem::rename(path, path + ".unreadable-by-the-other-launch"); });
    EXPECT_FALSE(log.contains("does not read")) << log.text();
    prefs.storeDefault("CheckValidity", true);
    EXPECT_TRUE(prefs.saved());
    EXPECT_EQ(FilePreferences(path).getBool("CheckValidity"), std::optional<bool>(true));
}

// A file edited by hand into something that does not read while the client
// runs is kept aside at the next change, which writes the values in effect.
TEST(FilePreferences, FileThatStopsReadingIsKeptAsideAtTheNextChange) {
    TempDir dir;
    const std::string path = dir.file("preferences.json");
    FilePreferences prefs(path);
    ASSERT_TRUE(prefs.setString("QRKS.username", "anna"));
    qb::test::writeFile(path, R"({"QRKS.username":"bob",})");
    EXPECT_TRUE(prefs.setBool("CheckValidity", false));
    EXPECT_EQ(keptAside(path), std::vector<std::string>{R"({"QRKS.username":"bob",})"});
    const FilePreferences again(path);
    EXPECT_EQ(again.stringValue("QRKS.username"), "anna");
    EXPECT_EQ(again.getBool("CheckValidity"), std::optional<bool>(false));
}

// Lines about the file written before the log is open are logged again once
// it is, and only until then.
TEST(FilePreferences, EarlierLinesReachTheLog) {
    TempDir dir;
    const std::string path = dir.file("preferences.json");
    qb::test::writeFile(path, "{,}");
    ASSERT_EQ(mkdir(dir.file("preferences.json.lock").c_str(), 0700), 0);
    FilePreferences prefs(path);
    prefs.storeDefault("CheckValidity", true);
    qb::test::LogCapture log;
    prefs.logEarlierLines();
    EXPECT_TRUE(log.contains("preferences file " + path + " does not read")) << log.text();
    EXPECT_TRUE(log.contains("cannot lock the preferences file " + path + ".lock")) << log.text();
    EXPECT_EQ(prefs.getBool("CheckValidity"), std::optional<bool>(true));
    const size_t lines = log.count("\n");
    prefs.logEarlierLines();
    EXPECT_FALSE(prefs.setBool("a", true));
    EXPECT_EQ(log.count("\n"), lines + 1);
}
