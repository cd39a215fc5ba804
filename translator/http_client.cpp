/*
 * A blocking HTTP GET client over libcurl, plus an awaitable form that runs the same blocking
 * transfer on a small shared thread pool. Client::Impl pools reusable easy/multi handle pairs;
 * perform validates the URL, configures a handle, drives it through the multi interface so another
 * thread can abort it, and maps the outcome to a Response or an HttpError kind. async_get hands
 * requests to that pool and posts each result back to the caller's executor through a per-context
 * JobService, which aborts running transfers and keeps completions back once that context shuts
 * down. URLs in error text drop any query holding an access_token.
 */
#include "http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <list>
#include <mutex>
#include <vector>

namespace veldrune::http_client {

namespace asio = boost::asio;
using Result = Expected<Response, HttpError>;

namespace {

// Exceeding it makes libcurl return CURLE_TOO_MANY_REDIRECTS, which perform reports as a Redirect
// error.
constexpr long MAX_REDIRECTS = 10;
// Threads for requests made on the runtime's tasks; each request holds one for its
// whole transfer, so a few cover several gap fills at once.
constexpr int ASYNC_THREADS = 4;

HttpError error(HttpError::Kind kind, std::string message) {
    return {kind, std::move(message)};
}

// Status lines and header names may come in any case, so the header callback matches case-blind;
// text shorter than the prefix never matches.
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

// Scheme and host are lowered so the comparisons with "http", "https" and the default ports ignore
// case.
std::string ascii_lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// An unset variable and one set to the empty string are treated alike, so an empty SSL_CERT_FILE
// or proxy variable is never passed to libcurl.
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

// Uses libcurl's URL parser and accepts schemes it does not support, so the caller can reject them
// with its own message. A string with an embedded NUL is refused, because c_str() would cut it
// there. A part the URL lacks comes back as an empty string rather than failing the parse.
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

// Walks the '&'-separated pairs and reports whether any key is exactly access_token:
// "stream=public&access_token=t" matches at its second pair, "my_access_token=x" does not, and a
// pair without '=' is taken whole as its key.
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

// Empty when the URL does not parse, so callers always have some text to embed.
std::string url_text(std::string_view url) {
    auto n = normalized_url(url);
    return n ? *n : std::string();
}

// Rejects control bytes other than tab, and DEL, so a token holding CR or LF cannot end its header
// line early.
bool valid_header_value(std::string_view v) {
    return std::none_of(v.begin(), v.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return (b < 0x20 && b != '\t') || b == 0x7f;
    });
}

// call_once runs libcurl's global set-up only once, however many clients are built and from
// whichever threads.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One easy handle and the multi handle that drives it: the multi handle keeps the
// connection cache, so the pair is reused whole by sequential requests of one client.
struct Handle {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;

    Handle() = default;
    // Copying is deleted because two owners would each clean up the same libcurl handles.
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    // The source is left empty so its destructor frees nothing when a pair moves in or out of the
    // idle pool.
    Handle(Handle&& o) noexcept
        : easy(std::exchange(o.easy, nullptr)), multi(std::exchange(o.multi, nullptr)) {}
    // Swapping hands the target's old handles to the source, whose destructor then frees them.
    Handle& operator=(Handle&& o) noexcept {
        std::swap(easy, o.easy);
        std::swap(multi, o.multi);
        return *this;
    }
    ~Handle() {
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
    }
    // take may yield a pair where either init failed; callers check this before use.
    bool ok() const { return easy && multi; }
};

// Lets another thread abort a transfer that is under way.
struct Abort {
    std::atomic<bool> requested{false};
    std::mutex mutex;
    CURLM* multi = nullptr;  // while a transfer runs

    // The flag is set before the wakeup, so the woken loop sees it; with no transfer registered
    // yet, the flag alone stops the loop at its first check. The mutex keeps run_transfer from
    // unregistering the multi handle between the check and the wakeup.
    void request() {
        requested = true;
        std::lock_guard lock(mutex);
        if (multi) curl_multi_wakeup(multi);
    }
};

// Shared between perform and the libcurl callbacks of one transfer; it lives on perform's stack
// for the whole transfer.
struct Transfer {
    const Request* request = nullptr;
    CURL* easy = nullptr;
    std::string body;
    bool has_location = false;
    bool final_head = false;  // the head of the response that is not followed
    long final_status = 0;
    bool stopped = false;  // the header callback ended the transfer at the final head
};

// Called once per header line, for every response of a redirect chain. A status line resets
// has_location, a Location header sets it, and the blank line that ends a head decides: a 3xx with
// Location is followed, while anything else from 200 up is the final head, so a 302 without
// Location is final and 1xx heads are ignored. Returning 0 makes libcurl abort the transfer before
// the body is read, which perform recognises through stopped.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    if (ascii_iequals_prefix(line, "HTTP/")) {
        t->has_location = false;
    } else if (ascii_iequals_prefix(line, "location:")) {
        t->has_location = true;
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
        }
    }
    return size * n;
}

// Every body chunk is appended, so the whole body is held in memory.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    static_cast<Transfer*>(user)->body.append(data, size * n);
    return size * n;
}

// The URL after redirects, or the requested one when libcurl has none, always in written form;
// empty when it does not parse.
std::string effective_url(CURL* easy, const Request& req) {
    char* url = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
    return url_text(url ? std::string_view(url) : std::string_view(req.url));
}

// A 404 gives "HTTP status client error (404 Not Found) for url (...)"; every status of 500 or
// more is called a server error.
HttpError status_error(long status, const std::string& url) {
    std::string cls = status < 500 ? "client" : "server";
    return error(HttpError::Kind::Status, "HTTP status " + cls + " error (" +
                                              status_text(static_cast<int>(status)) +
                                              ") for url (" + url + ")");
}

// Configures a freshly reset handle: GET only, redirects up to MAX_REDIRECTS, http and https only
// both at the start and on redirect, and one timeout for the whole transfer. The callbacks point
// at t, which must outlive the transfer.
void set_options(CURL* easy, const Request& req, Transfer& t, std::chrono::milliseconds timeout,
                 const std::string& scheme) {
    curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    // Timeouts must not rely on signals, since transfers run on several threads at once.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    // Proxy CONNECT response heads are kept from on_header, so they cannot be taken for the final
    // head.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    // libcurl keeps its compiled-in store unless told; OpenSSL's variables name others.
    if (const char* file = env("SSL_CERT_FILE")) curl_easy_setopt(easy, CURLOPT_CAINFO, file);
    if (const char* dir = env("SSL_CERT_DIR")) curl_easy_setopt(easy, CURLOPT_CAPATH, dir);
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

// Uses the multi interface rather than a single blocking perform so that an Abort can interrupt
// it: each pass checks the flag, performs and polls for up to one second, and a wakeup from
// another thread ends the poll early. The multi handle is registered with the Abort only while the
// easy handle is attached.
CURLcode run_transfer(Handle& h, Abort* abort) {
    if (curl_multi_add_handle(h.multi, h.easy) != CURLM_OK) return CURLE_FAILED_INIT;
    if (abort) {
        std::lock_guard lock(abort->mutex);
        abort->multi = h.multi;
    }
    CURLcode rc = CURLE_OK;
    for (;;) {
        // Checked before every step, so an abort requested before registration still stops the
        // loop at once.
        if (abort && abort->requested) {
            rc = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        int running = 0;
        if (curl_multi_perform(h.multi, &running) != CURLM_OK) {
            rc = CURLE_FAILED_INIT;
            break;
        }
        if (running == 0) {
            int left = 0;
            // Stays CURLE_FAILED_INIT unless a done message for this easy handle is read.
            rc = CURLE_FAILED_INIT;
            while (CURLMsg* msg = curl_multi_info_read(h.multi, &left)) {
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == h.easy) rc = msg->data.result;
            }
            break;
        }
        curl_multi_poll(h.multi, nullptr, 0, 1000, nullptr);
    }
    if (abort) {
        std::lock_guard lock(abort->mutex);
        abort->multi = nullptr;
    }
    // Detached so the pair can go back to the pool and be reused.
    curl_multi_remove_handle(h.multi, h.easy);
    return rc;
}

}  // namespace

// ---- public helpers ---------------------------------------------------------------------

HttpError decode_error() {
    return error(HttpError::Kind::Decode, "error decoding response body");
}

// Code plus reason phrase, so 503 gives "503 Service Unavailable" and an unlisted code such as 299
// gives "299 <unknown status code>".
std::string status_text(int status) {
    const char* phrase = nullptr;
    switch (status) {
        case 100:
            phrase = "Continue";
            break;
        case 101:
            phrase = "Switching Protocols";
            break;
        case 102:
            phrase = "Processing";
            break;
        case 200:
            phrase = "OK";
            break;
        case 201:
            phrase = "Created";
            break;
        case 202:
            phrase = "Accepted";
            break;
        case 203:
            phrase = "Non Authoritative Information";
            break;
        case 204:
            phrase = "No Content";
            break;
        case 205:
            phrase = "Reset Content";
            break;
        case 206:
            phrase = "Partial Content";
            break;
        case 207:
            phrase = "Multi-Status";
            break;
        case 208:
            phrase = "Already Reported";
            break;
        case 226:
            phrase = "IM Used";
            break;
        case 300:
            phrase = "Multiple Choices";
            break;
        case 301:
            phrase = "Moved Permanently";
            break;
        case 302:
            phrase = "Found";
            break;
        case 303:
            phrase = "See Other";
            break;
        case 304:
            phrase = "Not Modified";
            break;
        case 305:
            phrase = "Use Proxy";
            break;
        case 307:
            phrase = "Temporary Redirect";
            break;
        case 308:
            phrase = "Permanent Redirect";
            break;
        case 400:
            phrase = "Bad Request";
            break;
        case 401:
            phrase = "Unauthorized";
            break;
        case 402:
            phrase = "Payment Required";
            break;
        case 403:
            phrase = "Forbidden";
            break;
        case 404:
            phrase = "Not Found";
            break;
        case 405:
            phrase = "Method Not Allowed";
            break;
        case 406:
            phrase = "Not Acceptable";
            break;
        case 407:
            phrase = "Proxy Authentication Required";
            break;
        case 408:
            phrase = "Request Timeout";
            break;
        case 409:
            phrase = "Conflict";
            break;
        case 410:
            phrase = "Gone";
            break;
        case 411:
            phrase = "Length Required";
            break;
        case 412:
            phrase = "Precondition Failed";
            break;
        case 413:
            phrase = "Payload Too Large";
            break;
        case 414:
            phrase = "URI Too Long";
            break;
        case 415:
            phrase = "Unsupported Media Type";
            break;
        case 416:
            phrase = "Range Not Satisfiable";
            break;
        case 417:
            phrase = "Expectation Failed";
            break;
        case 418:
            phrase = "I'm a teapot";
            break;
        case 421:
            phrase = "Misdirected Request";
            break;
        case 422:
            phrase = "Unprocessable Entity";
            break;
        case 423:
            phrase = "Locked";
            break;
        case 424:
            phrase = "Failed Dependency";
            break;
        case 426:
            phrase = "Upgrade Required";
            break;
        case 428:
            phrase = "Precondition Required";
            break;
        case 429:
            phrase = "Too Many Requests";
            break;
        case 431:
            phrase = "Request Header Fields Too Large";
            break;
        case 451:
            phrase = "Unavailable For Legal Reasons";
            break;
        case 500:
            phrase = "Internal Server Error";
            break;
        case 501:
            phrase = "Not Implemented";
            break;
        case 502:
            phrase = "Bad Gateway";
            break;
        case 503:
            phrase = "Service Unavailable";
            break;
        case 504:
            phrase = "Gateway Timeout";
            break;
        case 505:
            phrase = "HTTP Version Not Supported";
            break;
        case 506:
            phrase = "Variant Also Negotiates";
            break;
        case 507:
            phrase = "Insufficient Storage";
            break;
        case 508:
            phrase = "Loop Detected";
            break;
        case 510:
            phrase = "Not Extended";
            break;
        case 511:
            phrase = "Network Authentication Required";
            break;
        default:
            break;
    }
    return std::to_string(status) + " " + (phrase ? phrase : "<unknown status code>");
}

// Empty when libcurl cannot parse the URL; otherwise written_form, with default ports, empty paths
// and token-bearing queries normalised.
std::optional<std::string> normalized_url(std::string_view url) {
    auto p = parse_url(url);
    if (!p) return std::nullopt;
    return written_form(*p);
}

// ---- the client -------------------------------------------------------------------------

struct Client::Impl {
    // Used when a request sets no timeout of its own.
    std::chrono::milliseconds timeout;
    mutable std::mutex mutex;
    // Mutable so the const perform can take and return pairs; the last pair returned is the first
    // taken.
    mutable std::vector<Handle> idle;

    // Pops an idle pair under the lock, else creates one outside it; a new pair may be
    // half-initialised, which callers catch with ok().
    Handle take() const {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                Handle h = std::move(idle.back());
                idle.pop_back();
                return h;
            }
        }
        Handle h;
        h.easy = curl_easy_init();
        h.multi = curl_multi_init();
        return h;
    }

    // Returned pairs stay pooled until the Impl is destroyed, so the pool grows to the peak number
    // of concurrent requests and never shrinks.
    void give_back(Handle h) const {
        std::lock_guard lock(mutex);
        idle.push_back(std::move(h));
    }

    // Before any handle is used, an unparsable URL, an empty host, a scheme other than http or
    // https, or a bearer token with control bytes each give a Builder error. The outcome is then
    // chosen in order: a requested abort is Canceled; a reached final head is a Response, or a
    // Status error for 4xx/5xx under error_for_status; redirect failures are Redirect; a failure
    // after the final head is Body; anything else is Send.
    Result perform(const Request& req, Abort* abort) const {
        auto parts = parse_url(req.url);
        if (!parts) return unexpected(error(HttpError::Kind::Builder, "builder error"));
        if (parts->host.empty() || (parts->scheme != "http" && parts->scheme != "https")) {
            return unexpected(error(HttpError::Kind::Builder,
                                    "builder error for url (" + written_form(*parts) + ")"));
        }
        if (req.bearer_token && !valid_header_value(*req.bearer_token)) {
            return unexpected(error(HttpError::Kind::Builder, "builder error"));
        }
        std::string url = written_form(*parts);

        Handle h = take();
        if (!h.ok()) return unexpected(error(HttpError::Kind::Builder, "builder error"));
        // Clears any options a reused pair still carries before this request's are set.
        curl_easy_reset(h.easy);
        Transfer t;
        t.request = &req;
        t.easy = h.easy;
        set_options(h.easy, req, t, req.timeout.value_or(timeout), parts->scheme);
        CURLcode rc = run_transfer(h, abort);
        // Read before the reset below, which would discard the effective URL.
        std::string last_url = effective_url(h.easy, req);
        // The token stays with the handle's options until the next reset; clear it now.
        curl_easy_reset(h.easy);
        give_back(std::move(h));
        // Falls back to the validated request URL when the effective URL does not parse.
        if (last_url.empty()) last_url = url;

        // Checked before the transfer's own result, so a transfer aborted after its head arrived
        // is still reported as canceled.
        if (abort && abort->requested) {
            return unexpected(error(HttpError::Kind::Canceled, "request canceled"));
        }
        // When stopped, on_header ended the transfer at the final head, so the error code libcurl
        // returns is not a real failure and the body is dropped: a 503 with body_only_on_success
        // but without error_for_status gives Response{503} with an empty body.
        if (t.stopped || (rc == CURLE_OK && t.final_head)) {
            if (req.error_for_status && t.final_status >= 400 && t.final_status < 600) {
                return unexpected(status_error(t.final_status, last_url));
            }
            Response res;
            res.status = static_cast<int>(t.final_status);
            if (!t.stopped) res.body = std::move(t.body);
            return res;
        }
        switch (rc) {
            // Too many redirects, or a redirect to an unparsable or non-http(s) location.
            case CURLE_TOO_MANY_REDIRECTS:
            case CURLE_URL_MALFORMAT:
            case CURLE_UNSUPPORTED_PROTOCOL:
                return unexpected(error(HttpError::Kind::Redirect,
                                        "error following redirect for url (" + last_url + ")"));
            default:
                break;
        }
        // The final head arrived but the transfer failed afterwards, while its body was being
        // read.
        if (t.final_head) {
            return unexpected(error(HttpError::Kind::Body,
                                    "error reading response body for url (" + last_url + ")"));
        }
        return unexpected(
            error(HttpError::Kind::Send, "error sending request for url (" + last_url + ")"));
    }
};

// Creates and pools one handle pair up front, so a libcurl that cannot create handles is reported
// here rather than on the first request.
Expected<Client, HttpError> Client::build(std::chrono::milliseconds timeout) {
    global_init();
    auto impl = std::make_shared<Impl>();
    impl->timeout = timeout;
    Handle first = impl->take();
    if (!first.ok()) {
        return unexpected(error(HttpError::Kind::Builder, "libcurl could not be initialised"));
    }
    impl->give_back(std::move(first));
    return Client(std::move(impl));
}

std::chrono::milliseconds Client::timeout() const {
    return impl_->timeout;
}

// Blocking: the transfer runs on the calling thread and cannot be aborted.
Expected<Response, HttpError> Client::get(const Request& request) const {
    return impl_->perform(request, nullptr);
}

// ---- the asynchronous form --------------------------------------------------------------

namespace {

// Shared by every client; each async request holds a pool thread for its whole transfer, so at
// most ASYNC_THREADS transfer at once and later ones queue.
asio::thread_pool& async_pool() {
    // Never destroyed: a transfer may still run while the process exits.
    static auto* pool = new asio::thread_pool(ASYNC_THREADS);
    return *pool;
}

// One async request: the abort its transfer checks, the caller's handler until it is invoked or
// orphaned, the caller's cancellation slot, and a tracked executor.
struct Job {
    Abort abort;
    // Never assigned to: Asio 1.81's move assignment of this type recurses.
    std::optional<asio::any_completion_handler<void(Result)>> handler;
    asio::cancellation_slot slot;
    asio::any_io_executor work;  // keeps the caller's context from running out of work
};

// Tracks the jobs started from one execution context, so that destroying the context
// while transfers run neither resumes a destroyed coroutine nor posts to a dead context.
class JobService : public asio::execution_context::service {
  public:
    using key_type = JobService;
    static inline asio::execution_context::id id;

    explicit JobService(asio::execution_context& ctx) : service(ctx) {}

    // False once the context is shutting down.
    bool add(const std::shared_ptr<Job>& job) {
        // Refused after shutdown, so no job is started that could never be completed.
        std::lock_guard lock(mutex_);
        if (shut_down_) return false;
        jobs_.push_back(job);
        return true;
    }

    // Hands the result to the job's caller, unless the context is going away.
    void complete(const std::shared_ptr<Job>& job, Result result) {
        std::lock_guard lock(mutex_);
        // Removed first so that shutdown's wait for an empty list can end; only the shutdown
        // branch notifies, as only then is anyone waiting.
        jobs_.remove(job);
        if (shut_down_) {
            // Destroyed by shutdown, on the thread that destroys the context.
            orphans_.push_back(std::move(*job->handler));
            orphan_work_.push_back(std::move(job->work));
            cv_.notify_all();
            return;
        }
        // Posted under the lock: shutdown cannot begin between the check and the post,
        // and a posted completion is destroyed with the context if it never runs.
        asio::any_io_executor ex = job->work;
        // The posted task clears the slot, so a later cancellation cannot reach the finished job,
        // and releases the work guard before resuming the caller.
        asio::post(ex, [job, r = std::move(result)]() mutable {
            job->slot.clear();
            auto h = std::move(*job->handler);
            job->handler.reset();
            job->work = {};
            std::move(h)(std::move(r));
        });
    }

  private:
    // Marks shutdown, aborts every tracked transfer and blocks until each pool thread has called
    // complete, which moves its handler and work guard into the orphan lists. These are moved to
    // locals and destroyed on this thread after the lock is released.
    void shutdown() override {
        std::unique_lock lock(mutex_);
        shut_down_ = true;
        for (auto& j : jobs_) j->abort.request();
        cv_.wait(lock, [&] { return jobs_.empty(); });
        auto handlers = std::move(orphans_);
        auto work = std::move(orphan_work_);
        lock.unlock();
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::list<std::shared_ptr<Job>> jobs_;
    std::vector<asio::any_completion_handler<void(Result)>> orphans_;
    std::vector<asio::any_io_executor> orphan_work_;
    bool shut_down_ = false;
};

struct Initiate {
    std::shared_ptr<const Client::Impl> impl;

    template <typename Handler>
    void operator()(Handler&& handler, Request req) const {
        // The service is looked up in the caller's execution context, so jobs are tracked per
        // context.
        auto ex = asio::get_associated_executor(handler);
        auto& ctx = asio::query(ex, asio::execution::context);
        auto& svc = asio::use_service<JobService>(ctx);
        auto job = std::make_shared<Job>();
        job->work =
            asio::prefer(asio::any_io_executor(ex), asio::execution::outstanding_work.tracked);
        job->handler.emplace(std::forward<Handler>(handler));
        // The wrapper holds the caller's slot itself and offers a slot of its own.
        job->slot = asio::get_associated_cancellation_slot(*job->handler);
        if (!svc.add(job)) return;  // the context is going away: nothing will resume
        // Only a connected slot gets a handler; it holds the job weakly, ignores type none, and
        // does nothing once the job is gone.
        if (job->slot.is_connected()) {
            std::weak_ptr<Job> weak = job;
            job->slot.assign([weak](asio::cancellation_type type) {
                if (type == asio::cancellation_type::none) return;
                if (auto j = weak.lock()) j->abort.request();
            });
        }
        // svc is captured by reference: each job posted here was added to it, and shutdown waits
        // for every added job to reach complete before the context can go.
        asio::post(async_pool(), [impl = impl, job, &svc, req = std::move(req)]() mutable {
            Result r = impl->perform(req, &job->abort);
            svc.complete(job, std::move(r));
        });
    }
};

}  // namespace

// Suspends until the pool thread's result is posted to the coroutine's executor; cancelling the
// awaiting coroutine aborts the transfer, which then completes with a Canceled error.
asio::awaitable<Expected<Response, HttpError>> Client::async_get(Request request) const {
    // Named rather than a temporary of the co_await expression: g++ 12 may destroy such
    // a temporary twice.
    Initiate initiate{impl_};
    auto result = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(
        std::move(initiate), asio::use_awaitable, std::move(request));
    co_return result;
}

}  // namespace veldrune::http_client
