/*
 * Carries one signing session through its exchanges with the service. These callbacks run on
 * whatever thread finished the previous exchange. Each completion reads the session's status. It
 * either starts the next exchange or shows the failure and ends the session through a
 * cancellation. Every callback captures shared_from_this, so the run lives until its last exchange
 * returns, even after the window is gone. Widget changes go through post, which queues them to the
 * GUI thread. The sign path goes certificatePosted, unsignedHashesLoaded, signAndPost,
 * operationCompleted, finishSession. A user's cancel goes cancelByUser, then sessionCanceled.
 */
#include "app/SessionRun.h"

#include <QCoreApplication>
#include <QMetaObject>

#include "app/ViewController.h"
#include "certificates/SigningProvider.h"
#include "platform/Log.h"
#include "platform/MessageBox.h"
#include "platform/Workers.h"
#include "session/SigningSession.h"

namespace qb {

SessionRun::SessionRun(ViewController* window, std::shared_ptr<SigningSession> session)
    : window_(window), session_(std::move(session)) {}

// shared_from_this needs the run to be owned by a shared_ptr, which the window's make_shared
// provides; the captured self keeps window_ readable until the queued call runs.
void SessionRun::post(std::function<void(ViewController&)> fn) {
    QCoreApplication* app = QCoreApplication::instance();
    // With no application object, as while the program ends, the change is dropped rather than
    // queued.
    if (!app)
        return;
    QMetaObject::invokeMethod(
        app,
        [self = shared_from_this(), fn = std::move(fn)] {
            // invokeMethod on the application object runs this on the GUI thread, the only thread
            // where the QPointer may be read.
            if (ViewController* window = self->window_.data())
                fn(*window);
        },
        Qt::QueuedConnection);
}

// The copy is taken under the lock, so a signing thread keeps its provider even if
// setProvider(nullptr) runs meanwhile.
std::shared_ptr<SigningProvider> SessionRun::provider() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return provider_;
}

void SessionRun::setProvider(std::shared_ptr<SigningProvider> provider) {
    // Only the swap happens under the mutex, so a slow teardown does not block other threads
    // calling provider().
    std::shared_ptr<SigningProvider> old;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        old = std::exchange(provider_, std::move(provider));
    }
    // old goes here, outside the lock: a token provider finalises its module.
}

void SessionRun::startProgress() {
    post([](ViewController& w) { w.startProgressNow(); });
}

void SessionRun::stopProgress() {
    post([](ViewController& w) { w.stopProgressNow(); });
}

void SessionRun::setProgressMaximum(int maximum) {
    post([maximum](ViewController& w) { w.setProgressMaximumNow(maximum); });
}

void SessionRun::incrementProgress() {
    post([](ViewController& w) { w.incrementProgressNow(); });
}

void SessionRun::whiteListLoaded() {
    // An empty list counts as a failed download: no session is fetched and the spinner stops.
    if (!session_->whiteList().empty()) {
        session_->getSession([self = shared_from_this()] { self->sessionLoaded(); });
        return;
    }
    stopProgress();
    MessageBox::show("Failed to download the list of the allowed proxy servers!");
}

void SessionRun::sessionLoaded() {
    stopProgress();
    const Status status = session_->status();
    if (!status.isOK()) {
        MessageBox::show(status);
        return;
    }
    // Only protocol version "1" is accepted; a "2", say, shows the update message and the start
    // buttons stay disabled.
    if (session_->version() != "1") {
        MessageBox::show("Not supported protocol version. Update your application!");
        return;
    }
    post([](ViewController& w) { w.showSession(); });
}

void SessionRun::certificatePosted() {
    const Status status = session_->status();
    if (!status.isOK()) {
        MessageBox::show(status);
        failureCancellation();
        return;
    }
    // The bar spins while the hashes load; the cancel flag is polled throughout.
    startProgress();
    auto self = shared_from_this();
    session_->getUnsignedHashes([self] { return self->isCanceled(); },
                                [self] { self->unsignedHashesLoaded(); });
}

void SessionRun::unsignedHashesLoaded() {
    stopProgress();
    // A cancel during the download wins over the status and ends as a failure cancellation, so the
    // window is marked finished.
    if (isCanceled()) {
        failureCancellation();
        return;
    }
    const Status status = session_->status();
    if (!status.isOK()) {
        MessageBox::show(status);
        failureCancellation();
        return;
    }
    // E.g. three documents give a 0..3 bar, and each signed hash adds one through
    // incrementProgress.
    setProgressMaximum(static_cast<int>(session_->documents().size()));
    signAndPost();
}

void SessionRun::signDocuments() {
    signAndPost();
}

void SessionRun::signAndPost() {
    auto provider = this->provider();
    auto self = shared_from_this();
    // A null provider counts as a failure through the short-circuit, without calling the session.
    bool signedAll = provider && session_->signDocumentHashes(
                                     *provider, [self] { return self->isCanceled(); },
                                     [self] { self->incrementProgress(); });
    // This frame gives up its reference before posting, so finishSession's setProvider(nullptr) is
    // what releases the provider.
    provider.reset();
    if (!signedAll) {
        MessageBox::show("Failed to sign hashes!");
        failureCancellation();
        return;
    }
    session_->postSignedHashes([self] { self->operationCompleted(); });
}

void SessionRun::operationCompleted() {
    const Status status = session_->status();
    if (status.isOK()) {
        finishSession();
        return;
    }
    MessageBox::show(status);
    failureCancellation();
}

void SessionRun::failureCancellation() {
    // Whatever the service answers to the cancel, the window ends through finishSession and may
    // close itself automatically.
    session_->cancelSession([self = shared_from_this()] { self->finishSession(); });
}

void SessionRun::cancelByUser() {
    // Ends in sessionCanceled, which closes the window rather than leaving it marked finished.
    session_->cancelSession([self = shared_from_this()] { self->sessionCanceled(); });
}

void SessionRun::finishSession() {
    // The emptied URL makes later close requests and Cancel presses close the window instead of
    // cancelling again.
    session_->setSessionUrl(std::string());
    setProvider(nullptr);
    post([](ViewController& w) { w.sessionFinished(); });
}

void SessionRun::sessionCanceled() {
    const Status status = session_->status();
    // "CANCEL" is the expected answer to the user's own cancel, so only other statuses reach the
    // user.
    if (status.code != "CANCEL")
        MessageBox::show(status);
    // The session is over: a repeated URL must find this window finished.
    session_->setSessionUrl(std::string());
    post([](ViewController& w) { w.sessionCanceled(); });
}

}  // namespace qb
