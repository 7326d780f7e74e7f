#pragma once

#include <map>
#include <mutex>
#include <variant>

#include "platform/Preferences.h"

namespace qb {

class MemoryPreferences : public Preferences {
  public:
    std::optional<bool> getBool(const std::string& key) const override;
    std::optional<std::string> getString(const std::string& key) const override;
    void setBool(const std::string& key, bool value) override;
    void setString(const std::string& key, const std::string& value) override;
    void remove(const std::string& key) override;

  protected:
    using Value = std::variant<bool, std::string>;
    // Called with the lock held after every change.
    virtual void changed(const std::map<std::string, Value>&) {}

    mutable std::mutex mutex_;
    std::map<std::string, Value> values_;
};

}  // namespace qb
