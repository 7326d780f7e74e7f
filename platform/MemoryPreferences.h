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
    bool setBool(const std::string& key, bool value) override;
    bool setString(const std::string& key, const std::string& value) override;
    bool setStrings(const std::vector<std::pair<std::string, std::string>>& values) override;
    bool remove(const std::string& key) override;
    void storeDefault(const std::string& key, bool value) override;

  protected:
    using Value = std::variant<bool, std::string>;
    // Called with the lock held with the values a change makes, before they
    // take effect; false when they could not be stored.
    virtual bool changed(const std::map<std::string, Value>&) { return true; }

    mutable std::mutex mutex_;
    std::map<std::string, Value> values_;

  private:
    // The values with the changes made, in effect once stored.
    bool update(const std::vector<std::pair<std::string, Value>>& changes);
};

}  // namespace qb
