/*
 * Finds the PKCS#11 module of each token middleware by walking its candidate paths in order. The
 * first path that exists is returned with its symbolic links resolved, and every missing candidate
 * before it is logged. The four per-middleware finders all delegate to firstExistingModulePath,
 * which hands the hit to resolveModulePath. resolveModulePath falls back to the path as given when
 * it cannot be made canonical.
 */
#include "certificates/ModuleFinders.h"

#include <filesystem>
#include <system_error>

#include "platform/Log.h"
#include "platform/Multiarch.h"

namespace qb {

namespace {

// Errors, such as a denied permission on a parent folder, go into the error code instead of
// throwing, so they count as a missing file.
bool fileExists(const std::string& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

}  // namespace

const std::vector<std::string> kGemaltoModulePaths = {
    "/usr/lib/pkcs11/libgclib.so",
    "/usr/lib/pkcs11/libClassicClientPKCS11.so",
};
const std::vector<std::string> kSafeNetModulePaths = {
    "/usr/lib/libeTPkcs11.so",
};
const std::vector<std::string> kNationalEIDModulePaths = {
    "/usr/lib/neid/libneid-pkcs11.so",
    "/usr/lib/neidcard/libneid-pkcs11.so",
};
// Debian keeps OpenSC's module under the multiarch folder.
const std::vector<std::string> kOpenSCModulePaths = {
    QB_MULTIARCH_LIB "/opensc-pkcs11.so",
};

std::optional<std::string> gemaltoModulePath(const std::vector<std::string>& candidates) {
    return firstExistingModulePath(candidates);
}

std::optional<std::string> safeNetModulePath(const std::vector<std::string>& candidates) {
    return firstExistingModulePath(candidates);
}

std::optional<std::string> nationalEIDModulePath(const std::vector<std::string>& candidates) {
    return firstExistingModulePath(candidates);
}

std::optional<std::string> openSCModulePath(const std::vector<std::string>& candidates) {
    return firstExistingModulePath(candidates);
}

// An empty candidate list logs nothing and answers absent.
std::optional<std::string> firstExistingModulePath(const std::vector<std::string>& candidates) {
    for (const std::string& path : candidates) {
        // A link whose target is missing does not exist either.
        if (fileExists(path))
            return resolveModulePath(path);
        writeLog("module does not exist: %s", escapeForLog(path).c_str());
    }
    return std::nullopt;
}

std::string resolveModulePath(const std::string& path) {
    std::error_code error;
    // canonical reports an error instead of throwing. The second existence check makes sure the
    // resolved target exists before it replaces the given path.
    std::filesystem::path resolved = std::filesystem::canonical(path, error);
    if (!error && fileExists(resolved.string())) {
        writeLog("absolute path of module got: %s", escapeForLog(resolved.string()).c_str());
        return resolved.string();
    }
    writeLog("path of module got: %s", escapeForLog(path).c_str());
    return path;
}

}  // namespace qb
