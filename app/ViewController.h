#pragma once

#include <QWidget>

#include <QPointer>

#include <chrono>
#include <memory>

#include "app/ProviderMenu.h"
#include "app/ViewControllerQRCode.h"

class QCheckBox;
class QLabel;
class QModelIndex;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTableView;

namespace Ui {
class ViewController;
}

namespace qb {

class DocumentTableModel;
class ProviderChoice;
class SessionRun;
class SigningProvider;
class SigningSession;

// The main window: runs one signing session from the hand-over by the URL
// entry to its end, by the session's mode. Lives on the GUI thread; the
// session's threads reach it only through its SessionRun.
class ViewController : public QWidget, public ViewControllerQRCodeDelegate {
    Q_OBJECT

  public:
    explicit ViewController(QWidget* parent = nullptr);
    ~ViewController() override;

    // The window's session: an idle one until the URL entry hands it another.
    std::shared_ptr<SigningSession> signingSession() const;
    // Takes the session and starts its workflow.
    void setRepresentedObject(std::shared_ptr<SigningSession> session);
    // What the session's threads hold of this window.
    std::shared_ptr<SessionRun> run() const { return run_; }

    // Starts the mode's workflow with the provider, or with the certificate
    // store's composite provider when none is given.
    void startSigning(std::shared_ptr<SigningProvider> provider);

    // Progress, from any thread: each posts its change and returns at once.
    void startProgress();
    void stopProgress();

    // The provider menu's button: builds the menu of the other providers
    // anew and pops it up.
    void showProviderMenu();
    // Where the provider menu looks for token modules (tests point it at a
    // module of theirs); GUI thread only.
    static void setModuleFinders(ModuleFinders finders);

    // The QR-code view's side of the window.
    std::shared_ptr<SigningSession> qrCodeSession() const override;
    bool automaticallyCloseWindow() const override;
    // The end of a hand-over to a mobile device, once the QR-code view has
    // closed after its polling.
    void qrCodeViewClosed() override;
    // The open QR-code view, if any.
    ViewControllerQRCode* qrCodeView() const { return qrCodeView_; }

    // The user's close: true when the window may close.
    bool windowShouldClose();

    bool started() const { return started_; }
    // A remote service's log-in runs; signing starts when it succeeds.
    bool starting() const;
    bool cancelling() const { return cancelling_; }
    bool finished() const { return finished_; }

    // How long a finished window stays before it closes by itself.
    static void setAutomaticClosePause(std::chrono::milliseconds pause);

    // The controls, for the provider menu, the QR-code view and tests.
    QPushButton* okButton() const;
    QPushButton* cancelButton() const;
    QPushButton* qrCodeButton() const;
    QPushButton* contextMenuButton() const;
    QCheckBox* automaticallyCloseWindowBox() const;
    QTableView* documentsTable() const;
    QProgressBar* progressIndicator() const;
    QLabel* documentsLabel() const;
    QLabel* sessionIdLabel() const;
    QLabel* spNameLabel() const;
    QPlainTextEdit* messageView() const;
    DocumentTableModel* documentModel() const { return model_; }

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    friend class ProviderChoice;
    friend class SessionRun;

    void okPressed();
    void cancelPressed();
    // Cancel or the close control while the session runs: before the start
    // the cancellation is posted, after it the signing is told to stop.
    void userCancels();
    void contextMenuPressed();
    void qrCodePressed();
    void documentsTableClicked(const QModelIndex& index);

    void startSession();
    void layoutForMode(const std::string& mode);
    void removeDocumentPart();
    // The session data has arrived and reads as usable.
    void showSession();
    // The session ended (finished, cancelled, or finished elsewhere).
    void sessionFinished();
    void sessionCanceled();
    void markFinished();
    // Closes the window without the user's close logic.
    void closeByProgram();
    // A closed window's native window and its image; the widgets stay.
    void releaseNativeWindow();
    void storeAutomaticallyCloseWindow();
    void setProgressMaximumNow(int maximum);
    void incrementProgressNow();
    void startProgressNow();
    void stopProgressNow();
    // Ready, and nothing started, starting, cancelled or finished.
    bool mayStart() const;
    // OK, the menu and the QR-code button as a window ready to start has them.
    void enableStartButtons();
    void disableStartButtons();
    void addApplicationMenu();

    std::unique_ptr<Ui::ViewController> ui_;
    DocumentTableModel* model_ = nullptr;
    std::shared_ptr<SessionRun> run_;
    int progressMaximum_ = 100;
    int progressValue_ = 0;
    bool started_ = false;
    std::unique_ptr<ProviderChoice> choice_;
    // The user's cancellation before the start has been posted.
    bool cancelling_ = false;
    // Finished, cancelled or finished elsewhere: nothing more is posted.
    bool finished_ = false;
    bool closingByProgram_ = false;
    QPointer<ViewControllerQRCode> qrCodeView_;
};

}  // namespace qb
