#pragma once

#include <mutex>

namespace qb {

// A sheet's cancel flag under the sheet's own lock: set on the GUI thread when
// the user asks to cancel, read by the worker between its steps. It only ever
// goes from false to true. Shared by the sheet and the worker's handle, so the
// worker can still read it after the sheet's window has gone.
class SheetCancelFlag {
  public:
    void press() {
        std::lock_guard<std::mutex> guard(lock);
        bCancelPressed = true;
    }
    bool isPressed() const {
        std::lock_guard<std::mutex> guard(lock);
        return bCancelPressed;
    }

  private:
    mutable std::mutex lock;
    bool bCancelPressed = false;
};

}  // namespace qb
