#pragma once

#include <functional>

namespace qb {

// True on the thread of the QApplication, where widgets live.
bool isGuiThread();

// Runs fn on the GUI thread and waits for it: directly when already there,
// else by a synchronous hop through the main thread. False when fn did not run
// (the loop has ended, or no main thread leads to the GUI thread), so a caller
// never creates a widget elsewhere.
bool runOnGuiThread(const std::function<void()>& fn);

}  // namespace qb
