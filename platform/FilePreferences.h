#pragma once

#include <string>

#include "platform/MemoryPreferences.h"

namespace qb {

// Preferences kept in a JSON object in one file, rewritten whole (through a
// temporary file and a rename) after every change, readable by the user only.
// A file that does not read is moved aside (never over an earlier one), so a
// hand edit gone wrong is not lost, and the preferences start empty; a file
// that cannot be moved aside is left as it is and nothing is written.
class FilePreferences : public MemoryPreferences {
  public:
    explicit FilePreferences(std::string path);

    // $XDG_CONFIG_HOME/Quillbarrow/preferences.json, or under ~/.config.
    static std::string defaultPath();

    const std::string& path() const { return path_; }
    // False when the last write failed.
    bool saved() const;

    // Logs what became of a file that did not read; nothing when it read. The
    // file is read before the log is open.
    void logUnreadableFile() const;

  protected:
    bool changed(const std::map<std::string, Value>& values) override;

  private:
    void setAside(const std::string& why);

    std::string path_;
    bool saved_ = true;
    bool writable_ = true;
    std::string unreadable_;  // the log line about a file that did not read
};

}  // namespace qb
