#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace qb {

// One password that the user chose to keep, named by a server (a host name) and
// an account (a user name or a certificate fingerprint), kept in the desktop's
// Secret Service. The object holds no password and no handle; each operation
// asks the service afresh. Failures are only logged: load answers nothing, and
// store and remove leave the stored items as they were. Never call from the
// main thread: the service may take its time to answer.
class InternetPassword {
  public:
    InternetPassword(std::string server, std::string account);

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
    // The collection is locked and was not unlocked.
    static constexpr int kStatusLocked = -25308;
    // The stored data is not UTF-8 text.
    static constexpr int kStatusDecode = -26275;
    // Any other failure that the Secret Service reported.
    static constexpr int kStatusFailed = -25293;

    // How long one call waits for the Secret Service before it gives up
    // (30 s; time for the desktop's unlock prompt). Tests shorten it.
    static void setTimeout(std::chrono::milliseconds limit);

  private:
    const std::string strServer_;
    const std::string strAccount_;
};

}  // namespace qb
