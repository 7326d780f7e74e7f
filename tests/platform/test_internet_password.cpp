// The passwords kept in the Secret Service, against gnome-keyring-daemon on a
// session bus of the test's own.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/InternetPassword.h"
#include "tests/fixtures/LogCapture.h"
#include "tests/fixtures/SecretServiceSession.h"

using qb::InternetPassword;
using qb::test::LogCapture;
using qb::test::SecretServiceSession;

namespace {

class InternetPasswordTest : public ::testing::Test {
  protected:
    // Every test shares one Secret Service session, so the teardown must leave the keyring as it
    // found it.
    void SetUp() override { session_ = &SecretServiceSession::shared(); }
    // Thaws and restarts the keyring and restores the 30 s timeout, so a test that freezes, stops
    // or shortens them does not affect the next one.
    void TearDown() override {
        session_->thawKeyring();
        session_->startKeyring();
        InternetPassword::setTimeout(std::chrono::seconds(30));
    }
    SecretServiceSession* session_ = nullptr;
};

// Builds the exact log line expected from a failed call: line("SecItemAdd", 7) gives "SecItemAdd
// failed; status: 7".
std::string line(const char* call, int status) {
    return std::string(call) + " failed; status: " + std::to_string(status);
}

// A login collection locked, or no keyring at all, with the keyring's prompts
// on an X display of the test's own. A fresh keyring afterwards: it comes back
// unlocked, and no prompt stays up.
class LockedKeyringTest : public InternetPasswordTest {
  protected:
    void SetUp() override {
        InternetPasswordTest::SetUp();
        // The prompter must run before any call on a locked collection, so that the keyring's
        // prompts have somewhere to appear.
        session_->startPrompter();
    }
    void TearDown() override {
        // Stops the keyring first, so the base TearDown starts a fresh one with no prompt left up.
        session_->stopKeyring();
        InternetPasswordTest::TearDown();
    }
    // The keyring started anew without its password, as after an automatic
    // log-in: the login collection is locked.
    void relock() {
        session_->stopKeyring();
        session_->startKeyring(false);
    }
    const std::string password_ = SecretServiceSession::kKeyringPassword;
};

// A stopWaiting for which the user presses Cancel in the window a moment
// after the call began.
std::function<bool()> cancelPressedSoon() {
    // Held through a shared_ptr, so every copy of the returned function, including those inside
    // copied InternetPassword objects, shares one press time.
    auto pressed = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
    return [pressed] {
        auto now = std::chrono::steady_clock::now();
        // The first call fixes the press time 300 ms ahead; until then the check returns false.
        if (!*pressed)
            *pressed = now + std::chrono::milliseconds(300);
        return now >= **pressed;
    };
}

// Runs call on a thread of its own and waits up to limit for it; one that has
// not returned by then is left running.
bool returnsWithin(std::chrono::milliseconds limit, std::function<void()> call) {
    // The promise is shared with the thread, so a call that outlives the wait can still set it
    // after this function has returned.
    auto returned = std::make_shared<std::promise<void>>();
    std::future<void> future = returned->get_future();
    // Detached, so a call that hangs does not block the test; the thread keeps only its own copies
    // of the call and the promise.
    std::thread([call = std::move(call), returned] {
        call();
        returned->set_value();
    }).detach();
    return future.wait_for(limit) == std::future_status::ready;
}

}  // namespace

TEST_F(InternetPasswordTest, StoreLoadRemoveRoundTrip) {
    // Outside ASCII, with blanks and quotes, and an empty password.
    const std::vector<std::string> passwords = {"p\xc3\xa4ss w\xc3\xb6rd \xe2\x82\xac \"'\\", ""};
    for (size_t i = 0; i < passwords.size(); ++i) {
        SCOPED_TRACE(i);
        InternetPassword item("arks.example.test", "anna" + std::to_string(i));
        {
            LogCapture log;
            // Before any store, load finds nothing and logs the not-found status.
            EXPECT_FALSE(item.load().has_value());
            EXPECT_TRUE(
                log.contains(line("SecItemCopyMatching", InternetPassword::kStatusItemNotFound)));
        }
        {
            LogCapture log;
            item.store(passwords[i]);
            // Loads through a second object with the same server and account, so the value must
            // come back from the service.
            EXPECT_EQ(InternetPassword("arks.example.test", "anna" + std::to_string(i)).load(),
                      passwords[i]);
            EXPECT_EQ(log.text(), "") << "success logs nothing";
        }
        // This first remove is outside the log capture; the second one, on an item already gone,
        // must log not-found.
        item.remove();
        LogCapture log;
        EXPECT_FALSE(item.load().has_value());
        item.remove();
        EXPECT_TRUE(log.contains(line("SecItemDelete", InternetPassword::kStatusItemNotFound)));
    }
}

TEST_F(InternetPasswordTest, AddNeverOverwrites) {
    InternetPassword item("qrks.example.test", "bob");
    item.store("first");
    LogCapture log;
    // A second store for the same server and account fails with the duplicate status and leaves
    // "first" in place.
    item.store("second");
    EXPECT_EQ(item.load(), "first");
    EXPECT_EQ(log.count(line("SecItemAdd", InternetPassword::kStatusDuplicateItem)), 1u);
    item.remove();
}

TEST_F(InternetPasswordTest, ServerAndAccountTogetherNameTheItem) {
    InternetPassword("host-a.test", "carol").store("a-carol");
    InternetPassword("host-b.test", "carol").store("b-carol");
    InternetPassword("host-a.test", "CAROL").store("a-CAROL");
    struct Case {
        const char* server;
        const char* account;
        std::optional<std::string> expected;
    } cases[] = {
        {"host-a.test", "carol", "a-carol"},    {"host-b.test", "carol", "b-carol"},
        {"host-a.test", "CAROL", "a-CAROL"},    {"host-a.test", "caro", std::nullopt},
        {"host-c.test", "carol", std::nullopt}, {"", "carol", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.server) + " " + c.account);
        EXPECT_EQ(InternetPassword(c.server, c.account).load(), c.expected);
    }
    InternetPassword("host-a.test", "carol").remove();
    EXPECT_FALSE(InternetPassword("host-a.test", "carol").load().has_value());
    EXPECT_EQ(InternetPassword("host-a.test", "CAROL").load(), "a-CAROL")
        << "removing takes one item only";
    InternetPassword("host-b.test", "carol").remove();
    InternetPassword("host-a.test", "CAROL").remove();
}

TEST_F(InternetPasswordTest, DataThatIsNoTextIsNotHandedOut) {
    // Another program wrote bytes that are no UTF-8 under our schema.
    static const SecretSchema schema = {"org.quillbarrow.InternetPassword",
                                        SECRET_SCHEMA_NONE,
                                        {{"server", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    // Length 4 is passed explicitly because the bytes include a NUL, which strlen would stop at.
    SecretValue* value = secret_value_new("\xff\xfe\x00x", 4, "application/octet-stream");
    GError* error = nullptr;
    // The attribute list after the error pointer is name/value pairs ending with nullptr.
    ASSERT_TRUE(secret_password_store_binary_sync(&schema, SECRET_COLLECTION_DEFAULT, "binary",
                                                  value, nullptr, &error, "server", "bin.test",
                                                  "account", "dave", nullptr));
    secret_value_unref(value);
    LogCapture log;
    InternetPassword item("bin.test", "dave");
    // The item exists but its value is not valid text, so load returns nothing and logs
    // kStatusDecode.
    EXPECT_FALSE(item.load().has_value());
    EXPECT_TRUE(log.contains(line("SecItemCopyMatching", InternetPassword::kStatusDecode)));
    item.remove();
}

TEST_F(InternetPasswordTest, WithoutSecretServiceNothingIsStoredAndNothingHangs) {
    InternetPassword kept("kept.test", "erin");
    kept.store("kept");
    // With the keyring stopped, every call fails with kStatusNotAvailable instead of waiting.
    session_->stopKeyring();
    {
        LogCapture log;
        InternetPassword item("gone.test", "erin");
        item.store("secret");
        EXPECT_FALSE(item.load().has_value());
        EXPECT_FALSE(kept.load().has_value());
        item.remove();
        const int na = InternetPassword::kStatusNotAvailable;
        EXPECT_EQ(log.count(line("SecItemAdd", na)), 1u);
        // Two loads failed: the new item and the one stored before the keyring stopped.
        EXPECT_EQ(log.count(line("SecItemCopyMatching", na)), 2u);
        EXPECT_EQ(log.count(line("SecItemDelete", na)), 1u);
        EXPECT_EQ(log.text().find("secret"), std::string::npos) << "no password in the log";
    }
    session_->startKeyring();
    EXPECT_FALSE(InternetPassword("gone.test", "erin").load().has_value())
        << "nothing was stored meanwhile";
    // The item stored before the outage is still there once the keyring runs again.
    EXPECT_EQ(kept.load(), "kept");
    kept.remove();

    // A service that is there but does not answer: the call gives up in time.
    InternetPassword::setTimeout(std::chrono::milliseconds(300));
    session_->freezeKeyring();
    LogCapture log;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(kept.load().has_value());
    kept.store("late");
    auto waited = std::chrono::steady_clock::now() - start;
    session_->thawKeyring();
    // Both calls give up after about 300 ms each; the 10 s bound only shows that neither hung.
    EXPECT_LT(waited, std::chrono::seconds(10));
    EXPECT_TRUE(log.contains(line("SecItemCopyMatching", InternetPassword::kStatusNotAvailable)));
    EXPECT_TRUE(log.contains(line("SecItemAdd", InternetPassword::kStatusNotAvailable)));
}

TEST_F(InternetPasswordTest, TwoThreadsAtOnce) {
    // Each thread uses its own account, so the stores, loads and removes never touch the same
    // item.
    auto work = [](const std::string& account) {
        for (int i = 0; i < 5; ++i) {
            InternetPassword item("threads.test", account);
            item.store(account + std::to_string(i));
            EXPECT_EQ(item.load(), account + std::to_string(i));
            item.remove();
        }
    };
    std::thread a(work, "first");
    std::thread b(work, "second");
    a.join();
    b.join();
}

TEST_F(LockedKeyringTest, UnansweredPromptIsLeftUpAndTheKeyringLives) {
    InternetPassword kept("locked.test", "alice");
    kept.store("AlicePw");
    relock();
    // A copy of an object made with cancelPressedSoon() shares its press time, so the lambda below
    // sees Cancel pressed 300 ms after its first check.
    const InternetPassword fresh("locked.test", "bob");
    const InternetPassword canceled("locked.test", "alice", cancelPressedSoon());
    using std::chrono::seconds;
    struct Case {
        const char* call;
        seconds timeout;
        std::function<void()> run;
    } cases[] = {
        {"SecItemAdd", seconds(1), [fresh] { fresh.store("BobPw"); }},
        {"SecItemCopyMatching", seconds(1), [kept] { EXPECT_FALSE(kept.load().has_value()); }},
        {"SecItemDelete", seconds(1), [kept] { kept.remove(); }},
        {"SecItemCopyMatching", seconds(30),
         [canceled] { EXPECT_FALSE(canceled.load().has_value()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.timeout.count()) + " s");
        InternetPassword::setTimeout(c.timeout);
        LogCapture log;
        auto start = std::chrono::steady_clock::now();
        // Runs the call on its own thread, so a call that never returns fails this assertion
        // instead of hanging the test.
        ASSERT_TRUE(returnsWithin(std::chrono::seconds(5), c.run)) << "the call never returned";
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
        EXPECT_TRUE(log.contains(line(c.call, InternetPassword::kStatusLocked)));
        EXPECT_TRUE(session_->promptShows()) << "the prompt stays up for the user";
        // Watches the keyring for half a second after the call gave up, so a crash soon after is
        // caught.
        for (int i = 0; i < 5; ++i) {
            ASSERT_TRUE(session_->keyringAlive()) << "the keyring went down";
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    // The user answers after all: calls given up on change nothing.
    SecretServiceSession::PromptAnswer answer(*session_, &password_);
    EXPECT_TRUE(answer.given());
    InternetPassword::setTimeout(std::chrono::seconds(30));
    // Nothing the abandoned calls asked for took effect: alice's password remains, and bob's store
    // did not land.
    EXPECT_EQ(kept.load(), "AlicePw");
    EXPECT_FALSE(fresh.load().has_value());
}

TEST_F(LockedKeyringTest, AnsweredPromptUnlocksAndKeptItemsStay) {
    InternetPassword kept("locked.test", "carol");
    kept.store("AlicePw");
    relock();
    {
        SecretServiceSession::PromptAnswer answer(*session_, &password_);
        LogCapture log;
        // The load raises the prompt, the answer unlocks the collection, and the stored value
        // comes back with nothing logged.
        EXPECT_EQ(kept.load(), "AlicePw");
        EXPECT_TRUE(answer.given());
        EXPECT_EQ(log.text(), "");
    }

    relock();
    {
        // The locked collection hides the item until it is unlocked; then it
        // is there, and stays.
        SecretServiceSession::PromptAnswer answer(*session_, &password_);
        LogCapture log;
        kept.store("TypedPw");
        EXPECT_TRUE(answer.given());
        // Once unlocked, the add meets the existing item and fails as a duplicate, leaving the old
        // password.
        EXPECT_EQ(log.count(line("SecItemAdd", InternetPassword::kStatusDuplicateItem)), 1u);
        EXPECT_EQ(kept.load(), "AlicePw");
    }

    // A new account is stored through the prompt.
    relock();
    InternetPassword fresh("locked.test", "dave");
    {
        SecretServiceSession::PromptAnswer answer(*session_, &password_);
        LogCapture log;
        fresh.store("DavePw");
        EXPECT_TRUE(answer.given());
        EXPECT_EQ(log.text(), "");
    }
    EXPECT_EQ(fresh.load(), "DavePw");

    relock();
    {
        SecretServiceSession::PromptAnswer answer(*session_, &password_);
        LogCapture log;
        kept.remove();
        EXPECT_TRUE(answer.given());
        EXPECT_EQ(log.text(), "");
    }
    EXPECT_FALSE(kept.load().has_value());
    EXPECT_EQ(fresh.load(), "DavePw");
}

TEST_F(LockedKeyringTest, DismissedPromptIsLockedNotMissing) {
    InternetPassword kept("locked.test", "erin");
    kept.store("ErinPw");
    relock();
    struct Case {
        const char* call;
        std::function<void()> run;
    } cases[] = {
        {"SecItemCopyMatching", [kept] { EXPECT_FALSE(kept.load().has_value()); }},
        {"SecItemDelete", [kept] { kept.remove(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        // A null answer dismisses the prompt instead of giving a password.
        SecretServiceSession::PromptAnswer dismiss(*session_, nullptr);
        LogCapture log;
        c.run();
        EXPECT_TRUE(dismiss.given());
        // A dismissed prompt reports the collection as locked, not the item as missing, for both
        // load and remove.
        EXPECT_EQ(log.count(line(c.call, InternetPassword::kStatusLocked)), 1u);
    }
    session_->stopKeyring();
    // Restarting with the password brings the item back unchanged, so the dismissed remove deleted
    // nothing.
    session_->startKeyring();
    EXPECT_EQ(kept.load(), "ErinPw");
}

TEST_F(LockedKeyringTest, NoKeyringYetStoresOnlyForACallerStillWaiting) {
    // A user who never had a keyring: the store first makes one, through the
    // prompt for its password, which may be answered after the caller gave up.
    using Prompt = SecretServiceSession::Prompt;
    using std::chrono::seconds;
    const std::string chosen = "new-keyring-password";
    enum class Answer { Late, InTime, Dismissed };
    struct Case {
        const char* name;
        seconds timeout;
        bool cancel;
        Answer answer;
    } cases[] = {
        {"time-out, answered later", seconds(1), false, Answer::Late},
        {"Cancel, answered later", seconds(30), true, Answer::Late},
        {"answered in time", seconds(30), false, Answer::InTime},
        {"dismissed", seconds(30), false, Answer::Dismissed},
    };
    // Now and then gnome-keyring fails to take over the password that its
    // prompt was given, and makes no keyring; such a round shows nothing of
    // ours and is run again.
    auto keyringRefused = [this](size_t logMark) {
        // Searches only the keyring log written after logMark, so a refusal in an earlier round is
        // not counted again.
        return session_->keyringLog().find("couldn't create new collection", logMark) !=
               std::string::npos;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A round is repeated only while the keyring refuses to make the collection and fewer than
        // three rounds have run; the third round reaches the checks whatever happened.
        for (int round = 1;; ++round) {
            session_->stopKeyring();
            session_->startEmptyKeyring();
            const size_t logMark = session_->keyringLog().size();
            InternetPassword::setTimeout(c.timeout);
            const InternetPassword item("new.test", "fred",
                                        c.cancel ? cancelPressedSoon() : std::function<bool()>());
            std::optional<SecretServiceSession::PromptAnswer> answer;
            // Prompts answered in time or dismissed are armed before the store; a late answer is
            // given only after store has returned.
            if (c.answer != Answer::Late)
                answer.emplace(*session_, c.answer == Answer::InTime ? &chosen : nullptr,
                               Prompt::NewKeyring);
            std::string logged;
            size_t lockedLines = 0;
            {
                LogCapture log;
                item.store("FredPw");
                logged = log.text();
                lockedLines = log.count(line("SecItemAdd", InternetPassword::kStatusLocked));
            }
            if (c.answer == Answer::Late) {
                // Waits up to 10 for the new-keyring prompt, which must still be up after the
                // caller gave up.
                EXPECT_TRUE(session_->promptShows(10, Prompt::NewKeyring))
                    << "the prompt stays up for the user";
                answer.emplace(*session_, &chosen, Prompt::NewKeyring);
            }
            ASSERT_TRUE(answer->given());
            // The answer makes the keyring, whether the caller still waits or not.
            for (int i = 0; i < 100 && c.answer != Answer::Dismissed && !session_->keyringAlive() &&
                            !keyringRefused(logMark);
                 ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (keyringRefused(logMark) && round < 3)
                continue;
            if (c.answer == Answer::InTime) {
                EXPECT_EQ(logged, "");
            } else {
                // Giving up, whether by timeout, Cancel or dismissal, logs exactly one locked
                // status for the add.
                EXPECT_EQ(lockedLines, 1u) << logged;
            }
            EXPECT_TRUE(c.answer == Answer::Dismissed || session_->keyringAlive())
                << "the new keyring was not made";
            // A store given up on would land a moment after the answer.
            InternetPassword::setTimeout(seconds(30));
            const std::optional<std::string> kept =
                c.answer == Answer::InTime ? std::optional<std::string>("FredPw") : std::nullopt;
            // Loads five times over half a second, so a store given up on that landed after the
            // answer would be caught; only the case answered in time keeps "FredPw".
            for (int i = 0; i < 5; ++i) {
                EXPECT_EQ(InternetPassword("new.test", "fred").load(), kept);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            break;
        }
    }
}
