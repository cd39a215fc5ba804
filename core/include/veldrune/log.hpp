#pragma once
// The logging facade shared by the core and the service. A call site has a level, a
// target, a fixed message and named fields; the sink installed by the service decides
// what is written and how. A call site below the filter costs one cached test.
//
//   VELDRUNE_LOG(Info, "veldrune_core::dedup", "dedup: generation rotated",
//                {"fill_ratio", ratio});

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace veldrune::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view as_str(Level level) noexcept;  // "ERROR", "WARN", ...

// One named field. Integers and doubles stay numbers; everything else is display text.
// The field only borrows its text: it lives for the duration of the call.
struct Field {
    enum class Kind : std::uint8_t { U64, I64, F64, Str };

    template <typename T>
    Field(std::string_view n, const T& v) : name(n) {
        using D = std::decay_t<T>;
        if constexpr (std::is_same_v<D, bool>) {
            kind = Kind::Str;
            str = v ? "true" : "false";
        } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
            kind = Kind::I64;
            i64 = static_cast<std::int64_t>(v);
        } else if constexpr (std::is_integral_v<D>) {
            kind = Kind::U64;
            u64 = static_cast<std::uint64_t>(v);
        } else if constexpr (std::is_floating_point_v<D>) {
            kind = Kind::F64;
            f64 = static_cast<double>(v);
        } else {
            kind = Kind::Str;
            str = std::string_view(v);
        }
    }

    std::string_view name;
    Kind kind;
    union {
        std::uint64_t u64;
        std::int64_t i64;
        double f64;
    };
    std::string_view str;
};

struct Record {
    Level level;
    std::string_view target;
    std::string_view message;
    std::span<const Field> fields;
    const char* file;
    int line;
    std::chrono::system_clock::time_point time;
};

class Sink {
  public:
    virtual ~Sink() = default;
    virtual bool enabled(Level level, std::string_view target) const = 0;
    // The most verbose level that any target enables: lets call sites below it skip
    // the per-target test altogether.
    virtual Level max_level() const { return Level::Trace; }
    virtual void write(const Record& record) = 0;
};

// Installs the process-wide sink (replacing any earlier one) and invalidates the
// call-site caches. With no sink installed nothing is enabled.
void install(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> installed();

// Uncached test, for code that needs to know before computing a field.
bool enabled(Level level, std::string_view target);

namespace detail {
extern std::atomic<std::uint32_t> generation;  // bumped on every install
extern std::atomic<std::uint8_t> max_level;    // most verbose level any target enables

struct Callsite {
    Level level;
    std::string_view target;
    std::string_view message;
    const char* file;
    int line;
    mutable std::atomic<std::uint64_t> cache{0};  // generation << 1 | enabled

    bool is_enabled() const noexcept {
        if (static_cast<std::uint8_t>(level) > max_level.load(std::memory_order_relaxed)) {
            return false;
        }
        auto c = cache.load(std::memory_order_relaxed);
        if ((c >> 1) == generation.load(std::memory_order_relaxed) + 1ull) return (c & 1) != 0;
        return refresh();
    }
    bool refresh() const noexcept;
};

void emit(const Callsite& site, std::initializer_list<Field> fields);
}  // namespace detail

}  // namespace veldrune::log

#define VELDRUNE_LOG(LEVEL, TARGET, MESSAGE, ...)                                \
    do {                                                                         \
        static const ::veldrune::log::detail::Callsite veldrune_log_site_{       \
            ::veldrune::log::Level::LEVEL, TARGET, MESSAGE, __FILE__, __LINE__}; \
        if (veldrune_log_site_.is_enabled()) {                                   \
            ::veldrune::log::detail::emit(veldrune_log_site_, {__VA_ARGS__});    \
        }                                                                        \
    } while (0)
