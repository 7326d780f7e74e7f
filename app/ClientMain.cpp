#include "app/ClientMain.h"

#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/AppDelegate.h"
#include "app/ApplicationUi.h"
#include "app/RootLaunch.h"
#include "app/UrlHandOver.h"
#include "app/ViewController.h"
#include "platform/FilePreferences.h"
#include "platform/Log.h"
#include "platform/Preferences.h"
#include "platform/Workers.h"

namespace qb {

int clientMain(int argc, char** argv, const std::function<void(AppDelegate&)>& afterLaunch) {
    // Before anything of the home is read, made or loaded, Qt's start included.
    if (const std::string refusal = rootLaunchRefusal(); !refusal.empty()) {
        std::fprintf(stderr, "%s\n", escapeForLog(refusal).c_str());
        return 1;
    }
    std::vector<std::string> args(argv, argv + argc);
    const auto url = UrlHandOver::urlArgument(args);
    // A client of this user runs already: it takes the URL, and this launch
    // ends before it touches the log or the settings.
    if (url && UrlHandOver::forward(*url))
        return 0;

    QApplication app(argc, argv);
    QApplication::setApplicationName("Quillbarrow");
    auto settings = std::make_shared<FilePreferences>(FilePreferences::defaultPath());
    setPreferences(settings);

    AppDelegate delegate;
    installApplicationUi();
    // The main interface's first window; being idle, it takes the first
    // session.
    std::unique_ptr<ViewController> initial(AppDelegate::instantiateMainWindow());
    delegate.applicationWillFinishLaunching();
    settings->logEarlierLines(delegate.logFileOpen());

    UrlHandOver handOver;
    QObject::connect(&handOver, &UrlHandOver::urlReceived, &delegate,
                     [&delegate](const std::string& received) { delegate.handleUrl(received); });
    handOver.listen();

    initial->show();
    // The URL of the launch comes once the loop runs, like every later one.
    QTimer::singleShot(0, &delegate, [&delegate, &url, &afterLaunch] {
        if (url)
            delegate.handleUrl(*url);
        if (afterLaunch)
            afterLaunch(delegate);
    });
    app.exec();
    // No worker may wait on a loop that has ended; every one is joined before
    // the windows go.
    stopWorkers();
    delegate.applicationWillTerminate();
    return 0;
}

}  // namespace qb
