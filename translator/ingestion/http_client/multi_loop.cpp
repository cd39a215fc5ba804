// The multi loop of the asynchronous form, after libcurl's multi-socket interface: libcurl
// says which sockets to watch and when to wake it, the io_context waits, and every call
// into the handle is made on one strand per context.

#include "http_client/multi_loop.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <optional>
#include <unordered_map>

#include "http_client/client_impl.hpp"

namespace veldrune::http_client::detail {

namespace asio = boost::asio;

namespace {

std::atomic<std::uint64_t> next_client_id{1};

struct Multi;

}  // namespace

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
        Result r = outcome(t.state, rc, t.checked);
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

}  // namespace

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

namespace {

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

}  // namespace

ClientLoops::ClientLoops() : id_(next_client_id++) {}

ClientLoops::~ClientLoops() {
    for (auto& weak : cores_) {
        try {
            if (auto core = weak.lock()) core->post([core, id = id_] { core->drop(id); });
        } catch (...) {
            // Not posted: the handle then goes when its io_context does.
        }
    }
}

void ClientLoops::note(const std::shared_ptr<Core>& core) {
    std::lock_guard lock(mutex_);
    std::erase_if(cores_, [](const std::weak_ptr<Core>& w) { return w.expired(); });
    for (const auto& w : cores_) {
        if (w.lock() == core) return;
    }
    cores_.push_back(core);
}

void async_perform(std::shared_ptr<const Client::Impl> client, Request request,
                   asio::any_io_executor caller,
                   asio::any_completion_handler<void(Result)> handler) {
    asio::io_context* io = io_context_of(caller);
    auto checked = check(request);
    Easy easy = checked && io ? Easy(curl_easy_init()) : Easy();
    if (!easy) {
        HttpError e = checked ? error(HttpError::Kind::Builder, "builder error") : checked.error();
        asio::post(caller, [h = std::move(handler), e = std::move(e)]() mutable {
            std::move(h)(Result(unexpected(std::move(e))));
        });
        return;
    }
    std::shared_ptr<Core> core = asio::use_service<LoopService>(*io).core();
    client->loops.note(core);

    auto t = std::make_shared<AsyncTransfer>();
    t->request = std::move(request);
    t->client = std::move(client);
    t->checked = std::move(*checked);
    t->easy = std::move(easy);
    prepare(t->state, t->easy.get(), t->request, t->request.timeout.value_or(t->client->timeout),
            t->checked);
    t->work = asio::prefer(caller, asio::execution::outstanding_work.tracked);
    t->handler.emplace(std::move(handler));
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
    core->post([core, t, client = t->client->loops.id()] {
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

}  // namespace veldrune::http_client::detail
