#pragma once
// The last status id per instance host, and the cursor file that keeps it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "startup_error.hpp"
#include "veldrune/expected.hpp"

namespace boost::asio {
class io_context;
}

namespace veldrune {

using CursorMap = std::unordered_map<std::string, std::string>;

class Cursor {
  public:
    Cursor(std::filesystem::path path, CursorMap map);

    // Errors: "reading cursor file {}" or "parsing cursor file {}" over the cause.
    static Expected<std::shared_ptr<Cursor>, StartupError> load(const std::filesystem::path& path);

    // Where one instance's entry is, found by its first update through it; ties a
    // caller to its entry, so that later updates look nothing up.
    struct Slot {
        std::uint64_t owner = 0;  // the cursor's `id_`; 0 before the first update
        std::string* entry = nullptr;
    };

    std::optional<std::string> get(std::string_view host) const;
    void update(std::string_view host, std::string_view id);
    // The same as `update(host, id)`; `slot` is always used with the same host.
    void update(Slot& slot, std::string_view host, std::string_view id);
    // Replaces the file whole, through a temporary file and a rename. Flushes run one
    // at a time, each writing the map as it is when its turn comes; after
    // `final_flush` a flush writes nothing and succeeds.
    Expected<void, StartupError> flush() const;
    // The last flush of the process: waits for one in progress, then writes, and no
    // later flush renames an older snapshot over it.
    Expected<void, StartupError> final_flush();

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
    const std::uint64_t id_;  // unique per cursor, so a slot never outlives its map
    mutable std::mutex mutex_;
    CursorMap map_;  // entries are never removed, so a slot's entry stays put
    // Held for a whole flush, file work included; never taken under `mutex_`.
    mutable std::mutex flush_mutex_;
    bool closed_ = false;  // guarded by flush_mutex_

    Expected<void, StartupError> write_file() const;
};

namespace cursor {

// The file's written form: two-space indentation, no line feed after the brace.
std::string encode(const CursorMap& map);

// The file's read form, from text already checked to be UTF-8: white space alone is the
// empty map; the error is the JSON reader's message.
Expected<CursorMap, std::string> decode(std::string_view text);

// Flushes every `flush_secs` seconds from one period after the start; logs failures.
// Each flush blocks the thread that runs `io` for its write, fsync and rename, so `io`
// should be one that carries no event work.
void spawn_flusher(boost::asio::io_context& io, std::shared_ptr<Cursor> cursor,
                   std::uint64_t flush_secs);

}  // namespace cursor
}  // namespace veldrune
