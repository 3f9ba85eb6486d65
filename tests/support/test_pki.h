// Certificates made at test time with libcrypto, written as PEM into a directory: a CA, EC
// P-256 server ("localhost", also valid for 127.0.0.1) and client certificates signed by it, and
// a second CA with a server certificate of its own for the wrong-CA case. Nothing is kept in
// the repository and no program is run.
#pragma once

#include <string>

namespace testsupport {

struct TestPki {
    std::string ca;              // CA certificate
    std::string server_cert;     // server certificate, chain with the CA
    std::string server_key;
    std::string client_cert;
    std::string client_key;
    std::string other_ca;        // the second CA
    std::string other_server_cert;
    std::string other_server_key;
};

// Writes the files into dir (an OS path) and answers their paths; throws std::runtime_error
// when libcrypto fails.
TestPki make_test_pki(const std::string& dir);

}  // namespace testsupport
