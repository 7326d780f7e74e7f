#pragma once

#include <memory>
#include <string>
#include <vector>

namespace qb {

// The constants of the maker's infrastructure, read from the deployment file
// that is installed with the program; the environment variable
// QUILLBARROW_DEPLOYMENT names another file (tests, demos). No host or key is
// built into the code.
//
// The file: lines "name = value", blank lines and "#" comments, and public-key
// blocks in PEM form ("-----BEGIN PUBLIC KEY-----" ... "-----END PUBLIC KEY-----"),
// which are the pinned root keys in the order they stand, each kept as written
// (blanks around a block included; line ends as LF). Settings:
//   whitelist-host   host of the proxy whitelist service, optionally ":port"
//   extra-ca-bundle  a PEM file of certification authorities trusted besides the
//                    system's; a relative path is taken from the file's folder
//   qrks-default-host host under which the QRKS passwords are kept when the
//                    configured QRKS base URL names no host, and the host of
//                    the base URL that the preferences offer before one is stored
struct Deployment {
    std::string whiteListHost;
    std::string qrksDefaultHost;
    // Each as the PEM text of its SubjectPublicKeyInfo with LF line ends.
    std::vector<std::string> pinnedRootKeys;
    std::string extraCaBundle;
    // arks-default-host: the host name under which the ARKS log-in password is
    // kept when the configured ARKS base URL names no host, and the host of the
    // base URL that the preferences offer before one is stored.
    std::string arksDefaultHost;

    static constexpr const char* kEnvironmentVariable = "QUILLBARROW_DEPLOYMENT";

    // Reads a file. False, with the reason, when it cannot be read or breaks
    // the format; then out is left unchanged.
    static bool load(const std::string& path, Deployment& out, std::string* error = nullptr);

    // The file in force: the environment variable's, else the installed one.
    static std::string path();

    // The deployment of the file in force, read once per path. A file that does
    // not load gives an empty deployment (logged), so every request that needs
    // it fails rather than going somewhere unchecked.
    static std::shared_ptr<const Deployment> current();
};

}  // namespace qb
