/*
 * Gives OpenSSL's template macros the layouts of the qualified-certificate statement types
 * declared in the header, from which the macros generate each type's new, free, DER decode and DER
 * encode functions.
 */
#include "esign/QcStatements.h"

#include <openssl/asn1t.h>

namespace esign {

// Field order here is the DER order; an absent statementInfo decodes to a null pointer.
ASN1_SEQUENCE(QC_STATEMENT) =
    {
        ASN1_SIMPLE(QC_STATEMENT, statementId, ASN1_OBJECT),
        ASN1_OPT(QC_STATEMENT, statementInfo, ASN1_ANY),
} ASN1_SEQUENCE_END(QC_STATEMENT) IMPLEMENT_ASN1_FUNCTIONS(QC_STATEMENT)

        ASN1_ITEM_TEMPLATE(QC_STATEMENTS) = ASN1_EX_TEMPLATE_TYPE(ASN1_TFLG_SEQUENCE_OF, 0,
                                                                  QcStatements, QC_STATEMENT)
            ASN1_ITEM_TEMPLATE_END(QC_STATEMENTS) IMPLEMENT_ASN1_FUNCTIONS(QC_STATEMENTS)

                ASN1_ITEM_TEMPLATE(QC_TYPE) = ASN1_EX_TEMPLATE_TYPE(ASN1_TFLG_SEQUENCE_OF, 0,
                                                                    QcType, ASN1_OBJECT)
                    ASN1_ITEM_TEMPLATE_END(QC_TYPE) IMPLEMENT_ASN1_FUNCTIONS(QC_TYPE)

}  // namespace esign
