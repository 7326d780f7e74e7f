#include "platform/FilePreferences.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/Json.h"
#include "platform/Log.h"
#include "platform/MoveAside.h"

namespace qb {

namespace {

bool makeDirs(const std::string& dir) {
    if (dir.empty())
        return true;
    struct stat st {};
    if (stat(dir.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    auto slash = dir.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !makeDirs(dir.substr(0, slash)))
        return false;
    return mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t w = ::write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w == 0)
            errno = EIO;
        if (w <= 0)
            return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

// The whole file; false, with errno set, when it cannot be read.
bool readWhole(const std::string& path, std::string& text) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            const int error = n == 0 ? 0 : errno;
            ::close(fd);
            errno = error;
            return n == 0;
        }
    }
}

}  // namespace

std::string FilePreferences::defaultPath() {
    const char* xdg = getenv("XDG_CONFIG_HOME");
    std::string base;
    if (xdg && *xdg == '/') {
        base = xdg;
    } else {
        const char* home = getenv("HOME");
        base = std::string(home ? home : "") + "/.config";
    }
    return base + "/Quillbarrow/preferences.json";
}

FilePreferences::FilePreferences(std::string path) : path_(std::move(path)) {
    std::string text;
    if (!readWhole(path_, text)) {
        if (errno != ENOENT)
            setAside(strerror(errno));
        return;
    }
    JsonError error;
    auto doc = parseJson(text, &error);
    if (!doc || !doc->IsObject()) {
        setAside(doc ? "not a JSON object" : error.detail);
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // By index: comparing RapidJSON's member iterators is ambiguous in C++20.
    const JsonValue& root = *doc;
    for (rapidjson::SizeType i = 0; i < root.MemberCount(); ++i) {
        const auto& member = root.MemberBegin()[i];
        std::string key(member.name.GetString(), member.name.GetStringLength());
        if (values_.count(key))
            continue;  // the first occurrence counts
        if (member.value.IsBool()) {
            values_[key] = member.value.GetBool();
        } else if (member.value.IsString()) {
            values_[key] = std::string(member.value.GetString(), member.value.GetStringLength());
        }
    }
}

void FilePreferences::setAside(const std::string& why) {
    std::string error;
    // path.unreadable-<local time>, beside it.
    const std::string kept = moveAside(AT_FDCWD, path_, "unreadable", error);
    if (kept.empty()) {
        // Writing would replace what the file holds.
        writable_ = false;
        unreadable_ = "preferences file " + path_ + " does not read (" + why +
                      ") and cannot be moved aside (" + error +
                      "); starting with defaults, nothing is written to it";
    } else {
        unreadable_ = "preferences file " + path_ + " does not read (" + why + "); kept as " +
                      kept + ", starting with defaults";
    }
}

void FilePreferences::logUnreadableFile() const {
    if (!unreadable_.empty())
        writeLog("%s", escapeForLog(unreadable_).c_str());
}

bool FilePreferences::saved() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return saved_;
}

bool FilePreferences::changed(const std::map<std::string, Value>& values) {
    saved_ = false;
    if (!writable_) {
        writeLog("not writing the preferences file %s: it did not read and is left as it is",
                 path_.c_str());
        return false;
    }
    JsonDocument object(rapidjson::kObjectType);
    auto& a = object.GetAllocator();
    for (const auto& [key, value] : values) {
        const bool* b = std::get_if<bool>(&value);
        object.AddMember(jsonString(key, a),
                         b ? JsonValue(*b) : jsonString(std::get<std::string>(value), a), a);
    }
    // One text that is not UTF-8 would make the whole file unreadable.
    const std::optional<std::string> text = writeJson(object);
    if (!text) {
        writeLog("not writing the preferences file %s: a text is not UTF-8", path_.c_str());
        return false;
    }

    auto slash = path_.find_last_of('/');
    std::string dir = slash == std::string::npos ? std::string() : path_.substr(0, slash);
    std::string tmp = path_ + ".tmp";
    if (!makeDirs(dir)) {
        writeLog("cannot create the preferences folder %s", dir.c_str());
        return false;
    }
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        writeLog("cannot write the preferences file %s: %s", tmp.c_str(), strerror(errno));
        return false;
    }
    int error = 0;
    if (!writeAll(fd, *text + "\n") || fsync(fd) != 0)
        error = errno;
    if (::close(fd) != 0 && !error)
        error = errno;
    if (!error && rename(tmp.c_str(), path_.c_str()) != 0)
        error = errno;
    if (error) {
        writeLog("cannot write the preferences file %s: %s", path_.c_str(), strerror(error));
        unlink(tmp.c_str());
        return false;
    }
    saved_ = true;
    return true;
}

}  // namespace qb
