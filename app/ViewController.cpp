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
#include "app/SessionRun.h"
#include "app/ViewControllerPreferences.h"
#include "app/WindowSheets.h"
#include "app/esignKeyPassword.h"
#include "app/esignOTP.h"
#include "app/esignPIN.h"
#include "app/esignPassword.h"
#include "certificates/SigningProviderKeychain.h"
#include "certificates/SigningProviderPKCS11.h"
#include "certificates/SigningProviderTarnwick.h"
#include "platform/Log.h"
#include "platform/MessageBox.h"
#include "platform/Preferences.h"
#include "platform/Workers.h"
#include "remote/SigningProviderARKS.h"
#include "remote/SigningProviderQRKS.h"
#include "session/SigningSession.h"
#include "ui_ViewController.h"

namespace qb {

namespace {

constexpr const char* kAutomaticallyCloseWindow = "AutomaticallyCloseWindow";
constexpr const char* kCheckValidity = "CheckValidity";

std::atomic<long long> gClosePauseMs{1000};

QString localized(const char* key) {
    return QCoreApplication::translate("Main", key);
}

// Read and replaced on the GUI thread only.
ModuleFinders& moduleFinders() {
    static ModuleFinders finders = ModuleFinders::installed();
    return finders;
}

}  // namespace

ViewController::ViewController(QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::ViewController>()) {
    ui_->setupUi(this);
    model_ = new DocumentTableModel(this);
    ui_->documents->setModel(model_);
    ui_->documents->horizontalHeader()->setSectionResizeMode(DocumentTableModel::NameColumn,
                                                             QHeaderView::ResizeToContents);
    ui_->documents->setMouseTracking(true);
    run_ = std::make_shared<SessionRun>(this, SigningSession::create());

    connect(ui_->ok, &QPushButton::clicked, this, &ViewController::okPressed);
    connect(ui_->cancel, &QPushButton::clicked, this, &ViewController::cancelPressed);
    connect(ui_->contextMenu, &QPushButton::clicked, this, &ViewController::contextMenuPressed);
    connect(ui_->qrCode, &QPushButton::clicked, this, &ViewController::qrCodePressed);
    connect(ui_->documents, &QTableView::clicked, this, &ViewController::documentsTableClicked);

    ui_->automaticallyCloseWindow->setChecked(preferences()->boolValue(kAutomaticallyCloseWindow));
    addApplicationMenu();
}

ViewController::~ViewController() = default;

void ViewController::addApplicationMenu() {
    auto* bar = new QMenuBar(this);
    QMenu* application = bar->addMenu(QCoreApplication::applicationName().isEmpty()
                                          ? QStringLiteral("Quillbarrow")
                                          : QCoreApplication::applicationName());
    QAction* preferencesItem = application->addAction(localized("Preferences..."));
    preferencesItem->setObjectName("preferencesMenuItem");
    preferencesItem->setMenuRole(QAction::PreferencesRole);
    preferencesItem->setShortcut(QKeySequence::Preferences);
    connect(preferencesItem, &QAction::triggered, this,
            [] { ViewControllerPreferences::showPreferences(); });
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
    if (!session)
        return;
    run_ = std::make_shared<SessionRun>(this, std::move(session));
    startSession();
}

void ViewController::startSession() {
    auto session = run_->session();
    ui_->sessionId->setText(QString::fromStdString(session->sessionId()));
    layoutForMode(session->mode());
    startProgressNow();
    session->downloadWhiteList(run_);
}

void ViewController::layoutForMode(const std::string& mode) {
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
    setMinimumHeight(0);
    setGeometry(frame);
}

void ViewController::showSession() {
    auto session = run_->session();
    ui_->spName->setText(QString::fromStdString(session->spName()));
    ui_->message->setPlainText(QString::fromStdString(session->message()));
    model_->setDocuments(session->documentIds(), session->documents());
    // A reply that comes after the user cancelled, or after the end, enables
    // nothing.
    if (cancelling_ || finished_ || started_ || starting_)
        return;
    enableStartButtons();
}

void ViewController::enableStartButtons() {
    ui_->qrCode->setEnabled(!run_->session()->getStateUrl().empty());
    ui_->ok->setEnabled(true);
    ui_->contextMenu->setEnabled(true);
}

void ViewController::okPressed() {
    startSigning(nullptr);
}

void ViewController::startSigning(std::shared_ptr<SigningProvider> provider) {
    // Once per window, and never while a remote log-in decides the provider.
    if (started_ || starting_ || cancelling_ || finished_)
        return;
    if (!provider) {
        provider = std::make_shared<SigningProviderTarnwick>(
            static_cast<QWidget*>(this), std::make_unique<SigningProviderKeychain>());
    }
    run_->setProvider(provider);
    const bool checkValidity = preferences()->boolValue(kCheckValidity);
    storeAutomaticallyCloseWindow();
    ui_->qrCode->setEnabled(false);
    ui_->contextMenu->setEnabled(false);
    ui_->ok->setEnabled(false);
    started_ = true;

    auto run = run_;
    auto session = run->session();
    const std::string mode = session->mode();
    if (mode == Mode::SELECT_CERTIFICATE) {
        setProgressMaximumNow(1);
        std::string certificate = session->certificate();
        int result = provider->selectCertificate(checkValidity, session->filters(), certificate);
        if (result == SigningProvider::SUCCESS) {
            session->setCertificate(certificate);
            incrementProgressNow();
            session->postCertificate([run] { run->operationCompleted(); });
            return;
        }
        if (result == SigningProvider::FAILED)
            MessageBox::show("Failed to select certificate!");
        run->failureCancellation();
        return;
    }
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
    if (!session->sessionUrl().empty() && session->mode() != Mode::TEST) {
        if (started_) {
            run_->setCanceled();
        } else if (!cancelling_) {
            cancelling_ = true;
            ui_->ok->setEnabled(false);
            ui_->contextMenu->setEnabled(false);
            ui_->qrCode->setEnabled(false);
            run_->cancelByUser();
        }
        return;
    }
    closeByProgram();
}

bool ViewController::windowShouldClose() {
    auto session = run_->session();
    if (session->sessionUrl().empty())
        return true;
    if (started_) {
        run_->setCanceled();
    } else if (!cancelling_) {
        cancelling_ = true;
        ui_->ok->setEnabled(false);
        ui_->contextMenu->setEnabled(false);
        ui_->qrCode->setEnabled(false);
        run_->cancelByUser();
    }
    return false;
}

void ViewController::closeEvent(QCloseEvent* event) {
    if (closingByProgram_ || windowShouldClose())
        event->accept();
    else
        event->ignore();
}

void ViewController::closeByProgram() {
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
    const bool closeNow = ui_->automaticallyCloseWindow->isChecked();
    markFinished();
    if (!closeNow)
        return;
    // The final state stays readable for a moment; the window takes no input
    // meanwhile, while the rest of the application goes on.
    setEnabled(false);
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
    if (qrCodeView_ || started_ || starting_ || cancelling_ || finished_)
        return;
    // The view stores the box's state and shares this window's session.
    qrCodeView_ = ViewControllerQRCode::open(this, this);
}

void ViewController::contextMenuPressed() {
    showProviderMenu();
}

void ViewController::setModuleFinders(ModuleFinders finders) {
    moduleFinders() = std::move(finders);
}

QMenu* ViewController::buildProviderMenu() {
    QMenu* menu = qb::buildProviderMenu(this, providerMenuEntries(moduleFinders(), *preferences()),
                                        [this](MenuProvider p) { providerChosen(p); });
    menu->setObjectName("providerMenu");
    menu->setAttribute(Qt::WA_DeleteOnClose);
    return menu;
}

void ViewController::showProviderMenu() {
    QMenu* menu = buildProviderMenu();
    menu->popup(ui_->contextMenu->mapToGlobal(QPoint(0, ui_->contextMenu->height())));
}

void ViewController::providerChosen(MenuProvider provider) {
    // A menu left open while the window moved on starts nothing.
    if (started_ || starting_ || cancelling_ || finished_)
        return;
    switch (provider) {
        case MenuProvider::QRKS:
            useQRKS();
            return;
        case MenuProvider::ARKS:
            useARKS();
            return;
        default:
            usePKCS11Module(moduleFinders().finderFor(provider), forceGetPIN(provider));
            return;
    }
}

void ViewController::usePKCS11Module(const ModuleFinders::Finder& finder, bool forceGetPIN) {
    // The module may have gone since the menu was built: then nothing happens.
    const auto path = finder ? finder() : std::nullopt;
    if (!path)
        return;
    auto provider = std::make_shared<SigningProviderPKCS11>(*path, forceGetPIN);
    if (!provider->isInitialized()) {
        MessageBox::show("Failed to load PKCS#11 module");
        return;
    }
    startSigning(provider);
}

void ViewController::useQRKS() {
    const auto baseURL = preferences()->getString("QRKS.baseURL");
    const auto username = preferences()->getString("QRKS.username");
    if (!baseURL || !username)
        return;
    auto provider = std::make_shared<SigningProviderQRKS>(
        std::make_shared<WindowSheets>(window()), *baseURL, *username,
        [](const std::string& user, bool& store) { return esignPassword::showModal(user, store); },
        [] { return esignOTP::showModal(); },
        [](bool& store) { return esignKeyPassword::showModal(store); });
    auto run = run_;
    provider->setCancelCheck([run] { return run->isCanceled(); });
    SigningProviderQRKS* qrks = provider.get();
    logInRemotely(provider, [qrks] { return qrks->loadConfig() && qrks->getCertificates(); });
}

void ViewController::useARKS() {
    const auto baseURL = preferences()->getString("ARKS.baseURL");
    const auto username = preferences()->getString("ARKS.username");
    if (!baseURL || !username)
        return;
    auto provider = std::make_shared<SigningProviderARKS>(
        std::make_shared<WindowSheets>(window()), *baseURL, *username,
        [](const std::string& user, bool& store) { return esignPassword::showModal(user, store); },
        [](const std::string& target) { return esignPIN::showModal(target); });
    SigningProviderARKS* arks = provider.get();
    logInRemotely(provider, [arks] { return arks->login(); });
}

void ViewController::logInRemotely(std::shared_ptr<SigningProvider> provider,
                                   std::function<bool()> logIn) {
    // The window is starting: nothing else may start meanwhile.
    starting_ = true;
    ui_->qrCode->setEnabled(false);
    ui_->contextMenu->setEnabled(false);
    ui_->ok->setEnabled(false);
    auto run = run_;
    const bool launched = startWorker([run, provider, logIn] {
        run->startProgress();
        const bool loggedIn = logIn();
        run->post([provider, loggedIn](ViewController& window) {
            window.remoteLogInEnded(provider, loggedIn);
        });
        run->stopProgress();
    });
    if (!launched) {
        writeLog("log-in not started: the program is ending");
        starting_ = false;
        enableStartButtons();
    }
}

void ViewController::remoteLogInEnded(const std::shared_ptr<SigningProvider>& provider,
                                      bool loggedIn) {
    starting_ = false;
    // Cancelled or closed during the log-in: its result is dropped.
    if (started_ || cancelling_ || finished_)
        return;
    if (!loggedIn) {
        enableStartButtons();
        return;
    }
    startSigning(provider);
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
    ui_->progress->setRange(0, 0);
}

void ViewController::stopProgressNow() {
    ui_->progress->setRange(0, progressMaximum_);
    ui_->progress->setValue(progressValue_);
}

void ViewController::setProgressMaximumNow(int maximum) {
    progressMaximum_ = maximum;
    if (ui_->progress->maximum() != 0)
        ui_->progress->setRange(0, maximum);
}

void ViewController::incrementProgressNow() {
    ++progressValue_;
    if (ui_->progress->maximum() != 0)
        ui_->progress->setValue(progressValue_);
}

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
