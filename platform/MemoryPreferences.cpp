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

bool MemoryPreferences::setBool(const std::string& key, bool value) {
    return update({{key, value}});
}

bool MemoryPreferences::setString(const std::string& key, const std::string& value) {
    return update({{key, value}});
}

bool MemoryPreferences::setStrings(const std::vector<std::pair<std::string, std::string>>& values) {
    return update({values.begin(), values.end()});
}

bool MemoryPreferences::update(const std::vector<std::pair<std::string, Value>>& changes) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto next = values_;
    for (const auto& [key, value] : changes)
        next[key] = value;
    if (!changed(next))
        return false;
    values_ = std::move(next);
    return true;
}

bool MemoryPreferences::remove(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!values_.count(key))
        return true;
    auto next = values_;
    next.erase(key);
    if (!changed(next))
        return false;
    values_ = std::move(next);
    return true;
}

void MemoryPreferences::storeDefault(const std::string& key, bool value) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (values_.count(key))
        return;
    values_[key] = value;
    changed(values_);
}

}  // namespace qb
