#pragma once

#include <memory>

#include "platform/MainThread.h"

namespace qb::test {

// The main thread over Qt's event loop for application tests: hops run on the
// GUI thread when the loop turns (QTRY_ and QTest::qWait turn it). Installed
// while the object lives.
class GuiMainThreadForTests {
  public:
    GuiMainThreadForTests();
    ~GuiMainThreadForTests();
    GuiMainThreadForTests(const GuiMainThreadForTests&) = delete;
    GuiMainThreadForTests& operator=(const GuiMainThreadForTests&) = delete;

  private:
    std::shared_ptr<MainThread> thread_;
};

}  // namespace qb::test
