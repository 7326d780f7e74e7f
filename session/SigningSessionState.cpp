/*
 * Polls the session's state until the service reports FINISHED or the caller cancels. Each
 * getState sets the status to ERROR and posts the session id. onStateReply stores the returned
 * code, tells stateChanged and sets the status to OK. If the state is not finished, it waits two
 * seconds and posts again, so the completion runs once, after the last reply.
 */
#include "platform/Json.h"
#include "platform/Sleep.h"
#include "session/ServiceReplies.h"
#include "session/ServiceRequests.h"
#include "session/SigningSession.h"

namespace qb {

namespace {

constexpr std::chrono::milliseconds kStateInterval{2000};

}  // namespace

void SigningSession::getState(std::function<bool()> isCanceled, StateChanged stateChanged,
                              Completion completion) {
    setStatus(Status::error());
    JsonDocument body = sessionIdBody(sessionId());
    postExchange(getStateUrl(), body, std::move(completion),
                 [isCanceled, stateChanged](SigningSession& self, const Verdict& verdict,
                                            const Completion& done) {
                     self.onStateReply(verdict, isCanceled, stateChanged, done);
                 });
}

void SigningSession::onStateReply(const Verdict& verdict, const std::function<bool()>& isCanceled,
                                  const StateChanged& stateChanged, const Completion& completion) {
    if (verdict.status == 420) {
        // A state the reply does not give cannot pass for a usable one.
        takeErrorReply(verdict.json.get(), true);
    } else if (verdict.status == 200 && verdict.json) {
        if (auto code = readStateReply(*verdict.json, sessionId())) {
            setState(State{*code});
            if (stateChanged)
                stateChanged(*code);
            setStatus(Status::ok());
            // A 420 reply, a 200 reply without a readable code, or any other status also ends the
            // polling.
            if (*code != "FINISHED" && !(isCanceled && isCanceled())) {
                sleepFor(kStateInterval);
                getState(isCanceled, stateChanged, completion);
                return;
            }
        }
    }
    if (completion)
        completion();
}

}  // namespace qb
