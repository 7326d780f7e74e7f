#pragma once

#include <memory>
#include <string>

namespace qb {

// A sheet that a worker keeps up on a window while it waits: the countdown
// before a retry, or the wait for an approval in the mobile app. It blocks
// nobody; its Cancel only raises a flag that the worker reads between steps.
// Every call may come from a worker thread: the application hops to the main
// thread and returns when the sheet has been changed there.
class Sheet {
  public:
    virtual ~Sheet() = default;

    // True once the user asked to cancel; never goes back to false.
    virtual bool cancelPressed() const = 0;
    // The countdown's "N second(s) remaining"; the approval sheet ignores it.
    virtual void showRemaining(int seconds) = 0;
    // Ends the sheet; later calls change nothing.
    virtual void close() = 0;
};

// The window on which a remote provider shows its sheets. Each begin opens the
// sheet before it returns, or answers null when no sheet can be shown (then
// there is no flag to read and the wait cannot be cancelled by the user).
class SheetParent {
  public:
    virtual ~SheetParent() = default;

    // The countdown sheet ("esignWait").
    virtual std::unique_ptr<Sheet> beginWaitSheet() = 0;
    // The approval sheet ("esignTapVouch") showing the secure identifier.
    virtual std::unique_ptr<Sheet> beginApprovalSheet(const std::string& secureId) = 0;
};

}  // namespace qb
