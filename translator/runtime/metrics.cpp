#include "metrics.hpp"

#include <fcntl.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "veldrune/error.hpp"
#include "veldrune/log.hpp"

namespace veldrune::metrics {

constinit Family<Kind::Gauge, 1> INSTANCE_CONNECTED{
    "veldrune_translator_instance_connected",
    "1 if upstream WS for instance is currently connected",
    {"instance"}};
constinit Family<Kind::Gauge, 2> INSTANCE_SOFTWARE{
    "veldrune_translator_instance_software",
    "Detected source software per instance (info-style; value always 1)",
    {"instance", "software"}};
constinit Family<Kind::Counter, 1> EVENTS_RECEIVED_TOTAL{
    "veldrune_translator_events_received_total",
    "Streaming envelopes received per instance",
    {"instance"}};
constinit Family<Kind::Counter, 0> EVENTS_EMITTED_TOTAL{
    "veldrune_translator_events_emitted_total", "Events emitted to UDS broadcast (post-dedup)", {}};
constinit Family<Kind::Counter, 0> EVENTS_DEDUPED_TOTAL{
    "veldrune_translator_events_deduped_total", "Events suppressed by cross-instance dedup", {}};
constinit Family<Kind::Counter, 1> EVENTS_DROPPED_TOTAL{
    "veldrune_translator_events_dropped_total",
    "Events dropped before / instead of broadcast",
    {"reason"}};
constinit Family<Kind::Counter, 2> INSTANCE_DROPPED_TOTAL{
    "veldrune_translator_instance_dropped_total",
    "Per-instance drops (rate limits, parse errors, etc)",
    {"instance", "reason"}};
constinit Family<Kind::Counter, 2> PARSE_ERRORS_TOTAL{"veldrune_translator_parse_errors_total",
                                                      "Streaming envelope parse / normalize errors",
                                                      {"instance", "reason"}};
constinit Family<Kind::Counter, 1> INSTANCE_RECONNECTS_TOTAL{
    "veldrune_translator_instance_reconnects_total",
    "Per-instance WS reconnect attempts",
    {"instance"}};
constinit Family<Kind::Gauge, 1> INSTANCE_LAG_SECONDS{"veldrune_translator_instance_lag_seconds",
                                                      "now - status.created_at, last observation",
                                                      {"instance"}};
constinit Family<Kind::Gauge, 0> DEDUP_BLOOM_FILL_PERMILLE{
    "veldrune_translator_dedup_bloom_fill_permille",
    "Current dedup bloom fill, in permille (0-1000)",
    {}};

namespace {

constexpr const char* TARGET = "veldrune_translator::metrics";

// Counters and gauges are both one 64-bit atomic; the family's kind says which is live.
struct Cell {
    Counter counter;
    Gauge gauge;
};

using Key = std::vector<std::string>;
using KeyView = std::span<const std::string_view>;

std::size_t mix(std::size_t h, std::string_view part) noexcept {
    // Boost's hash_combine step: order-sensitive, so ("a","b") and ("b","a") differ.
    return h ^ (std::hash<std::string_view>{}(part) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
}

// Lets a lookup hash and compare the caller's string_views without building a Key.
struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(KeyView k) const noexcept {
        std::size_t h = 0;
        for (auto p : k) h = mix(h, p);
        return h;
    }
    std::size_t operator()(const Key& k) const noexcept {
        std::size_t h = 0;
        for (const auto& p : k) h = mix(h, p);
        return h;
    }
};

struct KeyEq {
    using is_transparent = void;
    static bool same(const Key& a, KeyView b) noexcept {
        return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                          [](const std::string& x, std::string_view y) { return x == y; });
    }
    bool operator()(const Key& a, const Key& b) const noexcept { return a == b; }
    bool operator()(const Key& a, KeyView b) const noexcept { return same(a, b); }
    bool operator()(KeyView a, const Key& b) const noexcept { return same(b, a); }
};

[[noreturn]] void programming_error(const std::string& text) {
    std::fprintf(stderr, "metrics: %s\n", text.c_str());
    std::abort();
}

bool valid_name(std::string_view s, bool colon_allowed) {
    if (s.empty()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
                  (colon_allowed && c == ':') || (i > 0 && c >= '0' && c <= '9');
        if (!ok) return false;
    }
    return true;
}

}  // namespace

// One labelled child: its values, its label pairs as the exposition writes them, and
// its value. Never moved once made, so references to its cell stay good.
struct Node {
    Key key;
    std::string labels;  // `{name="value",...}`, pairs in label-name order, values escaped
    Cell cell;
};

namespace {

void append_escaped(std::string& out, std::string_view s, bool quote) {
    const char* specials = quote ? "\\\n\"" : "\\\n";
    for (;;) {
        auto at = s.find_first_of(specials);
        out.append(s.substr(0, at));
        if (at == std::string_view::npos) return;
        char c = s[at];
        out += c == '\n' ? "\\n" : (c == '"' ? "\\\"" : "\\\\");
        s.remove_prefix(at + 1);
    }
}

template <typename T>
void append_int(std::string& out, T v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

bool key_less(const Key& a, KeyView b) {
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(),
        [](std::string_view x, std::string_view y) { return x < y; });
}

}  // namespace

class FamilyImpl {
  public:
    FamilyImpl(std::string_view name, std::string_view help, Kind kind,
               std::span<const std::string_view> labels, std::atomic<FamilyImpl*>* owner)
        : name_(name), help_(help), kind_(kind), owner_(owner) {
        if (!valid_name(name, true)) programming_error("invalid family name \"" + name_ + "\"");
        for (auto l : labels) {
            if (!valid_name(l, false) || l.starts_with("__")) {
                programming_error("invalid label name \"" + std::string(l) + "\" in " + name_);
            }
            labels_.emplace_back(l);
        }
        // Pairs go out in label-name order, whatever the declared order.
        for (std::size_t i = 0; i < labels_.size(); ++i) order_.push_back(i);
        std::sort(order_.begin(), order_.end(),
                  [this](std::size_t a, std::size_t b) { return labels_[a] < labels_[b]; });
        header_ = "# HELP " + name_ + ' ';
        append_escaped(header_, help_, false);
        header_ += "\n# TYPE " + name_ + (kind_ == Kind::Counter ? " counter\n" : " gauge\n");
    }

    Cell& child(KeyView values) {
        if (values.size() != labels_.size()) {
            programming_error("wrong number of label values for " + name_);
        }
        {
            std::shared_lock lock(mutex_);
            if (auto it = children_.find(values); it != children_.end()) return it->second->cell;
        }
        // Made outside the lock; a racing first use may make it too, and one is dropped.
        auto node = std::make_unique<Node>();
        node->key.assign(values.begin(), values.end());
        node->labels += '{';
        for (std::size_t j = 0; j < order_.size(); ++j) {
            if (j > 0) node->labels += ',';
            node->labels += labels_[order_[j]];
            node->labels += "=\"";
            append_escaped(node->labels, values[order_[j]], true);
            node->labels += '"';
        }
        node->labels += '}';

        std::unique_lock lock(mutex_);
        auto [it, inserted] = children_.try_emplace(node->key, nullptr);
        if (inserted) {
            auto at =
                std::lower_bound(sorted_.begin(), sorted_.end(), values,
                                 [](const Node* n, KeyView v) { return key_less(n->key, v); });
            sorted_.insert(at, node.get());
            it->second = std::move(node);
        }
        return it->second->cell;
    }

    Cell& plain() {
        // Checked first: a store on every update would bounce the line between cores.
        if (!has_plain_.load(std::memory_order_acquire)) {
            has_plain_.store(true, std::memory_order_release);
        }
        return plain_;
    }

    // `scratch` is reused from family to family, so a scrape allocates once for it.
    void write(std::string& out, std::vector<const Node*>& scratch) const;

    const std::string& name() const { return name_; }
    std::atomic<FamilyImpl*>* owner() const { return owner_; }

  private:
    void write_value(std::string& out, const Cell& cell) const;

    std::string name_;
    std::string help_;
    Kind kind_;
    std::vector<std::string> labels_;
    std::vector<std::size_t> order_;   // label indexes in label-name order
    std::string header_;               // the HELP and TYPE lines
    std::atomic<FamilyImpl*>* owner_;  // the family object's pointer, cleared on reset

    mutable std::shared_mutex mutex_;
    std::unordered_map<Key, std::unique_ptr<Node>, KeyHash, KeyEq> children_;
    std::vector<const Node*> sorted_;  // the children in the exposition's order
    Cell plain_;
    std::atomic<bool> has_plain_{false};
};

namespace {

class Registry {
  public:
    // The first call creates it; static initialisation of locals is once-only.
    static Registry& get() {
        static Registry registry;
        return registry;
    }

    FamilyImpl& ensure(std::atomic<FamilyImpl*>& slot, std::string_view name, std::string_view help,
                       Kind kind, std::span<const std::string_view> labels) {
        std::unique_lock lock(mutex_);
        if (auto* p = slot.load(std::memory_order_acquire)) return *p;
        for (const auto& f : families_) {
            if (f->name() == name) {
                programming_error("a family named \"" + std::string(name) +
                                  "\" is already registered");
            }
        }
        auto made = std::make_unique<FamilyImpl>(name, help, kind, labels, &slot);
        FamilyImpl* p = made.get();
        families_.push_back(std::move(made));
        auto at =
            std::lower_bound(sorted_.begin(), sorted_.end(), name,
                             [](const FamilyImpl* f, std::string_view n) { return f->name() < n; });
        sorted_.insert(at, p);
        slot.store(p, std::memory_order_release);
        return *p;
    }

    // Locks are held only to copy the lists of families and of children: formatting
    // runs unlocked, so a first use of a family or a child never waits for a scrape.
    // Families and children are never removed (but by the tests' reset).
    std::string exposition() const {
        std::vector<const FamilyImpl*> families;
        {
            std::shared_lock lock(mutex_);
            families = sorted_;
        }
        // Growing a text of several hundred kilobytes step by step costs more in copies
        // and page faults than writing it; the previous size is a close guess.
        std::string out;
        out.reserve(last_size_.load(std::memory_order_relaxed) * 9 / 8 + 256);
        std::vector<const Node*> scratch;
        for (const auto* f : families) f->write(out, scratch);
        last_size_.store(out.size(), std::memory_order_relaxed);
        return out;
    }

    void reset() {
        std::unique_lock lock(mutex_);
        for (auto& f : families_) f->owner()->store(nullptr, std::memory_order_release);
        sorted_.clear();
        families_.clear();
        detail::registry_generation.fetch_add(1, std::memory_order_acq_rel);
    }

  private:
    mutable std::shared_mutex mutex_;
    std::vector<std::unique_ptr<FamilyImpl>> families_;
    std::vector<const FamilyImpl*> sorted_;  // by name
    mutable std::atomic<std::size_t> last_size_{0};
};

}  // namespace

void FamilyImpl::write_value(std::string& out, const Cell& cell) const {
    out += ' ';
    if (kind_ == Kind::Counter) {
        append_int(out, cell.counter.get());
    } else {
        append_int(out, cell.gauge.get());
    }
    out += '\n';
}

void FamilyImpl::write(std::string& out, std::vector<const Node*>& scratch) const {
    if (labels_.empty()) {
        if (!has_plain_.load(std::memory_order_acquire)) return;
        out += header_;
        out += name_;
        write_value(out, plain_);
        return;
    }
    {
        std::shared_lock lock(mutex_);
        scratch.assign(sorted_.begin(), sorted_.end());
    }
    if (scratch.empty()) return;
    out += header_;
    for (const Node* node : scratch) {
        out += name_;
        out += node->labels;
        write_value(out, node->cell);
    }
}

template <Kind K, std::size_t N>
FamilyImpl& Family<K, N>::impl() {
    if (auto* p = impl_.load(std::memory_order_acquire)) return *p;
    return Registry::get().ensure(impl_, name_, help_, K, labels_);
}

template <Kind K, std::size_t N>
typename Family<K, N>::Child& Family<K, N>::with(
    const std::array<std::string_view, N>& values) requires(N > 0) {
    Cell& cell = impl().child(values);
    if constexpr (K == Kind::Counter) {
        return cell.counter;
    } else {
        return cell.gauge;
    }
}

template <Kind K, std::size_t N>
typename Family<K, N>::Child& Family<K, N>::value() requires(N == 0) {
    Cell& cell = impl().plain();
    if constexpr (K == Kind::Counter) {
        return cell.counter;
    } else {
        return cell.gauge;
    }
}

// Member by member: clang 14 instantiates every member of an explicitly instantiated
// class, also those whose constraints exclude them.
template Counter& Family<Kind::Counter, 0>::value();
template Counter& Family<Kind::Counter, 1>::with(const std::array<std::string_view, 1>&);
template Counter& Family<Kind::Counter, 2>::with(const std::array<std::string_view, 2>&);
template Gauge& Family<Kind::Gauge, 0>::value();
template Gauge& Family<Kind::Gauge, 1>::with(const std::array<std::string_view, 1>&);
template Gauge& Family<Kind::Gauge, 2>::with(const std::array<std::string_view, 2>&);

std::string exposition() {
    return Registry::get().exposition();
}

void reset_registry_for_tests() {
    Registry::get().reset();
}

std::int64_t permille(double ratio) noexcept {
    double p = ratio * 1000.0;
    if (std::isnan(p)) return 0;
    // 2^63 is exact as a double; anything at or beyond it does not fit.
    constexpr double limit = 9223372036854775808.0;
    if (p >= limit) return std::numeric_limits<std::int64_t>::max();
    if (p <= -limit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(p);
}

// ---- the HTTP server ------------------------------------------------------------------

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr auto TEXT_PLAIN = "text/plain; charset=utf-8";
// A connection that sends nothing gets little time; one that has begun a request gets
// enough for a slow link; a kept-alive one may wait longer for its next request.
constexpr auto FIRST_BYTE_TIMEOUT = std::chrono::seconds(5);
constexpr auto REQUEST_TIMEOUT = std::chrono::seconds(10);
constexpr auto IDLE_TIMEOUT = std::chrono::seconds(30);
constexpr auto WRITE_TIMEOUT = std::chrono::seconds(30);

std::string error_text(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category() ||
        ec.category() == boost::system::generic_category()) {
        return os_error_text(std::error_code(ec.value(), std::system_category()));
    }
    return ec.message();
}

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

Response answer(const Request& req, http::status status, std::string body, bool typed) {
    Response res{status, req.version()};
    if (typed) res.set(http::field::content_type, TEXT_PLAIN);
    if (status == http::status::method_not_allowed) res.set(http::field::allow, "GET,HEAD");
    res.keep_alive(req.keep_alive());
    if (req.method() == http::verb::head) {
        // HEAD announces the length of the body it leaves out.
        res.content_length(body.size());
    } else {
        res.body() = std::move(body);
        res.prepare_payload();
    }
    return res;
}

Response metrics_handler(const Request& req) {
    try {
        return answer(req, http::status::ok, exposition(), true);
    } catch (const std::exception& e) {
        return answer(req, http::status::internal_server_error, e.what(), true);
    }
}

Response health(const Request& req, const ConnectedCount& connected) {
    if (connected->load(std::memory_order_relaxed) != 0) {
        return answer(req, http::status::ok, "ok\n", true);
    }
    return answer(req, http::status::service_unavailable, "no instances connected\n", true);
}

Response route(const Request& req, const ConnectedCount& connected) {
    std::string_view target = req.target();
    target = target.substr(0, target.find('?'));
    bool is_metrics = target == "/metrics";
    bool is_health = target == "/health";
    if (!is_metrics && !is_health) return answer(req, http::status::not_found, "", false);
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
        return answer(req, http::status::method_not_allowed, "", false);
    }
    return is_metrics ? metrics_handler(req) : health(req, connected);
}

using Clock = std::chrono::steady_clock;

struct Connection {
    explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
    beast::tcp_stream stream;  // used on its own strand only
    // Guarded by Connections::mutex: since when it has waited for a complete request,
    // or (busy) for its answer to be taken.
    Clock::time_point since = Clock::now();
    bool busy = false;
};

// The open connections, so that at the cap the one that has waited longest without a
// complete request can make room for a newcomer: a real request always gets a seat.
class Connections {
  public:
    void add(std::shared_ptr<Connection> c) {
        std::shared_ptr<Connection> victim;
        {
            std::lock_guard lock(mutex_);
            if (open_.size() >= MAX_CONNECTIONS) {
                // Waiting ones first, then the answer that has gone unread the longest.
                auto it = std::min_element(open_.begin(), open_.end(), [](auto& a, auto& b) {
                    return std::tie(a->busy, a->since) < std::tie(b->busy, b->since);
                });
                victim = std::move(*it);
                open_.erase(it);
            }
            open_.push_back(std::move(c));
        }
        if (victim) {
            auto ex = victim->stream.get_executor();
            asio::post(ex, [victim = std::move(victim)] {
                beast::error_code ignored;
                victim->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
                victim->stream.close();
            });
        }
    }
    void remove(const Connection* c) {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(open_.begin(), open_.end(), [c](auto& o) { return o.get() == c; });
        if (it != open_.end()) open_.erase(it);
    }
    void mark(Connection& c, bool busy) {
        std::lock_guard lock(mutex_);
        c.busy = busy;
        c.since = Clock::now();
    }

  private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<Connection>> open_;
};

asio::awaitable<void> session(std::shared_ptr<Connection> conn, ConnectedCount connected,
                              std::shared_ptr<Connections> open) {
    // However the session ends, its seat is given back.
    struct Seat {
        Connections& open;
        const Connection* conn;
        ~Seat() { open.remove(conn); }
    } seat{*open, conn.get()};
    beast::tcp_stream& stream = conn->stream;
    beast::flat_buffer buffer;
    for (bool fresh = true;; fresh = false) {
        if (buffer.size() == 0) {
            stream.expires_after(fresh ? FIRST_BYTE_TIMEOUT : IDLE_TIMEOUT);
            auto [ec, n] = co_await stream.async_read_some(buffer.prepare(1024),
                                                           asio::as_tuple(asio::use_awaitable));
            if (ec) break;
            buffer.commit(n);
        }
        Request req;
        stream.expires_after(REQUEST_TIMEOUT);
        auto [rec, rn] =
            co_await http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
        if (rec) break;  // end of stream, time-out or a malformed request: drop the connection
        open->mark(*conn, true);
        Response res = route(req, connected);
        bool keep = res.keep_alive();
        stream.expires_after(WRITE_TIMEOUT);
        auto [wec, wn] =
            co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
        if (wec || !keep) break;
        open->mark(*conn, false);
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> serve_task(asio::io_context& io, tcp::acceptor acceptor,
                                 ConnectedCount connected) {
    asio::steady_timer pause(acceptor.get_executor());
    auto open = std::make_shared<Connections>();
    boost::system::error_code ec;
    for (;;) {
        auto [aec, socket] = co_await acceptor.async_accept(asio::make_strand(io),
                                                            asio::as_tuple(asio::use_awaitable));
        if (!aec) {
            auto conn = std::make_shared<Connection>(std::move(socket));
            open->add(conn);
            auto executor = conn->stream.get_executor();
            asio::co_spawn(executor, session(std::move(conn), connected, open),
                           [](std::exception_ptr) {});
            continue;
        }
        if (aec == asio::error::operation_aborted || aec == asio::error::bad_descriptor) {
            ec = aec;  // the listener itself is gone
            break;
        }
        // One failed accept (a reset peer, no descriptors left) only costs that connection;
        // the short pause keeps a persistent condition from spinning the loop.
        pause.expires_after(std::chrono::milliseconds(10));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    VELDRUNE_LOG(Error, TARGET, "metrics server exited", {"error", error_text(ec)});
}

}  // namespace

Expected<std::uint16_t, StartupError> serve(asio::io_context& io, const SocketAddress& bind,
                                            ConnectedCount connected) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(bind.ip, ec);
    if (ec) return unexpected(StartupError::message(error_text(ec)));
    tcp::endpoint endpoint(address, bind.port);

    tcp::acceptor acceptor(io);
    auto fail = [&]() { return unexpected(StartupError::message(error_text(ec))); };
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return fail();
    ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
    acceptor.non_blocking(true, ec);
    if (ec) return fail();
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ec) return fail();
    acceptor.bind(endpoint, ec);
    if (ec) return fail();
    acceptor.listen(128, ec);
    if (ec) return fail();
    auto local = acceptor.local_endpoint(ec);
    if (ec) return fail();

    VELDRUNE_LOG(Info, TARGET, "translator metrics + health server listening",
                 {"bind", bind.to_string()});

    asio::co_spawn(io, serve_task(io, std::move(acceptor), std::move(connected)),
                   [](std::exception_ptr) {});
    return local.port();
}

}  // namespace veldrune::metrics
