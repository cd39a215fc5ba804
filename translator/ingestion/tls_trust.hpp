#pragma once
// The trust store of the process's TLS clients (the WebSocket connections and the HTTP
// client): the operating system's roots, or SSL_CERT_FILE / SSL_CERT_DIR when set. One
// parsed generation per thread serves every attempt made on that thread while the store's
// files and the two variables stay as they were; a change starts a new generation at the
// next attempt, and connections still open keep the generation they started with.

#include <memory>
#include <string>

#include "veldrune/expected.hpp"

struct ssl_ctx_st;
struct x509_store_st;

namespace veldrune::tls_trust {

class Generation {
  public:
    explicit Generation(ssl_ctx_st* client_context) noexcept;
    ~Generation();
    Generation(const Generation&) = delete;
    Generation& operator=(const Generation&) = delete;

    // A client context verifying against the store; shared, so take a reference
    // (SSL_CTX_up_ref) to keep it beyond the generation, and change nothing in it.
    ssl_ctx_st* client_context() const noexcept { return ctx_; }
    x509_store_st* store() const noexcept;

  private:
    ssl_ctx_st* ctx_;
};

// The calling thread's current generation, checked against the files (stat only) at
// every call and rebuilt when they changed. Fails with OpenSSL's description when the
// store cannot be set up.
Expected<std::shared_ptr<const Generation>, std::string> current();

}  // namespace veldrune::tls_trust
