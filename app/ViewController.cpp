/*
 * The window for one signing session shows the service's request and documents, lets the user
 * start or cancel, and reflects progress. Everything that threads may touch lives in a SessionRun.
 * setRepresentedObject replaces it whenever a session is handed in. Worker completions come back
 * through SessionRun::post as the Now methods, showSession, sessionFinished and sessionCanceled.
 * The flags started_, cancelling_ and finished_, together with the provider choice's remote
 * log-in, gate mayStart, so a session starts at most once. A close by the user while a session URL
 * is set becomes a cancellation; closeByProgram bypasses that check.
 */
#include "app/ViewController.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QHeaderView>
#include <QMenu>
#include <QMenuBar>
#include <QTimer>

#include <atomic>

#include "app/DocumentTableModel.h"
#include "app/ProviderChoice.h"
#include "app/SessionRun.h"
#include "app/ViewControllerPreferences.h"
#include "certificates/SigningProviderKeychain.h"
#include "certificates/SigningProviderTarnwick.h"
#include "platform/Log.h"
#include "platform/MessageBox.h"
#include "platform/Preferences.h"
#include "platform/Workers.h"
#include "session/SigningSession.h"
#include "ui_ViewController.h"

namespace qb {

namespace {

constexpr const char* kAutomaticallyCloseWindow = "AutomaticallyCloseWindow";
constexpr const char* kCheckValidity = "CheckValidity";

// Shared by all windows: set through the static setAutomaticClosePause and read when a finished
// session starts its close timer.
std::atomic<long long> gClosePauseMs{1000};

// The same "Main" translation context as the status alerts.
QString localized(const char* key) {
    return QCoreApplication::translate("Main", key);
}

}  // namespace

ViewController::ViewController(QWidget* parent)
    : QWidget(parent),
      ui_(std::make_unique<Ui::ViewController>()),
      choice_(std::make_unique<ProviderChoice>(*this)) {
    ui_->setupUi(this);
    model_ = new DocumentTableModel(this);
    ui_->documents->setModel(model_);
    ui_->documents->horizontalHeader()->setSectionResizeMode(DocumentTableModel::NameColumn,
                                                             QHeaderView::ResizeToContents);
    ui_->documents->setMouseTracking(true);
    // A window starts with a session of its own, so run_ and its session are never null before one
    // is handed in.
    run_ = std::make_shared<SessionRun>(this, SigningSession::create());

    connect(ui_->ok, &QPushButton::clicked, this, &ViewController::okPressed);
    connect(ui_->cancel, &QPushButton::clicked, this, &ViewController::cancelPressed);
    connect(ui_->contextMenu, &QPushButton::clicked, this, &ViewController::contextMenuPressed);
    connect(ui_->qrCode, &QPushButton::clicked, this, &ViewController::qrCodePressed);
    connect(ui_->documents, &QTableView::clicked, this, &ViewController::documentsTableClicked);

    // Restored from the preferences here and written back when signing starts.
    ui_->automaticallyCloseWindow->setChecked(preferences()->boolValue(kAutomaticallyCloseWindow));
    addApplicationMenu();
}

ViewController::~ViewController() {
    // Nobody is left to answer a dialog of what still runs for this window.
    run_->setCanceled();
}

void ViewController::addApplicationMenu() {
    auto* bar = new QMenuBar(this);
    // An empty application name falls back to the fixed title; PreferencesRole lets the platform
    // move the item to its usual place.
    QMenu* application = bar->addMenu(QCoreApplication::applicationName().isEmpty()
                                          ? QStringLiteral("Quillbarrow")
                                          : QCoreApplication::applicationName());
    QAction* preferencesItem = application->addAction(localized("Preferences..."));
    preferencesItem->setObjectName("preferencesMenuItem");
    preferencesItem->setMenuRole(QAction::PreferencesRole);
    preferencesItem->setShortcut(QKeySequence::Preferences);
    connect(preferencesItem, &QAction::triggered, this,
            [] { ViewControllerPreferences::showPreferences(); });
    // The bar is attached only when the form has a layout; otherwise it stays a plain child
    // widget.
    if (layout())
        layout()->setMenuBar(bar);
}

void ViewController::setAutomaticClosePause(std::chrono::milliseconds pause) {
    gClosePauseMs.store(pause.count());
}

std::shared_ptr<SigningSession> ViewController::signingSession() const {
    return run_->session();
}

void ViewController::setRepresentedObject(std::shared_ptr<SigningSession> session) {
    // A null session is ignored and the current run stays.
    if (!session)
        return;
    // Each handed session gets a fresh run, whose cancel flag and provider start cleared.
    run_ = std::make_shared<SessionRun>(this, std::move(session));
    startSession();
}

void ViewController::startSession() {
    auto session = run_->session();
    ui_->sessionId->setText(QString::fromStdString(session->sessionId()));
    layoutForMode(session->mode());
    startProgressNow();
    // The spinner is set before the download; run_ serves as the session's window, so its
    // whiteListLoaded continues the chain.
    session->downloadWhiteList(run_);
}

void ViewController::layoutForMode(const std::string& mode) {
    // TEST leaves nothing to sign and only a Close button. SELECT_CERTIFICATE relabels the
    // buttons. Any other mode keeps the form as designed.
    if (mode == Mode::TEST) {
        ui_->automaticallyCloseWindow->setChecked(false);
        ui_->automaticallyCloseWindow->setEnabled(false);
        ui_->qrCode->setVisible(false);
        ui_->ok->setVisible(false);
        ui_->contextMenu->setVisible(false);
        ui_->cancel->setText(localized("Close"));
        ui_->divider->setVisible(false);
        removeDocumentPart();
    } else if (mode == Mode::SELECT_CERTIFICATE) {
        ui_->qrCode->setText(localized("Select certificate with mobile"));
        ui_->ok->setText(localized("Select certificate"));
        removeDocumentPart();
    }
}

void ViewController::removeDocumentPart() {
    // Polishing and activating the layout first make the y positions below final.
    ensurePolished();
    if (layout())
        layout()->activate();
    // The height between the label and the progress indicator goes; the top
    // edge stays where it was.
    const int d = ui_->progress->y() - ui_->documentsTextField->y();
    ui_->documentsTextField->setVisible(false);
    ui_->documents->setVisible(false);
    QRect frame = geometry();
    frame.setHeight(frame.height() - d);
    if (layout())
        layout()->activate();
    // Without clearing the minimum, the shorter geometry would be clamped back to the form's
    // minimum height.
    setMinimumHeight(0);
    setGeometry(frame);
}

void ViewController::showSession() {
    auto session = run_->session();
    ui_->spName->setText(QString::fromStdString(session->spName()));
    ui_->message->setPlainText(QString::fromStdString(session->message()));
    // The data is filled in even when the window may not start, so a late reply is still readable.
    model_->setDocuments(session->documentIds(), session->documents());
    // A reply that comes after the user cancelled, or after the end, enables
    // nothing.
    if (!mayStart())
        return;
    enableStartButtons();
}

bool ViewController::starting() const {
    return choice_->loggingIn();
}

bool ViewController::mayStart() const {
    // False once signing started, a remote log-in is choosing the provider, a cancel is under way,
    // or the session ended.
    return !(started_ || starting() || cancelling_ || finished_);
}

void ViewController::enableStartButtons() {
    // The QR-code path is offered only when the session gave a state URL.
    ui_->qrCode->setEnabled(!run_->session()->getStateUrl().empty());
    ui_->ok->setEnabled(true);
    ui_->contextMenu->setEnabled(true);
}

void ViewController::disableStartButtons() {
    ui_->qrCode->setEnabled(false);
    ui_->contextMenu->setEnabled(false);
    ui_->ok->setEnabled(false);
}

void ViewController::okPressed() {
    startSigning(nullptr);
}

void ViewController::startSigning(std::shared_ptr<SigningProvider> provider) {
    // Once per window, and never while a remote log-in decides the provider.
    if (!mayStart())
        return;
    // Without a chosen provider, the default is a SigningProviderTarnwick over the keychain.
    if (!provider) {
        provider = std::make_shared<SigningProviderTarnwick>(
            static_cast<QWidget*>(this), std::make_unique<SigningProviderKeychain>());
    }
    run_->setProvider(provider);
    const bool checkValidity = preferences()->boolValue(kCheckValidity);
    storeAutomaticallyCloseWindow();
    disableStartButtons();
    started_ = true;

    // The callbacks capture this run, so they act on it even if setRepresentedObject replaces run_
    // before they run.
    auto run = run_;
    auto session = run->session();
    const std::string mode = session->mode();
    if (mode == Mode::SELECT_CERTIFICATE) {
        // One step: the single increment after a successful selection fills the bar.
        setProgressMaximumNow(1);
        std::string certificate = session->certificate();
        int result = provider->selectCertificate(checkValidity, session->filters(), certificate);
        if (result == SigningProvider::SUCCESS) {
            session->setCertificate(certificate);
            incrementProgressNow();
            session->postCertificate([run] { run->operationCompleted(); });
            return;
        }
        // A result that is neither SUCCESS nor FAILED still cancels, but without an alert.
        if (result == SigningProvider::FAILED)
            MessageBox::show("Failed to select certificate!");
        run->failureCancellation();
        return;
    }
    // In SIGN the session names the certificate and carries the hashes; the provider only has to
    // find the certificate before signing starts on a worker.
    if (mode == Mode::SIGN) {
        int result = provider->findCertificate(session->certificate());
        if (result != SigningProvider::SUCCESS) {
            MessageBox::show("Failed to find certificate!");
            run->failureCancellation();
            return;
        }
        setProgressMaximumNow(static_cast<int>(session->documentIds().size()));
        if (!startWorker([run] { run->signDocuments(); })) {
            writeLog("signing not started: the program is ending");
        }
        return;
    }
    // Any other mode selects a certificate and posts it; certificatePosted then fetches the hashes
    // to sign.
    std::string certificate = session->certificate();
    int result = provider->selectCertificate(checkValidity, session->filters(), certificate);
    if (result == SigningProvider::SUCCESS) {
        session->setCertificate(certificate);
        session->postCertificate([run] { run->certificatePosted(); });
        return;
    }
    if (result == SigningProvider::FAILED)
        MessageBox::show("Failed to select certificate!");
    run->failureCancellation();
}

void ViewController::cancelPressed() {
    auto session = run_->session();
    // A live session outside TEST is cancelled with the service; in TEST, or once the URL was
    // emptied at the end, Cancel just closes.
    if (!session->sessionUrl().empty() && session->mode() != Mode::TEST) {
        userCancels();
        return;
    }
    closeByProgram();
}

void ViewController::userCancels() {
    // Read by whatever runs for the window: a remote log-in before the start
    // (no dialog and no request after it), the signing after it.
    run_->setCanceled();
    // After the start, no cancel request is sent from here: the signing thread sees the flag and
    // ends through failureCancellation. A second press sends nothing either.
    if (started_ || cancelling_)
        return;
    cancelling_ = true;
    disableStartButtons();
    run_->cancelByUser();
}

bool ViewController::windowShouldClose() {
    auto session = run_->session();
    // An empty URL means the session has ended or was never handed in, so the close goes ahead.
    if (session->sessionUrl().empty())
        return true;
    userCancels();
    return false;
}

void ViewController::closeEvent(QCloseEvent* event) {
    // closingByProgram_ is set only around closeByProgram's close(), which delivers this event
    // before returning.
    if (!closingByProgram_ && !windowShouldClose()) {
        event->ignore();
        return;
    }
    event->accept();
    // Once hidden, the window gives back what it holds of the display.
    QMetaObject::invokeMethod(this, &ViewController::releaseNativeWindow, Qt::QueuedConnection);
}

void ViewController::releaseNativeWindow() {
    // The controller stays for as long as the client runs, in case its session
    // is handed again; its native window and the image behind it (about 1 MB
    // here and as much in the display server) go, and showing the window
    // again makes them anew.
    if (isVisible() || !windowHandle())
        return;
    destroy();
}

void ViewController::closeByProgram() {
    // The flag is reset right after, so a later close by the user is checked again.
    closingByProgram_ = true;
    close();
    closingByProgram_ = false;
}

void ViewController::markFinished() {
    finished_ = true;
    ui_->qrCode->setEnabled(false);
    ui_->ok->setEnabled(false);
    ui_->contextMenu->setEnabled(false);
    ui_->cancel->setText(localized("Close"));
}

void ViewController::sessionFinished() {
    // The box is read before the buttons change.
    const bool closeNow = ui_->automaticallyCloseWindow->isChecked();
    markFinished();
    if (!closeNow)
        return;
    // The final state stays readable for a moment; the window takes no input
    // meanwhile, while the rest of the application goes on.
    setEnabled(false);
    // The timer is a child of this window, so it is dropped if the window goes first; the default
    // pause is 1000 ms.
    QTimer::singleShot(std::chrono::milliseconds(gClosePauseMs.load()), this, [this] {
        closeByProgram();
        setEnabled(true);
    });
}

void ViewController::sessionCanceled() {
    markFinished();
    closeByProgram();
}

std::shared_ptr<SigningSession> ViewController::qrCodeSession() const {
    return run_->session();
}

bool ViewController::automaticallyCloseWindow() const {
    return ui_->automaticallyCloseWindow->isChecked();
}

void ViewController::qrCodeViewClosed() {
    auto session = run_->session();
    const QrCodeViewEnd end = qrCodeViewEnd(*session, automaticallyCloseWindow());
    // StayReady keeps the session open and the window startable; the other two ends finish it
    // here.
    if (end == QrCodeViewEnd::StayReady)
        return;
    // Finished elsewhere: nothing is posted from here any more.
    session->setSessionUrl(std::string());
    markFinished();
    if (end == QrCodeViewEnd::CloseWindow)
        closeByProgram();
}

void ViewController::storeAutomaticallyCloseWindow() {
    preferences()->setBool(kAutomaticallyCloseWindow, ui_->automaticallyCloseWindow->isChecked());
}

void ViewController::qrCodePressed() {
    // At most one QR-code view at a time, and only while the window may start.
    if (qrCodeView_ || !mayStart())
        return;
    // The view stores the box's state and shares this window's session.
    qrCodeView_ = ViewControllerQRCode::open(this, this);
}

void ViewController::contextMenuPressed() {
    showProviderMenu();
}

void ViewController::setModuleFinders(ModuleFinders finders) {
    ProviderChoice::setModuleFinders(std::move(finders));
}

void ViewController::showProviderMenu() {
    choice_->showMenu();
}

void ViewController::documentsTableClicked(const QModelIndex& index) {
    if (auto link = model_->linkAt(index))
        QDesktopServices::openUrl(*link);
}

void ViewController::startProgress() {
    run_->startProgress();
}

void ViewController::stopProgress() {
    run_->stopProgress();
}

void ViewController::startProgressNow() {
    // A 0..0 range makes QProgressBar show a busy indicator.
    ui_->progress->setRange(0, 0);
}

void ViewController::stopProgressNow() {
    // Returns to a determinate bar with whatever maximum and count were stored while it was busy.
    ui_->progress->setRange(0, progressMaximum_);
    ui_->progress->setValue(progressValue_);
}

void ViewController::setProgressMaximumNow(int maximum) {
    progressMaximum_ = maximum;
    // While busy (maximum 0) the value is only stored. E.g. a maximum of 3 set during the spinner
    // appears when stopProgressNow runs.
    if (ui_->progress->maximum() != 0)
        ui_->progress->setRange(0, maximum);
}

void ViewController::incrementProgressNow() {
    ++progressValue_;
    // Counts are kept while the bar is busy, so no step is lost when it becomes determinate.
    if (ui_->progress->maximum() != 0)
        ui_->progress->setValue(progressValue_);
}

// The form's widgets, handed out without ownership; they belong to this window.
QPushButton* ViewController::okButton() const {
    return ui_->ok;
}
QPushButton* ViewController::cancelButton() const {
    return ui_->cancel;
}
QPushButton* ViewController::qrCodeButton() const {
    return ui_->qrCode;
}
QPushButton* ViewController::contextMenuButton() const {
    return ui_->contextMenu;
}
QCheckBox* ViewController::automaticallyCloseWindowBox() const {
    return ui_->automaticallyCloseWindow;
}
QTableView* ViewController::documentsTable() const {
    return ui_->documents;
}
QProgressBar* ViewController::progressIndicator() const {
    return ui_->progress;
}
QLabel* ViewController::documentsLabel() const {
    return ui_->documentsTextField;
}
QLabel* ViewController::sessionIdLabel() const {
    return ui_->sessionId;
}
QLabel* ViewController::spNameLabel() const {
    return ui_->spName;
}
QPlainTextEdit* ViewController::messageView() const {
    return ui_->message;
}

}  // namespace qb
