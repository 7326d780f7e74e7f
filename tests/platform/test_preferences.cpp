#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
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
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/FilePreferences.h"
#include "platform/Json.h"
#include "platform/MemoryPreferences.h"
#include "tests/fixtures/ForeignOwnerView.h"
#include "tests/fixtures/LogCapture.h"
#include "tests/fixtures/TempDir.h"

using qb::FilePreferences;
using qb::test::TempDir;

extern char** environ;

namespace {

// Another client for the tests below: this program run again with
// QB_PREFS_WRITER="<path> <prefix> <writes> <keys> [<user id>]" makes that many
// changes, one at a time, to keys of its own (text values "<n>" where the key's
// number is even, true where it is odd, n counting the writes), as that user
// where one is given, and ends before any test runs.
const bool writerRun = [] {
    const char* job = getenv("QB_PREFS_WRITER");
    if (!job)
        return false;
    std::istringstream in(job);
    std::string path, prefix;
    int writes = 0;
    int keys = 0;
    uid_t user = 0;
    in >> path >> prefix >> writes >> keys;
    if (in >> user && (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0))
        _exit(2);
    FilePreferences prefs(path);
    bool ok = writes > 0 && keys > 0;
    for (int i = 0; i < writes; ++i) {
        const int k = i % keys;
        const std::string key = prefix + std::to_string(k);
        ok = (k % 2 ? prefs.setBool(key, true) : prefs.setString(key, std::to_string(i))) && ok;
    }
    _exit(ok ? 0 : 1);
}();

// A client that only reads: this program run again with
// QB_PREFS_READER="<path> <user id> <key>..." reads the settings as that user
// and ends with 0 when none of the keys holds a value there, 3 when one does.
const bool readerRun = [] {
    const char* job = getenv("QB_PREFS_READER");
    if (!job)
        return false;
    std::istringstream in(job);
    std::string path;
    uid_t user = 0;
    in >> path >> user;
    if (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0)
        _exit(2);
    const FilePreferences prefs(path);
    for (std::string key; in >> key;) {
        if (prefs.getBool(key) || prefs.getString(key))
            _exit(3);
    }
    _exit(0);
}();

// How a writer runs: as which user, and with what more in its environment.
struct WriterRun {
    std::string user;
    std::vector<std::string> env = {};
};

// This program again, with job (NAME=value) in its environment.
pid_t startClient(const std::string& job, const WriterRun& run) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    env.push_back(job);
    for (const std::string& setting : run.env) {
        const std::string name = setting.substr(0, setting.find('=') + 1);
        std::erase_if(env, [&name](const std::string& e) { return e.starts_with(name); });
        env.push_back(setting);
    }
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

pid_t startWriter(const std::string& path, const std::string& prefix, int writes, int keys,
                  const WriterRun& run = {}) {
    return startClient("QB_PREFS_WRITER=" + path + " " + prefix + " " + std::to_string(writes) +
                           " " + std::to_string(keys) + " " + run.user,
                       run);
}

// The names in a folder.
std::set<std::string> folderNames(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

// Each entry under a folder, without following links: its type, mode, owner
// and inode, and the bytes of a regular file.
std::map<std::string, std::string> entries(const std::string& folder) {
    std::map<std::string, std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        const std::string path = entry.path().string();
        struct stat st {};
        lstat(path.c_str(), &st);
        found[path] = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
                      std::to_string(st.st_ino) + " " +
                      (S_ISREG(st.st_mode) ? qb::test::readFile(path) : std::string());
    }
    return found;
}

// Gives everything under a folder, links themselves too, to the user.
void giveTo(const std::string& folder, uid_t user) {
    lchown(folder.c_str(), user, user);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        lchown(entry.path().c_str(), user, user);
}

bool isSymlink(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The entries beside path named path.<tag>-..., whatever they are.
std::vector<std::string> asideEntries(const std::string& path, const std::string& tag) {
    std::vector<std::string> found;
    const std::filesystem::path p(path);
    for (const auto& entry : std::filesystem::directory_iterator(p.parent_path())) {
        if (entry.path().filename().string().starts_with(p.filename().string() + "." + tag + "-"))
            found.push_back(entry.path().string());
    }
    return found;
}

// Waits for a writer; true when it stored every change.
bool writerSucceeded(pid_t pid) {
    int status = -1;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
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
        {"rename fails", [](FilePreferences& p) { return p.setBool("CheckValidity", true); },
         // An immutable file takes no rename over it.
         [](const std::string& path) {
             ASSERT_EQ(qb::test::runCommand("chattr +i " + qb::test::shellQuote(path)), 0)
                 << "needs root and a file system with immutable files";
         },
         [](const std::string& path) {
             qb::test::runCommand("chattr -i " + qb::test::shellQuote(path));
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

// Each entry under a folder, without following links: its type and inode, and
// the bytes of a regular file.
std::map<std::string, std::string> snapshot(const std::string& folder) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        struct stat st {};
        lstat(entry.path().c_str(), &st);
        std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_ino);
        if (S_ISREG(st.st_mode))
            what += " " + qb::test::readFile(entry.path().string());
        entries[entry.path().string()] = what;
    }
    return entries;
}

// A settings link that leads to something other than a settings file (a
// folder of the user's, a shell profile, other JSON, a FIFO), found at start or
// at a change: the link itself is moved aside in the client's folder, what it
// leads to stays exactly as it was, and the settings start afresh in the
// client's folder with the values in effect. The log says what the link led
// to.
TEST(FilePreferences, LinkToSomethingElseIsMovedAsideNotWhatItLeadsTo) {
    const std::pair<const char*, std::function<void(const std::string&)>> cases[] = {
        {"folder",
         [](const std::string& t) {
             std::filesystem::create_directories(t + "/drafts");
             qb::test::writeFile(t + "/drafts/letter.txt", "Dear Anna,\n");
         }},
        {"text file",
         [](const std::string& t) { qb::test::writeFile(t, "export PATH=$HOME/bin:$PATH\n"); }},
        {"JSON that is no object", [](const std::string& t) { qb::test::writeFile(t, "[1,2]\n"); }},
        {"FIFO", [](const std::string& t) { ASSERT_EQ(mkfifo(t.c_str(), 0600), 0); }},
    };
    for (const auto& [name, make] : cases) {
        for (const bool atStart : {true, false}) {
            SCOPED_TRACE(std::string(name) + (atStart ? " at start" : " at a change"));
            TempDir dir;
            std::filesystem::create_directories(dir.file("config"));
            std::filesystem::create_directories(dir.file("home"));
            const std::string path = dir.file("config/preferences.json");
            const std::string target = dir.file("home/notes");
            ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
            qb::test::LogCapture log;
            std::optional<FilePreferences> prefs;
            if (!atStart) {
                qb::test::writeFile(target, R"({"QRKS.username":"anna"})");
                prefs.emplace(path);
                ASSERT_EQ(prefs->stringValue("QRKS.username"), "anna");
                std::filesystem::remove(target);
            }
            make(target);
            // Named like a temporary file of a write to it, but none was ever
            // made there.
            qb::test::writeFile(target + ".tmp-0123456789ab", "the user's\n");
            const auto before = snapshot(dir.file("home"));
            if (atStart)
                prefs.emplace(path);
            EXPECT_TRUE(prefs->setBool("CheckValidity", false));

            EXPECT_EQ(snapshot(dir.file("home")), before);
            const auto aside = asideEntries(path, "unreadable");
            ASSERT_EQ(aside.size(), 1u);
            EXPECT_TRUE(isSymlink(aside[0]));
            EXPECT_EQ(std::filesystem::read_symlink(aside[0]).string(), target);
            EXPECT_FALSE(isSymlink(path));
            const FilePreferences again(path);
            EXPECT_EQ(again.getBool("CheckValidity"), std::optional<bool>(false));
            EXPECT_EQ(again.stringValue("QRKS.username"), atStart ? "" : "anna");
            EXPECT_TRUE(log.contains("preferences file " + path + " is a link to " + target + " (" +
                                     std::filesystem::canonical(target).string() + ")"))
                << log.text();
        }
    }
}

// A link into a folder that is not there is reported, and nothing is made.
TEST(FilePreferences, LinkIntoAMissingFolderMakesNothing) {
    TempDir dir;
    const std::string nowhere = dir.file("nowhere/prefs.json");
    const std::string dangling = dir.file("dangling.json");
    ASSERT_EQ(symlink(nowhere.c_str(), dangling.c_str()), 0);
    qb::test::LogCapture log;
    FilePreferences prefs(dangling);
    EXPECT_FALSE(prefs.setBool("a", true));
    EXPECT_TRUE(log.contains("cannot write the preferences file " + nowhere));
    EXPECT_FALSE(std::filesystem::exists(dir.file("nowhere")));
    EXPECT_TRUE(isSymlink(dangling));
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

// What appears at the path while the client runs (a hand edit that does not
// read, a folder, a FIFO) is kept aside as it is at the next change, which
// writes the values in effect.
TEST(FilePreferences, WhatAppearsAtThePathIsKeptAsideAtTheNextChange) {
    const std::pair<const char*, std::function<void(const std::string&)>> cases[] = {
        {"hand edit",
         [](const std::string& p) { qb::test::writeFile(p, R"({"QRKS.username":"bob",})"); }},
        {"folder",
         [](const std::string& p) {
             std::filesystem::remove(p);
             std::filesystem::create_directories(p + "/inside");
         }},
        {"FIFO",
         [](const std::string& p) {
             std::filesystem::remove(p);
             ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
         }},
    };
    for (const auto& [name, make] : cases) {
        SCOPED_TRACE(name);
        TempDir dir;
        const std::string path = dir.file("preferences.json");
        FilePreferences prefs(path);
        ASSERT_TRUE(prefs.setString("QRKS.username", "anna"));
        make(path);
        struct stat planted {};
        ASSERT_EQ(lstat(path.c_str(), &planted), 0);
        EXPECT_TRUE(prefs.setBool("CheckValidity", false));
        const auto aside = asideEntries(path, "unreadable");
        ASSERT_EQ(aside.size(), 1u);
        struct stat kept {};
        ASSERT_EQ(lstat(aside[0].c_str(), &kept), 0);
        EXPECT_EQ(kept.st_ino, planted.st_ino);
        const FilePreferences again(path);
        EXPECT_EQ(again.stringValue("QRKS.username"), "anna");
        EXPECT_EQ(again.getBool("CheckValidity"), std::optional<bool>(false));
    }
}

// What stands at the lock file's path and cannot serve as a lock file of the
// user's own (root's, left by a launch with sudo that kept HOME; a read-only
// file; a link; a folder; a FIFO) is moved aside as it is and a fresh one is
// made: a client of the user's stores its changes, the next one stores its own
// and reads both, and nothing is made or changed where a link leads.
TEST(FilePreferences, LockFileThatCannotServeIsMovedAside) {
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to leave a file of root's and run clients as a user";
    constexpr uid_t kUser = 4242;
    const std::pair<const char*, std::function<void(const std::string&, const std::string&)>>
        cases[] = {
            {"root's file",
             [](const std::string& lock, const std::string&) {
                 qb::test::writeFile(lock, "");
                 ASSERT_EQ(chmod(lock.c_str(), 0600), 0);
             }},
            {"read-only file",
             [](const std::string& lock, const std::string&) {
                 qb::test::writeFile(lock, "");
                 ASSERT_EQ(chmod(lock.c_str(), 0400), 0);
                 ASSERT_EQ(chown(lock.c_str(), kUser, kUser), 0);
             }},
            {"link to a file of the user's",
             [](const std::string& lock, const std::string& notes) {
                 ASSERT_EQ(symlink(notes.c_str(), lock.c_str()), 0);
                 ASSERT_EQ(lchown(lock.c_str(), kUser, kUser), 0);
             }},
            {"folder",
             [](const std::string& lock, const std::string&) {
                 ASSERT_EQ(mkdir(lock.c_str(), 0700), 0);
                 ASSERT_EQ(chown(lock.c_str(), kUser, kUser), 0);
             }},
            {"FIFO",
             [](const std::string& lock, const std::string&) {
                 ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0);
                 ASSERT_EQ(chown(lock.c_str(), kUser, kUser), 0);
             }},
        };
    for (const auto& [name, plant] : cases) {
        SCOPED_TRACE(name);
        TempDir dir;
        ASSERT_EQ(chown(dir.path().c_str(), kUser, kUser), 0);
        const std::string path = dir.file("preferences.json");
        const std::string lock = path + ".lock";
        const std::string notes = dir.file("notes.txt");
        qb::test::writeFile(notes, "the user's own words\n");
        ASSERT_EQ(chown(notes.c_str(), kUser, kUser), 0);
        plant(lock, notes);
        struct stat planted {};
        ASSERT_EQ(lstat(lock.c_str(), &planted), 0);

        EXPECT_TRUE(writerSucceeded(startWriter(path, "a.", 4, 2, {std::to_string(kUser)})));
        EXPECT_TRUE(writerSucceeded(startWriter(path, "b.", 4, 2, {std::to_string(kUser)})));

        const auto aside = asideEntries(lock, "moved-aside");
        ASSERT_EQ(aside.size(), 1u);
        struct stat kept {};
        ASSERT_EQ(lstat(aside[0].c_str(), &kept), 0);
        EXPECT_EQ(kept.st_ino, planted.st_ino);
        EXPECT_EQ(kept.st_uid, planted.st_uid);
        struct stat fresh {};
        ASSERT_EQ(lstat(lock.c_str(), &fresh), 0);
        EXPECT_TRUE(S_ISREG(fresh.st_mode));
        EXPECT_EQ(fresh.st_uid, kUser);
        EXPECT_EQ(qb::test::readFile(notes), "the user's own words\n");
        // Read as the user: his file is not root's own.
        std::optional<FilePreferences> next;
        const bool asUser = setegid(kUser) == 0 && seteuid(kUser) == 0;
        if (asUser)
            next.emplace(path);
        ASSERT_TRUE(seteuid(0) == 0 && setegid(0) == 0 && asUser);
        for (const char* prefix : {"a.", "b."}) {
            EXPECT_EQ(next->stringValue(std::string(prefix) + "0"), "2") << prefix;
            EXPECT_TRUE(next->boolValue(std::string(prefix) + "1")) << prefix;
        }
    }
}

// The names beside file that a write's temporary file has.
std::set<std::string> temporaryFiles(const std::string& file) {
    const std::filesystem::path p(file);
    const std::string prefix = p.filename().string() + ".tmp-";
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(p.parent_path())) {
        const std::string name = entry.path().filename().string();
        if (name.size() == prefix.size() + 12 && name.starts_with(prefix) &&
            name.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos)
            names.insert(name);
    }
    return names;
}

// Writers killed at random moments, some between making their temporary file
// and its rename: the next launch removes every temporary file they left,
// beside the settings file or beside the file a link leads to, and nothing
// else, and the settings read whole.
TEST(FilePreferences, KilledWritersLeaveNoTemporaryFileBehind) {
    std::mt19937 random(std::random_device{}());
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "through a link" : "plain file");
        TempDir dir;
        std::filesystem::create_directories(dir.file("config"));
        std::filesystem::create_directories(dir.file("dotfiles"));
        const std::string path = dir.file("config/preferences.json");
        const std::string file = linked ? dir.file("dotfiles/prefs.json") : path;
        if (linked) {
            ASSERT_EQ(symlink(file.c_str(), path.c_str()), 0);
        }
        qb::test::writeFile(file, R"({"kept":"yes"})");
        // Names close to a temporary file's that are not one.
        const std::string folder = std::filesystem::path(file).parent_path().string();
        const std::vector<std::string> others = {file + ".tmp-notes", file + ".tmp-0123456789AB",
                                                 folder + "/other.json.tmp-0123456789ab"};
        for (const std::string& other : others)
            qb::test::writeFile(other, "mine");

        // Each launch of a writer removes what the one before left: one kill
        // within a write is enough.
        for (int round = 0; round < 100 && temporaryFiles(file).empty(); ++round) {
            struct stat before {};
            stat(file.c_str(), &before);
            const pid_t writer = startWriter(path, "w.", 100000, 10);
            ASSERT_GT(writer, 0);
            // Once it writes (each write renames a new file into place), at a
            // random moment.
            struct stat now = before;
            for (int wait = 0; wait < 5000 && now.st_ino == before.st_ino; ++wait) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                stat(file.c_str(), &now);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 5000));
            kill(writer, SIGKILL);
            waitpid(writer, nullptr, 0);
        }
        ASSERT_FALSE(temporaryFiles(file).empty()) << "no writer was killed within a write";

        const FilePreferences launch(path);
        EXPECT_EQ(temporaryFiles(file), std::set<std::string>());
        EXPECT_EQ(launch.stringValue("kept"), "yes");
        EXPECT_TRUE(asideEntries(file, "unreadable").empty());
        for (const std::string& other : others)
            EXPECT_EQ(qb::test::readFile(other), "mine") << other;
        EXPECT_EQ(isSymlink(path), linked);
    }
}

// Lines about the file written before the log is open are logged again once
// it is, and only until then.
TEST(FilePreferences, EarlierLinesReachTheLog) {
    TempDir dir;
    // A name that leaves no room for the suffix of a name aside: neither the
    // file nor the folder at the lock's path can be moved aside.
    const std::string path = dir.file(std::string(240, 'p'));
    qb::test::writeFile(path, "{,}");
    ASSERT_EQ(mkdir((path + ".lock").c_str(), 0700), 0);
    FilePreferences prefs(path);
    prefs.storeDefault("CheckValidity", true);
    qb::test::LogCapture log;
    prefs.logEarlierLines();
    EXPECT_TRUE(log.contains("preferences file " + path + " does not read")) << log.text();
    EXPECT_TRUE(log.contains("preferences lock file " + path + ".lock is a folder")) << log.text();
    EXPECT_EQ(prefs.getBool("CheckValidity"), std::optional<bool>(true));
    const size_t lines = log.count("\n");
    prefs.logEarlierLines();
    // A change that fails for a cause said already says nothing more.
    EXPECT_FALSE(prefs.setBool("a", true));
    EXPECT_EQ(log.count("\n"), lines);
}

// An open of the settings file that fails for a moment, in a client of its own
// (interrupted, or failing on a network home, or with no descriptor left),
// says nothing about the file: nothing is moved aside and no key of the file
// is lost, numbers and objects too. An interrupted open is made again; any
// other such failure fails the change, which is reported, or at launch leaves
// the file to the next change, which reads it.
TEST(FilePreferences, ReadThatFailsForAMomentMovesNothingAside) {
    struct Case {
        const char* name;
        int error;
        int open;  // the launch opens the file first, its change next
        bool stored;
    };
    const Case cases[] = {
        {"interrupted at the change", EINTR, 2, true},
        {"I/O error at the change", EIO, 2, false},
        {"no descriptor left at the change", EMFILE, 2, false},
        {"interrupted at launch", EINTR, 1, true},
        {"I/O error at launch", EIO, 1, true},
    };
    const std::string stored = R"({"CheckValidity":false,"other.number":42,)"
                               R"("other.object":{"a":[1,true]},"other.text":"kept"})";
    const std::string changed = stored.substr(0, stored.size() - 1) + R"(,"w.0":"0"})" + "\n";
    const char* asan = getenv("ASAN_OPTIONS");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("preferences.json");
        qb::test::writeFile(path, stored + "\n");
        const WriterRun faulty{"",
                               {"LD_PRELOAD=" QB_BINARY_DIR "/tests/openfault/libopenfault.so",
                                // The sanitizer's runtime need not come first.
                                "ASAN_OPTIONS=" + std::string(asan ? asan + std::string(":") : "") +
                                    "verify_asan_link_order=0",
                                "QB_OPEN_FAULT=" + std::to_string(c.error) + " " +
                                    std::to_string(c.open) + " " + path}};
        qb::test::LogCapture log;
        EXPECT_EQ(writerSucceeded(startWriter(path, "w.", 1, 1, faulty)), c.stored);
        EXPECT_EQ(qb::test::readFile(path), c.stored ? changed : stored + "\n");
        EXPECT_EQ(folderNames(dir.path()),
                  (std::set<std::string>{"preferences.json", "preferences.json.lock"}));
        if (c.error != EINTR) {
            EXPECT_TRUE(
                log.contains("cannot read the preferences file " + path + ": " + strerror(c.error)))
                << log.text();
        }
        if (!c.stored) {
            EXPECT_TRUE(writerSucceeded(startWriter(path, "w.", 1, 1)));
            EXPECT_EQ(qb::test::readFile(path), changed);
        }
    }
}

// A client at its descriptor limit cannot open the lock file, which says
// nothing about the file: the change fails and is reported, the lock file that
// another client holds stays where it is, and a third client waits for that
// one before it stores.
TEST(FilePreferences, DescriptorLimitMovesNoLockFileAside) {
    TempDir dir;
    const std::string path = dir.file("preferences.json");
    const std::string lock = path + ".lock";
    // A client that has stored a change before (with the sanitizers, which
    // need descriptors of their own for a first look at a type, it has been
    // looked at).
    FilePreferences prefs(path);
    ASSERT_TRUE(prefs.setBool("CheckValidity", false));
    const std::string settings = qb::test::readFile(path);
    // Another client amid its change.
    const int holder = open(lock.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    struct stat held {};
    ASSERT_EQ(fstat(holder, &held), 0);
    bool stored = true;
    {
        qb::test::LogCapture log;
        // Every descriptor taken but one: enough for the settings folder, not
        // for the lock file.
        rlimit saved{};
        getrlimit(RLIMIT_NOFILE, &saved);
        rlimit few = saved;
        few.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
        setrlimit(RLIMIT_NOFILE, &few);
        std::vector<int> taken;
        for (int fd; (fd = dup(holder)) >= 0;)
            taken.push_back(fd);
        close(taken.back());
        taken.pop_back();
        stored = prefs.setBool("a", true);
        for (const int fd : taken)
            close(fd);
        setrlimit(RLIMIT_NOFILE, &saved);
        EXPECT_TRUE(log.contains("preferences lock file " + lock + ": " + strerror(EMFILE)))
            << log.text();
    }
    EXPECT_FALSE(stored);
    EXPECT_EQ(folderNames(dir.path()),
              (std::set<std::string>{"preferences.json", "preferences.json.lock"}));
    struct stat now {};
    ASSERT_EQ(lstat(lock.c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, held.st_ino);

    const pid_t third = startWriter(path, "c.", 1, 1);
    ASSERT_GT(third, 0);
    // It cannot be done while the holder holds the lock; done, it wrote beside
    // the holder.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(waitpid(third, nullptr, WNOHANG), 0) << "the third client did not wait";
    EXPECT_EQ(qb::test::readFile(path), settings);
    close(holder);
    EXPECT_TRUE(writerSucceeded(third));
    EXPECT_EQ(FilePreferences(path).stringValue("c.0"), "0");
}

// On a file system that shows the user's files under another owner (a network
// home whose id mapping fails), the folder, lock file and settings file that
// the client makes are its own: three clients of the user each store their
// changes, and nothing is moved aside.
TEST(FilePreferences, HomeThatShowsAnotherOwnerStoresEveryChange) {
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to mount a view and run clients as a user";
    constexpr uid_t kUser = 4242;
    constexpr uid_t kShown = 4343;
    TempDir dir;
    const std::string real = dir.file("real");
    const std::string view = dir.file("view");
    for (const std::string& folder : {dir.path(), real, view}) {
        std::filesystem::create_directories(folder);
        ASSERT_EQ(chown(folder.c_str(), kUser, kUser), 0);
    }
    const qb::test::ForeignOwnerView mount(real, view, kShown);
    ASSERT_TRUE(mount.mounted()) << "needs bindfs and /dev/fuse";
    const std::string folder = view + "/Quillbarrow";
    const std::string path = folder + "/preferences.json";
    const char* prefixes[] = {"a.", "b.", "c."};
    for (const char* prefix : prefixes)
        EXPECT_TRUE(writerSucceeded(startWriter(path, prefix, 2, 2, {std::to_string(kUser)})))
            << prefix;
    struct stat shown {};
    ASSERT_EQ(stat(path.c_str(), &shown), 0);
    EXPECT_EQ(shown.st_uid, kShown);
    const FilePreferences all(path);
    for (const char* prefix : prefixes) {
        EXPECT_EQ(all.stringValue(std::string(prefix) + "0"), "0") << prefix;
        EXPECT_TRUE(all.boolValue(std::string(prefix) + "1")) << prefix;
    }
    EXPECT_EQ(folderNames(folder),
              (std::set<std::string>{"preferences.json", "preferences.json.lock"}));
}

// The lock on the settings folder, which a client takes only while it makes
// the lock file afresh, held by a client that stopped there: the change waits
// for it a while, says so in the log, and is stored.
TEST(FilePreferences, FolderLockHeldByAStoppedClientIsLogged) {
    TempDir dir;
    const std::string path = dir.file("preferences.json");
    FilePreferences prefs(path);
    const int folder = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    ASSERT_EQ(flock(folder, LOCK_EX), 0);
    qb::test::LogCapture log;
    EXPECT_TRUE(prefs.setBool("a", true));
    close(folder);
    EXPECT_TRUE(log.contains("cannot lock the preferences folder " + dir.path())) << log.text();
    EXPECT_EQ(FilePreferences(path).getBool("a"), std::optional<bool>(true));
}

// Settings that another user put where the user's go, in a home that every
// user may write (HOME /tmp, a shared scratch folder): neither his file nor
// his link to a settings file of the user's is read, and what he put there,
// and the user's file, stay as they were.
TEST(FilePreferences, AnotherUsersSettingsInASharedHomeAreNotRead) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to plant files as another user and read as a user";
    const std::string values = R"({"CheckValidity":false,"QRKS.baseURL":"https://planted.test/"})";
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "his link to the user's file" : "his file");
        TempDir dir;
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        const std::string home = dir.file("home");
        const std::string folder = home + "/.config/Quillbarrow";
        const std::string path = folder + "/preferences.json";
        const std::string own = home + "/own.json";
        std::filesystem::create_directories(folder);
        ASSERT_EQ(chmod(home.c_str(), 01777), 0);
        if (link) {
            qb::test::writeFile(own, values);
            ASSERT_EQ(chown(own.c_str(), 4242, 4242), 0);
            ASSERT_EQ(symlink(own.c_str(), path.c_str()), 0);
            // Where he may let others in, but not move his link away.
            ASSERT_EQ(chmod(folder.c_str(), 01777), 0);
        } else {
            qb::test::writeFile(path, values);
            ASSERT_EQ(chmod(path.c_str(), 0644), 0);
        }
        giveTo(home + "/.config", 4343);
        const std::string planted = entries(home + "/.config")[path];
        const pid_t reader =
            startClient("QB_PREFS_READER=" + path + " 4242 CheckValidity QRKS.baseURL", {});
        int status = -1;
        ASSERT_EQ(waitpid(reader, &status, 0), reader);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(entries(home + "/.config")[path], planted);
        if (link) {
            EXPECT_EQ(qb::test::readFile(own), values);
        }
    }
}
