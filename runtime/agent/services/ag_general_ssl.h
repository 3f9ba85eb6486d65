// The agent's SSL identity as agent requests: the expiry date of the keystore's certificate and a
// new key with its signing request, through the installation's scripts EXE\keygen.bat and
// EXE\qrnkeytool.bat.
#pragma once

#include "runtime/agent/services/ag_general.h"

// QRNAG_GET_CERT_EXPIRE_DATE_REQUEST: 1 with EXPIRE_DATE appended; 2 with the AGT7920 or AGT7921
// exception document. The keystore password reaches the script on its standard input (one
// line); its argument position carries "-".
int ag_general_get_ssl_cert_info(AG_GENERAL_CALL* call);
// QRNAG_GET_CSR_REQUEST: a new key and signing request from the subject in BODY; 1 with CSR
// appended, 2 with the AGT7920 or AGT7922 exception document. The generated protection password
// reaches the key tool on its standard input and is kept encrypted as *SSL_CERT_AUTO_DEPLOY_USER.
int ag_general_get_ssl_csr(AG_GENERAL_CALL* call);
// QRNAG_SET_CERT_REQUEST: the signed certificate and chain checked against the last request's
// key, packed into cert.p12 and deployed by the key tool; 1 with MESSAGE appended, 2 with the
// AGT7920 or AGT7923 exception document. The stored password reaches each script on its
// standard input.
int ag_general_set_ssl_cert(AG_GENERAL_CALL* call);
// The expiry date from the script's output: 1 with EXPIRE_DATE appended, else 2 with message
// (1,024 bytes) set.
int ag_general_get_ssl_cert_expire_date(GM_XML_TEXT* reply, char* message);
