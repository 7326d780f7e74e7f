#pragma once

#include <memory>
#include <optional>
#include <string>

namespace qb {

// The user's preferences: booleans and texts under string keys. Implementations
// are safe to use from several threads at once.
class Preferences {
  public:
    virtual ~Preferences() = default;

    virtual std::optional<bool> getBool(const std::string& key) const = 0;
    virtual std::optional<std::string> getString(const std::string& key) const = 0;
    virtual void setBool(const std::string& key, bool value) = 0;
    virtual void setString(const std::string& key, const std::string& value) = 0;
    virtual void remove(const std::string& key) = 0;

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
