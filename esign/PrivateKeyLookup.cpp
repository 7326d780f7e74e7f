/*
 * Finds the token objects that belong to a certificate's key. findPrivateKeyById searches private
 * keys by CKA_ID and, when several share one, narrows them by what privateKeyMatch can compare
 * without using the key. findKeyIdByPublicKey walks every public key, rebuilds it as an EVP_PKEY
 * from its RSA or EC attributes and returns the CKA_ID of the first one equal to the certificate's
 * key. readKeyMark gathers the non-secret attributes that can tell keys apart. Values are read in
 * two calls each: lengths first, then the values into buffers of those lengths.
 */
#include "esign/PrivateKeyLookup.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <exception>
#include <iterator>
#include <optional>

#include "esign/Log.h"
#include "esign/PKCS11Module.h"
#include "platform/Log.h"

namespace esign {

namespace {

// Reads two attributes of an object: lengths first, then values. The log
// prefix names the kind of object in the failure lines.
bool readTwoAttributes(CK_FUNCTION_LIST_PTR functions, CK_SESSION_HANDLE session,
                       CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE first, CK_ATTRIBUTE_TYPE second,
                       std::vector<unsigned char>& firstValue,
                       std::vector<unsigned char>& secondValue, const char* call1,
                       const char* call2) {
    // Null pointers ask only for the lengths, which the module reports in ulValueLen.
    CK_ATTRIBUTE attributes[2] = {{first, nullptr, 0}, {second, nullptr, 0}};
    // Only CKR_OK passes checkCall, so one missing or hidden attribute fails the whole read.
    if (!checkCall(functions->C_GetAttributeValue(session, object, attributes, 2), call1)) {
        return false;
    }
    // A length of CK_UNAVAILABLE_INFORMATION makes allocateBuffer fail, so the second call is
    // never made for an attribute the module could not measure.
    if (!allocateBuffer(firstValue, attributes[0].ulValueLen) ||
        !allocateBuffer(secondValue, attributes[1].ulValueLen)) {
        return false;
    }
    attributes[0].pValue = firstValue.data();
    attributes[1].pValue = secondValue.data();
    if (!checkCall(functions->C_GetAttributeValue(session, object, attributes, 2), call2)) {
        return false;
    }
    // The second call may report less than the first; keepReported trims but never grows the
    // buffers.
    keepReported(firstValue, attributes[0].ulValueLen);
    keepReported(secondValue, attributes[1].ulValueLen);
    return true;
}

// Builds a public key of the type ("RSA" or "EC") from the parameters that
// push adds to a parameter builder; push answers whether it could add them.
template <typename Push>
EvpPkeyPtr publicKeyFromParams(const char* type, Push push) {
    ParamBuildPtr build(OSSL_PARAM_BLD_new());
    if (!build) {
        logError("malloc failed");
        return nullptr;
    }
    if (!push(build.get())) {
        logError("failed to set parameters");
        return nullptr;
    }
    ParamsPtr params(OSSL_PARAM_BLD_to_param(build.get()));
    if (!params) {
        logError("failed to set parameters");
        return nullptr;
    }
    // The key type is chosen by name from the default library context, with no property query.
    EvpPkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    if (!context) {
        logError("failed to create %s key context", type);
        return nullptr;
    }
    if (EVP_PKEY_fromdata_init(context.get()) <= 0) {
        logError("failed to initialize %s key context", type);
        return nullptr;
    }
    EVP_PKEY* key = nullptr;
    // EVP_PKEY_PUBLIC_KEY selects only the public components, which are all that params carries.
    if (EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
        logError("failed to create %s public key from data", type);
        return nullptr;
    }
    return EvpPkeyPtr(key);
}

// Sets point from a CKA_EC_POINT value: a DER OCTET STRING around the encoded
// point, or (on some tokens) the bare encoded point. A bare point also begins
// with the OCTET STRING tag, so the wrapped reading must take every byte and
// yield a point before it is believed.
bool setPoint(const EC_GROUP* group, EC_POINT* point, const std::vector<unsigned char>& value) {
    // d2i advances in past the bytes it parsed, so the comparison below tells whether the whole
    // value was exactly one OCTET STRING.
    const unsigned char* in = value.data();
    OctetStringPtr wrapped(d2i_ASN1_OCTET_STRING(nullptr, &in, static_cast<long>(value.size())));
    if (wrapped && in == value.data() + value.size() &&
        EC_POINT_oct2point(group, point, ASN1_STRING_get0_data(wrapped.get()),
                           static_cast<size_t>(ASN1_STRING_length(wrapped.get())), nullptr) == 1) {
        return true;
    }
    // The whole value read as a bare point; a wrapped value whose content is no point on the curve
    // also lands here.
    return EC_POINT_oct2point(group, point, value.data(), value.size(), nullptr) == 1;
}

// Far above any modulus or curve description that a key could carry.
constexpr CK_ULONG kMaxAttributeLength = 1u << 16;

// An attribute's value, read without a word in the log: tokens keep many
// attributes of private keys to themselves.
std::optional<std::vector<unsigned char>> quietAttribute(CK_FUNCTION_LIST_PTR functions,
                                                         CK_SESSION_HANDLE session,
                                                         CK_OBJECT_HANDLE object,
                                                         CK_ATTRIBUTE_TYPE type) {
    // A failed call, an unknown length or one above kMaxAttributeLength gives nullopt with no log
    // line.
    CK_ATTRIBUTE attribute = {type, nullptr, 0};
    if (functions->C_GetAttributeValue(session, object, &attribute, 1) != CKR_OK ||
        attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION ||
        attribute.ulValueLen > kMaxAttributeLength) {
        return std::nullopt;
    }
    std::vector<unsigned char> value;
    try {
        value.resize(attribute.ulValueLen);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    attribute.pValue = value.data();
    // A length that grew between the two calls is refused rather than read beyond the buffer.
    if (functions->C_GetAttributeValue(session, object, &attribute, 1) != CKR_OK ||
        attribute.ulValueLen > value.size()) {
        return std::nullopt;
    }
    // Trims to what the module wrote: 256 measured and 255 reported leaves 255 bytes.
    value.resize(attribute.ulValueLen);
    return value;
}

// The attributes of a key's mark: those that may tell keys apart and are no
// secret. Private EC keys often keep their point to themselves (SoftHSM2's
// show neither point nor key info), which leaves their label and identifier.
const CK_ATTRIBUTE_TYPE kMarkAttributes[] = {
    CKA_KEY_TYPE,        CKA_ID,        CKA_LABEL,    CKA_MODULUS,
    CKA_PUBLIC_EXPONENT, CKA_EC_PARAMS, CKA_EC_POINT, CKA_PUBLIC_KEY_INFO,
};

// Whether C_GetAttributeValue filled what the object has: it answers so for
// a missing or secret attribute and fills the others all the same.
bool answeredAll(CK_RV rv) {
    return rv == CKR_OK || rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_ATTRIBUTE_TYPE_INVALID;
}

// Belongs: the key is the certificate's; Other: it surely is not; Unknown: nothing it shows
// decides.
enum class KeyMatch { Belongs, Other, Unknown };

// What a private-key object shows of whether it is the private half of the
// certificate's key, without using it.
KeyMatch privateKeyMatch(CK_FUNCTION_LIST_PTR functions, CK_SESSION_HANDLE session,
                         CK_OBJECT_HANDLE key, EVP_PKEY* certificateKey) {
    if (!certificateKey)
        return KeyMatch::Unknown;
    const int base = EVP_PKEY_get_base_id(certificateKey);
    // For a certificate key of any other type, expected becomes CK_UNAVAILABLE_INFORMATION, so a
    // key whose type the token reports counts as Other unless it reports that same value.
    const CK_KEY_TYPE expected = base == EVP_PKEY_RSA   ? CKK_RSA
                                 : base == EVP_PKEY_EC  ? CKK_EC
                                 : base == EVP_PKEY_DSA ? CKK_DSA
                                                        : CK_UNAVAILABLE_INFORMATION;
    CK_KEY_TYPE keyType = 0;
    CK_ATTRIBUTE typeAttribute = {CKA_KEY_TYPE, &keyType, sizeof keyType};
    // Only a type that was read and differs decides here; a failed read falls through to the
    // checks below.
    if (functions->C_GetAttributeValue(session, key, &typeAttribute, 1) == CKR_OK &&
        keyType != expected) {
        return KeyMatch::Other;
    }
    if (base == EVP_PKEY_RSA) {
        auto modulus = quietAttribute(functions, session, key, CKA_MODULUS);
        BIGNUM* raw = nullptr;
        // A hidden modulus, or one the certificate key cannot give, leaves the key undecided
        // rather than a mismatch.
        if (!modulus || EVP_PKEY_get_bn_param(certificateKey, OSSL_PKEY_PARAM_RSA_N, &raw) != 1) {
            return KeyMatch::Unknown;
        }
        BignumPtr n(raw);
        // Both moduli are compared as unsigned big-endian numbers, so leading zero bytes in the
        // token's value do not matter.
        BignumPtr keyModulus(
            BN_bin2bn(modulus->data(), static_cast<int>(modulus->size()), nullptr));
        if (!keyModulus)
            return KeyMatch::Unknown;
        return BN_cmp(n.get(), keyModulus.get()) == 0 ? KeyMatch::Belongs : KeyMatch::Other;
    }
    if (base == EVP_PKEY_EC) {
        // Private EC keys rarely show their point; their curve tells keys apart
        // at least, and a signature settles the rest.
        auto params = quietAttribute(functions, session, key, CKA_EC_PARAMS);
        if (!params)
            return KeyMatch::Unknown;
        const unsigned char* in = params->data();
        EcGroupPtr group(d2i_ECPKParameters(nullptr, &in, static_cast<long>(params->size())));
        char name[64] = {0};
        size_t nameLength = 0;
        if (!group ||
            EVP_PKEY_get_group_name(certificateKey, name, sizeof name, &nameLength) != 1) {
            return KeyMatch::Unknown;
        }
        int curve = EC_GROUP_get_curve_name(group.get());
        // An equal curve proves nothing about the key itself, so it gives Unknown, never Belongs;
        // only a named, different curve gives Other, e.g. prime256v1 on the token against
        // secp384r1 in the certificate. A curve without a name stays Unknown.
        return curve != NID_undef && curve != OBJ_sn2nid(name) ? KeyMatch::Other
                                                               : KeyMatch::Unknown;
    }
    // DSA and other keys are told apart only by their key type above.
    return KeyMatch::Unknown;
}

}  // namespace

// Only the first PEM certificate in the text is read; null when there is none or it fails to
// parse.
EvpPkeyPtr certificatePublicKey(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio)
        return nullptr;
    X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!certificate)
        return nullptr;
    // X509_get_pubkey returns a reference of its own, so the key outlives the certificate freed on
    // return.
    return EvpPkeyPtr(X509_get_pubkey(certificate.get()));
}

std::vector<CK_OBJECT_HANDLE> findPrivateKeyById(CK_FUNCTION_LIST_PTR functions,
                                                 CK_SESSION_HANDLE session, const unsigned char* id,
                                                 size_t length, EVP_PKEY* certificateKey) {
    CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    // Private-key class and the exact CKA_ID bytes; the const_cast only fits the template's
    // non-const pointer, since a search template is read, not written.
    CK_ATTRIBUTE search[2] = {
        {CKA_CLASS, &keyClass, sizeof keyClass},
        {CKA_ID, const_cast<unsigned char*>(id), length},
    };
    if (!checkCall(functions->C_FindObjectsInit(session, search, 2), "C_FindObjectsInit")) {
        return {};
    }
    std::vector<CK_OBJECT_HANDLE> found;
    for (;;) {
        CK_OBJECT_HANDLE object = 0;
        CK_ULONG count = 0;
        // One handle per call until the module reports none left; a failing call ends the search
        // with what was found so far.
        if (!checkCall(functions->C_FindObjects(session, &object, 1, &count), "C_FindObjects")) {
            break;
        }
        if (count == 0)
            break;
        found.push_back(object);
    }
    // The search is finalised however the loop ended, since a session runs one search at a time; a
    // failure here is only a warning.
    checkCallWarn(functions->C_FindObjectsFinal(session), "C_FindObjectsFinal");
    // No key or a single key is returned as it is, without any comparison.
    if (found.size() < 2)
        return found;

    std::vector<CK_OBJECT_HANDLE> possible;
    // The first Belongs wins at once, Other is dropped and Unknown is kept; e.g. three keys with
    // one ID read as Unknown, Other, Unknown give two candidates.
    for (CK_OBJECT_HANDLE key : found) {
        switch (privateKeyMatch(functions, session, key, certificateKey)) {
            case KeyMatch::Belongs:
                return {key};
            case KeyMatch::Unknown:
                possible.push_back(key);
                break;
            case KeyMatch::Other:
                break;
        }
    }
    // Empty when every key was Other.
    return possible;
}

std::optional<std::vector<unsigned char>> findKeyIdByPublicKey(const std::string& pem,
                                                               CK_FUNCTION_LIST_PTR functions,
                                                               CK_SESSION_HANDLE session) {
    // Without a parsed certificate key no search is started.
    EvpPkeyPtr certificateKey = certificatePublicKey(pem);
    if (!certificateKey)
        return std::nullopt;

    CK_OBJECT_CLASS keyClass = CKO_PUBLIC_KEY;
    // Every public key on the token is walked; CKA_ID is read only for one that matches.
    CK_ATTRIBUTE search = {CKA_CLASS, &keyClass, sizeof keyClass};
    if (!checkCall(functions->C_FindObjectsInit(session, &search, 1),
                   "PUBLIC KEY - C_FindObjectsInit")) {
        return std::nullopt;
    }
    std::optional<std::vector<unsigned char>> result;
    for (;;) {
        CK_OBJECT_HANDLE object = 0;
        CK_ULONG count = 0;
        if (!checkCall(functions->C_FindObjects(session, &object, 1, &count),
                       "PUBLIC KEY - C_FindObjects")) {
            break;
        }
        if (count == 0)
            break;

        CK_KEY_TYPE keyType = 0;
        CK_ATTRIBUTE typeAttribute = {CKA_KEY_TYPE, &keyType, sizeof keyType};
        // A key whose type cannot be read is skipped and the search goes on.
        if (!checkCall(functions->C_GetAttributeValue(session, object, &typeAttribute, 1),
                       "PUBLIC KEY - C_GetAttributeValue")) {
            continue;
        }
        // The label serves only the debug line; an unreadable one logs as empty.
        std::string label = readObjectLabel(functions, session, object);
        logDebug("checking public key with label: %s", qb::escapeForLog(label).c_str());
        EvpPkeyPtr key;
        // Key types other than RSA and EC leave key null and are skipped.
        if (keyType == CKK_RSA) {
            key = publicKeyFromRSAObject(functions, session, object);
        } else if (keyType == CKK_EC) {
            key = publicKeyFromECObject(functions, session, object);
        }
        if (!key)
            continue;
        // EVP_PKEY_eq gives 1 only for equal keys; 0, -1 and -2 (different, or not comparable) all
        // move on.
        int equal = EVP_PKEY_eq(key.get(), certificateKey.get());
        logDebug("EVP_PKEY_eq(pkey1, pkey2): %d", equal);
        if (equal != 1)
            continue;

        // CKA_ID is read in the same two calls; a key whose ID cannot be read is passed over, and
        // the search continues for another equal key.
        CK_ATTRIBUTE idAttribute = {CKA_ID, nullptr, 0};
        if (!checkCall(functions->C_GetAttributeValue(session, object, &idAttribute, 1),
                       "PUBLIC KEY - C_GetAttributeValue1")) {
            continue;
        }
        std::vector<unsigned char> id;
        if (!allocateBuffer(id, idAttribute.ulValueLen))
            continue;
        idAttribute.pValue = id.data();
        if (!checkCall(functions->C_GetAttributeValue(session, object, &idAttribute, 1),
                       "PUBLIC KEY - C_GetAttributeValue2")) {
            continue;
        }
        keepReported(id, idAttribute.ulValueLen);
        // The first equal key with a readable ID ends the loop; an empty ID still counts as a
        // result.
        result = std::move(id);
        break;
    }
    // Reached on every path once the search has started, the break on a match included.
    checkCallWarn(functions->C_FindObjectsFinal(session), "PUBLIC KEY - C_FindObjectsFinal");
    return result;
}

EvpPkeyPtr publicKeyFromRSAObject(CK_FUNCTION_LIST_PTR functions, CK_SESSION_HANDLE session,
                                  CK_OBJECT_HANDLE object) {
    std::vector<unsigned char> modulus, exponent;
    if (!readTwoAttributes(functions, session, object, CKA_MODULUS, CKA_PUBLIC_EXPONENT, modulus,
                           exponent, "RSA PUBLIC KEY - C_GetAttributeValue1",
                           "RSA PUBLIC KEY - C_GetAttributeValue2")) {
        return nullptr;
    }
    // CKA_MODULUS and CKA_PUBLIC_EXPONENT are unsigned big-endian byte strings, read directly into
    // BIGNUMs.
    BignumPtr n(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
    if (!n) {
        logError("failed to decode RSA modulus");
        return nullptr;
    }
    BignumPtr e(BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr));
    if (!e) {
        logError("failed to decode RSA public exponent");
        return nullptr;
    }
    // n and e live until publicKeyFromParams returns, which covers building the parameters from
    // them.
    return publicKeyFromParams("RSA", [&](OSSL_PARAM_BLD* build) {
        return OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n.get()) &&
               OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e.get());
    });
}

EvpPkeyPtr publicKeyFromECObject(CK_FUNCTION_LIST_PTR functions, CK_SESSION_HANDLE session,
                                 CK_OBJECT_HANDLE object) {
    std::vector<unsigned char> ecParams, ecPoint;
    if (!readTwoAttributes(functions, session, object, CKA_EC_PARAMS, CKA_EC_POINT, ecParams,
                           ecPoint, "EC PUBLIC KEY - C_GetAttributeValue1",
                           "EC PUBLIC KEY - C_GetAttributeValue2")) {
        return nullptr;
    }
    const unsigned char* in = ecParams.data();
    // CKA_EC_PARAMS holds DER-encoded ECParameters.
    EcGroupPtr group(d2i_ECPKParameters(nullptr, &in, static_cast<long>(ecParams.size())));
    if (!group) {
        logError("failed to decode EC group");
        return nullptr;
    }
    EcPointPtr point(EC_POINT_new(group.get()));
    if (!point) {
        logError("failed to create EC point");
        return nullptr;
    }
    if (!setPoint(group.get(), point.get(), ecPoint)) {
        logError("failed to set EC point");
        return nullptr;
    }
    // A curve without a name is refused, because the parameters built below name the group rather
    // than spell it out.
    int curve = EC_GROUP_get_curve_name(group.get());
    const char* shortName = curve == NID_undef ? nullptr : OBJ_nid2sn(curve);
    if (!shortName) {
        logError("failed to get EC group curve name");
        return nullptr;
    }
    std::string groupName = shortName;
    // The point is re-encoded in the group's conversion form, whatever form the token stored it
    // in.
    point_conversion_form_t form = EC_GROUP_get_point_conversion_form(group.get());
    // Called first without a buffer to get the length, then again to write; 0 from either call
    // means failure.
    size_t encodedLength = EC_POINT_point2oct(group.get(), point.get(), form, nullptr, 0, nullptr);
    if (encodedLength == 0) {
        logError("failed to encode EC point");
        return nullptr;
    }
    std::vector<unsigned char> encoded;
    if (!allocateBuffer(encoded, encodedLength))
        return nullptr;
    if (EC_POINT_point2oct(group.get(), point.get(), form, encoded.data(), encoded.size(),
                           nullptr) == 0) {
        logError("failed to encode EC point");
        return nullptr;
    }
    return publicKeyFromParams("EC", [&](OSSL_PARAM_BLD* build) {
        // A length of 0 makes the builder take the string's length from its terminator.
        return OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, groupName.c_str(),
                                               0) &&
               OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, encoded.data(),
                                                encoded.size());
    });
}

// The same two calls as above; any failure is logged and gives an empty string, so an empty label
// and a failed read look alike.
std::string readObjectLabel(CK_FUNCTION_LIST_PTR functions, CK_SESSION_HANDLE session,
                            CK_OBJECT_HANDLE object) {
    CK_ATTRIBUTE attribute = {CKA_LABEL, nullptr, 0};
    if (!checkCall(functions->C_GetAttributeValue(session, object, &attribute, 1),
                   "OBJECT - C_GetAttributeValue1")) {
        return {};
    }
    std::vector<unsigned char> label;
    if (!allocateBuffer(label, attribute.ulValueLen))
        return {};
    attribute.pValue = label.data();
    if (!checkCall(functions->C_GetAttributeValue(session, object, &attribute, 1),
                   "OBJECT - C_GetAttributeValue2")) {
        return {};
    }
    keepReported(label, attribute.ulValueLen);
    // CKA_LABEL carries no terminator, so the string takes exactly the reported bytes.
    return std::string(label.begin(), label.end());
}

// One call covers all eight attributes; mark[i] holds the value of kMarkAttributes[i], and an
// attribute that could not be read stays empty in the mark.
std::optional<KeyMark> readKeyMark(CK_FUNCTION_LIST_PTR functions, CK_SESSION_HANDLE session,
                                   CK_OBJECT_HANDLE key) {
    constexpr size_t count = std::size(kMarkAttributes);
    CK_ATTRIBUTE attributes[count];
    // A module that answers with an error may write nothing back: a length it
    // left alone must read as not read, not as an empty value.
    for (size_t i = 0; i < count; ++i)
        attributes[i] = {kMarkAttributes[i], nullptr, CK_UNAVAILABLE_INFORMATION};
    // answeredAll accepts the errors that still fill every other length, so one hidden attribute
    // does not discard the rest.
    CK_RV rv = functions->C_GetAttributeValue(session, key, attributes, count);
    if (!answeredAll(rv)) {
        checkCallWarn(rv, "KEY MARK - C_GetAttributeValue1");
        return std::nullopt;
    }
    KeyMark mark(count);
    for (size_t i = 0; i < count; ++i) {
        CK_ULONG length = attributes[i].ulValueLen;
        // Such an attribute keeps a null pointer, so the second call asks only for its length, and
        // that answer is then ignored.
        if (length == CK_UNAVAILABLE_INFORMATION || length > kMaxAttributeLength)
            continue;
        // A byte more than measured: a length that the module leaves unwritten
        // then shows as such, not as a value of the measured length.
        try {
            // E.g. a measured CKA_ID of 20 bytes gets a 21-byte buffer; a module that writes it
            // back reports 20, which is below 21.
            mark[i].emplace(length + 1);
        } catch (const std::exception&) {
            logError("malloc failed");
            return std::nullopt;
        }
        attributes[i].pValue = mark[i]->data();
        attributes[i].ulValueLen = length + 1;
    }
    // Nothing read is what every such key shows: no mark at all.
    if (std::none_of(mark.begin(), mark.end(), [](const auto& value) { return value.has_value(); }))
        return std::nullopt;
    // The same template, now with buffers for every attribute that was measured.
    rv = functions->C_GetAttributeValue(session, key, attributes, count);
    if (!answeredAll(rv)) {
        checkCallWarn(rv, "KEY MARK - C_GetAttributeValue2");
        return std::nullopt;
    }
    for (size_t i = 0; i < count; ++i) {
        if (!mark[i])
            continue;
        // Unwritten, or changed between the two calls: not what was measured.
        if (attributes[i].ulValueLen >= mark[i]->size())
            return std::nullopt;
        // Cut to the written length: 21 allocated and 20 reported keeps 20 bytes.
        mark[i]->resize(attributes[i].ulValueLen);
    }
    // Absent entries were never read; at least one entry is present, since an all-empty mark
    // returned earlier.
    return mark;
}

}  // namespace esign
