/*
 * Gives each OpenSSL type the core holds a unique_ptr alias whose deleter calls that type's own
 * free function, so each object is freed once on every return path. OpenSslMem does the same for
 * raw buffers released with OPENSSL_free.
 */
#pragma once

// Scope guards for the OpenSSL objects the core holds.
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/dsa.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace esign {

// The free function is a template argument, so the deleter holds no state and each alias stays the
// size of a plain pointer.
template <typename T, void (*Free)(T*)>
struct OpenSslDeleter {
    // unique_ptr calls this only for a non-null pointer.
    void operator()(T* p) const { Free(p); }
};

using X509Ptr = std::unique_ptr<X509, OpenSslDeleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSslDeleter<BIO, BIO_free_all>>;
using BignumPtr = std::unique_ptr<BIGNUM, OpenSslDeleter<BIGNUM, BN_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslDeleter<EVP_PKEY, EVP_PKEY_free>>;
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, OpenSslDeleter<ECDSA_SIG, ECDSA_SIG_free>>;
using DsaSigPtr = std::unique_ptr<DSA_SIG, OpenSslDeleter<DSA_SIG, DSA_SIG_free>>;
using EvpPkeyCtxPtr =
    std::unique_ptr<EVP_PKEY_CTX, OpenSslDeleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using ParamBuildPtr =
    std::unique_ptr<OSSL_PARAM_BLD, OpenSslDeleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, OpenSslDeleter<OSSL_PARAM, OSSL_PARAM_free>>;
using EcGroupPtr = std::unique_ptr<EC_GROUP, OpenSslDeleter<EC_GROUP, EC_GROUP_free>>;
using EcPointPtr = std::unique_ptr<EC_POINT, OpenSslDeleter<EC_POINT, EC_POINT_free>>;
using OctetStringPtr =
    std::unique_ptr<ASN1_OCTET_STRING, OpenSslDeleter<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;
using AuthorityKeyIdPtr =
    std::unique_ptr<AUTHORITY_KEYID, OpenSslDeleter<AUTHORITY_KEYID, AUTHORITY_KEYID_free>>;

// Memory from OPENSSL_malloc and kin.
struct OpenSslFree {
    void operator()(void* p) const { OPENSSL_free(p); }
};
// T only names the element type; release always goes through OPENSSL_free, so no destructor of T
// ever runs.
template <typename T>
using OpenSslMem = std::unique_ptr<T, OpenSslFree>;

}  // namespace esign
