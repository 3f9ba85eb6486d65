// Test certificates through libcrypto (see test_pki.h).
#include "tests/support/test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace testsupport {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// Turns a failed step into an exception that ends make_test_pki(), with a text such as "test PKI:
// EC key".
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

Key new_key() {
    Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    check(key != nullptr, "EC key");
    return key;
}

// Builds the extension from its text form. X509_add_ext stores a copy, so the one made here is
// freed afterwards.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    // No configuration database stands behind the context, so value must spell out the extension
    // in full.
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr && X509_add_ext(cert, ext, -1) == 1, "extension");
    X509_EXTENSION_free(ext);
}

// A certificate for key named cn, signed by issuer_key (itself when issuer is null).
Cert make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca, const char* san, long serial) {
    Cert cert(X509_new(), X509_free);
    check(cert != nullptr, "certificate");
    // The field counts from zero: 2 means X.509 version 3, which extensions require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from an hour ago, so a slightly slow clock still accepts it, until 30 days from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * 30);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Kestrio Test"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    // A self-signed certificate takes its issuer name from its own subject, which must therefore
    // be filled in by now.
    X509* signer = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    add_ext(cert.get(), signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
    if (ca) add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    if (san != nullptr) add_ext(cert.get(), signer, NID_subject_alt_name, san);
    // Signing comes last because the signature covers every field set above. X509_sign returns the
    // signature's length, hence the test for more than 0.
    check(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "signing");
    return cert;
}

// Writes the certificates one after another in the order given; callers put the end certificate
// before its CA.
void write_cert(const std::string& path, std::initializer_list<X509*> chain) {
    FILE* f = std::fopen(path.c_str(), "w");
    check(f != nullptr, "open certificate file");
    for (X509* c : chain) check(PEM_write_X509(f, c) == 1, "write certificate");
    std::fclose(f);
}

// With no cipher and no passphrase the key is written as unencrypted PEM, so it loads without a
// prompt.
void write_key(const std::string& path, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "w");
    check(f != nullptr, "open key file");
    check(PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
    std::fclose(f);
}

}  // namespace

TestPki make_test_pki(const std::string& dir) {
    // The paths fill TestPki by position, so their order must follow the order of its members.
    TestPki pki{dir + "/ca.pem",       dir + "/server.pem",       dir + "/server.key",
                dir + "/client.pem",   dir + "/client.key",       dir + "/other_ca.pem",
                dir + "/other_server.pem", dir + "/other_server.key"};
    Key ca_key = new_key();
    Cert ca = make_cert(ca_key.get(), "Test CA", nullptr, nullptr, true, nullptr, 1);
    Key server_key = new_key();
    Cert server = make_cert(server_key.get(), "localhost", ca.get(), ca_key.get(), false,
                            "DNS:localhost,IP:127.0.0.1", 2);
    Key client_key = new_key();
    Cert client = make_cert(client_key.get(), "agent client", ca.get(), ca_key.get(), false, nullptr, 3);
    Key other_key = new_key();
    Cert other = make_cert(other_key.get(), "Other CA", nullptr, nullptr, true, nullptr, 4);
    // Same name and addresses as the first server, but signed by the other CA: a client trusting
    // only the first CA rejects it for its issuer, not for a host name mismatch.
    Key other_server_key = new_key();
    Cert other_server = make_cert(other_server_key.get(), "localhost", other.get(), other_key.get(), false,
                                  "DNS:localhost,IP:127.0.0.1", 5);
    // The files are written only after all keys and certificates exist. dir must exist already,
    // since fopen creates no folders.
    write_cert(pki.ca, {ca.get()});
    write_cert(pki.server_cert, {server.get(), ca.get()});
    write_key(pki.server_key, server_key.get());
    write_cert(pki.client_cert, {client.get(), ca.get()});
    write_key(pki.client_key, client_key.get());
    write_cert(pki.other_ca, {other.get()});
    write_cert(pki.other_server_cert, {other_server.get(), other.get()});
    write_key(pki.other_server_key, other_server_key.get());
    return pki;
}

}  // namespace testsupport
