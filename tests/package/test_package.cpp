// The Debian package that scripts/package makes, unpacked into a scratch root
// the way dpkg lays it out (never into the system): its files, its desktop
// entry, the libraries it depends on, and the unpacked program opening a
// session from an "esign:" URL handed over the way xdg-open does.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Url.h"
#include "tests/fixtures/MockSigningService.h"
#include "tests/fixtures/TempDir.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace qb::test;

namespace {

// The package and the root it is unpacked into, once for every test.
struct Unpacked {
    std::string deb;
    TempDir root{"qbdebroot"};
    std::string file(const std::string& relative) const { return root.path() + "/" + relative; }
};

const Unpacked& unpacked() {
    static std::unique_ptr<Unpacked> u;
    if (!u) {
        auto made = std::make_unique<Unpacked>();
        std::vector<std::string> debs;
        for (const auto& e : fs::directory_iterator(QB_PACKAGE_FOLDER))
            if (e.path().extension() == ".deb")
                debs.push_back(e.path().string());
        if (debs.size() != 1)
            throw std::runtime_error("expected one .deb in " QB_PACKAGE_FOLDER);
        made->deb = debs.front();
        if (runCommand("dpkg-deb -x " + shellQuote(made->deb) + " " +
                       shellQuote(made->root.path())) != 0)
            throw std::runtime_error("dpkg-deb -x failed");
        u = std::move(made);
    }
    return *u;
}

// A command's output; the test fails when the command does.
std::string output(const std::string& command) {
    std::string out;
    EXPECT_EQ(runCommand(command, &out), 0) << command;
    return out;
}

std::string controlField(const std::string& name) {
    std::string value = output("dpkg-deb -f " + shellQuote(unpacked().deb) + " " + name);
    while (!value.empty() && (value.back() == '\n' || value.back() == ' '))
        value.pop_back();
    return value;
}

std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t\n");
    auto e = s.find_last_not_of(" \t\n");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// The package names of a Depends field, alternatives included, without
// versions or architecture qualifiers.
std::set<std::string> dependencyNames(const std::string& depends) {
    std::set<std::string> names;
    std::istringstream all(depends);
    std::string clause;
    while (std::getline(all, clause, ',')) {
        std::istringstream alternatives(clause);
        std::string alternative;
        while (std::getline(alternatives, alternative, '|')) {
            std::string name = trim(alternative);
            name = name.substr(0, name.find_first_of(" (:"));
            if (!name.empty())
                names.insert(name);
        }
    }
    return names;
}

// The shared libraries that the program names (ELF NEEDED entries).
std::vector<std::string> neededLibraries(const std::string& program) {
    std::vector<std::string> libraries;
    std::istringstream lines(output("readelf -d " + shellQuote(program)));
    std::string line;
    const std::regex needed(R"(\(NEEDED\).*\[(.+)\])");
    std::smatch m;
    while (std::getline(lines, line))
        if (std::regex_search(line, m, needed))
            libraries.push_back(m[1]);
    return libraries;
}

// The packages of this machine that hold a library of that name in a system
// library folder.
std::set<std::string> owners(const std::string& soname) {
    std::string out;
    runCommand("dpkg -S " + shellQuote("*/" + soname), &out);
    std::set<std::string> packages;
    std::istringstream lines(out);
    std::string line;
    const std::regex entry(
        R"(^([^:, ]+)(:[^:]+)?: ((/usr)?/lib(64|/[a-z0-9_]+-linux-gnu[a-z0-9_]*)?)/)" +
        std::regex_replace(soname, std::regex(R"([.+])"), R"(\$&)") + "$");
    std::smatch m;
    while (std::getline(lines, line))
        if (std::regex_search(line, m, entry))
            packages.insert(m[1]);
    return packages;
}

// A child process that is ended and reaped when the object goes.
class Child {
  public:
    Child(const std::string& program, const std::vector<std::string>& args,
          const std::vector<std::string>& environment) {
        std::vector<std::string> a = args;
        std::vector<std::string> e = environment;
        std::vector<char*> argv, envp;
        for (auto& s : a)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        for (auto& s : e)
            envp.push_back(s.data());
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0)
            pid_ = -1;
    }
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }

    // Asks the program to end, then ends it.
    void stop() {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        bool reaped = false;
        for (int i = 0; i < 200 && !reaped; ++i) {
            reaped = waitpid(pid_, nullptr, WNOHANG) == pid_;
            if (!reaped)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!reaped) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
};

bool waitFor(const std::function<bool()>& condition) {
    for (int i = 0; i < 600; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

// The desktop entry's Exec line split into words.
std::vector<std::string> execWords() {
    std::istringstream lines(
        readFile(unpacked().file("usr/share/applications/quillbarrow.desktop")));
    std::string line;
    std::vector<std::string> words;
    while (std::getline(lines, line)) {
        if (line.rfind("Exec=", 0) == 0) {
            std::istringstream in(line.substr(5));
            std::string word;
            while (in >> word)
                words.push_back(word);
        }
    }
    return words;
}

// The program's file, searched on PATH the way a launcher does.
std::string onPath(const std::string& name, const std::string& path) {
    std::istringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::string candidate = dir + "/" + name;
        if (!dir.empty() && access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::string();
}

}  // namespace

// The program, its desktop entry and icon, its manual page, the copyright
// file and changelog, and the deployment file under /etc as a configuration
// file that the program reads; nothing else (no cache of the desktop's that
// belongs to the system).
TEST(DebianPackage, HoldsTheProgramItsDesktopEntryAndTheDeploymentFile) {
    const Unpacked& u = unpacked();
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(u.root.path()))
        if (!e.is_directory())
            files.push_back(fs::relative(e.path(), u.root.path()).string());
    std::sort(files.begin(), files.end());
    const std::vector<std::string> expected = {
        "etc/quillbarrow/deployment.conf",
        "usr/bin/quillbarrow",
        "usr/share/applications/quillbarrow.desktop",
        "usr/share/doc/quillbarrow/changelog.Debian.gz",
        "usr/share/doc/quillbarrow/copyright",
        "usr/share/icons/hicolor/scalable/apps/quillbarrow.svg",
        "usr/share/lintian/overrides/quillbarrow",
        "usr/share/man/man1/quillbarrow.1.gz",
    };
    EXPECT_EQ(files, expected);

    struct {
        const char* file;
        fs::perms mode;
    } const modes[] = {
        {"usr/bin/quillbarrow", fs::perms(0755)},
        {"etc/quillbarrow/deployment.conf", fs::perms(0644)},
        {"usr/share/applications/quillbarrow.desktop", fs::perms(0644)},
        {"usr/share/doc/quillbarrow/copyright", fs::perms(0644)},
        {"usr/share/man/man1/quillbarrow.1.gz", fs::perms(0644)},
    };
    for (const auto& m : modes)
        EXPECT_EQ(fs::status(u.file(m.file)).permissions() & fs::perms::all, m.mode) << m.file;

    EXPECT_EQ(trim(output("dpkg-deb -I " + shellQuote(u.deb) + " conffiles")),
              "/etc/quillbarrow/deployment.conf");
    EXPECT_EQ(readFile(u.file("etc/quillbarrow/deployment.conf")),
              readFile(QB_SOURCE_DIR "/packaging/deployment.conf"));
    const std::string program = readFile(u.file("usr/bin/quillbarrow"));
    EXPECT_NE(program.find("/etc/quillbarrow/deployment.conf"), std::string::npos)
        << "the program does not read the deployment file where the package puts it";
    // Nothing of the build folder may be searched for libraries.
    const std::string dynamic = output("readelf -d " + shellQuote(u.file("usr/bin/quillbarrow")));
    EXPECT_EQ(dynamic.find("RPATH"), std::string::npos) << dynamic;
    EXPECT_EQ(dynamic.find("RUNPATH"), std::string::npos) << dynamic;
}

// lintian, Debian's own check of a package, finds no error and no warning.
TEST(DebianPackage, LintianFindsNoErrorOrWarning) {
    std::string out;
    EXPECT_EQ(
        runCommand("lintian --fail-on error,warning " + shellQuote(unpacked().deb) + " 2>&1", &out),
        0)
        << out;
}

// The changelog's latest entry is the package's version, and the manual page
// names the program's argument and the files it uses.
TEST(DebianPackage, ChangelogAndManualPageDescribeThisPackage) {
    const Unpacked& u = unpacked();
    const std::string changelog =
        output("zcat " + shellQuote(u.file("usr/share/doc/quillbarrow/changelog.Debian.gz")));
    EXPECT_EQ(changelog.rfind("quillbarrow (" + controlField("Version") + ") ", 0), 0u)
        << changelog;
    const std::string page =
        output("zcat " + shellQuote(u.file("usr/share/man/man1/quillbarrow.1.gz")));
    for (const char* part :
         {"URL", "/etc/quillbarrow/deployment.conf", "~/.Quillbarrow/log/Quillbarrow.log",
          "~/.config/Quillbarrow/preferences.json", "sql:$HOME/.pki/nssdb"})
        EXPECT_NE(page.find(part), std::string::npos) << part;
}

TEST(DebianPackage, DesktopEntryRegistersTheEsignScheme) {
    const std::string entry = unpacked().file("usr/share/applications/quillbarrow.desktop");
    EXPECT_EQ(output("desktop-file-validate " + shellQuote(entry)), "");
    const std::string text = readFile(entry);
    EXPECT_NE(text.find("\nMimeType=x-scheme-handler/esign;\n"), std::string::npos);
    EXPECT_NE(text.find("\nIcon=quillbarrow\n"), std::string::npos);
    const std::vector<std::string> words = execWords();
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0], "quillbarrow");
    EXPECT_EQ(words[1], "%u");
}

// The Depends field names the package of every library the program links,
// as dpkg-shlibdeps found them (the libraries named here must be among them),
// and the certificate authorities that HTTPS verifies against.
TEST(DebianPackage, DependsOnThePackagesOfTheLibrariesItLinks) {
    const Unpacked& u = unpacked();
    const std::string depends = controlField("Depends");
    const std::set<std::string> names = dependencyNames(depends);
    const std::vector<std::string> needed = neededLibraries(u.file("usr/bin/quillbarrow"));

    struct {
        const char* what;
        const char* soname;
    } const linked[] = {
        {"Qt 6 Widgets", "libQt6Widgets.so.6"},
        {"NSS", "libnss3.so"},
        {"libcurl", "libcurl.so.4"},
        {"OpenSSL", "libssl.so.3"},
        {"libsecret", "libsecret-1.so.0"},
        {"libqrencode", "libqrencode.so.4"},
    };
    for (const auto& l : linked)
        EXPECT_NE(std::find(needed.begin(), needed.end(), l.soname), needed.end())
            << l.what << " is not linked";

    for (const std::string& soname : needed) {
        const std::set<std::string> packages = owners(soname);
        EXPECT_FALSE(packages.empty()) << "no package of this machine holds " << soname;
        const bool named = std::any_of(packages.begin(), packages.end(),
                                       [&](const std::string& p) { return names.count(p) > 0; });
        EXPECT_TRUE(named) << soname << " (" << *packages.begin()
                           << ") is missing from Depends: " << depends;
    }
    // libcurl only recommends the authorities' certificates, without which no
    // service's certificate verifies.
    EXPECT_EQ(names.count("ca-certificates"), 1u) << "Depends: " << depends;
}

// The unpacked program, started from the desktop entry's Exec line with the
// URL in place of %u (as xdg-open does), writes its version line into the log
// of its home folder and opens the session at the mock signing service.
TEST(DebianPackage, UnpackedProgramOpensASessionFromAnEsignUrl) {
    const Unpacked& u = unpacked();
    const std::string sessionId = "package-session-1";
    // Points QUILLBARROW_DEPLOYMENT at a file that trusts the service.
    MockSigningService service(R"({"sessions": [{"sessionId": ")" + sessionId +
                               R"(", "mode": "SELECT_CERTIFICATE_AND_SIGN",
        "SPName": "Package Test Service",
        "documents": [{"documentId": "d1", "name": "Contract.pdf"}]}]})");
    const std::string url =
        "esign:" + qb::percentEncodeComponent(R"({"sessionUrl":")" + service.sessionUrl() +
                                              R"(","sessionId":")" + sessionId +
                                              R"(","mode":"SELECT_CERTIFICATE_AND_SIGN"})");

    TempDir home("qbdebhome");
    fs::create_directories(home.file(".config"));
    fs::create_directories(home.file("run"));
    fs::permissions(home.file("run"), fs::perms::owner_all);
    const char* systemPath = getenv("PATH");
    const std::string path = u.file("usr/bin") + ":" + (systemPath ? systemPath : "/usr/bin:/bin");
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        const std::string var = *e;
        const std::string name = var.substr(0, var.find('='));
        if (name != "HOME" && name.rfind("XDG_", 0) != 0 && name != "PATH" &&
            name != "QT_QPA_PLATFORM")
            environment.push_back(var);
    }
    for (const std::string& var :
         {"HOME=" + home.path(), "XDG_CONFIG_HOME=" + home.file(".config"),
          "XDG_DATA_HOME=" + home.file(".local/share"), "XDG_CACHE_HOME=" + home.file(".cache"),
          "XDG_RUNTIME_DIR=" + home.file("run"), "PATH=" + path,
          std::string("QT_QPA_PLATFORM=offscreen")})
        environment.push_back(var);

    std::vector<std::string> args = execWords();
    ASSERT_FALSE(args.empty());
    std::replace(args.begin(), args.end(), std::string("%u"), url);
    const std::string program = onPath(args[0], path);
    ASSERT_EQ(program, u.file("usr/bin/quillbarrow"));

    Child client(program, args, environment);
    ASSERT_TRUE(client.started());
    const std::string log = home.file(".Quillbarrow/log/Quillbarrow.log");
    const std::string version = controlField("Version");
    // "1.0.0-1": the program's version, then its build number.
    const std::string versionLine = "version: " + version.substr(0, version.find('-')) + " (" +
                                    version.substr(version.find('-') + 1) + ")";
    auto sessionFetched = [&] {
        for (const auto& r : service.records("session"))
            if (r.sessionId == sessionId && r.status == 200)
                return true;
        return false;
    };
    EXPECT_TRUE(waitFor([&] { return sessionFetched(); })) << readFile(log);
    client.stop();

    const std::string text = readFile(log);
    EXPECT_NE(text.find(versionLine), std::string::npos) << text;
    EXPECT_NE(text.find("URL: " + url), std::string::npos) << text;
    struct stat st {};
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto whitelist = service.records("whitelist");
    ASSERT_FALSE(whitelist.empty());
    EXPECT_TRUE(whitelist.front().userAgent.ends_with(" (Linux)")) << whitelist.front().userAgent;
}
