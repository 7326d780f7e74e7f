/*
 * Sets up the client's log and routes each opened URL to a main window. Launch opens the log under
 * the home folder, points standard error at it and records the ViewController windows that exist.
 * handleUrl decodes a URL into a signing session and gives it to the first recorded window that is
 * idle or already runs that session; failing both, it gives it to a new window that the delegate
 * owns and deletes. The log stream stays open until applicationWillTerminate.
 */
#include "app/AppDelegate.h"

#include <unistd.h>

#include <QApplication>

#include <cstdlib>

#include "app/AppVersion.h"
#include "app/EsignUrl.h"
#include "app/ViewController.h"
#include "platform/Log.h"
#include "platform/LogFile.h"
#include "platform/MessageBox.h"
#include "platform/Preferences.h"
#include "session/SigningSession.h"

namespace qb {

namespace {

constexpr const char* kLogFileName = "Quillbarrow.log";

void showWindow(QWidget* window) {
    // Clears only the minimized bit, so a maximized or full-screen window keeps that state.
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
    return logFolder(home) + "/" + kLogFileName;
}

void AppDelegate::applicationWillFinishLaunching() {
    setUpApplication();
}

void AppDelegate::setUpApplication() {
    const char* homeEnv = getenv("HOME");
    // An unset HOME reads as empty, which makes the folder "/.Quillbarrow/log".
    const std::string home = homeEnv ? homeEnv : "";
    const std::string folder = logFolder(home);

    LogFile log = LogFile::open(folder, kLogFileName, kLogSizeLimit);
    if (log.fd()) {
        // Standard error moves onto the file only once it is open.
        if (dup2(log.fd().get(), STDERR_FILENO) >= 0)
            fp_ = fdopen(log.fd().get(), "a");
        // The descriptor passes to fp_ only when fdopen succeeded; otherwise it stays with log.
        if (fp_)
            log.fd().release();
    }

    writeLog("version: %s (%s)", appVersion(), appBuildNumber());
    for (const std::string& note : log.notes())
        writeLog("%s", escapeForLog(note).c_str());
    recordExistingWindows();
}

void AppDelegate::recordExistingWindows() {
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (!qobject_cast<ViewController*>(window))
            continue;
        // Windows already recorded are matched by pointer, so repeated calls add each window once.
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
    // Windows are tried in recorded order and the first match wins: an idle window earlier in the
    // list takes the new session even when a later window already runs the same session id.
    for (const QPointer<QWidget>& entry : windowControllers_) {
        auto* controller = qobject_cast<ViewController*>(entry.data());
        // A window that has been destroyed leaves a null entry, which is skipped.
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
    // Kept in ownWindows_ so the destructor deletes it, and in windowControllers_ so later URLs
    // can reach it.
    ownWindows_.push_back(controller);
    windowControllers_.emplace_back(controller);
    controller->setRepresentedObject(session);
    showWindow(controller);
}

}  // namespace qb
