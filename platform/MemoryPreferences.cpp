#include "platform/MemoryPreferences.h"

namespace qb {

std::optional<bool> MemoryPreferences::getBool(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end())
        return std::nullopt;
    if (const bool* b = std::get_if<bool>(&it->second))
        return *b;
    return std::nullopt;
}

std::optional<std::string> MemoryPreferences::getString(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end())
        return std::nullopt;
    if (const std::string* s = std::get_if<std::string>(&it->second))
        return *s;
    return std::nullopt;
}

void MemoryPreferences::setBool(const std::string& key, bool value) {
    std::lock_guard<std::mutex> lock(mutex_);
    values_[key] = value;
    changed(values_);
}

void MemoryPreferences::setString(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    values_[key] = value;
    changed(values_);
}

void MemoryPreferences::remove(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (values_.erase(key) > 0)
        changed(values_);
}

}  // namespace qb
