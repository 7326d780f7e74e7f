#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/Json.h"

namespace esign {

class CertificateInfo;

struct KeyUsage {
    std::optional<bool> digitalSignature;
    std::optional<bool> nonRepudiation;
    std::optional<bool> keyEncipherment;
    std::optional<bool> dataEncipherment;
    std::optional<bool> keyAgreement;
    std::optional<bool> keyCertSign;
    std::optional<bool> cRLSign;
    std::optional<bool> encipherOnly;
    std::optional<bool> decipherOnly;
};

struct AuthorityKeyIdentifier {
    std::optional<std::string> keyIdentifier;
    std::optional<std::string> authorityCertIssuer;
    std::optional<std::string> authorityCertSerialNumber;

    bool operator==(const AuthorityKeyIdentifier& other) const;
};

enum QcType { ESIGN = 0, ESEAL = 1, WEB = 2, QC_TYPE_UNKNOWN = 3 };

struct Filter {
    std::optional<KeyUsage> keyUsage;
    std::optional<bool> hasQCStatement;
    std::optional<bool> hasQCCompliance;
    std::optional<bool> hasQCQSCD;
    std::optional<QcType> qcType;
    std::optional<std::string> fingerprint;
    std::optional<std::string> serialNumber;
    std::optional<std::vector<AuthorityKeyIdentifier>> acceptedAuthorityKeyIdentifiers;

    bool matches(const CertificateInfo& info) const;
};

using FilterList = std::vector<Filter>;

// Reads a parsed FiltersJson root into filters. False when the root is not
// accepted; what was read before the fault is then of no use.
bool parseFilters(const qb::JsonValue& root, FilterList& filters);

// Parses NUL-terminated JSON text the way every native entry point does: one
// value, nothing but white space after it, nested no deeper than the one JSON
// reader allows. False on any syntax error.
bool parseJsonText(const char* text, qb::JsonDocument& doc);

// Parses FiltersJson text and reads it; false when either step fails.
bool parseFiltersText(const char* text, FilterList& filters);

// Whether the first certificate of the PEM text may be offered: within its
// validity period when checkValidity is on, and passing one of the filters
// (an empty list passes every certificate).
bool matchesAnyFilter(bool checkValidity, const FilterList& filters, const char* pem);

}  // namespace esign
