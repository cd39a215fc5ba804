/*
 * Keeps a map from host to the last event id, shared between updating threads under `mutex_`, and
 * persists it as a JSON object of strings. `load` reads the file, or starts empty when the path
 * cannot be examined. `flush` and `final_flush` are serialised by `flush_mutex_`; each copies the
 * map and writes it to a fresh temporary file beside the target, syncs it and renames it over the
 * target. After `final_flush`, later flushes write nothing. `spawn_flusher` runs `flush` on a
 * fixed period on an io_context.
 */
#include "cursor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <random>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "file_text.hpp"
#include "json_record.hpp"
#include "veldrune/error.hpp"
#include "veldrune/json.hpp"
#include "veldrune/log.hpp"
#include "veldrune/utf8.hpp"

namespace veldrune {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr const char* TARGET = "veldrune_translator::cursor";

std::error_code last_os_error() {
    // Reads errno, so it must be called straight after the failing call, before anything else can
    // change it.
    return {errno, std::system_category()};
}

// The directory that holds `path`: nothing for the empty path and the root, the empty
// path (the working directory) for a bare file name. Trailing separators and "."
// components belong to no file name, so "a/b/" and "a/b/." are both in "a".
std::optional<fs::path> parent_of(const fs::path& path) {
    std::string s = path.native();
    // Trailing separators and "." components are stripped first. For example, "a/b/." loses its
    // dot to give "a/b/", then its slash to give "a/b", whose parent is "a". "f" has the empty
    // parent, and "/" or "///" has none.
    for (;;) {
        if (s.size() > 1 && s.back() == '/') {
            s.pop_back();
        } else if (s == ".") {
            s.clear();
        } else if (s.size() >= 2 && s.ends_with("/.")) {
            // Only the dot is removed; the slash left behind is popped on the next turn.
            s.resize(s.size() - 1);
        } else {
            break;
        }
    }
    if (s.empty() || std::all_of(s.begin(), s.end(), [](char c) { return c == '/'; })) {
        return std::nullopt;
    }
    return fs::path(s).parent_path();
}

// Unicode White_Space and nothing else.
bool only_white_space(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        // A zero length marks a code point that is not white space, which ends the check.
        const std::size_t len = utf8::white_space_at(text, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

// The file's read form: an object of strings, each occurrence of a repeated host
// checked (the last one kept), in one pass over the text.
Expected<CursorMap, std::string> parse_map(std::string_view text) {
    using json_record::Detail;
    // The type name used in the message when the top level is not an object.
    constexpr std::string_view NAME = "struct CursorMap";
    auto read = [&](json_record::Value& root, CursorMap& map) -> json_record::Status {
        const auto invalid = [] { return unexpected(json_record::Error("invalid JSON")); };
        simdjson::ondemand::json_type type;
        // Each simdjson `get` returns a true error code on failure, which is reported as plain
        // invalid JSON.
        if (root.type().get(type)) return invalid();
        if (type != simdjson::ondemand::json_type::object) {
            return unexpected(json_record::invalid_type(root, NAME, Detail::Value));
        }
        simdjson::ondemand::object members;
        if (root.get_object().get(members)) return invalid();
        for (auto member : members) {
            std::string_view host, id;
            json_record::Value value;
            if (member.unescaped_key().get(host) || member.value().get(value)) return invalid();
            if (value.type().get(type)) return invalid();
            if (type != simdjson::ondemand::json_type::string) {
                return unexpected(json_record::invalid_type(value, "a string", Detail::Value));
            }
            if (value.get_string().get(id)) return invalid();
            // A repeated host overwrites the earlier one, so the last occurrence in the file wins.
            map.insert_or_assign(std::string(host), std::string(id));
        }
        return {};
    };
    return json_record::decode<CursorMap>(text, read, NAME);
}

// The temporary file of one flush: removed again unless it was renamed into place.
class TempFile {
  public:
    TempFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    // Every early return in `write_file` lands here, so a temporary file that was not renamed is
    // closed and removed.
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!persisted_) ::unlink(path_.c_str());
    }

    int fd() const { return fd_; }
    const fs::path& path() const { return path_; }
    void persisted() { persisted_ = true; }

  private:
    int fd_;
    fs::path path_;
    bool persisted_ = false;
};

constexpr std::uint32_t TEMP_ATTEMPTS = 65536;

std::string random_name(std::mt19937_64& rng) {
    static constexpr char ALNUM[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // The bound leaves out the array's terminating NUL: indices 0 to 61 pick from the 62 letters
    // and digits.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof ALNUM - 2);
    std::string name = ".tmp";
    // For example, ".tmpQ7xb2K": a hidden name in the target's own directory.
    for (int i = 0; i < 6; ++i) name += ALNUM[pick(rng)];
    return name;
}

Expected<std::unique_ptr<TempFile>, std::string> create_temp(const fs::path& dir) {
    fs::path base = dir;
    // A relative directory is made absolute first, so the stored path stays valid for the later
    // rename and unlink even if the working directory changes.
    if (base.is_relative()) {
        std::error_code ec;
        fs::path cwd = fs::current_path(ec);
        if (ec) return unexpected(os_error_text(ec));
        base = cwd / dir;
    }
    thread_local std::mt19937_64 rng{std::random_device{}()};
    for (std::uint32_t attempt = 0; attempt < TEMP_ATTEMPTS; ++attempt) {
        // Clashes this early suggest a generator that repeats itself.
        if (attempt == 3) rng.seed(std::random_device{}());
        fs::path candidate = base / random_name(rng);
        // O_EXCL makes the call fail with EEXIST when the name is taken, so an existing file is
        // never opened; the mode gives access to the owner only.
        int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) return std::make_unique<TempFile>(fd, std::move(candidate));
        // Only a name clash moves on to the next candidate; any other error ends the attempt at
        // once.
        if (errno != EEXIST) return unexpected(os_error_text(last_os_error()));
    }
    return unexpected(std::string("too many temporary files exist"));
}

Expected<void, std::string> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // `write` may accept fewer bytes than asked for, so the rest is written on the next turn;
        // EINTR retries without progress.
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected(os_error_text(last_os_error()));
        }
        // A zero-byte write is treated as an error, so the loop cannot spin forever.
        if (n == 0) return unexpected(std::string("write zero"));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Expected<void, std::string> sync_all(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return unexpected(os_error_text(last_os_error()));
    }
    return {};
}

}  // namespace

namespace {
// Each cursor gets a distinct id that slots are checked against; relaxed order is enough, because
// only uniqueness matters.
std::atomic<std::uint64_t> next_cursor_id{1};
}  // namespace

Cursor::Cursor(fs::path path, CursorMap map)
    : path_(std::move(path)),
      id_(next_cursor_id.fetch_add(1, std::memory_order_relaxed)),
      map_(std::move(map)) {}

Expected<std::shared_ptr<Cursor>, StartupError> Cursor::load(const fs::path& path) {
    std::error_code ec;
    // Only the error matters: any failure to examine the path, not just a missing file, leads to
    // an empty cursor.
    static_cast<void>(fs::status(path, ec));
    if (ec) {
        if (auto parent = parent_of(path); parent && !parent->empty()) {
            std::error_code ignored;
            // A failure here is ignored; it shows up at the first flush, when the temporary file
            // cannot be created.
            fs::create_directories(*parent, ignored);
        }
        return std::make_shared<Cursor>(path, CursorMap{});
    }

    auto text = file_text::read(path);
    if (!text) {
        return unexpected(StartupError::message(std::move(text.error()))
                              .context("reading cursor file " + path.string()));
    }
    auto map = cursor::decode(*text);
    if (!map) {
        return unexpected(StartupError::message(std::move(map.error()))
                              .context("parsing cursor file " + path.string()));
    }
    return std::make_shared<Cursor>(path, std::move(*map));
}

std::optional<std::string> Cursor::get(std::string_view host) const {
    std::lock_guard lock(mutex_);
    // Heterogeneous lookup needs a transparent hash; one short key copy is cheaper
    // than the extra type.
    auto it = map_.find(std::string(host));
    if (it == map_.end()) return std::nullopt;
    return it->second;
}

void Cursor::update(std::string_view host, std::string_view id) {
    // Called for every event: an instance already known reuses its key and value
    // storage, so the usual update allocates nothing.
    thread_local std::string key;
    key.assign(host);
    std::lock_guard lock(mutex_);
    if (auto it = map_.find(key); it != map_.end()) {
        it->second.assign(id);
        return;
    }
    map_.emplace(key, std::string(id));
}

void Cursor::update(Slot& slot, std::string_view host, std::string_view id) {
    std::lock_guard lock(mutex_);
    // A slot that was never bound, or was bound by another cursor, is bound once to this host's
    // entry. After that, `host` is not looked at, so a slot must always be used with the same
    // host.
    if (slot.owner != id_) {
        auto [it, inserted] = map_.try_emplace(std::string(host));
        slot = Slot{id_, &it->second};
    }
    slot.entry->assign(id);
}

Expected<void, StartupError> Cursor::flush() const {
    std::lock_guard serial(flush_mutex_);
    // After `final_flush`, the periodic flushes stop writing.
    if (closed_) return {};
    return write_file();
}

Expected<void, StartupError> Cursor::final_flush() {
    std::lock_guard serial(flush_mutex_);
    // The cursor is closed before writing, so later flushes stay no-ops even if this last write
    // fails.
    closed_ = true;
    return write_file();
}

// The snapshot is taken here, under the flush lock, so a flush that waited for its turn
// never writes a map older than the one before it.
Expected<void, StartupError> Cursor::write_file() const {
    CursorMap copy;
    {
        std::lock_guard lock(mutex_);
        // `mutex_` is held only for the copy; updates do not wait on the file I/O that follows.
        copy = map_;
    }
    const std::string bytes = cursor::encode(copy);

    auto parent = parent_of(path_);
    // Reached only when `path_` is empty or consists of separators.
    if (!parent) return unexpected(StartupError::message("cursor path has no parent directory"));

    auto temp = create_temp(*parent);
    if (!temp) {
        return unexpected(StartupError::message(std::move(temp.error()))
                              .context("creating tempfile in " + parent->string()));
    }
    TempFile& file = **temp;
    if (auto w = write_all(file.fd(), bytes); !w) {
        return unexpected(
            StartupError::message(std::move(w.error())).context("writing cursor tempfile"));
    }
    // The data is synced before the rename, so the name never points at a file whose content is
    // not yet on disk.
    if (auto s = sync_all(file.fd()); !s) {
        return unexpected(
            StartupError::message(std::move(s.error())).context("fsync cursor tempfile"));
    }
    // On failure, the TempFile destructor removes the temporary file and the old cursor file stays
    // as it was.
    if (::rename(file.path().c_str(), path_.c_str()) != 0) {
        return unexpected(
            StartupError::message("renaming cursor tempfile: failed to persist temporary file: " +
                                  os_error_text(last_os_error())));
    }
    // Keeps the destructor from unlinking the path that has just been renamed.
    file.persisted();
    return {};
}

namespace cursor {

std::string encode(const CursorMap& map) {
    // For example, {a: 1} becomes a brace, a line `  "a": "1"` and a closing brace on its own
    // line; entries follow the map's iteration order.
    if (map.empty()) return "{}";
    std::string out = "{";
    bool first = true;
    for (const auto& [host, id] : map) {
        out += first ? "\n  " : ",\n  ";
        first = false;
        json::write_string(out, host);
        out += ": ";
        json::write_string(out, id);
    }
    out += "\n}";
    return out;
}

Expected<CursorMap, std::string> decode(std::string_view text) {
    // An empty file, or one holding only white space, reads as an empty map instead of a parse
    // error.
    if (only_white_space(text)) return CursorMap{};
    return parse_map(text);
}

void spawn_flusher(asio::io_context& io, std::shared_ptr<Cursor> cursor, std::uint64_t flush_secs) {
    // The configuration refuses 0; a period beyond a century means "practically never"
    // and must not overflow the clock.
    const auto period = std::chrono::seconds(
        std::clamp<std::uint64_t>(flush_secs, 1, std::uint64_t{100} * 365 * 24 * 3600));
    asio::co_spawn(
        io,
        [cursor = std::move(cursor), period]() -> asio::awaitable<void> {
            // The coroutine owns a reference to the cursor, so the cursor outlives every flush it
            // starts.
            asio::steady_timer timer(co_await asio::this_coro::executor);
            // Deadlines advance by whole periods, so a late tick is followed at once by
            // the ones it missed.
            auto deadline = std::chrono::steady_clock::now() + period;
            for (;;) {
                timer.expires_at(deadline);
                co_await timer.async_wait(asio::use_awaitable);
                deadline += period;
                // A failed flush is only logged; the loop goes on, and the next tick tries again
                // with the newer map.
                if (auto flushed = cursor->flush(); !flushed) {
                    VELDRUNE_LOG(Warn, TARGET, "cursor flush failed",
                                 {"error", flushed.error().display()});
                }
            }
        },
        asio::detached);
}

}  // namespace cursor
}  // namespace veldrune
