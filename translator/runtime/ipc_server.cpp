#include "ipc_server.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "metrics.hpp"
#include "veldrune/error.hpp"
#include "veldrune/ipc.hpp"
#include "veldrune/log.hpp"
#include "veldrune/utf8.hpp"

namespace veldrune::ipc_server {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using Acceptor = asio::local::stream_protocol::acceptor;

namespace {

constexpr const char* TARGET = "veldrune_translator::ipc_server";

// A gathered write of this many frames (two buffers each) fits one writev call.
constexpr std::size_t BATCH_FRAMES = 64;

// The relay lets the events of this long gather before it writes, so that under load one
// sendmsg carries many frames. While events keep coming it looks again after each window
// instead of parking, so senders find no relay to wake across threads (a wake-up costs
// the sender more than the rest of an event); one quiet window and it parks. It bounds
// the latency added to an event.
constexpr std::chrono::microseconds GATHER_WINDOW{500};

std::string error_text(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category()) {
        return os_error_text(std::error_code(ec.value(), std::system_category()));
    }
    return ec.message();
}

StartupError os_error(int err) {
    return StartupError::message(os_error_text(std::error_code(err, std::system_category())));
}

// The socket address for `path`, by the rules of a Unix pathname or abstract name.
Expected<std::pair<sockaddr_un, socklen_t>, StartupError> socket_address(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    constexpr std::size_t room = sizeof addr.sun_path;  // 108 on Linux
    const auto base = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path));
    if (!path.empty() && path[0] == '\0') {
        if (path.size() - 1 >= room) {
            return unexpected(
                StartupError::message("abstract socket name must be shorter than SUN_LEN"));
        }
        std::memcpy(addr.sun_path, path.data(), path.size());
        return std::pair{addr, static_cast<socklen_t>(base + path.size())};
    }
    if (path.find('\0') != std::string::npos) {
        return unexpected(StartupError::message("paths must not contain interior null bytes"));
    }
    if (path.size() >= room) {
        return unexpected(StartupError::message("path must be shorter than SUN_LEN"));
    }
    std::memcpy(addr.sun_path, path.data(), path.size());
    return std::pair{addr, static_cast<socklen_t>(base + path.size() + 1)};
}

Expected<int, StartupError> bind_listener(const std::string& path) {
    auto addr = socket_address(path);
    if (!addr) return unexpected(std::move(addr).error());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return unexpected(os_error(errno));
    // The kernel caps the backlog at its own maximum.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr->first), addr->second) != 0 ||
        ::listen(fd, INT_MAX) != 0) {
        int err = errno;
        ::close(fd);
        return unexpected(os_error(err));
    }
    return fd;
}

// The relay task that is current: the strand it runs on and the signal that aborts it.
struct RelayHandle {
    asio::any_io_executor strand;
    std::shared_ptr<asio::cancellation_signal> abort;
};

struct ClientSlot {
    std::mutex mutex;
    std::optional<RelayHandle> current;
};

bool cancelled(asio::cancellation_state state) {
    return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

// One client: every event becomes a frame; a lag is counted and reported and the relay
// goes on; an oversized event or a failed write drops the client at a frame boundary.
asio::awaitable<void> handle_client(Socket socket, broadcast::Receiver rx) {
    // However the task ends, the peer sees an orderly end of stream.
    struct Closer {
        Socket& s;
        ~Closer() {
            boost::system::error_code ignored;
            s.shutdown(Socket::shutdown_send, ignored);
            s.close(ignored);
        }
    };
    bool ended_on_its_own = false;
    {
        Closer closer{socket};
        try {
            std::vector<broadcast::Payload> batch;
            std::vector<ipc::FrameHeader> headers(BATCH_FRAMES);
            std::vector<asio::const_buffer> buffers;
            batch.reserve(BATCH_FRAMES);
            buffers.reserve(2 * BATCH_FRAMES);
            asio::steady_timer gather(socket.get_executor());
            bool flowing = false;  // events came in the last window

            for (;;) {
                // Gather what is ready, up to an oversized event or a lag or close
                // report, which are handled once the frames before them are out.
                std::optional<broadcast::RecvResult> next = rx.try_recv();
                if (!next) {
                    if (!flowing) next = co_await rx.recv();
                    // A cancelled wait throws, as an aborted receive does.
                    gather.expires_after(GATHER_WINDOW);
                    co_await gather.async_wait(asio::use_awaitable);
                    if (!next) next = rx.try_recv();
                    flowing = next.has_value();
                    if (!next) continue;
                }
                while (next) {
                    auto* payload = std::get_if<broadcast::Payload>(&*next);
                    if (!payload || (*payload)->size() > ipc::MAX_FRAME_BYTES) break;
                    batch.push_back(std::move(*payload));
                    next.reset();
                    if (batch.size() == BATCH_FRAMES) break;
                    next = rx.try_recv();
                }

                if (!batch.empty()) {
                    // The same bytes as one ipc::write_frame per event, in one write.
                    buffers.clear();
                    std::size_t total = 0;
                    for (std::size_t i = 0; i < batch.size(); ++i) {
                        headers[i] =
                            ipc::frame_header(static_cast<std::uint32_t>(batch[i]->size()));
                        buffers.emplace_back(headers[i].data(), headers[i].size());
                        buffers.emplace_back(batch[i]->data(), batch[i]->size());
                        total += headers[i].size() + batch[i]->size();
                    }
                    auto [ec, written] = co_await asio::async_write(
                        socket, buffers, asio::as_tuple(asio::use_awaitable));
                    batch.clear();
                    if (!ec && written != total) {
                        ec = ipc::make_error_code(ipc::FrameError::write_zero);
                    }
                    if (ec) {
                        if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
                        VELDRUNE_LOG(Warn, TARGET, "UDS write failed; dropping client",
                                     {"error", error_text(ec)});
                        break;
                    }
                }

                if (!next) continue;
                if (auto* payload = std::get_if<broadcast::Payload>(&*next)) {
                    // Refused before any byte of it is written.
                    auto ec = co_await ipc::write_frame(socket, **payload);
                    if (!ec) continue;
                    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
                    VELDRUNE_LOG(Warn, TARGET, "UDS write failed; dropping client",
                                 {"error", error_text(ec)});
                    break;
                }
                if (auto* lag = std::get_if<broadcast::Lagged>(&*next)) {
                    metrics::EVENTS_DROPPED_TOTAL.with({"uds_subscriber_lagged"}).inc(lag->missed);
                    VELDRUNE_LOG(Warn, TARGET, "UDS subscriber lagged", {"lagged", lag->missed});
                    continue;
                }
                break;  // closed
            }
            ended_on_its_own = true;
        } catch (const boost::system::system_error&) {
            // Aborted by a newer connection: the closer cuts the stream, nothing is said.
        } catch (const std::exception&) {
            // Nothing else is thrown short of memory exhaustion; end like an abort.
        }
    }
    if (ended_on_its_own) VELDRUNE_LOG(Info, TARGET, "UDS client disconnected");
}

asio::awaitable<void> accept_loop(Acceptor listener, broadcast::Sender tx,
                                  std::shared_ptr<ClientSlot> current_client) {
    asio::steady_timer pause(listener.get_executor());
    for (;;) {
        // Each relay runs on a strand of its own, so its abort signal can be emitted
        // there and never concurrently with the relay.
        asio::any_io_executor strand = asio::make_strand(listener.get_executor());
        auto [ec, socket] =
            co_await listener.async_accept(strand, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            VELDRUNE_LOG(Error, TARGET, "UDS accept error", {"error", error_text(ec)});
            pause.expires_after(std::chrono::milliseconds(500));
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        VELDRUNE_LOG(Info, TARGET, "UDS client connected");
        broadcast::Receiver rx = tx.subscribe();

        // The task keeps its signal alive until it has finished: the coroutine's own
        // cancellation state lives inside the signal's slot.
        auto abort = std::make_shared<asio::cancellation_signal>();
        asio::co_spawn(strand, handle_client(std::move(socket), std::move(rx)),
                       asio::bind_cancellation_slot(abort->slot(), [abort](std::exception_ptr) {}));

        std::lock_guard lock(current_client->mutex);
        if (current_client->current) {
            // Emitted on the task's strand, never concurrently with the task itself.
            asio::post(current_client->current->strand,
                       [old = std::move(current_client->current->abort)] {
                           old->emit(asio::cancellation_type::terminal);
                       });
        }
        current_client->current = RelayHandle{strand, std::move(abort)};
    }
}

Expected<void, StartupError> serve(asio::io_context& io, std::filesystem::path path,
                                   broadcast::Sender tx) {
    const std::string& raw = path.native();
    // A path with a NUL byte names no file: leave the file system alone and let the
    // address rules refuse it (or bind the abstract name).
    if (raw.find('\0') == std::string::npos) {
        if (auto parent = path.parent_path(); !parent.empty()) {
            std::error_code ignored;
            std::filesystem::create_directories(parent, ignored);
        }
        struct stat st {};
        if (::stat(raw.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(raw.c_str());
    }

    auto fd = bind_listener(raw);
    if (!fd) return unexpected(std::move(fd).error());
    Acceptor listener(io);
    boost::system::error_code ec;
    listener.assign(asio::local::stream_protocol(), *fd, ec);
    if (ec) {
        ::close(*fd);
        return unexpected(StartupError::message(error_text(ec)));
    }

    VELDRUNE_LOG(Info, TARGET, "UDS server listening", {"path", utf8::replace_ill_formed(raw)});

    auto current_client = std::make_shared<ClientSlot>();
    asio::co_spawn(io, accept_loop(std::move(listener), std::move(tx), current_client),
                   asio::detached);
    return {};
}

}  // namespace veldrune::ipc_server
