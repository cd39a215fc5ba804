/*
 * Generates a throwaway P-256 certificate authority and a server certificate signed by it, keeps
 * both and the server key as PEM text, and writes them to a fresh temporary directory that the
 * destructor deletes. OpenSSL objects are held by unique_ptrs with a per-type deleter, and check
 * turns each failed step into std::runtime_error. TrustCa points SSL_CERT_FILE at a CA file for
 * its lifetime and restores both variables afterwards.
 */
#include "test_ca.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <system_error>

namespace veldrune::test {
namespace {

// Overloads pick the matching OpenSSL free function, so one deleter type serves every Owned
// pointer.
struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test CA: ") + what + " failed");
}

Owned<EVP_PKEY> make_key() {
    Owned<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    check(key != nullptr, "key generation");
    return key;
}

// The context gives the issuer and subject certificates that the hash and keyid:always values
// read.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    check(ext != nullptr, "extension");
    check(X509_add_ext(cert, ext.get(), -1) == 1, "adding an extension");
}

// With issuer null the certificate is self-signed and marked as a CA; otherwise it is a leaf for
// server authentication carrying names as its subject alternative names, and issuer_key must be
// the key of issuer.
Owned<X509> make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                      const std::string& names = {}) {
    Owned<X509> cert(X509_new());
    check(cert != nullptr, "X509_new");
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    check(RAND_bytes(serial, sizeof serial) == 1, "serial");
    // Clearing the top bit keeps the 128-bit serial positive when read as a signed ASN.1 INTEGER.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // A little in the past, so that clock skew between threads never matters.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    // Valid for 30 days from now (60 * 60 * 24 * 30 = 2,592,000 seconds).
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 30);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("veldrune tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    if (issuer == nullptr) {
        add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        add_ext(cert.get(), signer, NID_subject_alt_name, names.c_str());
        add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
        // keyid:always takes the identifier from the CA certificate, which carries its own subject
        // key identifier from the branch above.
        add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    }
    check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "signing");
    return cert;
}

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(n));
}

std::string pem_of(X509* cert) {
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), cert) == 1, "writing a certificate");
    return bio_text(bio.get());
}

std::string pem_of(EVP_PKEY* key) {
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    // No cipher and no passphrase: the key is written unencrypted so the server can load it
    // without a prompt.
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "writing a key");
    return bio_text(bio.get());
}

void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    check(static_cast<bool>(out), "writing a PEM file");
}

std::filesystem::path make_dir() {
    std::random_device rd;
    // Each attempt names the directory from two random numbers; create_directory returns false
    // when the name exists, so a clash just tries again, up to 100 times.
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto dir = std::filesystem::temp_directory_path() /
                   ("veldrune-ca-" + std::to_string(rd()) + std::to_string(rd()));
        std::error_code ec;
        if (std::filesystem::create_directory(dir, ec)) return dir;
    }
    throw std::runtime_error("test CA: cannot create a temporary directory");
}

// A variable that was unset before goes back to unset rather than to an empty value.
void set_or_unset(const char* name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
}

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

}  // namespace

TestCa::TestCa() : TestCa("DNS:localhost,IP:127.0.0.1", "localhost") {}

// Both keys and certificates are freed when the constructor ends; only their PEM text and the
// written files stay.
TestCa::TestCa(const std::string& server_names, const std::string& common_name) {
    auto ca_key = make_key();
    auto ca = make_cert(ca_key.get(), "veldrune test CA", nullptr, ca_key.get());
    auto server_key = make_key();
    auto server =
        make_cert(server_key.get(), common_name.c_str(), ca.get(), ca_key.get(), server_names);
    ca_pem_ = pem_of(ca.get());
    cert_pem_ = pem_of(server.get());
    key_pem_ = pem_of(server_key.get());
    dir_ = make_dir();
    ca_file_ = dir_ / "ca.pem";
    cert_file_ = dir_ / "server.pem";
    key_file_ = dir_ / "server.key";
    write_text(ca_file_, ca_pem_);
    write_text(cert_file_, cert_pem_);
    write_text(key_file_, key_pem_);
}

// Errors are ignored so destruction never throws.
TestCa::~TestCa() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

void TestCa::write_ca(const std::filesystem::path& path) const {
    write_text(path, ca_pem_);
}

// The function-local static is initialised once, thread-safely, on the first call; later calls
// share that same CA.
std::shared_ptr<const TestCa> shared_test_ca() {
    static const std::shared_ptr<const TestCa> ca = std::make_shared<TestCa>();
    return ca;
}

TrustCa::TrustCa(const TestCa& ca) : TrustCa(ca.ca_file()) {}

// The previous values are captured in the initializer list before the constructor body overwrites
// them.
TrustCa::TrustCa(const std::filesystem::path& ca_file)
    : old_file_(env("SSL_CERT_FILE")), old_dir_(env("SSL_CERT_DIR")) {
    ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
    ::unsetenv("SSL_CERT_DIR");
}

TrustCa::~TrustCa() {
    set_or_unset("SSL_CERT_FILE", old_file_);
    set_or_unset("SSL_CERT_DIR", old_dir_);
}

}  // namespace veldrune::test
