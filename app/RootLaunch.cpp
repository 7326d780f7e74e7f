/*
 * Decides whether the program refuses to start under effective uid 0, and says why when it does.
 * It asks othersControl about the home and the folders written at start-up, in order, then falls
 * back to the certificate store's location. The first control found becomes a message that names
 * the user to run as.
 */
#include "app/RootLaunch.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "app/AppDelegate.h"
#include "platform/CertificateStore.h"
#include "platform/Deployment.h"
#include "platform/FilePreferences.h"
#include "platform/OthersControl.h"

namespace qb {

namespace {

std::string userNamed(uid_t uid) {
    const passwd* entry = getpwuid(uid);
    const std::string id = "uid " + std::to_string(uid);
    // Example: uid 1000 with a password entry gives "user <name> (uid 1000)", and without one
    // gives "the user of uid 1000".
    return entry && entry->pw_name ? "user " + std::string(entry->pw_name) + " (" + id + ")"
                                   : "the user of " + id;
}

}  // namespace

std::string rootLaunchRefusal() {
    if (geteuid() != 0)
        return {};
    const char* homeEnv = getenv("HOME");
    const std::string home = homeEnv ? homeEnv : "";
    std::vector<std::string> paths;
    if (!home.empty())
        paths.push_back(home);
    // Qt and fontconfig read and write these as the process starts.
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
        const char* value = getenv(name);
        // Only absolute paths are checked; an empty or relative value is skipped.
        if (value && *value == '/')
            paths.push_back(value);
    }
    paths.push_back(FilePreferences::defaultPath());
    paths.push_back(AppDelegate::logFolder(home));
    paths.push_back(Deployment::path());
    OthersControl control;
    for (const std::string& path : paths) {
        // Once one path has given a control, the remaining paths are not asked.
        if (!control)
            control = othersControl(path);
    }
    if (!control)
        control = CertificateStore::othersControl(CertificateStore::defaultLocation());
    if (!control)
        return {};
    return "Quillbarrow: not starting as root: " + control.what + ". Run it as " +
           (control.user ? userNamed(*control.user) : "the user whose home this is") +
           ", or as root with root's own home (sudo -H).";
}

}  // namespace qb
