/*
 * Turns the filters JSON into a FilterList. parseFiltersText parses the text, and parseFilters
 * walks the array, making one Filter per object; each recognised member of the right type sets a
 * constraint. Members of the wrong scalar type, unknown members and unknown qcType names are
 * skipped and leave no constraint. A wrong container shape in the root, an element, keyUsage, the
 * accepted identifier list or one of its entries rejects the whole text.
 */
#include <cstring>

#include "esign/Filter.h"
#include "platform/Json.h"

namespace esign {

namespace {

// Strings are taken up to their first NUL character.
std::string cString(const qb::JsonValue& v) {
    return std::string(v.GetString());
}

const qb::JsonValue* member(const qb::JsonValue& object, const char* name) {
    // FindMember returns the first of duplicate names, which is the one that counts.
    auto it = object.FindMember(name);
    return it == object.MemberEnd() ? nullptr : &it->value;
}

void takeBool(const qb::JsonValue& object, const char* name, std::optional<bool>& out) {
    const qb::JsonValue* v = member(object, name);
    // A value of another type, JSON null included, is ignored just like a missing member.
    if (v && v->IsBool())
        out = v->GetBool();
}

void takeString(const qb::JsonValue& object, const char* name, std::optional<std::string>& out) {
    const qb::JsonValue* v = member(object, name);
    if (v && v->IsString())
        out = cString(*v);
}

}  // namespace

bool parseFilters(const qb::JsonValue& root, FilterList& filters) {
    if (!root.IsArray())
        return false;
    for (const auto& element : root.GetArray()) {
        if (!element.IsObject())
            return false;
        Filter filter;

        // A keyUsage that is present but not an object rejects the whole text; an empty object
        // gives a KeyUsage with no flags, which every certificate passes.
        if (const qb::JsonValue* ku = member(element, "keyUsage")) {
            if (!ku->IsObject())
                return false;
            KeyUsage usage;
            takeBool(*ku, "digitalSignature", usage.digitalSignature);
            takeBool(*ku, "nonRepudiation", usage.nonRepudiation);
            takeBool(*ku, "keyEncipherment", usage.keyEncipherment);
            takeBool(*ku, "dataEncipherment", usage.dataEncipherment);
            takeBool(*ku, "keyAgreement", usage.keyAgreement);
            takeBool(*ku, "keyCertSign", usage.keyCertSign);
            takeBool(*ku, "cRLSign", usage.cRLSign);
            takeBool(*ku, "encipherOnly", usage.encipherOnly);
            takeBool(*ku, "decipherOnly", usage.decipherOnly);
            filter.keyUsage = usage;
        }

        takeBool(element, "hasQCStatement", filter.hasQCStatement);
        takeBool(element, "hasQCCompliance", filter.hasQCCompliance);
        takeBool(element, "hasQCQSCD", filter.hasQCQSCD);

        if (const qb::JsonValue* qc = member(element, "qcType"); qc && qc->IsString()) {
            // Like every string here, taken up to its first NUL: "ESIGN\0x" is
            // "ESIGN" and must not fall through to no constraint at all.
            const std::string type = cString(*qc);
            // Exact, case-sensitive names; any other name, "esign" included, sets no qcType
            // constraint.
            if (type == "ESIGN") {
                filter.qcType = ESIGN;
            } else if (type == "ESEAL") {
                filter.qcType = ESEAL;
            } else if (type == "WEB") {
                filter.qcType = WEB;
            }
        }

        // Fingerprint and serial number are kept as written; case and leading zeros are dealt with
        // when matching.
        takeString(element, "fingerprint", filter.fingerprint);
        takeString(element, "serialNumber", filter.serialNumber);

        if (const qb::JsonValue* list = member(element, "acceptedAuthorityKeyIdentifiers")) {
            if (!list->IsArray())
                return false;
            std::vector<AuthorityKeyIdentifier> accepted;
            for (const auto& entry : list->GetArray()) {
                if (!entry.IsObject())
                    return false;
                // An entry with none of the three strings accepts only an authority key identifier
                // that has none of them either.
                AuthorityKeyIdentifier aki;
                takeString(entry, "keyIdentifier", aki.keyIdentifier);
                takeString(entry, "authorityCertIssuer", aki.authorityCertIssuer);
                takeString(entry, "authorityCertSerialNumber", aki.authorityCertSerialNumber);
                accepted.push_back(std::move(aki));
            }
            filter.acceptedAuthorityKeyIdentifiers = std::move(accepted);
        }

        // Appended to whatever filters held; parseFiltersText always passes an empty local list.
        filters.push_back(std::move(filter));
    }
    return true;
}

bool parseJsonText(const char* text, qb::JsonDocument& doc) {
    // A null text is refused here, before any parsing.
    return text && qb::parseJsonUnchecked(text, doc);
}

bool parseFiltersText(const char* text, FilterList& filters) {
    qb::JsonDocument doc;
    if (!parseJsonText(text, doc))
        return false;
    // Read into a local list, so filters stays unchanged on failure and is replaced, not appended
    // to, on success.
    FilterList read;
    if (!parseFilters(doc, read))
        return false;
    filters = std::move(read);
    return true;
}

}  // namespace esign
