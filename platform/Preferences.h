#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qb {

// The user's preferences: booleans and texts under string keys. Implementations
// are safe to use from several threads at once.
class Preferences {
  public:
    virtual ~Preferences() = default;

    virtual std::optional<bool> getBool(const std::string& key) const = 0;
    virtual std::optional<std::string> getString(const std::string& key) const = 0;
    // Each change is stored, or nothing changes and the result is false.
    virtual bool setBool(const std::string& key, bool value) = 0;
    virtual bool setString(const std::string& key, const std::string& value) = 0;
    // Every text, or none of them.
    virtual bool setStrings(const std::vector<std::pair<std::string, std::string>>& values) = 0;
    virtual bool remove(const std::string& key) = 0;
    // Where nothing is stored under key, stores value; one that cannot be
    // stored still holds for this run.
    virtual void storeDefault(const std::string& key, bool value) = 0;

    // Absent keys read as false and as empty text.
    bool boolValue(const std::string& key) const { return getBool(key).value_or(false); }
    std::string stringValue(const std::string& key) const {
        return getString(key).value_or(std::string());
    }
};

// The process's preferences. Until set, an empty in-memory store.
std::shared_ptr<Preferences> preferences();
void setPreferences(std::shared_ptr<Preferences> prefs);

}  // namespace qb
