#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/OthersControl.h"
#include "tests/fixtures/TempDir.h"

using qb::othersControl;
using qb::test::TempDir;

// Run as root, what on a path another user could change or re-point: folders
// and links of his, folders others may write into; a sticky folder's entries
// of root's stay root's, and a link is followed where it leads.
TEST(OthersControl, NamesWhatAnotherUserControlsOnThePath) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to have folders of another user's";
    TempDir dir;
    const std::string r = dir.path();
    struct Folder {
        const char* name;
        mode_t mode;
        uid_t owner;
        gid_t group;
    };
    const Folder folders[] = {
        {"/roots", 0755, 0, 0},        {"/users", 0755, 4242, 4242},
        {"/open", 0777, 0, 0},         {"/sticky", 01777, 0, 0},
        {"/sticky/roots", 0700, 0, 0}, {"/sticky/users", 0700, 4242, 4242},
        {"/rootsgroup", 0770, 0, 0},   {"/staff", 0770, 0, 50},
    };
    for (const Folder& f : folders) {
        const std::string path = r + f.name;
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
        ASSERT_EQ(chown(path.c_str(), f.owner, f.group), 0) << path;
        ASSERT_EQ(chmod(path.c_str(), f.mode), 0) << path;
    }
    ASSERT_EQ(symlink((r + "/roots").c_str(), (r + "/rootslink").c_str()), 0);
    ASSERT_EQ(symlink("users", (r + "/linktousers").c_str()), 0);
    ASSERT_EQ(symlink((r + "/roots").c_str(), (r + "/userslink").c_str()), 0);
    ASSERT_EQ(lchown((r + "/userslink").c_str(), 4242, 4242), 0);

    const struct {
        std::string path;
        std::string named;
    } cases[] = {
        {r + "/roots/missing/file", ""},
        {r + "/users/file", r + "/users is user 4242's"},
        {r + "/open/file", r + "/open can be written by others"},
        {r + "/sticky/roots/file", ""},
        {r + "/sticky/users/file", r + "/sticky/users is user 4242's"},
        {r + "/sticky/missing/file", ""},
        {r + "/rootsgroup/file", ""},
        {r + "/staff/file", r + "/staff can be written by others"},
        {r + "/rootslink/file", ""},
        {r + "/linktousers/file", r + "/users is user 4242's"},
        {r + "/userslink/file", r + "/userslink is user 4242's"},
        {r + "/roots/../users/file", r + "/users is user 4242's"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(othersControl(c.path), c.named) << c.path;

    // Any other user answers for his own folders.
    ASSERT_EQ(seteuid(4242), 0);
    const std::string asUser = othersControl(r + "/users/file");
    ASSERT_EQ(seteuid(0), 0);
    EXPECT_EQ(asUser, "");
}
