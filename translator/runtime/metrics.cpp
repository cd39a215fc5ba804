#include "metrics.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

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

}  // namespace veldrune::metrics
