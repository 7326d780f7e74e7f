#pragma once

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

  private:
    const std::string strServer_;
    const std::string strAccount_;
};

}  // namespace qb
