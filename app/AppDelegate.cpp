#include "app/AppDelegate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app/AppVersion.h"
#include "app/EsignUrl.h"
#include "app/ViewController.h"
#include "platform/Log.h"
#include "platform/MessageBox.h"
#include "platform/Preferences.h"
#include "session/SigningSession.h"

namespace qb {

namespace {

// Creates the folder and its missing parents for the user alone.
bool makeFolders(const std::string& path, std::string& error) {
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty())
            continue;
        if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            error = partial + ": " + strerror(errno);
            return false;
        }
    }
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = path + ": not a folder";
        return false;
    }
    return true;
}

void showWindow(QWidget* window) {
    window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    window->activateWindow();
}

}  // namespace

AppDelegate::AppDelegate() {
    auto prefs = preferences();
    for (const char* key : {"AutomaticallyCloseWindow", "CheckValidity"})
        prefs->storeDefault(key, true);
}

AppDelegate::~AppDelegate() {
    for (QWidget* window : ownWindows_)
        delete window;
}

std::string AppDelegate::logFolder(const std::string& home) {
    return home + "/.Quillbarrow/log";
}

std::string AppDelegate::logFile(const std::string& home) {
    return logFolder(home) + "/Quillbarrow.log";
}

void AppDelegate::applicationWillFinishLaunching() {
    setUpApplication();
}

void AppDelegate::setUpApplication() {
    const char* homeEnv = getenv("HOME");
    const std::string home = homeEnv ? homeEnv : "";
    const std::string folder = logFolder(home);
    const std::string file = logFile(home);

    bool truncate = false;
    struct stat st {};
    if (stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        // A folder made by hand or by an older version may be open to others.
        if ((st.st_mode & 077) != 0 && chmod(folder.c_str(), 0700) != 0)
            writeLog("%s: %s", folder.c_str(), strerror(errno));
        struct stat fileStat {};
        if (stat(file.c_str(), &fileStat) == 0) {
            truncate = fileStat.st_size > kLogSizeLimit;
        } else if (errno != ENOENT) {
            writeLog("%s", strerror(errno));
        }
    } else {
        std::string error;
        if (!makeFolders(folder, error))
            writeLog("%s", error.c_str());
    }

    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND);
    int fd = open(file.c_str(), flags, 0600);
    if (fd >= 0) {
        fchmod(fd, 0600);
        // Standard error moves onto the file only once it is open.
        if (dup2(fd, STDERR_FILENO) >= 0)
            fp_ = fdopen(fd, truncate ? "w" : "a");
        if (!fp_)
            close(fd);
    } else {
        writeLog("cannot open the log file %s: %s", file.c_str(), strerror(errno));
    }

    writeLog("version: %s (%s)", appVersion(), appBuildNumber());
    recordExistingWindows();
}

void AppDelegate::recordExistingWindows() {
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (!qobject_cast<ViewController*>(window))
            continue;
        bool known = false;
        for (const auto& entry : windowControllers_)
            known = known || entry.data() == window;
        if (!known)
            windowControllers_.emplace_back(window);
    }
}

void AppDelegate::applicationWillTerminate() {
    if (fp_) {
        fclose(fp_);
        fp_ = nullptr;
    }
}

ViewController* AppDelegate::instantiateMainWindow() {
    return new ViewController();
}

void AppDelegate::handleUrl(const std::string& url) {
    writeLog("handleGetURLEvent");
    if (url.empty()) {
        writeLog("no URL");
        return;
    }
    writeLog("URL: %s", escapeForLog(url).c_str());
    auto json = decodeEsignUrl(url);
    if (!json) {
        MessageBox::show("Invalid URI!");
        return;
    }
    writeLog("JSON: %s", escapeForLog(*json).c_str());

    auto session = SigningSession::create();
    // A payload without a session to run (an array, a missing or empty
    // "sessionUrl" or "sessionId") names nothing a window could do.
    if (!session->loadUrlJson(*json)) {
        MessageBox::show("Invalid URI!");
        return;
    }

    writeLog("finding existing ViewController");
    for (const QPointer<QWidget>& entry : windowControllers_) {
        auto* controller = qobject_cast<ViewController*>(entry.data());
        if (!controller) {
            writeLog("no ViewController");
            continue;
        }
        auto current = controller->signingSession();
        if (current->isIdle()) {
            controller->setRepresentedObject(session);
            showWindow(controller);
            return;
        }
        if (current->sessionId() == session->sessionId()) {
            showWindow(controller);
            return;
        }
    }

    writeLog("instantiating ViewController");
    ViewController* controller = instantiateMainWindow();
    ownWindows_.push_back(controller);
    windowControllers_.emplace_back(controller);
    controller->setRepresentedObject(session);
    showWindow(controller);
}

}  // namespace qb
