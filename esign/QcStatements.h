#pragma once

// ASN.1 types of the qualified-certificate statements extension (RFC 3739,
// ETSI EN 319 412-5), declared with OpenSSL's template macros.
#include <openssl/asn1.h>
#include <openssl/safestack.h>

namespace esign {

// QC_STATEMENT ::= SEQUENCE { statementId OBJECT IDENTIFIER, statementInfo ANY OPTIONAL }
struct QC_STATEMENT {
    ASN1_OBJECT* statementId;
    ASN1_TYPE* statementInfo;
};
DECLARE_ASN1_FUNCTIONS(QC_STATEMENT)
DEFINE_STACK_OF(QC_STATEMENT)

// QC_STATEMENTS ::= SEQUENCE OF QC_STATEMENT
using QC_STATEMENTS = STACK_OF(QC_STATEMENT);
DECLARE_ASN1_FUNCTIONS(QC_STATEMENTS)

// QC_TYPE ::= SEQUENCE OF OBJECT IDENTIFIER, the content of the QcType statement
using QC_TYPE = STACK_OF(ASN1_OBJECT);
DECLARE_ASN1_FUNCTIONS(QC_TYPE)

}  // namespace esign
