/*
 * The QR-code view's logic: generateQRCode builds a payload from the session's URL, id and mode,
 * encodes it at level H, draws it, and then starts the session's state polling with three
 * callbacks. The callbacks reach the view only through Shared: they write the state text under its
 * recursive lock, then hop to the GUI thread, which finds the view through a QPointer or does
 * nothing once it is deleted. Cancel, the close control and the destructor set the shared flag
 * that the polling reads. The completion shows any error, pauses so the last state stays readable,
 * and closes the view on the GUI thread, which then tells the delegate. closeView, reject and
 * closeEvent share closing_, so the view closes only once.
 */
#include "app/ViewControllerQRCode.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QPixmap>
#include <QPointer>

#include <chrono>
#include <mutex>

#include "app/QrCode.h"
#include "app/QrCodeImage.h"
#include "app/QrCodePayload.h"
#include "platform/Log.h"
#include "platform/MainThread.h"
#include "platform/MessageBox.h"
#include "platform/Preferences.h"
#include "platform/Sleep.h"
#include "platform/Workers.h"
#include "ui_ViewControllerQRCode.h"

namespace qb {

namespace {

constexpr const char* kGenerationFailed = "Error occurred during the QR code generation!";
// The last state stays readable this long before the view closes.
constexpr std::chrono::milliseconds kLastStatePause{2000};

QString mainText(const char* key) {
    // The "Main" context matches the one the QT_TRANSLATE_NOOP table entries are marked with, so
    // their translations are found.
    return QCoreApplication::translate("Main", key);
}

}  // namespace

QString qrCodeStateText(const std::string& code) {
    static const struct {
        const char* code;
        const char* text;
    } kStates[] = {
        {"WAITING_FOR_CONFIG_GOT",
         QT_TRANSLATE_NOOP("Main", "Waiting for starting of application...")},
        {"WAITING_FOR_CERTIFICATE", QT_TRANSLATE_NOOP("Main", "Waiting for certificate...")},
        {"WAITING_FOR_UNSIGNED_HASHES",
         QT_TRANSLATE_NOOP("Main", "Waiting for unsigned hashes...")},
        {"WAITING_FOR_SIGNED_HASHES", QT_TRANSLATE_NOOP("Main", "Waiting for signed hashes...")},
        {"FINISHED", QT_TRANSLATE_NOOP("Main", "The signing session is finished!")},
        {"ERROR", QT_TRANSLATE_NOOP("Main", "Error!")},
    };
    // A linear search; an unknown code falls through to an empty string, which showState then
    // shows as a blank label.
    for (const auto& state : kStates) {
        if (code == state.code)
            return mainText(state.text);
    }
    return QString();
}

QrCodeViewEnd qrCodeViewEnd(const SigningSession& session, bool closeAutomatically) {
    const char* waiting =
        session.mode() == Mode::SIGN ? "WAITING_FOR_SIGNED_HASHES" : "WAITING_FOR_CERTIFICATE";
    // In "SIGN", status OK with state "FINISHED" is not the waited state, so the result is
    // CloseWindow with the box ticked and OfferClose without it.
    if (session.status().isOK() && session.state().code == waiting)
        return QrCodeViewEnd::StayReady;
    return closeAutomatically ? QrCodeViewEnd::CloseWindow : QrCodeViewEnd::OfferClose;
}

struct ViewControllerQRCode::Shared {
    // Guards m_sState and m_bCanceled; each holder keeps it for one short step.
    std::recursive_mutex recursiveLock;
    QString m_sState;
    bool m_bCanceled = false;
    // Read on the GUI thread only.
    QPointer<ViewControllerQRCode> view;
};

ViewControllerQRCode::ViewControllerQRCode(QWidget* parent)
    : QDialog(parent),
      ui_(std::make_unique<Ui::ViewControllerQRCode>()),
      shared_(std::make_shared<Shared>()) {
    ui_->setupUi(this);
    // Registered so that hops from the polling can find the view; the QPointer clears itself when
    // the view is deleted.
    shared_->view = this;
    connect(ui_->cancel, &QPushButton::clicked, this, [this] { cancelPressed(); });
}

ViewControllerQRCode::~ViewControllerQRCode() {
    // A view that has gone (its window closed) follows nothing any more: the
    // polling ends after the reply under way.
    std::lock_guard<std::recursive_mutex> lock(shared_->recursiveLock);
    // Shared outlives the view because the callbacks hold it, so isCanceled reads true from here
    // on.
    shared_->m_bCanceled = true;
}

ViewControllerQRCode* ViewControllerQRCode::open(QWidget* window,
                                                 ViewControllerQRCodeDelegate* windowDelegate) {
    // The box's state is stored before the view opens.
    preferences()->setBool("AutomaticallyCloseWindow", windowDelegate->automaticallyCloseWindow());
    auto* view = new ViewControllerQRCode(window);
    view->setAttribute(Qt::WA_DeleteOnClose);
    view->setWindowModality(Qt::WindowModal);
    view->setRepresentedObject(windowDelegate->qrCodeSession());
    view->setDelegate(windowDelegate);
    view->show();
    view->generateQRCode();
    return view;
}

void ViewControllerQRCode::setRepresentedObject(std::shared_ptr<SigningSession> session) {
    signingSession = std::move(session);
}

QString ViewControllerQRCode::stateText() const {
    return ui_->state->text();
}

void ViewControllerQRCode::generateQRCode() {
    // A failed attempt leaves m_bStarted false, so a later call tries again; once polling runs, a
    // second call does nothing.
    if (m_bStarted)
        return;
    if (!signingSession) {
        MessageBox::show(kGenerationFailed);
        return;
    }
    auto payload = QrCodePayload::make(signingSession->sessionUrl(), signingSession->sessionId(),
                                       signingSession->mode());
    if (payload.failure == QrCodePayload::Failure::JsonNotWritten) {
        MessageBox::showError("The session could not be written as JSON: a value is not UTF-8.");
        return;
    }
    if (!payload.text) {
        MessageBox::show(kGenerationFailed);
        return;
    }
    std::string why;
    auto code = QrCode::encode(*payload.text, QrCode::Level::H, &why);
    QImage image = code ? renderQrCode(*code, kPixelsPerModule) : QImage();
    // A null image covers both a failed encode and a failed render; the log line tells which one
    // it was.
    if (image.isNull()) {
        writeLog("QR code not made: %s", code ? "no image" : why.c_str());
        MessageBox::show(kGenerationFailed);
        return;
    }
    image_ = image;
    payload_ = *payload.text;
    ui_->qrCode->setPixmap(QPixmap::fromImage(image_));
    // From here on, Cancel only raises the flag instead of closing the view.
    m_bStarted = true;

    auto shared = shared_;
    // Weak, so the polling keeps no hold on the session; sessionFinished treats a session that has
    // gone as an error.
    std::weak_ptr<SigningSession> session = signingSession;
    auto isCanceled = [shared] {
        std::lock_guard<std::recursive_mutex> lock(shared->recursiveLock);
        return shared->m_bCanceled;
    };
    auto stateChanged = [shared](const std::string& state) { updateState(shared, state); };
    auto completion = [shared, session] {
        // A request refused before sending completes on the caller's thread;
        // the pause before closing never blocks the GUI thread.
        auto thread = mainThread();
        // When no worker can be started, the completion falls back to running on the current
        // thread.
        if (thread && thread->isCurrent() &&
            startWorker([shared, session] { sessionFinished(shared, session); }))
            return;
        sessionFinished(shared, session);
    };
    signingSession->getState(isCanceled, stateChanged, completion);
}

void ViewControllerQRCode::updateState(const std::shared_ptr<Shared>& shared,
                                       const std::string& code) {
    {
        std::lock_guard<std::recursive_mutex> lock(shared->recursiveLock);
        // The lock is released before the hop; showState takes it again on the GUI thread to read
        // the text.
        shared->m_sState = qrCodeStateText(code);
    }
    runOnMainAsync([shared] {
        if (ViewControllerQRCode* view = shared->view.data())
            view->showState();
    });
}

void ViewControllerQRCode::showState() {
    std::lock_guard<std::recursive_mutex> lock(shared_->recursiveLock);
    ui_->state->setText(shared_->m_sState);
}

void ViewControllerQRCode::sessionFinished(const std::shared_ptr<Shared>& shared,
                                           const std::weak_ptr<SigningSession>& session) {
    // This stays an error when the session no longer exists.
    Status status = Status::error();
    if (auto s = session.lock())
        status = s->status();
    if (!status.isOK()) {
        MessageBox::show(status);
        // The error text is set before the pause, so it stays visible for the two seconds.
        updateState(shared, "ERROR");
    }
    sleepFor(kLastStatePause);
    runOnMainAsync([shared] {
        if (ViewControllerQRCode* view = shared->view.data())
            view->closeView(true);
    });
}

void ViewControllerQRCode::cancelPressed() {
    cancelPolling();
}

void ViewControllerQRCode::cancelPolling() {
    // While polling, only the flag is set; the close comes through the completion after the reply
    // that is under way.
    if (m_bStarted) {
        std::lock_guard<std::recursive_mutex> lock(shared_->recursiveLock);
        shared_->m_bCanceled = true;
        return;
    }
    // Without polling there is nothing to wait for: the view closes at once, and the delegate is
    // not told.
    closeView(false);
}

void ViewControllerQRCode::closeView(bool tellDelegate) {
    // close() leads to closeEvent, which sees closing_ already set and lets the close go through
    // instead of cancelling.
    if (closing_)
        return;
    closing_ = true;
    // Only an end of polling reaches the delegate; a plain Cancel closes the view silently.
    ViewControllerQRCodeDelegate* told = tellDelegate ? delegate : nullptr;
    close();
    if (told)
        told->qrCodeViewClosed();
}

void ViewControllerQRCode::reject() {
    // Esc is the Cancel button; only the view closes itself.
    if (closing_)
        QDialog::reject();
    else
        cancelPolling();
}

void ViewControllerQRCode::closeEvent(QCloseEvent* event) {
    // The window's close control is the Cancel button too: while polling it
    // only asks the polling to stop.
    if (!closing_ && m_bStarted) {
        // Ignoring the event keeps the view open until the completion closes it.
        event->ignore();
        cancelPolling();
        return;
    }
    // Set here too, so that a close from outside (such as the parent window closing) is not turned
    // into a cancel by a later reject or closeView.
    closing_ = true;
    QDialog::closeEvent(event);
}

}  // namespace qb
