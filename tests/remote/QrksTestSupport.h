#pragma once

// Shared pieces of the QRKS tests: the mock service with a trusted test
// deployment, the Secret Service, recorded alerts, sleeps and sheets, and a
// provider whose dialogs answer from scripts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/InternetPassword.h"
#include "platform/LoopMainThread.h"
#include "platform/Sheet.h"
#include "platform/Sleep.h"
#include "remote/SigningProviderQRKS.h"
#include "tests/fixtures/AlertRecorder.h"
#include "tests/fixtures/LogCapture.h"
#include "tests/fixtures/MockQrks.h"
#include "tests/fixtures/SecretServiceSession.h"
#include "tests/fixtures/SleepRecorder.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/TestTls.h"

namespace qb::test::qrks {

// The window's sheets as the provider sees them: every step is an event
// ("wait sheet", "remaining 3", "approval sheet <id>", "close"), and a test
// raises the Cancel flag when it likes.
class ScriptedSheets : public SheetParent {
  public:
    std::vector<std::string> events() const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->events;
    }
    void pressCancel() { state_->cancel = true; }
    // Cancel is pressed when showRemaining shows this number.
    std::optional<int> cancelAtRemaining;

    std::unique_ptr<Sheet> beginWaitSheet() override {
        note("wait sheet");
        return std::make_unique<ScriptedSheet>(state_, cancelAtRemaining);
    }
    std::unique_ptr<Sheet> beginApprovalSheet(const std::string& secureId) override {
        note("approval sheet " + secureId);
        return std::make_unique<ScriptedSheet>(state_, std::nullopt);
    }

  private:
    struct State {
        std::mutex mutex;
        std::vector<std::string> events;
        std::atomic<bool> cancel{false};
    };
    class ScriptedSheet : public Sheet {
      public:
        ScriptedSheet(std::shared_ptr<State> state, std::optional<int> cancelAt)
            : state_(std::move(state)), cancelAt_(cancelAt) {}
        bool cancelPressed() const override { return state_->cancel; }
        void showRemaining(int seconds) override {
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->events.push_back("remaining " + std::to_string(seconds));
            if (cancelAt_ && *cancelAt_ == seconds)
                state_->cancel = true;
        }
        void close() override {
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->events.push_back("close");
        }

      private:
        std::shared_ptr<State> state_;
        std::optional<int> cancelAt_;
    };
    void note(const std::string& event) {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->events.push_back(event);
    }
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Scripted answers of the three credential dialogs, each question recorded.
struct ScriptedCredentials {
    struct Answer {
        std::optional<std::string> text;
        bool store = false;
    };
    std::deque<Answer> passwords;
    std::deque<Answer> keyPasswords;
    std::deque<std::optional<std::string>> otps;
    std::vector<std::string> asked;  // "password anna", "otp", "keypassword"
    // Runs while a dialog is up, with what it asks for.
    std::function<void(const std::string& question)> whileUp;

    SigningProviderQRKS::PasswordProvider passwordProvider() {
        return [this](const std::string& user, bool& store) -> std::optional<std::string> {
            ask("password " + user);
            return take(passwords, store);
        };
    }
    SigningProviderQRKS::OtpProvider otpProvider() {
        return [this]() -> std::optional<std::string> {
            ask("otp");
            if (otps.empty())
                return std::nullopt;
            auto a = otps.front();
            otps.pop_front();
            return a;
        };
    }
    SigningProviderQRKS::KeyPasswordProvider keyPasswordProvider() {
        return [this](bool& store) -> std::optional<std::string> {
            ask("keypassword");
            return take(keyPasswords, store);
        };
    }

  private:
    void ask(const std::string& question) {
        asked.push_back(question);
        if (whileUp)
            whileUp(question);
    }
    static std::optional<std::string> take(std::deque<Answer>& answers, bool& store) {
        if (answers.empty())
            return std::nullopt;
        Answer a = answers.front();
        answers.pop_front();
        store = a.store;
        return a.text;
    }
};

// The signer of the QRKS tests, made once per kind.
inline const TestIdentity& qrksIdentity(KeyKind kind = KeyKind::RSA2048) {
    static const TestIdentity ca = makeCA("QRKS Test CA");
    static const TestIdentity rsa = issueCert(ca, KeyKind::RSA2048, "QRKS RSA Signer");
    static const TestIdentity p256 = issueCert(ca, KeyKind::P256, "QRKS P-256 Signer");
    return kind == KeyKind::P256 ? p256 : rsa;
}

// A main loop for the alerts, the Secret Service, a deployment that trusts the
// mock, recorded alerts and log; the kept passwords of the test identities
// are removed before and after each test.
class QrksTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SecretServiceSession::shared();
        loop_ = std::make_shared<LoopMainThread>();
        setMainThread(loop_);
        useTestDeployment(dir_, "127.0.0.1", TlsPki::shared().pinnedKeys());
        clearKeptPasswords();
    }
    void TearDown() override {
        clearKeptPasswords();
        setMainThread(nullptr);
        loop_->stop();
    }

    static void clearKeptPasswords() {
        InternetPassword("127.0.0.1", "anna").remove();
        for (auto kind : {KeyKind::RSA2048, KeyKind::P256})
            InternetPassword("127.0.0.1", qrksIdentity(kind).fingerprintHex()).remove();
    }

    // A provider of the mock, logged in: configuration read, the password
    // given by the dialog (not kept), the mock's certificate chosen.
    std::unique_ptr<SigningProviderQRKS> loggedIn(MockQrks& mock,
                                                  std::shared_ptr<SheetParent> parent = nullptr) {
        credentials = ScriptedCredentials{};
        auto p = provider(mock, std::move(parent));
        credentials.passwords.push_back({std::string("login secret"), false});
        EXPECT_TRUE(p->loadConfig());
        EXPECT_TRUE(p->getCertificates());
        std::string pem = mock.identity().certPem();
        EXPECT_EQ(p->findCertificate(pem), 0);
        credentials.asked.clear();
        return p;
    }

    std::unique_ptr<SigningProviderQRKS> provider(MockQrks& mock,
                                                  std::shared_ptr<SheetParent> parent = nullptr,
                                                  const std::string& baseURL = "") {
        return std::make_unique<SigningProviderQRKS>(
            std::move(parent), baseURL.empty() ? mock.baseURL() : baseURL, "anna",
            credentials.passwordProvider(), credentials.otpProvider(),
            credentials.keyPasswordProvider());
    }

    std::vector<std::string> alertTexts() const {
        std::vector<std::string> out;
        for (const auto& e : alerts.entries())
            out.push_back(e.alert.text + e.alert.suffix);
        return out;
    }

    std::shared_ptr<LoopMainThread> loop_;
    TempDir dir_;
    AlertRecorder alerts;
    LogCapture log;
    ScriptedCredentials credentials;
};

}  // namespace qb::test::qrks
