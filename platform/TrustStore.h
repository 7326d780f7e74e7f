#pragma once

#include <openssl/x509_vfy.h>

#include <memory>
#include <string>

namespace qb {

// The certification authorities that a request trusts: the system's (where
// libcurl looks by default) and, when named, a further PEM bundle. Reading the
// system's bundle takes longer than a whole request on a near server, so each
// set is read once per process and then shared read-only by the TLS contexts
// of every connection. Null, with the reason, when a file cannot be read; such
// a set is tried again on the next call.
std::shared_ptr<X509_STORE> sharedTrustStore(const std::string& extraCaBundle, std::string& error);

}  // namespace qb
