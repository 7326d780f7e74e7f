/* Uses the core's flat functions from plain C: a certificate made here must give
 * the fingerprint OpenSSL computes and pass the matcher by that fingerprint. */
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "esign/FilterCheck.h"
#include "esign/pkiutils.h"

/* Count of failed checks; main turns any nonzero count into exit status 1. */
static int failures = 0;

/* Prints and counts a failed check but never stops the run, so every later check still executes
   and reports. */
static void expect(int ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "FAILED: %s\n", what);
        failures++;
    }
}

/* Builds a self-signed P-256 certificate valid from an hour ago to an hour ahead. It returns the
   PEM as a heap string the caller must free, and writes its upper-case hex SHA-1 digest into
   fingerprint, which needs 2 * EVP_MAX_MD_SIZE + 1 bytes. If signing or PEM output fails it
   returns NULL and leaves fingerprint untouched. */
static char* makeCertificatePem(char* fingerprint) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(NULL, NULL, "EC", "P-256");
    X509* cert = X509_new();
    BIO* bio = BIO_new(BIO_s_mem());
    char* pem = NULL;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0, i;
    char* data = NULL;
    long length;

    /* The value 2 selects an X.509 version 3 certificate. */
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 0x1234);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                               (const unsigned char*)"C Caller", -1, -1, 0);
    /* Issuer equal to subject makes the certificate self-signed, so the same key signs it below. */
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    if (X509_sign(cert, key, EVP_sha256()) > 0 && PEM_write_bio_X509(bio, cert) == 1) {
        length = BIO_get_mem_data(bio, &data);
        /* The memory BIO's data carries no terminator; the extra zeroed byte from calloc ends the
           copied PEM string. */
        pem = calloc((size_t)length + 1, 1);
        memcpy(pem, data, (size_t)length);
        X509_digest(cert, EVP_sha1(), md, &n);
        /* Each digest byte becomes two hex digits, and every sprintf writes a terminator after its
           pair, so a 20-byte SHA-1 digest leaves a 40-character string. */
        for (i = 0; i < n; i++)
            sprintf(fingerprint + 2 * i, "%02X", md[i]);
    }
    BIO_free(bio);
    X509_free(cert);
    EVP_PKEY_free(key);
    return pem;
}

int main(void) {
    char expected[2 * EVP_MAX_MD_SIZE + 1] = {0};
    /* Room for the hex fingerprint plus the JSON text wrapped around it by snprintf below. */
    char filters[2 * EVP_MAX_MD_SIZE + 64];
    char* pem = makeCertificatePem(expected);
    char* fingerprint;

    expect(pem != NULL, "test certificate");
    if (!pem)
        return 1;

    fingerprint = pkiutils_getFingerprint(pem);
    expect(fingerprint != NULL && strcmp(fingerprint, expected) == 0, "fingerprint");
    /* The fingerprint string comes from the core, so it is released with the core's own
       pkiutils_free. */
    pkiutils_free(fingerprint);
    expect(pkiutils_getFingerprint("no certificate") == NULL, "fingerprint of no certificate");
    expect(pkiutils_getKeyType(pem) == PKIUTILS_KEY_EC, "key type");

    snprintf(filters, sizeof filters, "[{\"fingerprint\":\"%s\"}]", expected);
    /* The list holds one filter naming the certificate's own fingerprint, so the result 1 means it
       passed. */
    expect(Filter_checkCertificate(pem, 1, filters) == 1, "fingerprint filter passes");
    expect(Filter_checkCertificate(pem, 0, "[{\"serialNumber\":\"99\"}]") == 0,
           "serial filter fails");
    /* A JSON object where a list is expected gives -1, kept apart from 0, which is a plain
       mismatch. */
    expect(Filter_checkCertificate(pem, 0, "{}") == -1, "object is no filter list");

    free(pem);
    return failures == 0 ? 0 : 1;
}
