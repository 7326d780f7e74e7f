#include "esign/PKCS11Module.h"

#include <dlfcn.h>

#include <new>
#include <stdexcept>

#include "esign/Log.h"

namespace esign {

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
        if (length == CK_UNAVAILABLE_INFORMATION)
            throw std::length_error("unavailable");
        buffer.assign(length, 0);
        return true;
    } catch (const std::exception&) {
        logError("malloc failed");
        return false;
    }
}

void keepReported(std::vector<unsigned char>& buffer, CK_ULONG length) {
    if (length < buffer.size())
        buffer.resize(length);
}

std::string fixedField(const CK_UTF8CHAR* field, size_t width) {
    return std::string(reinterpret_cast<const char*>(field), width);
}

PKCS11Module::~PKCS11Module() {
    unload();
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
        logError("dlopen error: %s", why ? why : "");
        return false;
    }
    dlerror();
    void* symbol = dlsym(handle_, "C_GetFunctionList");
    if (const char* why = dlerror())
        logError("dlsym error: %s", why);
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

bool PKCS11Module::unload() {
    functions_ = nullptr;
    if (!handle_)
        return true;
    if (dlclose(handle_) != 0)
        return false;
    handle_ = nullptr;
    return true;
}

void PKCS11Module::keepLoaded() {
    handle_ = nullptr;
    functions_ = nullptr;
}

}  // namespace esign
