#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace qb {

// One password that the user chose to keep, named by a server (a host name) and
// an account (a user name or a certificate fingerprint), kept in the desktop's
// Secret Service. The object holds no password and no handle; each operation
// asks the service afresh. Failures are only logged: load answers nothing, and
// store and remove leave the stored items as they were. Never call from the
// main thread: the service may take its time to answer.
//
// A locked keyring is unlocked through the desktop's prompt; where there is
// no keyring yet, store makes one first through the prompt for its password.
// A call that may be showing a prompt is never cancelled (that brings
// gnome-keyring down): it runs on a thread of its own, and the caller stops
// waiting at the time-out, when stopWaiting answers true (the user's Cancel),
// or when the program ends, and goes on as if the service had not answered.
// The call ends whenever the user answers, and then changes nothing: no item
// is added or removed, though the keyring that the answer makes stays.
class InternetPassword {
  public:
    InternetPassword(std::string server, std::string account,
                     std::function<bool()> stopWaiting = {});

    const std::string& server() const { return strServer_; }
    const std::string& account() const { return strAccount_; }

    // Adds the item. An item already stored under the same server and account
    // keeps its password.
    void store(const std::string& password) const;
    // The stored password, or nothing.
    std::optional<std::string> load() const;
    // Removes the item.
    void remove() const;

    // The status numbers of the log lines ("SecItemAdd failed; status: %d" and
    // the like). They are the numbers that the macOS keychain gives the same
    // failures, so the logs of both systems read alike.
    static constexpr int kStatusOK = 0;
    // No item for this server and account.
    static constexpr int kStatusItemNotFound = -25300;
    // store: an item is already there; it keeps its password.
    static constexpr int kStatusDuplicateItem = -25299;
    // No session bus, no Secret Service on it, or no answer within the time-out.
    static constexpr int kStatusNotAvailable = -25291;
    // The item, or the collection to store into, is locked and was not
    // unlocked, or there was no collection and none was made (the prompt was
    // dismissed, or not answered in time).
    static constexpr int kStatusLocked = -25308;
    // The stored data is not UTF-8 text.
    static constexpr int kStatusDecode = -26275;
    // Any other failure that the Secret Service reported.
    static constexpr int kStatusFailed = -25293;

    // How long one call waits for the Secret Service before it gives up
    // (30 s; time to answer the desktop's unlock prompt). Tests shorten it.
    static void setTimeout(std::chrono::milliseconds limit);

  private:
    const std::string strServer_;
    const std::string strAccount_;
    const std::function<bool()> stopWaiting_;
};

}  // namespace qb
