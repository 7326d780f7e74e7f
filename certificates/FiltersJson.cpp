/*
 * Turns certificate filters into RapidJSON values. Each toJson adds only the members that are set,
 * in a fixed order, and Filter nests KeyUsage and AuthorityKeyIdentifier objects inside itself.
 * encodeFilters gathers the filters into one array and writes it as text.
 */
#include "certificates/Filter.h"
#include "platform/Json.h"

namespace qb {

namespace {

using Alloc = JsonAllocator;

// The member name is taken by StringRef without copying, so it must outlive the document; every
// caller passes a literal.
void putBool(JsonValue& obj, const char* name, const std::optional<bool>& v, Alloc& a) {
    if (v)
        obj.AddMember(rapidjson::StringRef(name), JsonValue(*v), a);
}

// The value is copied into the allocator with an explicit length, so it does not depend on the
// string's lifetime and keeps any embedded NUL bytes.
void putString(JsonValue& obj, const char* name, const std::optional<std::string>& v, Alloc& a) {
    if (v) {
        obj.AddMember(rapidjson::StringRef(name),
                      JsonValue(v->c_str(), static_cast<rapidjson::SizeType>(v->size()), a), a);
    }
}

}  // namespace

JsonValue KeyUsage::toJson(Alloc& a) const {
    JsonValue obj(rapidjson::kObjectType);
    putBool(obj, "digitalSignature", digitalSignature, a);
    putBool(obj, "nonRepudiation", nonRepudiation, a);
    putBool(obj, "keyEncipherment", keyEncipherment, a);
    putBool(obj, "dataEncipherment", dataEncipherment, a);
    putBool(obj, "keyAgreement", keyAgreement, a);
    putBool(obj, "keyCertSign", keyCertSign, a);
    putBool(obj, "cRLSign", cRLSign, a);
    putBool(obj, "encipherOnly", encipherOnly, a);
    putBool(obj, "decipherOnly", decipherOnly, a);
    return obj;
}

JsonValue AuthorityKeyIdentifier::toJson(Alloc& a) const {
    JsonValue obj(rapidjson::kObjectType);
    putString(obj, "keyIdentifier", keyIdentifier, a);
    putString(obj, "authorityCertIssuer", authorityCertIssuer, a);
    putString(obj, "authorityCertSerialNumber", authorityCertSerialNumber, a);
    return obj;
}

JsonValue Filter::toJson(Alloc& a) const {
    JsonValue obj(rapidjson::kObjectType);
    if (keyUsage)
        obj.AddMember("keyUsage", keyUsage->toJson(a), a);
    putBool(obj, "hasQCStatement", hasQCStatement, a);
    putBool(obj, "hasQCCompliance", hasQCCompliance, a);
    putBool(obj, "hasQCQSCD", hasQCQSCD, a);
    putString(obj, "qcType", qcType, a);
    putString(obj, "fingerprint", fingerprint, a);
    putString(obj, "serialNumber", serialNumber, a);
    // A present but empty list is written as an empty array; an absent list writes no member at
    // all.
    if (acceptedAuthorityKeyIdentifiers) {
        JsonValue list(rapidjson::kArrayType);
        for (const auto& aki : *acceptedAuthorityKeyIdentifiers)
            list.PushBack(aki.toJson(a), a);
        obj.AddMember("acceptedAuthorityKeyIdentifiers", list, a);
    }
    return obj;
}

std::optional<std::string> encodeFilters(const std::vector<Filter>& filters) {
    JsonDocument doc(rapidjson::kArrayType);
    auto& a = doc.GetAllocator();
    for (const auto& f : filters)
        doc.PushBack(f.toJson(a), a);
    // The optional from writeJson is passed on unchanged.
    return writeJson(doc);
}

}  // namespace qb
