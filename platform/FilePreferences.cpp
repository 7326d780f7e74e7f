#include "platform/FilePreferences.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <rapidjson/document.h>

#include "platform/Json.h"
#include "platform/Log.h"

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
        if (w <= 0)
            return false;
        done += static_cast<size_t>(w);
    }
    return true;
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
    std::ifstream in(path_, std::ios::binary);
    if (!in)
        return;
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();

    auto doc = parseJson(text);
    if (!doc || !doc->IsObject()) {
        writeLog("preferences file %s does not read; starting with defaults", path_.c_str());
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // By index: comparing RapidJSON's member iterators is ambiguous in C++20.
    const rapidjson::Value& root = *doc;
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

bool FilePreferences::saved() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return saved_;
}

void FilePreferences::changed(const std::map<std::string, Value>& values) {
    rapidjson::Document object(rapidjson::kObjectType);
    auto& a = object.GetAllocator();
    for (const auto& [key, value] : values) {
        const bool* b = std::get_if<bool>(&value);
        object.AddMember(jsonString(key, a),
                         b ? rapidjson::Value(*b) : jsonString(std::get<std::string>(value), a), a);
    }
    const std::optional<std::string> text = writeJson(object);

    auto slash = path_.find_last_of('/');
    std::string dir = slash == std::string::npos ? std::string() : path_.substr(0, slash);
    std::string tmp = path_ + ".tmp";
    saved_ = false;
    if (!text) {
        writeLog("the preferences hold a text that is not UTF-8; not written");
        return;
    }
    if (!makeDirs(dir)) {
        writeLog("cannot create the preferences folder %s", dir.c_str());
        return;
    }
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        writeLog("cannot write the preferences file %s: %s", tmp.c_str(), strerror(errno));
        return;
    }
    bool ok = writeAll(fd, *text + "\n") && fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (!ok || rename(tmp.c_str(), path_.c_str()) != 0) {
        writeLog("cannot write the preferences file %s", path_.c_str());
        unlink(tmp.c_str());
        return;
    }
    saved_ = true;
}

}  // namespace qb
