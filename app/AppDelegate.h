#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace qb {

class ViewController;

// The application's start-up and its URL entry: writes the preference
// defaults, opens the log file, and hands each "esign:" URL's session to a
// main window. Lives on the GUI thread.
class AppDelegate : public QObject {
    Q_OBJECT

  public:
    // Writes "AutomaticallyCloseWindow" and "CheckValidity" as true where no
    // value is stored.
    AppDelegate();
    // Destroys the windows it made, on the GUI thread.
    ~AppDelegate() override;

    // Before the loop runs: the log file, the version line, the main windows
    // that exist already.
    void applicationWillFinishLaunching();
    // After the loop: closes the log stream.
    void applicationWillTerminate();

    // Records the main windows that exist, after those recorded already.
    void recordExistingWindows();

    // One opened URL.
    void handleUrl(const std::string& url);

    // Every main window recorded at start-up or made here, in order; never
    // shrinks.
    const std::vector<QPointer<QWidget>>& windowControllers() const { return windowControllers_; }

    // Makes a main window, as the main interface does at launch.
    static ViewController* instantiateMainWindow();

    // The log file's folder and name under a home folder.
    static std::string logFolder(const std::string& home);
    static std::string logFile(const std::string& home);
    // Files larger than this are started afresh at start-up.
    static constexpr long long kLogSizeLimit = 4194304;
    // Standard error goes into the log file (else the log stays there).
    bool logFileOpen() const { return fp_ != nullptr; }

  private:
    void setUpApplication();

    std::vector<QPointer<QWidget>> windowControllers_;
    std::vector<QWidget*> ownWindows_;
    FILE* fp_ = nullptr;
};

}  // namespace qb
