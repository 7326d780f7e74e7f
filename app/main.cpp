#include <QApplication>
#include <QTimer>

#include <memory>
#include <string>
#include <vector>

#include "app/AppDelegate.h"
#include "app/ApplicationUi.h"
#include "app/UrlHandOver.h"
#include "app/ViewController.h"
#include "platform/FilePreferences.h"
#include "platform/Preferences.h"
#include "platform/Workers.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    const auto url = qb::UrlHandOver::urlArgument(args);
    // A client of this user runs already: it takes the URL, and this launch
    // ends before it touches the log or the settings.
    if (url && qb::UrlHandOver::forward(*url))
        return 0;

    QApplication app(argc, argv);
    QApplication::setApplicationName("Quillbarrow");
    qb::setPreferences(std::make_shared<qb::FilePreferences>(qb::FilePreferences::defaultPath()));

    int status = 0;
    {
        qb::AppDelegate delegate;
        qb::installApplicationUi();
        // The main interface's first window; being idle, it takes the first
        // session.
        std::unique_ptr<qb::ViewController> initial(qb::AppDelegate::instantiateMainWindow());
        delegate.applicationWillFinishLaunching();

        qb::UrlHandOver handOver;
        QObject::connect(
            &handOver, &qb::UrlHandOver::urlReceived, &delegate,
            [&delegate](const std::string& received) { delegate.handleUrl(received); });
        handOver.listen();

        initial->show();
        if (url) {
            QTimer::singleShot(0, &delegate, [&delegate, &url] { delegate.handleUrl(*url); });
        }
        status = app.exec();
        // No worker may wait on a loop that has ended; every one is joined
        // before the windows go.
        qb::stopWorkers();
        delegate.applicationWillTerminate();
    }
    (void)status;
    return 0;
}
