#pragma once

// Shared pieces of the ARKS tests: the service's identities, a scripted
// approval sheet, a provider wired to scripted dialogs, and a fixture that
// runs the mock service with the Secret Service up and the waits recorded.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/InternetPassword.h"
#include "platform/Sheet.h"
#include "platform/Sleep.h"
#include "remote/SigningProviderARKS.h"
#include "tests/fixtures/ARKSMockService.h"
#include "tests/fixtures/AlertRecorder.h"
#include "tests/fixtures/LogCapture.h"
#include "tests/fixtures/ScriptedDialogs.h"
#include "tests/fixtures/SecretServiceSession.h"
#include "tests/fixtures/SleepRecorder.h"
#include "tests/fixtures/TestPki.h"

// A namespace of their own: the other remote tests link into the same program.
namespace qb::test::arks {

inline const TestIdentity& arksCA() {
    static TestIdentity ca = makeCA("ARKS Test CA");
    return ca;
}
inline const TestIdentity& arksRsaSigner() {
    static TestIdentity id = issueCert(arksCA(), KeyKind::RSA2048, "ARKS RSA Signer");
    return id;
}
inline const TestIdentity& arksEcSigner() {
    static TestIdentity id = issueCert(arksCA(), KeyKind::P256, "ARKS EC Signer");
    return id;
}

// The approval sheet as the window would show it: it records what it showed
// and whether it was closed; the test presses Cancel.
class ScriptedSheet : public Sheet {
  public:
    explicit ScriptedSheet(std::shared_ptr<std::atomic<bool>> cancel,
                           std::shared_ptr<std::atomic<int>> closes)
        : cancel_(std::move(cancel)), closes_(std::move(closes)) {}
    bool cancelPressed() const override { return *cancel_; }
    void showRemaining(int) override {}
    void close() override {
        if (!closed_) {
            closed_ = true;
            ++*closes_;
        }
    }

  private:
    std::shared_ptr<std::atomic<bool>> cancel_;
    std::shared_ptr<std::atomic<int>> closes_;
    bool closed_ = false;
};

class ScriptedSheetParent : public SheetParent {
  public:
    std::unique_ptr<Sheet> beginWaitSheet() override { return nullptr; }
    std::unique_ptr<Sheet> beginApprovalSheet(const std::string& secureId) override {
        std::lock_guard<std::mutex> lock(mutex_);
        shown.push_back(secureId);
        return std::make_unique<ScriptedSheet>(cancel, closes);
    }
    void pressCancel() { *cancel = true; }

    std::vector<std::string> shown;
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<int>> closes = std::make_shared<std::atomic<int>>(0);

  private:
    std::mutex mutex_;
};

// What the password and PIN dialogs answer, and who asked.
struct ScriptedCredentials {
    std::vector<std::optional<std::string>> passwords;  // in turn; beyond them: cancel
    bool tickStore = false;
    std::vector<std::optional<std::string>> pins;  // in turn; beyond them: cancel
    std::vector<std::string> passwordAsked;
    std::vector<std::string> pinAsked;
    // Runs while a dialog is up, with "password" or "pin".
    std::function<void(const std::string& dialog)> whileUp;

    SigningProviderARKS::PasswordProvider passwordProvider() {
        return [this](const std::string& user, bool& store) -> std::optional<std::string> {
            size_t n = passwordAsked.size();
            passwordAsked.push_back(user);
            if (whileUp)
                whileUp("password");
            store = tickStore;
            return n < passwords.size() ? passwords[n] : std::nullopt;
        };
    }
    SigningProviderARKS::PinCodeProvider pinCodeProvider() {
        return [this](const std::string& user) -> std::optional<std::string> {
            size_t n = pinAsked.size();
            pinAsked.push_back(user);
            if (whileUp)
                whileUp("pin");
            return n < pins.size() ? pins[n] : std::nullopt;
        };
    }
};

class ARKSTest : public ::testing::Test {
  protected:
    static constexpr const char* kUser = "anna";
    static constexpr const char* kPassword = "pa\xc3\x9f w+/rd";

    void SetUp() override {
        SecretServiceSession::shared();
        mock.addUser(kUser, kPassword);
        mock.addIdentity(arksRsaSigner());
        mock.addIdentity(arksEcSigner());
        InternetPassword(keychainServer(), kUser).remove();
    }
    void TearDown() override { InternetPassword(keychainServer(), kUser).remove(); }

    std::string keychainServer() const { return "127.0.0.1"; }

    std::unique_ptr<SigningProviderARKS> provider(std::shared_ptr<SheetParent> parent = nullptr,
                                                  const std::string& user = kUser) {
        return std::make_unique<SigningProviderARKS>(std::move(parent), mock.baseUrl(), user,
                                                     credentials.passwordProvider(),
                                                     credentials.pinCodeProvider());
    }

    // A provider logged in with the dialog's password and the certificate
    // chosen.
    std::unique_ptr<SigningProviderARKS> readyProvider(
        const TestIdentity& signer, std::shared_ptr<SheetParent> parent = nullptr) {
        credentials.passwords = {std::string(kPassword)};
        credentials.passwordAsked.clear();
        auto p = provider(std::move(parent));
        EXPECT_TRUE(p->login());
        EXPECT_EQ(p->findCertificate(signer.certPem()), 0);
        return p;
    }

    ARKSMockService mock;
    AlertRecorder alerts;
    ScriptedDialogs dialogs;
    ScriptedCredentials credentials;
    SleepRecorder sleeps;
};

inline std::vector<std::string> alertTexts(const AlertRecorder& alerts) {
    std::vector<std::string> texts;
    for (const auto& e : alerts.entries())
        texts.push_back(e.alert.text + e.alert.suffix);
    return texts;
}

inline std::vector<std::string> endpoints(const ARKSMockService& mock) {
    std::vector<std::string> out;
    for (const auto& r : mock.requests())
        out.push_back(r.endpoint);
    return out;
}

}  // namespace qb::test::arks
