/*
 * Decides whether a certificate passes a list of filters. Filter::matches checks each constraint
 * present in one filter against a CertificateInfo, and all of them must hold. matchesAnyFilter
 * accepts a certificate that passes any one filter, after the optional validity check. Serial
 * numbers and identifiers compare under the looser rules defined here. Filter_checkCertificate
 * parses the filters JSON, runs the match and turns the result into 1, 0 or -1 for C callers.
 */
#include <strings.h>

#include "esign/CertificateInfo.h"
#include "esign/Filter.h"
#include "esign/FilterCheck.h"

namespace esign {

namespace {

bool equalsIgnoreCase(const std::string& a, const std::string& b) {
    // Compares only when the lengths agree, so "AB" and "abc" differ at once.
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Serial numbers compare without regard to case and to leading zeros; a lone
// "0" stays, so "0" equals "00" but not the empty text.
bool serialNumbersEqual(const std::string& a, const std::string& b) {
    auto strip = [](const std::string& s) {
        size_t start = 0;
        // Worked: "000A" strips to "A" and "00" to "0"; the loop stops with one character left.
        while (s.size() - start >= 2 && s[start] == '0')
            ++start;
        return s.substr(start);
    };
    return equalsIgnoreCase(strip(a), strip(b));
}

template <typename Equal>
bool optionalsEqual(const std::optional<std::string>& a, const std::optional<std::string>& b,
                    Equal equal) {
    // Both absent counts as equal; one present and one absent never does.
    if (a.has_value() != b.has_value())
        return false;
    return !a || equal(*a, *b);
}

bool flagMatches(const std::optional<bool>& wanted, uint32_t usage, uint32_t bit) {
    return !wanted || *wanted == ((usage & bit) != 0);
}

bool keyUsageMatches(const KeyUsage& wanted, uint32_t usage) {
    // Bit values as X509_get_key_usage reports them. An absent flag sets no constraint, and a
    // present one must equal its bit. Worked: nonRepudiation true against usage 0x80 fails.
    return flagMatches(wanted.digitalSignature, usage, 0x80) &&
           flagMatches(wanted.nonRepudiation, usage, 0x40) &&
           flagMatches(wanted.keyEncipherment, usage, 0x20) &&
           flagMatches(wanted.dataEncipherment, usage, 0x10) &&
           flagMatches(wanted.keyAgreement, usage, 0x08) &&
           flagMatches(wanted.keyCertSign, usage, 0x04) &&
           flagMatches(wanted.cRLSign, usage, 0x02) &&
           flagMatches(wanted.encipherOnly, usage, 0x01) &&
           flagMatches(wanted.decipherOnly, usage, 0x8000);
}

}  // namespace

bool AuthorityKeyIdentifier::operator==(const AuthorityKeyIdentifier& other) const {
    if (this == &other)
        return true;
    auto exact = [](const std::string& a, const std::string& b) { return a == b; };
    // Each field must be present on both sides or absent on both, so an entry giving only
    // keyIdentifier rejects a certificate whose identifier also names an issuer or a serial
    // number. Key identifiers ignore case, and issuers compare exactly.
    return optionalsEqual(keyIdentifier, other.keyIdentifier, equalsIgnoreCase) &&
           optionalsEqual(authorityCertIssuer, other.authorityCertIssuer, exact) &&
           optionalsEqual(authorityCertSerialNumber, other.authorityCertSerialNumber,
                          serialNumbersEqual);
}

bool Filter::matches(const CertificateInfo& info) const {
    if (keyUsage && !keyUsageMatches(*keyUsage, info.keyUsage()))
        return false;
    if (hasQCStatement && *hasQCStatement != info.hasQCStatement())
        return false;
    if (hasQCCompliance && *hasQCCompliance != info.hasQCCompliance())
        return false;
    if (hasQCQSCD && *hasQCQSCD != info.hasQCQSCD())
        return false;
    if (qcType && *qcType != info.qcType())
        return false;
    // A record without a certificate has an empty fingerprint, so any non-empty wanted value
    // fails.
    if (fingerprint && !equalsIgnoreCase(*fingerprint, info.fingerprint()))
        return false;
    if (serialNumber && !serialNumbersEqual(*serialNumber, info.serialNumber()))
        return false;
    if (acceptedAuthorityKeyIdentifiers) {
        std::optional<AuthorityKeyIdentifier> aki = info.authorityKeyIdentifier();
        // A certificate without the extension fails whenever the list is given, even an empty one,
        // and an empty list accepts nothing.
        if (!aki)
            return false;
        bool accepted = false;
        for (const auto& entry : *acceptedAuthorityKeyIdentifiers) {
            if (entry == *aki) {
                accepted = true;
                break;
            }
        }
        if (!accepted)
            return false;
    }
    return true;
}

bool matchesAnyFilter(bool checkValidity, const FilterList& filters, const char* pem) {
    // With nothing to check the PEM is not parsed at all, so unreadable text passes.
    if (!checkValidity && filters.empty())
        return true;
    CertificateInfo info(pem);
    // Validity is checked once, before any filter is tried.
    if (checkValidity && !info.isWithinValidity())
        return false;
    if (filters.empty())
        return true;
    for (const auto& filter : filters) {
        if (filter.matches(info))
            return true;
    }
    return false;
}

}  // namespace esign

extern "C" int Filter_checkCertificate(const char* pem, int checkValidity,
                                       const char* filtersJson) {
    try {
        esign::FilterList filters;
        // Filters text that is null, does not parse or is rejected gives -1 before the certificate
        // is looked at.
        if (!esign::parseFiltersText(filtersJson, filters))
            return -1;
        return esign::matchesAnyFilter(checkValidity != 0, filters, pem) ? 1 : 0;
    } catch (...) {
        // Nothing may escape into a C caller; the answer is then a failure.
        return -1;
    }
}
