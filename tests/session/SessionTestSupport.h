#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/LoopMainThread.h"
#include "platform/MemoryPreferences.h"
#include "platform/MessageBox.h"
#include "platform/Workers.h"
#include "session/SessionWindow.h"
#include "session/SigningSession.h"
#include "tests/fixtures/AlertRecorder.h"
#include "tests/fixtures/LogCapture.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/TestHttpsServer.h"
#include "tests/fixtures/TestTls.h"

namespace qb::test {

// The main window's side of the whitelist download, as the application does
// it: on an empty list, stop the progress and say so; otherwise go on (here:
// note it). Every step is noted in the recorder's events.
class ScriptedWindow : public SessionWindow {
  public:
    ScriptedWindow(std::shared_ptr<SigningSession> session, AlertRecorder& events)
        : session_(std::move(session)), events_(events) {}

    void whiteListLoaded() override {
        if (session_->whiteList().empty()) {
            stopProgress();
            MessageBox::show("Failed to download the list of the allowed proxy servers!");
        } else {
            events_.note("getSession");
        }
        events_.note("whiteListLoaded");
    }
    void stopProgress() override { events_.note("stopProgress"); }

  private:
    std::shared_ptr<SigningSession> session_;
    AlertRecorder& events_;
};

// A main loop, recorded alerts, the captured log, fresh preferences and a
// folder for deployment files; at the end every request thread is joined
// before the servers go.
class HttpsSessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        loop_ = std::make_shared<LoopMainThread>();
        setMainThread(loop_);
        prefs_ = std::make_shared<MemoryPreferences>();
        setPreferences(prefs_);
    }
    void TearDown() override {
        waitForWorkers();
        setMainThread(nullptr);
        loop_->stop();
        setPreferences(nullptr);
    }

    const TlsPki& pki = TlsPki::shared();
    std::shared_ptr<LoopMainThread> loop_;
    std::shared_ptr<MemoryPreferences> prefs_;
    AlertRecorder alerts;
    LogCapture log;
    TempDir dir;
};

}  // namespace qb::test
