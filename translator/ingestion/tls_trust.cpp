#include "tls_trust.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <sys/stat.h>
#include <cstdlib>
#include <optional>
#include <vector>

#include <boost/asio/ssl/error.hpp>
#include <boost/system/error_code.hpp>

namespace veldrune::tls_trust {

namespace {

// What tells one state of the store from another without reading it: the two
// variables, and the identity of the bundle file and of each hashed directory. A
// directory's times change when a certificate link is added or removed, which matters
// because the directory lookup keeps what it loaded in the store.
struct FileId {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};
    bool operator==(const FileId& o) const {
        return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
               mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
               ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

struct StoreKey {
    std::optional<std::string> file_env, dir_env;
    std::vector<FileId> files;
    bool operator==(const StoreKey&) const = default;
};

FileId identify(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return {};
    return {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

// The paths that OpenSSL's default lookups read, as they resolve them.
StoreKey current_key() {
    StoreKey key;
    key.file_env = env(X509_get_default_cert_file_env());
    key.dir_env = env(X509_get_default_cert_dir_env());
    key.files.push_back(identify(key.file_env ? *key.file_env : X509_get_default_cert_file()));
    std::string dirs = key.dir_env ? *key.dir_env : X509_get_default_cert_dir();
    std::size_t start = 0;
    for (;;) {
        std::size_t end = dirs.find(':', start);
        key.files.push_back(identify(dirs.substr(start, end - start)));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return key;
}

// One generation per thread: OpenSSL fills caches inside a store's certificates while it
// verifies against them (found under ThreadSanitizer with one store verifying on several
// threads at once), so a store is never shared across threads. A worker's connections
// all share its thread's copy.
thread_local std::optional<StoreKey> cached_key;
thread_local std::shared_ptr<const Generation> cached;

}  // namespace

Generation::Generation(ssl_ctx_st* client_context) noexcept : ctx_(client_context) {}
Generation::~Generation() {
    SSL_CTX_free(ctx_);
}
x509_store_st* Generation::store() const noexcept {
    return SSL_CTX_get_cert_store(ctx_);
}

Expected<std::shared_ptr<const Generation>, std::string> current() {
    StoreKey key = current_key();
    if (cached && cached_key == key) return cached;

    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx || SSL_CTX_set_default_verify_paths(ctx) != 1) {
        boost::system::error_code ec(static_cast<int>(ERR_get_error()),
                                     boost::asio::error::get_ssl_category());
        SSL_CTX_free(ctx);
        return unexpected(ec.message());
    }
    // An idle connection gives its record buffers back.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    cached = std::make_shared<const Generation>(ctx);
    cached_key = std::move(key);
    return cached;
}

}  // namespace veldrune::tls_trust
