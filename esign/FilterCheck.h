#ifndef ESIGN_FILTERCHECK_H
#define ESIGN_FILTERCHECK_H

/* The filter matcher for callers outside the core, a plain C interface. */

#ifdef __cplusplus
extern "C" {
#endif

/* Whether the first certificate of the PEM text passes the filters JSON: 1 it
 * passes, 0 it does not, -1 the filters text does not read. With checkValidity
 * non-zero the certificate must also be within its validity period. */
int Filter_checkCertificate(const char* pem, int checkValidity, const char* filtersJson);

#ifdef __cplusplus
}
#endif

#endif
