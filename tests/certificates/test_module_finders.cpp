// Where the provider menu and the composite provider find token modules.
#include <gtest/gtest.h>

#include <filesystem>

#include "certificates/ModuleFinders.h"
#include "tests/fixtures/TempDir.h"

using namespace qb::test;
namespace fs = std::filesystem;

namespace {

// Each test gets its own temporary directory for candidate modules and links.
class ModuleFinders : public testing::Test {
  protected:
    // Creates a placeholder file, with parent directories, and returns its canonical path, the
    // form the finders are expected to return.
    std::string module(const std::string& name) {
        std::string path = dir.file(name);
        fs::create_directories(fs::path(path).parent_path());
        writeFile(path, "not really a module");
        return fs::canonical(path).string();
    }
    // The target is stored exactly as given, so a relative target resolves against the link's own
    // directory.
    std::string link(const std::string& name, const std::string& target) {
        std::string path = dir.file(name);
        fs::create_symlink(target, path);
        return path;
    }

    TempDir dir{"modules"};
};

// The first candidate is never created, so the finder must log it as missing and then pick and log
// the second.
TEST_F(ModuleFinders, TakesTheSecondCandidateWhenOnlyItExists) {
    std::string first = dir.file("pkcs11/libgclib.so");
    std::string second = module("pkcs11/libClassicClientPKCS11.so");
    testing::internal::CaptureStderr();
    EXPECT_EQ(qb::gemaltoModulePath({first, second}), second);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("module does not exist: " + first), std::string::npos) << log;
    EXPECT_NE(log.find("absolute path of module got: " + second), std::string::npos) << log;
    // The chosen candidate must not also be logged as missing.
    EXPECT_EQ(log.find("module does not exist: " + second), std::string::npos) << log;
}

TEST_F(ModuleFinders, ResolvesSymbolicLinksToTheModule) {
    std::string real = module("vendor/lib/libneid-pkcs11.so.1.0");
    // A link with an absolute target and one with a relative target inside the directory both
    // resolve to the real file's canonical path.
    EXPECT_EQ(qb::nationalEIDModulePath({link("absolute.so", real)}), real);
    EXPECT_EQ(qb::openSCModulePath({link("relative.so", "vendor/lib/libneid-pkcs11.so.1.0")}),
              real);
    // A link to a link.
    EXPECT_EQ(qb::safeNetModulePath({link("twice.so", dir.file("absolute.so"))}), real);
}

TEST_F(ModuleFinders, DanglingLinkOrNoCandidateIsAbsent) {
    // A link whose target does not exist counts as missing and is logged under the link's own
    // path.
    std::string dangling = link("dangling.so", dir.file("gone/libeTPkcs11.so"));
    std::string missing = dir.file("missing.so");
    testing::internal::CaptureStderr();
    EXPECT_EQ(qb::safeNetModulePath({dangling, missing}), std::nullopt);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("module does not exist: " + dangling), std::string::npos) << log;
    EXPECT_NE(log.find("module does not exist: " + missing), std::string::npos) << log;
    // An empty candidate list gives no path.
    EXPECT_EQ(qb::gemaltoModulePath({}), std::nullopt);
}

TEST(ModuleFinderDefaults, FindOpenScWhereDebianInstallsIt) {
    // opensc is one of the packages the tests install.
    std::optional<std::string> found = qb::openSCModulePath();
    // Uses the built-in candidate list; the test machine must have the list's first entry
    // installed, compared after canonicalization.
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, fs::canonical(qb::kOpenSCModulePaths.front()).string());
}

}  // namespace
