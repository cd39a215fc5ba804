#pragma once
// A certificate authority made at test time, with one server certificate for "localhost"
// and 127.0.0.1, written as PEM files to a temporary directory.
//
//   auto ca = veldrune::test::shared_test_ca();   // one per process, made on first use
//   veldrune::test::TrustCa trust(*ca);           // the service's clients now trust it

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace veldrune::test {

class TestCa {
  public:
    // Makes a fresh CA (EC P-256) and a server certificate signed by it; the files live
    // until the object is destroyed. Throws std::runtime_error when OpenSSL fails.
    TestCa();
    // The same with a server certificate of these subject alternative names (as OpenSSL
    // writes them: "DNS:a.example,IP:127.0.0.1") and this common name.
    TestCa(const std::string& server_names, const std::string& common_name);
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    const std::filesystem::path& ca_file() const { return ca_file_; }      // the CA certificate
    const std::filesystem::path& cert_file() const { return cert_file_; }  // the server's
    const std::filesystem::path& key_file() const { return key_file_; }    // its private key

    const std::string& ca_pem() const { return ca_pem_; }
    const std::string& cert_pem() const { return cert_pem_; }
    const std::string& key_pem() const { return key_pem_; }

    // Writes the CA certificate to `path` as well (for a process started by a test).
    void write_ca(const std::filesystem::path& path) const;

  private:
    std::filesystem::path dir_;
    std::filesystem::path ca_file_, cert_file_, key_file_;
    std::string ca_pem_, cert_pem_, key_pem_;
};

// The CA that test instances use unless given another one.
std::shared_ptr<const TestCa> shared_test_ca();

// Points SSL_CERT_FILE at the CA file and clears SSL_CERT_DIR for its lifetime; the
// previous values come back when it is destroyed. Not thread-safe: create it before
// any client thread starts.
class TrustCa {
  public:
    explicit TrustCa(const TestCa& ca);
    explicit TrustCa(const std::filesystem::path& ca_file);
    ~TrustCa();
    TrustCa(const TrustCa&) = delete;
    TrustCa& operator=(const TrustCa&) = delete;

  private:
    std::optional<std::string> old_file_, old_dir_;
};

}  // namespace veldrune::test
