#include "esign/PKCS11Module.h"

#include <dlfcn.h>

#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "esign/Log.h"
#include "esign/PKCS11SerialCalls.h"
#include "platform/Log.h"

namespace esign {

namespace {

// Our users of one loaded library, keyed by its dlopen handle (the same for
// every dlopen of one library while it stays loaded).
struct LibraryUsers {
    int count = 0;
    bool initialisedByUs = false;
    // The serialising list while a library that cannot lock is initialised.
    CK_FUNCTION_LIST_PTR serialCalls = nullptr;
};

struct LibraryRecord {
    // Held across C_Initialize and C_Finalize, so that no signer joins a library
    // that another is finalising.
    std::mutex mutex;
    std::map<void*, LibraryUsers> libraries;
    // Login locks by library and slot; kept for the life of the process.
    std::map<std::pair<void*, CK_SLOT_ID>, std::unique_ptr<std::mutex>> logins;
};

LibraryRecord& record() {
    // Never destroyed: libraries may still be left at process exit.
    static LibraryRecord* r = new LibraryRecord;
    return *r;
}

// Drops a library's entry; the record's mutex is held.
void forget(std::map<void*, LibraryUsers>::iterator entry) {
    if (entry->second.serialCalls)
        releaseSerialCalls(entry->second.serialCalls);
    record().libraries.erase(entry);
}

// Asks the library to use the operating system's locks: it is shared by our
// threads and by NSS.
CK_RV initializeWithLocking(CK_FUNCTION_LIST_PTR functions) {
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    return functions->C_Initialize(&args);
}

}  // namespace

bool checkCall(CK_RV rv, const char* call) {
    if (rv == CKR_OK)
        return true;
    logError("%s failed; return value: 0x%08lX", call, static_cast<unsigned long>(rv));
    return false;
}

bool checkCallWarn(CK_RV rv, const char* call) {
    if (rv == CKR_OK)
        return true;
    logWarn("%s failed; return value: 0x%08lX", call, static_cast<unsigned long>(rv));
    return false;
}

bool allocateBuffer(std::vector<unsigned char>& buffer, CK_ULONG length) {
    try {
        if (length != CK_UNAVAILABLE_INFORMATION) {
            buffer.assign(length, 0);
            return true;
        }
    } catch (const std::exception&) {
    }
    logError("malloc failed");
    return false;
}

void keepReported(std::vector<unsigned char>& buffer, CK_ULONG length) {
    if (length < buffer.size())
        buffer.resize(length);
}

std::string fixedField(const CK_UTF8CHAR* field, size_t width) {
    return std::string(reinterpret_cast<const char*>(field), width);
}

PKCS11Module::~PKCS11Module() {
    if (!initialized_) {
        unload();
        return;
    }
    std::lock_guard<std::mutex> lock(record().mutex);
    auto entry = record().libraries.find(handle_);
    // A library one of ours initialised stays on record, so that whichever of
    // ours uses it last still finalises it.
    if (entry != record().libraries.end() && --entry->second.count == 0 &&
        !entry->second.initialisedByUs) {
        forget(entry);
    }
}

bool PKCS11Module::load(const std::string& path) {
    if (handle_)
        return functions_ != nullptr;
    // dlopen("") would hand back the program itself.
    if (path.empty()) {
        logError("dlopen error: %s", "empty module path");
        return false;
    }
    handle_ = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!handle_) {
        const char* why = dlerror();
        logError("dlopen error: %s", qb::escapeForLog(why ? why : "").c_str());
        return false;
    }
    dlerror();
    void* symbol = dlsym(handle_, "C_GetFunctionList");
    if (const char* why = dlerror())
        logError("dlsym error: %s", qb::escapeForLog(why).c_str());
    if (!symbol) {
        logError("no C_GetFunctionList");
        return false;
    }
    auto getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(symbol);
    CK_FUNCTION_LIST_PTR list = nullptr;
    CK_RV rv = getFunctionList(&list);
    if (!checkCall(rv, "C_GetFunctionList"))
        return false;
    if (!list) {
        logError("no C_GetFunctionList");
        return false;
    }
    functions_ = list;
    return true;
}

CK_RV PKCS11Module::initialize() {
    if (initialized_)
        return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    if (!functions_)
        return CKR_GENERAL_ERROR;
    std::lock_guard<std::mutex> lock(record().mutex);
    // The entry first: once the library is initialised nothing may fail.
    auto& libraries = record().libraries;
    auto entry = libraries.try_emplace(handle_).first;
    LibraryUsers& users = entry->second;
    // A library that one of ours runs serialised is only ever called that way.
    CK_RV rv = initializeWithLocking(users.serialCalls ? users.serialCalls : functions_);
    if (rv == CKR_CANT_LOCK) {
        // Without arguments the library may assume one thread at a time; our
        // list in front of it keeps that promise for all of our calls.
        CK_FUNCTION_LIST_PTR serial =
            users.serialCalls ? users.serialCalls : acquireSerialCalls(functions_);
        if (!serial) {
            logError("no place to serialise the calls into the module");
        } else if (rv = serial->C_Initialize(nullptr);
                   rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) {
            users.serialCalls = serial;
        } else if (serial != users.serialCalls) {
            releaseSerialCalls(serial);
        }
    }
    if (rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) {
        ++users.count;
        users.initialisedByUs = users.initialisedByUs || rv == CKR_OK;
        calls_ = users.serialCalls;
        initialized_ = true;
    } else if (users.count == 0 && !users.initialisedByUs) {
        forget(entry);
    }
    return rv;
}

void PKCS11Module::finalize() {
    if (!initialized_)
        return;
    std::lock_guard<std::mutex> lock(record().mutex);
    auto& libraries = record().libraries;
    auto entry = libraries.find(handle_);
    if (entry == libraries.end())
        return;
    LibraryUsers& users = entry->second;
    if (users.count == 1 && users.initialisedByUs) {
        if (functions()->C_Finalize(nullptr) != CKR_OK)
            return;
        forget(entry);
    } else if (--users.count == 0) {
        forget(entry);
    }
    calls_ = nullptr;
    initialized_ = false;
}

std::unique_lock<std::mutex> PKCS11Module::holdLogin(CK_SLOT_ID slot) const {
    std::mutex* login = nullptr;
    {
        std::lock_guard<std::mutex> lock(record().mutex);
        auto& entry = record().logins[{handle_, slot}];
        if (!entry)
            entry = std::make_unique<std::mutex>();
        login = entry.get();
    }
    return std::unique_lock<std::mutex>(*login);
}

bool PKCS11Module::unload() {
    if (!handle_)
        return true;
    if (initialized_ || dlclose(handle_) != 0)
        return false;
    handle_ = nullptr;
    functions_ = nullptr;
    return true;
}

}  // namespace esign
