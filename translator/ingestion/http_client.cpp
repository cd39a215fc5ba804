#include "http_client.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "tls_trust.hpp"

namespace veldrune::http_client {

namespace asio = boost::asio;
using Result = Expected<Response, HttpError>;

namespace {

constexpr long MAX_REDIRECTS = 10;

HttpError error(HttpError::Kind kind, std::string message) {
    return {kind, std::move(message)};
}

bool ascii_iequals_prefix(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i]))) {
            return false;
        }
    }
    return true;
}

std::string ascii_lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

const char* env(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

struct UrlParts {
    std::string scheme, host, port, path, query;
};

struct CurluFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<UrlParts> parse_url(std::string_view url) {
    std::unique_ptr<CURLU, CurluFree> u(curl_url());
    if (!u) return std::nullopt;
    std::string text(url);
    if (text.find('\0') != std::string::npos) return std::nullopt;
    if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return std::nullopt;
    }
    auto part = [&](CURLUPart which) -> std::string {
        char* out = nullptr;
        if (curl_url_get(u.get(), which, &out, 0) != CURLUE_OK || out == nullptr) return {};
        std::string s(out);
        curl_free(out);
        return s;
    };
    UrlParts p;
    p.scheme = ascii_lower(part(CURLUPART_SCHEME));
    p.host = ascii_lower(part(CURLUPART_HOST));
    p.port = part(CURLUPART_PORT);
    p.path = part(CURLUPART_PATH);
    p.query = part(CURLUPART_QUERY);
    return p;
}

bool query_holds_token(std::string_view query) {
    while (!query.empty()) {
        auto amp = query.find('&');
        auto pair = query.substr(0, amp);
        auto key = pair.substr(0, pair.find('='));
        if (key == "access_token") return true;
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return false;
}

std::string written_form(const UrlParts& p) {
    std::string out = p.scheme + "://" + p.host;
    bool default_port =
        (p.scheme == "https" && p.port == "443") || (p.scheme == "http" && p.port == "80");
    if (!p.port.empty() && !default_port) out += ":" + p.port;
    out += p.path.empty() ? "/" : p.path;
    if (!p.query.empty() && !query_holds_token(p.query)) out += "?" + p.query;
    return out;
}

std::string url_text(std::string_view url) {
    auto n = normalized_url(url);
    return n ? *n : std::string();
}

bool valid_header_value(std::string_view v) {
    return std::none_of(v.begin(), v.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return (b < 0x20 && b != '\t') || b == 0x7f;
    });
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A request that passed the checks made before anything is sent.
struct Checked {
    std::string url;  // the written form, for error texts
    std::string scheme;
};

Expected<Checked, HttpError> check(const Request& req) {
    auto parts = parse_url(req.url);
    if (!parts) return unexpected(error(HttpError::Kind::Builder, "builder error"));
    if (parts->host.empty() || (parts->scheme != "http" && parts->scheme != "https")) {
        return unexpected(error(HttpError::Kind::Builder,
                                "builder error for url (" + written_form(*parts) + ")"));
    }
    if (req.bearer_token && !valid_header_value(*req.bearer_token)) {
        return unexpected(error(HttpError::Kind::Builder, "builder error"));
    }
    return Checked{written_form(*parts), parts->scheme};
}

// What the callbacks of one transfer learn from the responses.
struct Transfer {
    const Request* request = nullptr;
    CURL* easy = nullptr;
    std::string body;
    bool has_location = false;
    std::optional<std::uint64_t> content_length;  // of the response being read
    bool final_head = false;                      // the head of the response that is not followed
    long final_status = 0;
    bool stopped = false;    // the header callback ended the transfer at the final head
    bool too_large = false;  // the body would pass MAX_BODY_BYTES
};

std::optional<std::uint64_t> parse_length(std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) {
        value.remove_suffix(1);
    }
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    if (ascii_iequals_prefix(line, "HTTP/")) {
        t->has_location = false;
        t->content_length.reset();
    } else if (ascii_iequals_prefix(line, "location:")) {
        t->has_location = true;
    } else if (ascii_iequals_prefix(line, "content-length:")) {
        t->content_length = parse_length(line.substr(15));
    } else if (line == "\r\n" || line == "\n") {
        long code = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
        bool followed = code >= 300 && code < 400 && t->has_location;
        if (code >= 200 && !followed) {
            t->final_head = true;
            t->final_status = code;
            bool failure = code >= 400 && code < 600;
            bool success = code >= 200 && code < 300;
            if ((t->request->error_for_status && failure) ||
                (t->request->body_only_on_success && !success)) {
                t->stopped = true;
                return 0;
            }
            // A body announced beyond the bound is refused before any of it is read (a
            // 204 or 304 has none, whatever its Content-Length says).
            bool has_body = code != 204 && code != 304;
            if (has_body && t->content_length && *t->content_length > MAX_BODY_BYTES) {
                t->too_large = true;
                return 0;
            }
        }
    }
    return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t len = size * n;
    std::string& body = t->body;
    if (len > MAX_BODY_BYTES - body.size()) {
        t->too_large = true;
        return 0;  // ends the transfer with a write error
    }
    // Grown by doubling as append would, but never past the bound.
    if (body.size() + len > body.capacity()) {
        body.reserve(std::min<std::size_t>(std::max(body.capacity() * 2, body.size() + len),
                                           MAX_BODY_BYTES));
    }
    body.append(data, len);
    return len;
}

std::string effective_url(CURL* easy, const Request& req) {
    char* url = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
    return url_text(url ? std::string_view(url) : std::string_view(req.url));
}

HttpError status_error(long status, const std::string& url) {
    std::string cls = status < 500 ? "client" : "server";
    return error(HttpError::Kind::Status, "HTTP status " + cls + " error (" +
                                              status_text(static_cast<int>(status)) +
                                              ") for url (" + url + ")");
}

// Called for each new TLS connection, so a changed store applies at the next one.
CURLcode use_shared_trust(CURL*, void* ssl_ctx, void*) {
    auto trust = tls_trust::current();
    if (!trust) return CURLE_SSL_CACERT_BADFILE;
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), (*trust)->store());
    return CURLE_OK;
}

void set_options(CURL* easy, const Request& req, Transfer& t, std::chrono::milliseconds timeout,
                 const std::string& scheme) {
    curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Counted from the moment the transfer starts, across every redirect.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    // The process's shared store, not one that libcurl would load and parse itself.
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, use_shared_trust);
    // libcurl's own cache of a parsed store would otherwise replace the shared one.
    curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    // A resumed session skips the chain check, so a root taken out would still pass.
    curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    // libcurl reads every proxy variable itself except the upper-case HTTP_PROXY.
    if (scheme == "http" && !env("http_proxy")) {
        if (const char* proxy = env("HTTP_PROXY")) curl_easy_setopt(easy, CURLOPT_PROXY, proxy);
    }
    if (req.bearer_token) {
        // With the bearer scheme libcurl sends the header to the first host only.
        curl_easy_setopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BEARER));
        curl_easy_setopt(easy, CURLOPT_XOAUTH2_BEARER, req.bearer_token->c_str());
    }
}

// The result of a finished transfer; `last_url` is the written form of the last URL asked.
Result outcome(Transfer& t, CURLcode rc, const std::string& last_url) {
    if (t.too_large) {
        return unexpected(error(HttpError::Kind::Body, "error reading response body for url (" +
                                                           last_url + "): body exceeds " +
                                                           std::to_string(MAX_BODY_BYTES) +
                                                           " bytes"));
    }
    if (t.stopped || (rc == CURLE_OK && t.final_head)) {
        if (t.request->error_for_status && t.final_status >= 400 && t.final_status < 600) {
            return unexpected(status_error(t.final_status, last_url));
        }
        Response res;
        res.status = static_cast<int>(t.final_status);
        if (!t.stopped) res.body = std::move(t.body);
        return res;
    }
    switch (rc) {
        case CURLE_TOO_MANY_REDIRECTS:
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return unexpected(error(HttpError::Kind::Redirect,
                                    "error following redirect for url (" + last_url + ")"));
        default:
            break;
    }
    if (t.final_head) {
        return unexpected(
            error(HttpError::Kind::Body, "error reading response body for url (" + last_url + ")"));
    }
    return unexpected(
        error(HttpError::Kind::Send, "error sending request for url (" + last_url + ")"));
}

struct EasyFree {
    void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;

}  // namespace

// ---- public helpers ---------------------------------------------------------------------

HttpError decode_error() {
    return error(HttpError::Kind::Decode, "error decoding response body");
}

std::optional<std::string> normalized_url(std::string_view url) {
    auto p = parse_url(url);
    if (!p) return std::nullopt;
    return written_form(*p);
}

// ---- the loop of the asynchronous form ---------------------------------------------------

namespace {

std::atomic<std::uint64_t> next_client_id{1};

struct Multi;
struct AsyncTransfer;

// One per io_context: the strand that serialises its multi handles, one handle per client.
struct Core {
    explicit Core(asio::io_context& io) : io(io), strand(asio::make_strand(io)) {}

    // False once the io_context is shutting down; then nothing is posted.
    template <typename F>
    bool post(F&& f) {
        std::lock_guard lock(mutex);
        if (!alive) return false;
        asio::post(*strand, std::forward<F>(f));
        return true;
    }

    // On the strand only.
    std::shared_ptr<Multi> multi_for(std::uint64_t client);
    void drop(std::uint64_t client);

    asio::io_context& io;
    std::mutex mutex;  // guards `alive` and the strand's lifetime
    bool alive = true;
    std::optional<asio::strand<asio::io_context::executor_type>> strand;
    std::unordered_map<std::uint64_t, std::shared_ptr<Multi>> multis;  // by client id
};

}  // namespace

// ---- the client -------------------------------------------------------------------------

struct Client::Impl {
    std::chrono::milliseconds timeout{};
    std::uint64_t id = next_client_id++;
    mutable std::mutex mutex;
    // Easy handles of the blocking form; each keeps its connections between requests.
    mutable std::vector<Easy> idle;
    // The io_contexts that hold a multi handle of this client, released with it.
    mutable std::vector<std::weak_ptr<Core>> cores;

    ~Impl() {
        for (auto& weak : cores) {
            try {
                if (auto core = weak.lock()) core->post([core, id = id] { core->drop(id); });
            } catch (...) {
                // Not posted: the handle then goes when its io_context does.
            }
        }
    }

    void note(const std::shared_ptr<Core>& core) const {
        std::lock_guard lock(mutex);
        std::erase_if(cores, [](const std::weak_ptr<Core>& w) { return w.expired(); });
        for (const auto& w : cores) {
            if (w.lock() == core) return;
        }
        cores.push_back(core);
    }

    Easy take() const {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                Easy e = std::move(idle.back());
                idle.pop_back();
                return e;
            }
        }
        return Easy(curl_easy_init());
    }

    void give_back(Easy e) const {
        std::lock_guard lock(mutex);
        idle.push_back(std::move(e));
    }

    Result perform(const Request& req) const {
        auto checked = check(req);
        if (!checked) return unexpected(checked.error());
        Easy easy = take();
        if (!easy) return unexpected(error(HttpError::Kind::Builder, "builder error"));
        curl_easy_reset(easy.get());
        Transfer t;
        t.request = &req;
        t.easy = easy.get();
        set_options(easy.get(), req, t, req.timeout.value_or(timeout), checked->scheme);
        CURLcode rc = curl_easy_perform(easy.get());
        std::string last_url = effective_url(easy.get(), req);
        // The token stays with the handle's options until the next reset; clear it now.
        curl_easy_reset(easy.get());
        give_back(std::move(easy));
        if (last_url.empty()) last_url = checked->url;
        return outcome(t, rc, last_url);
    }
};

namespace {

struct AsyncTransfer {
    Request request;
    std::shared_ptr<const Client::Impl> client;
    Checked checked;
    Transfer state;
    Easy easy;
    Multi* multi = nullptr;  // while added to it
    bool canceled = false;   // before it was added
    // Never assigned to: Asio 1.81's move assignment of this type recurses.
    std::optional<asio::any_completion_handler<void(Result)>> handler;
    asio::cancellation_slot slot;
    asio::any_io_executor work;  // keeps the caller's context from running out of work
};

// Hands the result to the awaiting task on its own executor.
void deliver(AsyncTransfer& t, Result result) {
    if (!t.handler) return;
    asio::any_io_executor ex = t.work;
    auto handler = std::move(*t.handler);
    t.handler.reset();
    asio::post(ex, [slot = t.slot, h = std::move(handler), r = std::move(result),
                    work = std::move(t.work)]() mutable {
        slot.clear();
        work = {};
        std::move(h)(std::move(r));
    });
}

// A socket that libcurl asked to watch; the descriptor stays libcurl's.
struct Socket {
    explicit Socket(asio::io_context& io) : fd(io) {}
    ~Socket() { forget(); }
    // Takes the number out of the reactor at once. Not left to the destructor: a
    // readiness handler may hold the last share while libcurl closes the descriptor and
    // gives its number to a new connection, whose registration a late release would undo.
    void forget() {
        if (fd.is_open()) fd.release();
        what = 0;
    }
    asio::posix::stream_descriptor fd;
    dev_t dev = 0;  // which open file the number named when it was registered
    ino_t ino = 0;
    int what = 0;
    bool reading = false, writing = false;
};

int on_socket(CURL*, curl_socket_t s, int what, void* user, void*);
int on_timer(CURLM*, long timeout_ms, void* user);
int on_close(void* user, curl_socket_t s);

// One client's multi handle on one io_context, driven by readiness waits and a timer on
// the context's strand.
struct Multi : std::enable_shared_from_this<Multi> {
    using Strand = asio::strand<asio::io_context::executor_type>;

    Multi(asio::io_context& io, Strand strand) : io(io), strand(std::move(strand)), timer(io) {}
    Multi(const Multi&) = delete;
    Multi& operator=(const Multi&) = delete;
    ~Multi() { close(); }

    static std::shared_ptr<Multi> create(asio::io_context& io, const Strand& strand) {
        auto m = std::make_shared<Multi>(io, strand);
        m->handle = curl_multi_init();
        if (!m->handle) return nullptr;
        curl_multi_setopt(m->handle, CURLMOPT_SOCKETFUNCTION, on_socket);
        curl_multi_setopt(m->handle, CURLMOPT_SOCKETDATA, m.get());
        curl_multi_setopt(m->handle, CURLMOPT_TIMERFUNCTION, on_timer);
        curl_multi_setopt(m->handle, CURLMOPT_TIMERDATA, m.get());
        return m;
    }

    void add(const std::shared_ptr<AsyncTransfer>& t) {
        CURL* easy = t->easy.get();
        // Connections made for this handle close through it, so that a descriptor is
        // released from the reactor before its number can be reused.
        curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, on_close);
        curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
        transfers[easy] = t;
        t->multi = this;
        if (curl_multi_add_handle(handle, easy) != CURLM_OK) {
            transfers.erase(easy);
            t->multi = nullptr;
            deliver(*t, unexpected(error(HttpError::Kind::Builder, "builder error")));
        }
    }

    void cancel(AsyncTransfer& t) {
        auto it = transfers.find(t.easy.get());
        if (it == transfers.end()) return;
        auto keep = it->second;
        transfers.erase(it);
        curl_multi_remove_handle(handle, keep->easy.get());
        keep->easy.reset();
        keep->multi = nullptr;
        deliver(*keep, unexpected(error(HttpError::Kind::Canceled, "request canceled")));
    }

    void action(curl_socket_t s, int mask) {
        int running = 0;
        curl_multi_socket_action(handle, s, mask, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(handle, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            CURL* easy = msg->easy_handle;
            CURLcode rc = msg->data.result;
            auto it = transfers.find(easy);
            if (it == transfers.end()) continue;
            auto t = it->second;
            transfers.erase(it);
            finish(*t, rc);
        }
    }

    void finish(AsyncTransfer& t, CURLcode rc) {
        curl_multi_remove_handle(handle, t.easy.get());
        std::string last_url = effective_url(t.easy.get(), t.request);
        if (last_url.empty()) last_url = t.checked.url;
        Result r = outcome(t.state, rc, last_url);
        t.easy.reset();  // the token goes with the handle
        t.multi = nullptr;
        deliver(t, std::move(r));
    }

    void watch(curl_socket_t s, int what) {
        if (what == CURL_POLL_REMOVE) {
            unwatch(s);
            return;
        }
        struct stat st {};
        if (::fstat(s, &st) != 0) return;
        auto& sock = sockets[s];
        // A descriptor that libcurl closed without a word (its resolver's) may come back
        // under the same number: register the new file afresh.
        if (sock && (sock->dev != st.st_dev || sock->ino != st.st_ino)) {
            sock->forget();
            sock.reset();
        }
        if (!sock) {
            auto fresh = std::make_shared<Socket>(io);
            boost::system::error_code ec;
            fresh->fd.assign(s, ec);
            if (ec) {
                sockets.erase(s);
                return;  // never ready: the transfer ends at its time-out
            }
            fresh->dev = st.st_dev;
            fresh->ino = st.st_ino;
            sock = std::move(fresh);
        }
        sock->what = what;
        arm(sock, s);
    }

    void unwatch(curl_socket_t s) {
        auto it = sockets.find(s);
        if (it == sockets.end()) return;
        it->second->forget();
        sockets.erase(it);
    }

    auto ready_handler(const std::shared_ptr<Socket>& sock, curl_socket_t s, int direction) {
        return [self = weak_from_this(), weak = std::weak_ptr<Socket>(sock), s,
                direction](boost::system::error_code ec) {
            auto m = self.lock();
            auto sock = weak.lock();
            if (m && sock) m->ready(sock, s, direction, ec);
        };
    }

    void arm(const std::shared_ptr<Socket>& sock, curl_socket_t s) {
        using asio::posix::descriptor_base;
        if ((sock->what & CURL_POLL_IN) && !sock->reading) {
            sock->reading = true;
            sock->fd.async_wait(
                descriptor_base::wait_read,
                asio::bind_executor(strand, ready_handler(sock, s, CURL_CSELECT_IN)));
        }
        if ((sock->what & CURL_POLL_OUT) && !sock->writing) {
            sock->writing = true;
            sock->fd.async_wait(
                descriptor_base::wait_write,
                asio::bind_executor(strand, ready_handler(sock, s, CURL_CSELECT_OUT)));
        }
    }

    void ready(const std::shared_ptr<Socket>& sock, curl_socket_t s, int direction,
               boost::system::error_code ec) {
        bool in = direction == CURL_CSELECT_IN;
        (in ? sock->reading : sock->writing) = false;
        if (ec == asio::error::operation_aborted) return;
        if (!(sock->what & (in ? CURL_POLL_IN : CURL_POLL_OUT))) return;  // interest dropped
        action(s, ec ? CURL_CSELECT_ERR : direction);
        if (ec) return;
        auto it = sockets.find(s);
        if (it != sockets.end() && it->second == sock) arm(sock, s);
    }

    void set_timer(long timeout_ms) {
        if (!timer) return;
        if (timeout_ms < 0) {
            timer->cancel();
            return;
        }
        timer->expires_after(std::chrono::milliseconds(timeout_ms));
        timer->async_wait(
            asio::bind_executor(strand, [self = weak_from_this()](boost::system::error_code ec) {
                if (ec) return;
                if (auto m = self.lock()) m->action(CURL_SOCKET_TIMEOUT, 0);
            }));
    }

    // Ends every transfer and the handle itself; returns the transfers that were still
    // running, whose awaiting tasks the caller destroys once the loop is gone.
    std::vector<std::shared_ptr<AsyncTransfer>> close() {
        std::vector<std::shared_ptr<AsyncTransfer>> left;
        for (auto& [easy, t] : transfers) {
            curl_multi_remove_handle(handle, easy);
            left.push_back(t);
        }
        transfers.clear();
        for (auto& t : left) {
            t->easy.reset();
            t->multi = nullptr;
        }
        if (handle) {
            curl_multi_cleanup(handle);  // closes the cached connections through on_close
            handle = nullptr;
        }
        sockets.clear();
        timer.reset();
        return left;
    }

    asio::io_context& io;
    Strand strand;
    CURLM* handle = nullptr;
    std::optional<asio::steady_timer> timer;
    std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets;
    std::unordered_map<CURL*, std::shared_ptr<AsyncTransfer>> transfers;
};

int on_socket(CURL*, curl_socket_t s, int what, void* user, void*) {
    static_cast<Multi*>(user)->watch(s, what);
    return 0;
}

int on_timer(CURLM*, long timeout_ms, void* user) {
    static_cast<Multi*>(user)->set_timer(timeout_ms);
    return 0;
}

int on_close(void* user, curl_socket_t s) {
    static_cast<Multi*>(user)->unwatch(s);
    return ::close(s);
}

std::shared_ptr<Multi> Core::multi_for(std::uint64_t client) {
    if (auto it = multis.find(client); it != multis.end()) return it->second;
    auto m = Multi::create(io, *strand);
    if (m) multis.emplace(client, m);
    return m;
}

void Core::drop(std::uint64_t client) {
    auto it = multis.find(client);
    if (it == multis.end()) return;
    auto m = std::move(it->second);
    multis.erase(it);
    auto left = m->close();
    m.reset();
    left.clear();
}

// Ties the loops of one io_context to its lifetime: when the context shuts down, every
// transfer ends and its awaiting task is destroyed without being resumed.
class LoopService : public asio::execution_context::service {
  public:
    using key_type = LoopService;
    static inline asio::execution_context::id id;

    explicit LoopService(asio::io_context& io) : service(io), core_(std::make_shared<Core>(io)) {}

    const std::shared_ptr<Core>& core() const { return core_; }

  private:
    void shutdown() override {
        {
            std::lock_guard lock(core_->mutex);
            core_->alive = false;
        }
        auto multis = std::move(core_->multis);
        core_->multis.clear();
        std::vector<std::shared_ptr<AsyncTransfer>> orphans;
        for (auto& [client, m] : multis) {
            auto left = m->close();
            orphans.insert(orphans.end(), left.begin(), left.end());
        }
        multis.clear();
        // Destroyed without the lock: a task's frame may hold the last share of a client.
        orphans.clear();
        std::lock_guard lock(core_->mutex);
        core_->strand.reset();
    }

    std::shared_ptr<Core> core_;
};

// The io_context behind the caller's executor: plain, tracked or on a strand of either.
asio::io_context* io_context_of(const asio::any_io_executor& ex) {
    using Plain = asio::io_context::executor_type;
    using Tracked =
        decltype(asio::prefer(std::declval<Plain>(), asio::execution::outstanding_work.tracked));
    if (const auto* e = ex.target<Plain>()) return &e->context();
    if (const auto* e = ex.target<Tracked>()) return &e->context();
    if (const auto* s = ex.target<asio::strand<Plain>>()) {
        return &s->get_inner_executor().context();
    }
    if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) {
        return io_context_of(s->get_inner_executor());
    }
    return nullptr;
}

struct Initiate {
    std::shared_ptr<const Client::Impl> impl;

    template <typename Handler>
    void operator()(Handler&& handler, Request req) const {
        auto ex = asio::get_associated_executor(handler);
        asio::io_context* io = io_context_of(asio::any_io_executor(ex));
        auto checked = check(req);
        Easy easy = checked && io ? Easy(curl_easy_init()) : Easy();
        if (!easy) {
            HttpError e =
                checked ? error(HttpError::Kind::Builder, "builder error") : checked.error();
            asio::post(ex, [h = std::forward<Handler>(handler), e = std::move(e)]() mutable {
                std::move(h)(Result(unexpected(std::move(e))));
            });
            return;
        }
        std::shared_ptr<Core> core = asio::use_service<LoopService>(*io).core();
        impl->note(core);

        auto t = std::make_shared<AsyncTransfer>();
        t->request = std::move(req);
        t->client = impl;
        t->checked = std::move(*checked);
        t->easy = std::move(easy);
        t->state.request = &t->request;
        t->state.easy = t->easy.get();
        set_options(t->easy.get(), t->request, t->state, t->request.timeout.value_or(impl->timeout),
                    t->checked.scheme);
        t->work =
            asio::prefer(asio::any_io_executor(ex), asio::execution::outstanding_work.tracked);
        t->handler.emplace(std::forward<Handler>(handler));
        // The wrapper holds the caller's slot itself and offers a slot of its own.
        t->slot = asio::get_associated_cancellation_slot(*t->handler);
        if (t->slot.is_connected()) {
            t->slot.assign([weak = std::weak_ptr<AsyncTransfer>(t),
                            weak_core = std::weak_ptr<Core>(core)](asio::cancellation_type type) {
                if (type == asio::cancellation_type::none) return;
                auto c = weak_core.lock();
                if (!c) return;
                c->post([weak] {
                    auto t = weak.lock();
                    if (!t) return;
                    if (t->multi) {
                        t->multi->cancel(*t);
                    } else {
                        t->canceled = true;
                    }
                });
            });
        }
        // Not posted when the context is going away: nothing would resume the task.
        core->post([core, t, client = impl->id] {
            if (t->canceled) {
                deliver(*t, unexpected(error(HttpError::Kind::Canceled, "request canceled")));
                return;
            }
            auto m = core->multi_for(client);
            if (!m) {
                deliver(*t, unexpected(error(HttpError::Kind::Builder, "builder error")));
                return;
            }
            m->add(t);
        });
    }
};

}  // namespace

Expected<Client, HttpError> Client::build(std::chrono::milliseconds timeout) {
    global_init();
    auto impl = std::make_shared<Impl>();
    impl->timeout = timeout;
    Easy first = impl->take();
    if (!first) {
        return unexpected(error(HttpError::Kind::Builder, "libcurl could not be initialised"));
    }
    impl->give_back(std::move(first));
    return Client(std::move(impl));
}

std::chrono::milliseconds Client::timeout() const {
    return impl_->timeout;
}

Expected<Response, HttpError> Client::get(const Request& request) const {
    return impl_->perform(request);
}

asio::awaitable<Expected<Response, HttpError>> Client::async_get(Request request) const {
    // Named rather than a temporary of the co_await expression: g++ 12 may destroy such
    // a temporary twice.
    Initiate initiate{impl_};
    auto result = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(
        std::move(initiate), asio::use_awaitable, std::move(request));
    co_return result;
}

}  // namespace veldrune::http_client
