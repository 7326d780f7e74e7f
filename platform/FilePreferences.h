#pragma once

#include <string>

#include "platform/MemoryPreferences.h"

namespace qb {

// Preferences kept in a JSON object in one file, rewritten whole (through a
// temporary file and a rename) after every change, readable by the user only.
class FilePreferences : public MemoryPreferences {
  public:
    explicit FilePreferences(std::string path);

    // $XDG_CONFIG_HOME/Quillbarrow/preferences.json, or under ~/.config.
    static std::string defaultPath();

    const std::string& path() const { return path_; }
    // False when the last write failed.
    bool saved() const;

  protected:
    void changed(const std::map<std::string, Value>& values) override;

  private:
    std::string path_;
    bool saved_ = true;
};

}  // namespace qb
