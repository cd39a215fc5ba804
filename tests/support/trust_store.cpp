/*
 * Builds a temporary trust store and points SSL_CERT_FILE and SSL_CERT_DIR at it for the object's
 * lifetime. The constructor saves the earlier values, creates a unique directory holding an empty
 * bundle, then sets the variables. The destructor restores or unsets them and deletes the tree.
 * Directory entries are symlinks named by the CA's subject hash, which is how OpenSSL finds
 * certificates in a hashed directory.
 */
#include "trust_store.hpp"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace veldrune::test {

namespace {

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

void restore(const char* name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
}

}  // namespace

TrustStore::TrustStore() : old_file_(env("SSL_CERT_FILE")), old_dir_(env("SSL_CERT_DIR")) {
    // The process id plus a per-process counter keeps apart the directories of concurrent test
    // processes and of successive stores.
    static int seq = 0;
    root_ = std::filesystem::temp_directory_path() /
            ("veldrune-trust-" + std::to_string(::getpid()) + "-" + std::to_string(seq++));
    bundle_ = root_ / "ca-certificates.crt";
    dir_ = root_ / "certs";
    std::filesystem::create_directories(dir_);
    set_bundle({});
    ::setenv("SSL_CERT_FILE", bundle_.c_str(), 1);
    ::setenv("SSL_CERT_DIR", dir_.c_str(), 1);
}

TrustStore::~TrustStore() {
    restore("SSL_CERT_FILE", old_file_);
    restore("SSL_CERT_DIR", old_dir_);
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

void TrustStore::set_bundle(const std::vector<const TestCa*>& cas) {
    std::ofstream out(bundle_, std::ios::trunc);
    for (const TestCa* ca : cas) out << ca->ca_pem();
}

std::filesystem::path TrustStore::hashed_name(const TestCa& ca) const {
    BIO* bio = BIO_new_mem_buf(ca.ca_pem().data(), static_cast<int>(ca.ca_pem().size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!cert) throw std::runtime_error("TrustStore: unreadable CA certificate");
    char name[32];
    // Eight hex digits and the suffix .0 form the first-slot name OpenSSL looks up. Linking a
    // second CA that has the same hash makes create_symlink throw, because the name already
    // exists.
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert));
    X509_free(cert);
    return dir_ / name;
}

void TrustStore::link(const TestCa& ca) {
    // The link points at the CA's own file, so that file must stay in place while the store is in
    // use.
    std::filesystem::create_symlink(ca.ca_file(), hashed_name(ca));
}

void TrustStore::unlink(const TestCa& ca) {
    std::filesystem::remove(hashed_name(ca));
}

void TrustStore::trust(const TestCa& ca, bool in_directory, bool trusted) {
    if (in_directory) {
        trusted ? link(ca) : unlink(ca);
    } else {
        // In the bundle, trusting rewrites the file with this CA alone and distrusting empties it,
        // dropping any CAs that set_bundle put there.
        set_bundle(trusted ? std::vector<const TestCa*>{&ca} : std::vector<const TestCa*>{});
    }
}

}  // namespace veldrune::test
