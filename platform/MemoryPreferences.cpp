/*
 * Holds boolean and string preferences in a map under one mutex. Each setter and remove builds a
 * Change and hands it to commit with the lock held. commit applies the change to a copy through
 * the virtual store and installs the copy only when store succeeds, so a refused change leaves
 * values_ as it was.
 */
#include "platform/MemoryPreferences.h"

namespace qb {

std::optional<bool> MemoryPreferences::getBool(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end())
        return std::nullopt;
    // A key that holds a string reads as absent through getBool, and getString likewise treats a
    // bool as absent.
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
    std::lock_guard<std::mutex> lock(mutex_);
    return commit({{{key, value}}, {}, {}});
}

bool MemoryPreferences::setString(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    return commit({{{key, value}}, {}, {}});
}

bool MemoryPreferences::setStrings(const std::vector<std::pair<std::string, std::string>>& values) {
    std::lock_guard<std::mutex> lock(mutex_);
    return commit({{values.begin(), values.end()}, {}, {}});
}

bool MemoryPreferences::remove(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stored here or not, another holder of the same store may have it.
    return commit({{}, {key}, {}});
}

void MemoryPreferences::storeDefault(const std::string& key, bool value) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Any entry already here keeps its value, a held default included.
    if (values_.count(key))
        return;
    // commit fails only when store refuses; the default still holds for this run.
    if (!commit({{}, {}, {{key, value}}})) {
        heldDefaults_[key] = value;
        values_[key] = value;
    }
}

bool MemoryPreferences::store(const Change& change, Values& values) {
    apply(change, values, [](const Value& value) { return value; });
    return true;
}

bool MemoryPreferences::commit(const Change& change) {
    Values next = values_;
    if (!store(change, next))
        return false;
    values_ = std::move(next);
    // A removed key drops its held default too, or the loop below would bring it straight back.
    for (const auto& key : change.removed)
        heldDefaults_.erase(key);
    // emplace never overwrites: a held default for "a" of true stays hidden after setBool("a",
    // false).
    for (const auto& [key, value] : heldDefaults_)
        values_.emplace(key, value);
    return true;
}

}  // namespace qb
