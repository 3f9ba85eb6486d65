// The agent's SSL identity as agent requests: the expiry date of the keystore's certificate,
// through the installation's key-generation script EXE\keygen.bat.
#pragma once

#include "runtime/agent/ag_general.h"

// QRNAG_GET_CERT_EXPIRE_DATE_REQUEST: 1 with EXPIRE_DATE appended; 2 with the AGT7920 or AGT7921
// exception document. The keystore password reaches the script on its standard input (one
// line); its argument position carries "-".
int ag_general_get_ssl_cert_info(AG_GENERAL_CALL* call);
// The expiry date from the script's output: 1 with EXPIRE_DATE appended, else 2 with message
// (1,024 bytes) set.
int ag_general_get_ssl_cert_expire_date(GM_XML_TEXT* reply, char* message);
