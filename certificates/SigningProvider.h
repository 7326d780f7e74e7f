#pragma once

#include <string>
#include <vector>

#include "certificates/Filter.h"

namespace qb {

// Every signing back end: the keychain, a PKCS#11 token, the composite of both
// and the remote services. Callers act only on the integer results. Certificates
// travel as canonical PEM text (see Certificate); hashes and signatures as
// base64 text. Hash-algorithm identifiers map through esign::findHashAlgorithm.
class SigningProvider {
  public:
    // Results. Each operation answers only those it lists.
    enum Result : int {
        SUCCESS = 0,            // found, chosen, signed
        CANCELLED = 1,          // the user cancelled, or there was nothing to choose
        FAILED = 2,             // not found, the choice failed, signing failed
        NOT_FOUND = 2,          // findCertificate
        NOT_SUPPORTED = -1,     // signHashes of a provider without batch signing
        FILTERS_REJECTED = -1,  // selectCertificate of the token provider
        PIN_REJECTED = -1,      // signHash of a token: wrong or locked PIN
    };

    virtual ~SigningProvider() = default;

    // SUCCESS: the provider now signs with that certificate's key; NOT_FOUND.
    virtual int findCertificate(const std::string& certificate) = 0;
    // SUCCESS with the chosen certificate's canonical PEM written to certificate;
    // CANCELLED; FAILED (local providers); FILTERS_REJECTED (token provider).
    virtual int selectCertificate(bool checkValidity, const std::vector<Filter>& filters,
                                  std::string& certificate) = 0;
    // count hashes follow one by one; endSigning always follows, also after a
    // failure or a cancellation, and releases what beginSigning took.
    virtual void beginSigning(int count) = 0;
    virtual void endSigning() = 0;
    // SUCCESS with the signature written; any other value is a failure and
    // leaves signature as it was (tokens: CANCELLED at the PIN prompt,
    // PIN_REJECTED for a wrong or locked PIN).
    virtual int signHash(const std::string& hashAlgorithm, const std::string& hash,
                         std::string& signature) = 0;
    // NOT_SUPPORTED without touching the arguments; SUCCESS with one signature
    // per hash in their order; any other value is a failure.
    virtual int signHashes(const std::string& hashAlgorithm, const std::vector<std::string>& hashes,
                           std::vector<std::string>& signatures) = 0;
};

}  // namespace qb
