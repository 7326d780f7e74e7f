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
    using Values = std::map<std::string, Value>;

    // What one call changes, key by key; every other key stays as it is.
    struct Change {
        std::vector<std::pair<std::string, Value>> set;  // in order: a later one wins
        std::vector<std::string> removed;
        std::vector<std::pair<std::string, Value>> defaults;  // only where the key is absent
    };
    // Makes the change in values, each value made the map's own by convert.
    template <typename Map, typename Convert>
    static void apply(const Change& change, Map& values, Convert convert) {
        for (const auto& [key, value] : change.set)
            values[key] = convert(value);
        for (const auto& key : change.removed)
            values.erase(key);
        for (const auto& [key, value] : change.defaults) {
            if (!values.count(key))
                values.emplace(key, convert(value));
        }
    }

    // Called with the lock held: stores the change and makes values what is in
    // effect after it. False, values untouched, when it could not be stored.
    virtual bool store(const Change& change, Values& values);

    mutable std::mutex mutex_;
    Values values_;

  private:
    bool commit(const Change& change);

    // Defaults that could not be stored: they hold for the run wherever
    // nothing else is stored under their key.
    Values heldDefaults_;
};

}  // namespace qb
