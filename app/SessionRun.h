#pragma once

#include <QPointer>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "session/SessionWindow.h"

namespace qb {

class SigningProvider;
class SigningSession;
class ViewController;

// The part of a main window that its session's threads may hold: the session,
// the chosen provider, the cancel flag, and a weak reference to the window.
// Every change to the window hops to the GUI thread and does nothing once the
// window has gone, so a thread never keeps a window alive or touches a widget.
// Made on the GUI thread by the window; any thread may hold and call it.
class SessionRun : public SessionWindow, public std::enable_shared_from_this<SessionRun> {
  public:
    SessionRun(ViewController* window, std::shared_ptr<SigningSession> session);

    const std::shared_ptr<SigningSession>& session() const { return session_; }

    // Runs fn with the window on the GUI thread, later; dropped when the
    // window has gone or the loop no longer runs.
    void post(std::function<void(ViewController&)> fn);

    // The user's cancellation, or the end of the window: read by the remote
    // log-in and the signing threads.
    bool isCanceled() const { return canceled_.load(std::memory_order_relaxed); }
    void setCanceled() { canceled_.store(true, std::memory_order_relaxed); }

    std::shared_ptr<SigningProvider> provider() const;
    void setProvider(std::shared_ptr<SigningProvider> provider);

    // Progress, from any thread; each posts its change and returns at once.
    void startProgress();
    void stopProgress() override;
    void setProgressMaximum(int maximum);
    void incrementProgress();

    // The session's completions, on the thread that ran the exchange.
    void whiteListLoaded() override;
    void sessionLoaded();
    void certificatePosted();
    void unsignedHashesLoaded();
    // failureCancellation runs when the service did not answer "OK".
    void operationCompleted();
    void finishSession();
    void sessionCanceled();

    // "SIGN": signs the hashes that came with the session data and posts them.
    void signDocuments();
    // Posts a cancellation that ends the session as finished, whatever the
    // service answers.
    void failureCancellation();
    // Posts the cancellation that the user asked for before the start.
    void cancelByUser();

  private:
    // Signs the documents with the provider and posts the signatures, or
    // shows "Failed to sign hashes!" and cancels.
    void signAndPost();

    QPointer<ViewController> window_;  // read on the GUI thread only
    const std::shared_ptr<SigningSession> session_;
    std::atomic<bool> canceled_{false};
    mutable std::mutex mutex_;
    std::shared_ptr<SigningProvider> provider_;
};

}  // namespace qb
