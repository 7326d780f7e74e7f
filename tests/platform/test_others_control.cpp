#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "platform/OthersControl.h"
#include "tests/fixtures/TempDir.h"

using qb::othersControl;
using qb::test::TempDir;

namespace {

struct Folder {
    const char* name;
    mode_t mode;
    uid_t owner;
    gid_t group;
};

// Folders of root's, of users 4242 and 4343, open to others and sticky,
// and links among them, under r.
void makeLayout(const std::string& r) {
    ASSERT_EQ(chmod(r.c_str(), 0755), 0);
    const Folder folders[] = {
        {"/roots", 0755, 0, 0},
        {"/users", 0755, 4242, 4242},
        {"/open", 0777, 0, 0},
        {"/sticky", 01777, 0, 0},
        {"/sticky/roots", 0700, 0, 0},
        {"/sticky/users", 0700, 4242, 4242},
        {"/sticky/others", 0777, 4343, 4343},
        {"/rootsgroup", 0770, 0, 0},
        {"/staff", 0770, 0, 50},
    };
    for (const Folder& f : folders) {
        const std::string path = r + f.name;
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
        ASSERT_EQ(chown(path.c_str(), f.owner, f.group), 0) << path;
        ASSERT_EQ(chmod(path.c_str(), f.mode), 0) << path;
    }
    qb::test::writeFile(r + "/openfile", "");
    ASSERT_EQ(chmod((r + "/openfile").c_str(), 0666), 0);
    qb::test::writeFile(r + "/roots/file", "");
    ASSERT_EQ(symlink((r + "/roots").c_str(), (r + "/rootslink").c_str()), 0);
    ASSERT_EQ(symlink("users", (r + "/linktousers").c_str()), 0);
    ASSERT_EQ(symlink((r + "/roots").c_str(), (r + "/userslink").c_str()), 0);
    ASSERT_EQ(lchown((r + "/userslink").c_str(), 4242, 4242), 0);
    ASSERT_EQ(symlink((r + "/roots/absent").c_str(), (r + "/dangling").c_str()), 0);
    ASSERT_EQ(symlink("loop", (r + "/loop").c_str()), 0);
}

// Goes into a folder of root's whose path is longer than the kernel will
// write out.
void enterLongPath(const std::string& r) {
    ASSERT_EQ(chdir(r.c_str()), 0);
    const std::string name(200, 'd');
    for (int depth = 0; depth < 25; ++depth)
        ASSERT_TRUE(mkdir(name.c_str(), 0755) == 0 && chdir(name.c_str()) == 0) << depth;
}

}  // namespace

// Who besides the user and root could change or re-point what a path leads
// to: another user's folder or link, a folder or file others may write, a
// missing entry that others could make; a sticky folder's own entries stay
// their owners', and a link is followed where it leads. Run as root, only
// root's entries are its own; run as a user, his and root's are.
TEST(OthersControl, NamesWhatAnotherUserControlsOnThePath) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to have folders of other users'";
    TempDir dir;
    const std::string r = dir.path();
    makeLayout(r);
    const std::string elsewhere = ", which others can write";
    const struct {
        std::string path;
        std::string asRoot;
        std::string asUser;  // run as user 4242
    } cases[] = {
        {r + "/roots/missing/file", "", ""},
        {r + "/roots/file/below", "", ""},
        {r + "/users/file", r + "/users is user 4242's", ""},
        {r + "/open/file", r + "/open can be written by others",
         r + "/open can be written by others"},
        {r + "/openfile", r + "/openfile can be written by others",
         r + "/openfile can be written by others"},
        // What the user may not look into cannot be checked.
        {r + "/sticky/roots/file", "",
         r + "/sticky/roots/file cannot be looked up (" + strerror(EACCES) + ")"},
        {r + "/sticky/users/file", r + "/sticky/users is user 4242's", ""},
        {r + "/sticky/others/file", r + "/sticky/others is user 4343's",
         r + "/sticky/others is user 4343's"},
        {r + "/sticky/missing/file",
         r + "/sticky/missing is missing in " + r + "/sticky" + elsewhere,
         r + "/sticky/missing is missing in " + r + "/sticky" + elsewhere},
        {r + "/rootsgroup/file", "",
         r + "/rootsgroup/file cannot be looked up (" + strerror(EACCES) + ")"},
        {r + "/staff/file", r + "/staff can be written by others",
         r + "/staff can be written by others"},
        {r + "/rootslink/file", "", ""},
        {r + "/linktousers/file", r + "/users is user 4242's", ""},
        {r + "/userslink/file", r + "/userslink is user 4242's", ""},
        {r + "/roots/../users/file", r + "/users is user 4242's", ""},
        {r + "/dangling", "", ""},
        {r + "/loop/file", r + "/loop is one link too many (" + strerror(ELOOP) + ")",
         r + "/loop is one link too many (" + strerror(ELOOP) + ")"},
    };
    for (const auto& c : cases) {
        const qb::OthersControl control = othersControl(c.path);
        EXPECT_EQ(control.what, c.asRoot) << c.path;
        EXPECT_EQ(control.user.has_value(), control.what.find(" is user ") != std::string::npos)
            << c.path;
    }
    ASSERT_EQ(setegid(4242), 0);
    ASSERT_EQ(seteuid(4242), 0);
    for (const auto& c : cases)
        EXPECT_EQ(othersControl(c.path).what, c.asUser) << c.path;
    ASSERT_EQ(seteuid(0), 0);
    ASSERT_EQ(setegid(0), 0);
    // Telling his folder from the user's made and removed a probe there.
    EXPECT_TRUE(std::filesystem::is_empty(r + "/sticky/others"));

    // A relative path starts at the working folder, which is checked too.
    const std::string before = std::filesystem::current_path();
    ASSERT_EQ(chdir((r + "/users").c_str()), 0);
    EXPECT_EQ(othersControl("file").what, r + "/users is user 4242's");
    ASSERT_EQ(chdir(before.c_str()), 0);
}

// A link that the kernel follows but whose text does not show where (the
// working folder through /proc when its path is too long to write out, or a
// folder that was removed) cannot be checked: it counts as others' control.
TEST(OthersControl, ALinkThatCannotBeCheckedCounts) {
    TempDir dir;
    const std::string r = dir.path();
    const std::string before = std::filesystem::current_path();
    const std::string cwd = "/proc/" + std::to_string(getpid()) + "/cwd";

    enterLongPath(r);
    const qb::OthersControl tooLong = othersControl("/proc/self/cwd/.Quillbarrow/log");
    ASSERT_EQ(chdir(before.c_str()), 0);
    EXPECT_EQ(tooLong.what, cwd + " is a link that does not read (" + strerror(ENAMETOOLONG) + ")");
    EXPECT_FALSE(tooLong.user);

    ASSERT_EQ(mkdir((r + "/gone").c_str(), 0700), 0);
    ASSERT_EQ(chdir((r + "/gone").c_str()), 0);
    ASSERT_EQ(rmdir((r + "/gone").c_str()), 0);
    const qb::OthersControl removed = othersControl("/proc/self/cwd/.config");
    ASSERT_EQ(chdir(before.c_str()), 0);
    EXPECT_EQ(removed.what, cwd + " leads elsewhere than it reads");

    // Where the text shows the place, the walk goes on there.
    ASSERT_EQ(chdir(r.c_str()), 0);
    const qb::OthersControl here = othersControl("/proc/self/cwd/.config");
    ASSERT_EQ(chdir(before.c_str()), 0);
    EXPECT_EQ(here.what, "");
}
