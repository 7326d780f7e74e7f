#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qb {

// Where the token middlewares install their PKCS#11 modules on Linux, in the
// order they are tried.
extern const std::vector<std::string> kGemaltoModulePaths;
extern const std::vector<std::string> kSafeNetModulePaths;
extern const std::vector<std::string> kNationalEIDModulePaths;
extern const std::vector<std::string> kOpenSCModulePaths;

// The module of each middleware: the first candidate that exists, its symbolic
// links resolved; absent when none exists. Each missing candidate is logged.
std::optional<std::string> gemaltoModulePath(
    const std::vector<std::string>& candidates = kGemaltoModulePaths);
std::optional<std::string> safeNetModulePath(
    const std::vector<std::string>& candidates = kSafeNetModulePaths);
std::optional<std::string> nationalEIDModulePath(
    const std::vector<std::string>& candidates = kNationalEIDModulePaths);
std::optional<std::string> openSCModulePath(
    const std::vector<std::string>& candidates = kOpenSCModulePaths);

std::optional<std::string> firstExistingModulePath(const std::vector<std::string>& candidates);

// The path with its symbolic links resolved, made absolute; the path unchanged
// when that does not name an existing file.
std::string resolveModulePath(const std::string& path);

}  // namespace qb
