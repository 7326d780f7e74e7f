#include "platform/FilePreferences.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <rapidjson/document.h>

#include "platform/FileLock.h"
#include "platform/Json.h"
#include "platform/Log.h"
#include "platform/MakeFolders.h"
#include "platform/MoveAside.h"
#include "platform/OwnEntry.h"
#include "platform/UniqueFd.h"

namespace qb {

namespace {

// Another client holds the lock only while it writes a small file.
constexpr int kLockTimeoutMs = 10000;
// Lines kept for the log while it is not open yet.
constexpr size_t kMaxEarlyLines = 32;
// Lines said since the last change stored, each said once.
constexpr size_t kMaxSaidLines = 64;
// Links followed from the settings path to the file itself, as the kernel does.
constexpr int kMaxLinks = 40;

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

// What stands at a path in place of a regular file, for the log.
std::string kindOf(const struct stat& st) {
    return S_ISDIR(st.st_mode)    ? "a folder"
           : S_ISFIFO(st.st_mode) ? "a FIFO"
           : S_ISSOCK(st.st_mode) ? "a socket"
                                  : "a device";
}

// The file a write to path replaces: path itself, or the end of its chain of
// links, which need not exist yet. Empty, with errno set, when the chain does
// not end; empty, with foreign saying so, when a link on it is another user's,
// who could re-point it.
std::string linkTarget(const std::string& path, std::string& foreign) {
    std::string current = path;
    for (int hops = 0; hops <= kMaxLinks; ++hops) {
        struct stat st {};
        if (lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return current;
        if (!ownedIn(folderOf(current), st)) {
            foreign = "a link of user " + std::to_string(st.st_uid) + ", not this user's own";
            return {};
        }
        char to[PATH_MAX];
        const ssize_t n = readlink(current.c_str(), to, sizeof to);
        if (n < 0)
            return {};
        if (static_cast<size_t>(n) >= sizeof to) {
            errno = ENAMETOOLONG;
            return {};
        }
        const std::string next(to, static_cast<size_t>(n));
        current = next.starts_with('/') ? next : folderOf(current) + "/" + next;
    }
    errno = ELOOP;
    return {};
}

// A new file beside target under a name no one else uses, created for the
// user alone and never through a link; its name goes into name.
UniqueFd createTemporary(const std::string& target, std::string& name) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        name = randomName(target + ".tmp-");
        if (name.empty())
            return UniqueFd();
        UniqueFd fd(TEMP_FAILURE_RETRY(
            ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)));
        if (fd || errno != EEXIST)
            return fd;
    }
    return UniqueFd();
}

// Writes text to a temporary file beside target and renames it over target;
// 0, or the error, with no temporary file left.
int replaceFile(const std::string& target, const std::string& text) {
    std::string tmp;
    UniqueFd fd = createTemporary(target, tmp);
    if (!fd)
        return errno;
    int error = 0;
    if (!writeAll(fd.get(), text) || fsync(fd.get()) != 0)
        error = errno;
    if (::close(fd.release()) != 0 && !error)
        error = errno;
    if (!error && rename(tmp.c_str(), target.c_str()) != 0)
        error = errno;
    if (error)
        unlink(tmp.c_str());
    return error;
}

// Removes the temporary files that writes to target left beside it when they
// were killed before their rename. Called with the lock held, when no write is
// under way: only regular files of the user's named as createTemporary names
// them.
void removeLeftovers(const std::string& target) {
    DIR* listing = opendir(folderOf(target).c_str());
    if (!listing)
        return;
    const int dir = dirfd(listing);
    const std::string prefix = nameOf(target) + ".tmp-";
    std::vector<std::string> leftovers;
    while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name.size() != prefix.size() + kRandomNameDigits || !name.starts_with(prefix) ||
            name.find_first_not_of("0123456789abcdef", prefix.size()) != std::string::npos)
            continue;
        struct stat st {};
        if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            ownedHere(dir, st))
            leftovers.push_back(name);
    }
    for (const std::string& name : leftovers)
        unlinkat(dir, name.c_str(), 0);
    closedir(listing);
}

// The members of a JSON object by name, the first occurrence counting; false
// when text is no JSON object.
bool readObject(const std::string& text, JsonDocument& doc,
                std::map<std::string, JsonValue>& members, std::string& why) {
    JsonError error;
    auto parsed = parseJson(text, &error);
    if (!parsed || !parsed->IsObject()) {
        why = parsed ? "not a JSON object" : error.detail;
        return false;
    }
    doc.Swap(*parsed);
    // By index: comparing RapidJSON's member iterators is ambiguous in C++20.
    for (rapidjson::SizeType i = 0; i < doc.MemberCount(); ++i) {
        auto& member = doc.MemberBegin()[i];
        std::string key(member.name.GetString(), member.name.GetStringLength());
        if (!members.count(key))
            members.emplace(std::move(key), std::move(member.value));
    }
    return true;
}

// The values in effect from the file's members: booleans and texts; a value of
// another type stays in the file but is not one of them.
template <typename Values>
Values plainValues(const std::map<std::string, JsonValue>& members) {
    Values values;
    for (const auto& [key, value] : members) {
        if (value.IsBool()) {
            values[key] = value.GetBool();
        } else if (value.IsString()) {
            values[key] = std::string(value.GetString(), value.GetStringLength());
        }
    }
    return values;
}

// How a read of the settings went.
enum class Read {
    whole,    // a JSON object, in members
    missing,  // no file: a write makes it
    unfit,    // what stands there shows itself no settings file, why says how
    failed,   // an error that says nothing of the file, in why
};

// Reads the settings file that a write to path replaces: path, or the end of
// its links, which goes into target. Only a regular file is read: a FIFO or a
// device at the path would hold the client, or answer to being opened. Only
// the user's own file through his own links: another user's would hand the
// client his values.
Read readSettings(const std::string& path, std::string& target, JsonDocument& doc,
                  std::map<std::string, JsonValue>& members, std::string& why) {
    std::string foreign;
    target = linkTarget(path, foreign);
    if (!foreign.empty()) {
        why = foreign;
        return Read::unfit;
    }
    if (target.empty()) {
        const int error = errno;
        why = strerror(error);
        return errorShowsEntry(error) ? Read::unfit : Read::failed;
    }
    struct stat st {};
    if (stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        why = kindOf(st);
        return Read::unfit;
    }
    UniqueFd fd(TEMP_FAILURE_RETRY(::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)));
    if (!fd) {
        const int error = errno;
        why = strerror(error);
        return error == ENOENT          ? Read::missing
               : errorShowsEntry(error) ? Read::unfit
                                        : Read::failed;
    }
    if (fstat(fd.get(), &st) != 0) {
        why = strerror(errno);
        return Read::failed;
    }
    if (!S_ISREG(st.st_mode)) {
        why = kindOf(st);
        return Read::unfit;
    }
    if (!ownedIn(folderOf(target), st)) {
        why = "a file of user " + std::to_string(st.st_uid) + ", not this user's own";
        return Read::unfit;
    }
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t n = TEMP_FAILURE_RETRY(::read(fd.get(), buffer, sizeof buffer));
        if (n < 0) {
            why = strerror(errno);
            return Read::failed;
        }
        if (n == 0)
            return readObject(text, doc, members, why) ? Read::whole : Read::unfit;
        text.append(buffer, static_cast<size_t>(n));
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

FilePreferences::FilePreferences(std::string path, std::function<void()> beforeSetAside)
    : path_(std::move(path)) {
    // Under the lock, so that a launch beside another never takes the file the
    // other has just written for the one that did not read. A lock that cannot
    // be had (no folder yet) does not keep the file from being read.
    UniqueFd lockFile;  // outlives the lock on it
    FileLock lock;
    struct stat folder {};
    if (stat(folderOf(path_).c_str(), &folder) == 0 && S_ISDIR(folder.st_mode))
        lockSettings(lock, lockFile);

    // No other write is under way while the lock is held. Only beside a file
    // this client writes: never beside what a link leads to that is left alone.
    auto removeLeftoversBeside = [&lock](const std::string& file) {
        if (lock.held())
            removeLeftovers(file);
    };
    std::string target;
    std::string why;
    JsonDocument doc;
    std::map<std::string, JsonValue> members;
    switch (readSettings(path_, target, doc, members, why)) {
        case Read::whole: {
            removeLeftoversBeside(target);
            std::lock_guard<std::mutex> guard(mutex_);
            values_ = plainValues<Values>(members);
            return;
        }
        case Read::missing:
            removeLeftoversBeside(target);
            return;
        case Read::failed:
            // Nothing is known of the file: the next change reads it again.
            report("cannot read the preferences file " + path_ + ": " + why +
                   "; starting with defaults, the file is left as it is");
            return;
        case Read::unfit:
            break;
    }
    if (beforeSetAside)
        beforeSetAside();
    std::lock_guard<std::mutex> guard(mutex_);
    if (setAside(target, why, true))
        removeLeftoversBeside(path_);
}

bool FilePreferences::lockSettings(FileLock& lock, UniqueFd& file) {
    const std::string folder = folderOf(path_);
    const std::string name = nameOf(path_) + ".lock";
    const std::string lockPath = folder + "/" + name;
    UniqueFd dir(TEMP_FAILURE_RETRY(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    if (!dir) {
        const std::string error = strerror(errno);
        report("cannot lock the preferences file " + lockPath + ": " + error);
        return false;
    }
    std::vector<std::string> notes;
    {
        // The lock file holds no data: what cannot serve as one is moved aside
        // and a fresh one made. One client at a time does that, under a lock on
        // the folder, so that none moves aside the file another has just made.
        FileLock repair;
        std::string error;
        // Held by a client that stopped there: it must not keep every other
        // from storing.
        if (!repair.acquire(dir.get(), kLockTimeoutMs, error))
            report("cannot lock the preferences folder " + folder + ": " + error +
                   "; going on without it");
        OwnEntryOpener opener(folder, "the settings are not stored", notes);
        file = opener.openFile(dir.get(), name, O_RDWR, "preferences lock file");
    }
    for (const std::string& note : notes)
        report(note);
    if (!file)
        return false;
    std::string error;
    if (!lock.acquire(file.get(), kLockTimeoutMs, error)) {
        report("cannot lock the preferences file " + lockPath + ": " + error);
        return false;
    }
    return true;
}

bool FilePreferences::setAside(const std::string& target, const std::string& why, bool atStart) {
    // Only the entry in the client's own folder moves: a link, never what it
    // leads to, which may be any file or folder of the user's.
    std::string what = "preferences file " + path_;
    if (target == path_) {
        what += " does not read (" + why + ")";
    } else {
        // The link as written, and where its chain of links ends.
        char link[PATH_MAX];
        const ssize_t n = readlink(path_.c_str(), link, sizeof link);
        what += " is a link to " + (n > 0 ? std::string(link, static_cast<size_t>(n)) : "?");
        char* end = target.empty() ? nullptr : realpath(target.c_str(), nullptr);
        if (end) {
            what += std::string(" (") + end + ")";
            free(end);
        }
        what += ", which does not read as settings (" + why + ")";
    }
    std::string error;
    // path.unreadable-<local time>, beside it.
    const std::string kept = moveAside(AT_FDCWD, path_, "unreadable", error);
    if (!kept.empty()) {
        report(what + "; " + (target == path_ ? "kept as " : "the link is kept as ") + kept +
               (target == path_ ? "" : ", what it leads to is left as it is") +
               (atStart ? ", starting with defaults" : ", writing the values in effect"));
        return true;
    }
    // Gone since it was read (another launch moved it aside): nothing is
    // left to keep, and it is as if there had been no file.
    struct stat st {};
    if (lstat(path_.c_str(), &st) != 0 && errno == ENOENT)
        return true;
    report(what + " and cannot be moved aside (" + error + ")" +
           (atStart ? "; starting with defaults, nothing is written to it"
                    : "; the change is not stored"));
    return false;
}

void FilePreferences::report(const std::string& line) {
    // Each cause once, until a change is stored again: a launch that cannot
    // store its settings would otherwise say so at every change.
    if (said_.size() >= kMaxSaidLines)
        said_.clear();
    if (!said_.insert(line).second)
        return;
    const std::string escaped = escapeForLog(line);
    writeLog("%s", escaped.c_str());
    if (!logOpen_ && earlyLines_.size() < kMaxEarlyLines)
        earlyLines_.push_back(escaped);
}

void FilePreferences::logEarlierLines(bool intoFile) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (intoFile) {
        for (const std::string& line : earlyLines_)
            writeLog("%s", line.c_str());
    }
    earlyLines_.clear();
    logOpen_ = true;
}

bool FilePreferences::saved() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return saved_;
}

bool FilePreferences::store(const Change& change, Values& values) {
    saved_ = false;
    const std::string dir = folderOf(path_);
    if (!makeFolders(dir)) {
        const std::string error = strerror(errno);
        report("cannot create the preferences folder " + dir + ": " + error);
        return false;
    }
    UniqueFd lockFile;  // outlives the lock on it
    FileLock lock;
    if (!lockSettings(lock, lockFile))
        return false;

    // Every key the change leaves alone is taken from the file as it is now,
    // which another client may have written since this one read it.
    std::string target;
    std::string why;
    JsonDocument doc;
    std::map<std::string, JsonValue> members;
    const Read read = readSettings(path_, target, doc, members, why);
    if (read == Read::failed) {
        // Says nothing of the file, which stays as it is.
        report("cannot read the preferences file " + path_ + ": " + why +
               "; the change is not stored");
        return false;
    }
    if (read == Read::unfit) {
        // Edited by hand into something that does not read, or something else
        // in its place: kept aside, never overwritten with less; a link is
        // moved aside itself, and the file is made afresh in its place.
        if (!setAside(target, why, false))
            return false;
        target = path_;
    }
    const bool fromFile = read == Read::whole;
    // No other write is under way while the lock is held.
    removeLeftovers(target);
    auto& a = doc.GetAllocator();  // the parsed file's, once it is read
    auto toJson = [&a](const Value& value) {
        const bool* b = std::get_if<bool>(&value);
        return b ? JsonValue(*b) : jsonString(std::get<std::string>(value), a);
    };
    if (!fromFile) {
        // Gone or set aside: what this client knows is all there is.
        for (const auto& [key, value] : values)
            members.emplace(key, toJson(value));
    }
    apply(change, members, toJson);

    Values now = plainValues<Values>(members);
    JsonValue object(rapidjson::kObjectType);
    for (auto& [key, value] : members)
        object.AddMember(jsonString(key, a), value, a);
    // One text that is not UTF-8 would make the whole file unreadable.
    const std::optional<std::string> written = writeJson(object);
    if (!written) {
        report("not writing the preferences file " + target + ": a text is not UTF-8");
        return false;
    }
    if (const int error = replaceFile(target, *written + "\n")) {
        report("cannot write the preferences file " + target + ": " + strerror(error));
        return false;
    }

    values = std::move(now);
    saved_ = true;
    said_.clear();
    return true;
}

}  // namespace qb
