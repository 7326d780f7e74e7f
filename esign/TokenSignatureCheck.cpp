/*
 * Verifies the signatures a token returns against one public key using OpenSSL. For RSA, the
 * constructor prepares a verify-recover context with PKCS#1 v1.5 padding once; verifies then
 * recovers the signed bytes and compares them with the data. For EC and DSA, the raw r‖s signature
 * is first re-encoded as DER and checked with a fresh verify context. Each OpenSSL sequence is
 * bracketed by an error-queue mark, so failures leave no errors behind for later callers.
 */
#include "esign/TokenSignatureCheck.h"

#include <openssl/dsa.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <climits>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

namespace esign {

namespace {

// r and s as the two halves of a raw signature, in DER, as OpenSSL verifies
// them; empty when the halves do not make one.
std::string derOfRawSignature(int base, const unsigned char* signature, size_t length) {
    // For example, a 64-byte signature splits into two 32-byte halves, while an empty or
    // odd-length one has no halves. The INT_MAX bound keeps the half within BN_bin2bn's int
    // length.
    if (length == 0 || length % 2 != 0 || length > INT_MAX)
        return {};
    const int half = static_cast<int>(length / 2);
    BignumPtr r(BN_bin2bn(signature, half, nullptr));
    BignumPtr s(BN_bin2bn(signature + half, half, nullptr));
    if (!r || !s)
        return {};
    unsigned char* der = nullptr;
    int derLength = 0;
    // Any base other than EC is encoded as a DSA signature; verifies calls this only for EC or
    // DSA.
    if (base == EVP_PKEY_EC) {
        EcdsaSigPtr sig(ECDSA_SIG_new());
        if (!sig || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1)
            return {};
        // Releasing the pointers only after set0 succeeds hands r and s to the signature object;
        // if set0 fails, the smart pointers still free them.
        r.release();
        s.release();
        derLength = i2d_ECDSA_SIG(sig.get(), &der);
    } else {
        DsaSigPtr sig(DSA_SIG_new());
        if (!sig || DSA_SIG_set0(sig.get(), r.get(), s.get()) != 1)
            return {};
        r.release();
        s.release();
        derLength = i2d_DSA_SIG(sig.get(), &der);
    }
    // A length of zero or less means i2d failed and allocated nothing.
    if (derLength <= 0)
        return {};
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(derLength));
    OPENSSL_free(der);
    return out;
}

}  // namespace

TokenSignatureCheck::TokenSignatureCheck(EvpPkeyPtr key) : key_(std::move(key)) {
    // With no key, or a key that is not RSA, rsa_ stays empty; EC and DSA build their context at
    // each call instead.
    if (!key_ || EVP_PKEY_get_base_id(key_.get()) != EVP_PKEY_RSA)
        return;
    ERR_set_mark();
    EvpPkeyCtxPtr context(EVP_PKEY_CTX_new(key_.get(), nullptr));
    if (context && EVP_PKEY_verify_recover_init(context.get()) == 1 &&
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) == 1)
        rsa_ = std::move(context);
    ERR_pop_to_mark();
}

bool TokenSignatureCheck::verifies(const unsigned char* data, size_t dataLength,
                                   const unsigned char* signature, size_t signatureLength) {
    // Null data is accepted only when its length is zero.
    if (!key_ || !signature || (!data && dataLength > 0))
        return false;
    // A signature that does not verify is an answer, not an error for later callers.
    ERR_set_mark();
    bool verified = false;
    try {
        const int base = EVP_PKEY_get_base_id(key_.get());
        if (base == EVP_PKEY_RSA) {
            // What the token signed, recovered: its bytes must be the data's.
            std::string recovered(static_cast<size_t>(EVP_PKEY_get_size(key_.get())), '\0');
            size_t recoveredLength = recovered.size();
            auto* out = reinterpret_cast<unsigned char*>(recovered.data());
            verified = rsa_ &&
                       EVP_PKEY_verify_recover(rsa_.get(), out, &recoveredLength, signature,
                                               signatureLength) == 1 &&
                       recoveredLength == dataLength &&
                       (dataLength == 0 || memcmp(out, data, dataLength) == 0);
        } else if (base == EVP_PKEY_EC || base == EVP_PKEY_DSA) {
            std::string der = derOfRawSignature(base, signature, signatureLength);
            EvpPkeyCtxPtr context(EVP_PKEY_CTX_new(key_.get(), nullptr));
            verified =
                !der.empty() && context && EVP_PKEY_verify_init(context.get()) == 1 &&
                EVP_PKEY_verify(context.get(), reinterpret_cast<const unsigned char*>(der.data()),
                                der.size(), data, dataLength) == 1;
        }
    } catch (const std::exception&) {
    }
    ERR_pop_to_mark();
    return verified;
}

}  // namespace esign
