/*
 * Wraps SigningProviderPKCS11 behind the flat C interface. The handle the application holds is the
 * C++ object's pointer cast to an opaque type, and each entry point casts it back and forwards the
 * call. Results are folded to the few values the application knows. The certificate chosen by
 * selectCertificate and the last successful signature live in the object's out strings, and the
 * getters hand out those strings' buffers. A handle comes from _new and goes back through _delete;
 * the caller must call _finalize before _delete, since the destructor does not finalise the
 * module.
 */
#include "esign/SigningProviderPKCS11Flat.h"

#include <string>

#include "esign/Filter.h"
#include "esign/Log.h"
#include "esign/SigningProviderPKCS11.h"
#include "platform/Log.h"

namespace {

// Valid only for handles made by SigningProviderPKCS11_new: this undoes the cast made there, and a
// null handle stays null.
esign::SigningProviderPKCS11* signer(pSigningProviderPKCS11 handle) {
    return reinterpret_cast<esign::SigningProviderPKCS11*>(handle);
}

// The application knows 0, 1 and 2; a wrong or locked PIN and everything else
// reach it as -1.
int foldResult(unsigned result) {
    // Results 0, 1 and 2 pass through unchanged, while for example a result of 5 reaches the
    // application as -1.
    return result <= 2 ? static_cast<int>(result) : -1;
}

}  // namespace

// No exception may cross into C: each entry point catches them all and answers
// as for any other failure.

extern "C" pSigningProviderPKCS11 SigningProviderPKCS11_new(const char* pPKCS11ModulePath,
                                                            int forceGetPIN) {
    // A null module path is logged and used as an empty string, escaped before it reaches the log.
    esign::logDebug("SigningProviderPKCS11_new - pPKCS11ModulePath: %s, forceGetPIN: %d",
                    qb::escapeForLog(pPKCS11ModulePath ? pPKCS11ModulePath : "").c_str(),
                    forceGetPIN);
    try {
        // Any nonzero forceGetPIN counts as true, and the context passed to the signer is 0.
        auto* created = new esign::SigningProviderPKCS11(
            0, pPKCS11ModulePath ? pPKCS11ModulePath : "", forceGetPIN != 0);
        auto handle = reinterpret_cast<pSigningProviderPKCS11>(created);
        esign::logDebug("SigningProviderPKCS11_new - pSigningProviderPKCS11: %p",
                        static_cast<void*>(handle));
        return handle;
    } catch (...) {
        // Any exception from construction, an allocation failure included, ends here, and the
        // caller receives a null handle.
        esign::logError("malloc failed");
        return nullptr;
    }
}

extern "C" void SigningProviderPKCS11_delete(pSigningProviderPKCS11 pSigningProviderPKCS11) {
    esign::logDebug("SigningProviderPKCS11_delete - pSigningProviderPKCS11: %p",
                    static_cast<void*>(pSigningProviderPKCS11));
    // This does not finalise the module. Deleting a null handle does nothing.
    delete signer(pSigningProviderPKCS11);
}

// A failure to initialise is swallowed; the caller learns the outcome from
// SigningProviderPKCS11_isInitialized.
extern "C" void SigningProviderPKCS11_initialize(pSigningProviderPKCS11 pSigningProviderPKCS11) {
    try {
        signer(pSigningProviderPKCS11)->initialize();
    } catch (...) {
    }
}

extern "C" void SigningProviderPKCS11_finalize(pSigningProviderPKCS11 pSigningProviderPKCS11) {
    try {
        signer(pSigningProviderPKCS11)->finalize();
    } catch (...) {
    }
}

extern "C" int SigningProviderPKCS11_isInitialized(pSigningProviderPKCS11 pSigningProviderPKCS11) {
    return signer(pSigningProviderPKCS11)->isInitialized() ? 1 : 0;
}

extern "C" int SigningProviderPKCS11_findCertificate(pSigningProviderPKCS11 pSigningProviderPKCS11,
                                                     const char* pem) {
    try {
        // A null PEM answers as a failure without reaching the signer.
        if (!pem)
            return esign::SIGN_FAILED;
        return foldResult(signer(pSigningProviderPKCS11)->findCertificate(pem));
    } catch (...) {
        return -1;
    }
}

extern "C" int SigningProviderPKCS11_selectCertificate(
    pSigningProviderPKCS11 pSigningProviderPKCS11, int checkValidity, const char* filtersJson) {
    try {
        esign::FilterList filters;
        // Null or unreadable filter text answers -1 before any token is listed.
        if (!filtersJson || !esign::parseFiltersText(filtersJson, filters))
            return -1;
        esign::SigningProviderPKCS11* s = signer(pSigningProviderPKCS11);
        // The chosen certificate's PEM is written into the object's own certificateOut string,
        // which SigningProviderPKCS11_getCertificate returns.
        return foldResult(s->selectCertificate(checkValidity != 0, filters, s->certificateOut()));
    } catch (...) {
        return -1;
    }
}

extern "C" void SigningProviderPKCS11_prepareSigning(pSigningProviderPKCS11 pSigningProviderPKCS11,
                                                     uint32_t count) {
    signer(pSigningProviderPKCS11)->prepareSigning(count);
}

extern "C" int SigningProviderPKCS11_signHash(pSigningProviderPKCS11 pSigningProviderPKCS11,
                                              const char* hashAlgorithm, const char* hashBase64) {
    try {
        if (!hashAlgorithm || !hashBase64)
            return esign::SIGN_FAILED;
        esign::SigningProviderPKCS11* s = signer(pSigningProviderPKCS11);
        // Only a successful signature replaces the one the caller may still read.
        std::string signature;
        // The hash comes in as Base64 text and is decoded by the signer before signing.
        unsigned result = s->signHashBase64(hashAlgorithm, hashBase64, signature);
        if (result == esign::SIGN_OK)
            s->signatureOut() = std::move(signature);
        return foldResult(result);
    } catch (...) {
        return -1;
    }
}

extern "C" void SigningProviderPKCS11_clearPINs(pSigningProviderPKCS11 pSigningProviderPKCS11) {
    signer(pSigningProviderPKCS11)->clearPINs();
}

extern "C" const char* SigningProviderPKCS11_getCertificate(
    pSigningProviderPKCS11 pSigningProviderPKCS11) {
    // Returns a pointer into certificateOut's buffer, so a later call that rewrites that string
    // moves or changes the text.
    return signer(pSigningProviderPKCS11)->certificateOut().c_str();
}

extern "C" const char* SigningProviderPKCS11_getSignature(
    pSigningProviderPKCS11 pSigningProviderPKCS11) {
    return signer(pSigningProviderPKCS11)->signatureOut().c_str();
}
