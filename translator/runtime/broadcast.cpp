#include "broadcast.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <limits>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/system/system_error.hpp>

namespace veldrune::broadcast {

namespace asio = boost::asio;

// Wakes one waiting receiver: a sender drops a token in, the receiver looks at the
// ring again. One per wait, made on the waiting coroutine's executor and gone with the
// wait, so that nothing tied to an execution context outlives the wait.
class Waker {
  public:
    explicit Waker(const asio::any_io_executor& ex) : mailbox(ex, 1) {}

    asio::experimental::concurrent_channel<void(boost::system::error_code)> mailbox;
    bool parked = false;  // guarded by Shared::mutex
};

using ByteCount = std::shared_ptr<std::atomic<std::size_t>>;

// An event as the channel hands it out: its bytes count against the bound for as long as
// the ring or any receiver (a relay writing it) holds it, and not a moment longer.
struct Held {
    Held(Payload e, ByteCount c) : event(std::move(e)), count(std::move(c)), bytes(size_of()) {
        count->fetch_add(bytes, std::memory_order_relaxed);
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { count->fetch_sub(bytes, std::memory_order_relaxed); }
    std::size_t size_of() const { return event ? event->size() : 0; }

    Payload event;
    ByteCount count;
    std::size_t bytes;
};

// One event and the number of receivers that have yet to take it: the last one takes
// the event itself, so an event nobody can read again holds no memory.
struct Slot {
    Payload event;
    std::size_t untaken = 0;
};

class Shared {
  public:
    Shared(std::size_t slots, std::size_t max_bytes)
        : ring(slots), mask(slots - 1), max_bytes(max_bytes) {}

    // Under the lock: what the receiver at `next` gets now, if anything.
    std::optional<RecvResult> take(std::uint64_t& next) {
        if (next < head) {
            const std::uint64_t missed = head - next;
            next = head;
            return RecvResult{Lagged{missed}};
        }
        if (next != tail) {
            Slot& slot = ring[next++ & mask];
            if (--slot.untaken == 0) return RecvResult{std::move(slot.event)};
            return RecvResult{slot.event};
        }
        if (senders == 0) return RecvResult{Closed{}};
        return std::nullopt;
    }

    // Under the lock: gives up the share of a receiver at `next` in every event still
    // held, moving out those that nobody else will take.
    void forsake(std::uint64_t next, std::vector<Payload>& released) {
        const std::uint64_t first = std::max(next, head);
        bool keep = true;  // hand the events out, to be freed outside the lock
        try {
            released.reserve(static_cast<std::size_t>(tail - first));
        } catch (const std::bad_alloc&) {
            keep = false;
        }
        for (std::uint64_t seq = first; seq != tail; ++seq) {
            Slot& slot = ring[seq & mask];
            if (--slot.untaken != 0) continue;
            if (keep) {
                released.push_back(std::move(slot.event));
            } else {
                slot.event.reset();
            }
        }
    }

    void unpark(Waker& w) {
        if (!w.parked) return;
        w.parked = false;
        for (auto it = waiting.begin(); it != waiting.end(); ++it) {
            if (it->get() == &w) {
                waiting.erase(it);
                return;
            }
        }
    }

    using WakeList = boost::container::small_vector<std::shared_ptr<Waker>, 4>;

    // Under the lock: moves every parked receiver out, keeping the list's storage.
    void collect_waiting(WakeList& out) {
        for (auto& w : waiting) {
            w->parked = false;
            out.push_back(std::move(w));
        }
        waiting.clear();
    }

    static void wake(WakeList& list) {
        for (auto& w : list) w->mailbox.try_send(boost::system::error_code{});
    }

    using Evicted = boost::container::small_vector<Payload, 2>;

    // Under the lock: lets the oldest events go until a new one (its bytes already counted)
    // fits both bounds, or nothing older is left. An event a receiver still holds frees nothing
    // when it leaves the ring, so it does not count as room made.
    void make_room(Evicted& evicted) {
        const std::size_t live = bytes->load(std::memory_order_relaxed);
        std::size_t freed = 0;
        while (head != tail && (tail - head == ring.size() || live - freed > max_bytes)) {
            Slot& slot = ring[head & mask];
            if (slot.event && slot.event.use_count() == 1) {
                freed += slot.event->size();
            }
            if (slot.event) evicted.push_back(std::move(slot.event));
            ++head;
        }
    }

    mutable std::mutex mutex;
    std::vector<Slot> ring;
    const std::uint64_t mask;
    const std::size_t max_bytes;
    const ByteCount bytes = std::make_shared<std::atomic<std::size_t>>(0);
    std::uint64_t head = 0;  // sequence number of the oldest event still held
    std::uint64_t tail = 0;  // sequence number of the next event sent
    std::size_t senders = 1;
    std::size_t receivers = 0;
    std::vector<std::shared_ptr<Waker>> waiting;
};

Sender channel(std::size_t capacity, std::size_t max_bytes) {
    constexpr std::size_t largest = std::size_t{1}
                                    << (std::numeric_limits<std::size_t>::digits - 1);
    if (capacity > largest || capacity > std::vector<Slot>().max_size()) throw std::bad_alloc();
    const std::size_t slots = std::bit_ceil(std::max<std::size_t>(capacity, 1));
    return Sender(std::make_shared<Shared>(slots, max_bytes));
}

// ---- Sender ------------------------------------------------------------------------

Sender::Sender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

Sender::Sender(const Sender& other) : shared_(other.shared_) {
    if (shared_) {
        std::lock_guard lock(shared_->mutex);
        ++shared_->senders;
    }
}

Sender& Sender::operator=(const Sender& other) {
    if (this != &other) {
        Sender copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Sender::Sender(Sender&& other) noexcept : shared_(std::move(other.shared_)) {}

Sender& Sender::operator=(Sender&& other) noexcept {
    if (this != &other) {
        release();
        shared_ = std::move(other.shared_);
    }
    return *this;
}

Sender::~Sender() {
    release();
}

void Sender::release() noexcept {
    if (!shared_) return;
    Shared::WakeList wake;
    {
        std::lock_guard lock(shared_->mutex);
        if (--shared_->senders == 0) shared_->collect_waiting(wake);
    }
    Shared::wake(wake);
    shared_.reset();
}

bool Sender::send(Payload payload) {
    if (!shared_) return false;
    Shared& s = *shared_;
    Shared::WakeList wake;
    Shared::Evicted evicted;  // freed after the lock is released
    auto held = std::make_shared<const Held>(std::move(payload), s.bytes);
    Payload event(held, held->event.get());
    held.reset();
    {
        std::lock_guard lock(s.mutex);
        if (s.receivers == 0) return false;
        // What leaves here was skipped by a lagging receiver, which learns of it.
        s.make_room(evicted);
        Slot& slot = s.ring[s.tail & s.mask];
        slot.event = std::move(event);
        slot.untaken = s.receivers;
        ++s.tail;
        if (!s.waiting.empty()) s.collect_waiting(wake);
    }
    Shared::wake(wake);
    return true;
}

Receiver Sender::subscribe() {
    if (!shared_) return Receiver();
    std::lock_guard lock(shared_->mutex);
    ++shared_->receivers;
    return Receiver(shared_, shared_->tail);
}

std::size_t Sender::capacity() const {
    return shared_ ? shared_->ring.size() : 0;
}

std::size_t Sender::receiver_count() const {
    if (!shared_) return 0;
    std::lock_guard lock(shared_->mutex);
    return shared_->receivers;
}

// ---- Receiver ----------------------------------------------------------------------

Receiver::Receiver(std::shared_ptr<Shared> shared, std::uint64_t next)
    : shared_(std::move(shared)), next_(next) {}

Receiver::Receiver(Receiver&& other) noexcept
    : shared_(std::move(other.shared_)), next_(other.next_) {}

Receiver& Receiver::operator=(Receiver&& other) noexcept {
    if (this != &other) {
        release();
        shared_ = std::move(other.shared_);
        next_ = other.next_;
    }
    return *this;
}

Receiver::~Receiver() {
    release();
}

void Receiver::release() noexcept {
    if (!shared_) return;
    std::vector<Payload> released;  // freed after the lock is released
    {
        std::lock_guard lock(shared_->mutex);
        --shared_->receivers;
        shared_->forsake(next_, released);
    }
    shared_.reset();
}

std::optional<RecvResult> Receiver::try_recv() {
    if (!shared_) return RecvResult{Closed{}};
    std::lock_guard lock(shared_->mutex);
    return shared_->take(next_);
}

asio::awaitable<RecvResult> Receiver::recv() {
    if (!shared_) co_return Closed{};
    {
        std::lock_guard lock(shared_->mutex);
        if (auto ready = shared_->take(next_)) co_return std::move(*ready);
    }

    // Takes the waker off the list however the wait ends, the coroutine's destruction
    // with its execution context included.
    struct Parking {
        Shared& shared;
        std::shared_ptr<Waker> waker;
        ~Parking() {
            std::lock_guard lock(shared.mutex);
            shared.unpark(*waker);
        }
    };
    // Not folded into the initialiser below: g++ 12 mishandles a co_await there.
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    Parking parking{*shared_, std::make_shared<Waker>(ex)};
    for (;;) {
        {
            std::lock_guard lock(shared_->mutex);
            if (auto ready = shared_->take(next_)) co_return std::move(*ready);
            if (!parking.waker->parked) {
                parking.waker->parked = true;
                shared_->waiting.push_back(parking.waker);
            }
        }
        auto [ec] =
            co_await parking.waker->mailbox.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) throw boost::system::system_error(asio::error::operation_aborted);
    }
}

}  // namespace veldrune::broadcast
