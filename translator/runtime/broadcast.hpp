#pragma once
// The event broadcast channel: bounded, multi-producer, every receiver sees every event
// sent after it subscribed. Events are shared between receivers, never copied, and let
// go as soon as every receiver present at their send has taken them or gone: a later
// receiver could never read them. Besides its slots the channel bounds the bytes that its
// events hold, those a receiver has taken included until it lets them go. A receiver that
// falls behind either bound loses the oldest events and learns how many.
//
//   auto tx = broadcast::channel(10000);          // room for 16384 events, 256 MiB
//   auto rx = tx.subscribe();
//   tx.send(std::make_shared<const std::string>("{}"));
//   auto r = co_await rx.recv();                  // Payload, Lagged or Closed

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

namespace veldrune::broadcast {

using Payload = std::shared_ptr<const std::string>;

// The default byte bound: the slots alone (16,384 events of up to 1 MiB) would let a
// client that never reads hold 16 GiB.
inline constexpr std::size_t MAX_HELD_BYTES = std::size_t{256} << 20;

struct Lagged {
    std::uint64_t missed;
};
struct Closed {};
using RecvResult = std::variant<Payload, Lagged, Closed>;

class Shared;  // the ring and its waiters

class Receiver {
  public:
    Receiver() = default;  // receives Closed at once
    Receiver(Receiver&&) noexcept;
    Receiver& operator=(Receiver&&) noexcept;
    ~Receiver();

    // The next event, a lag report (the next call then yields the oldest event still
    // held), or Closed once every sender is gone and nothing is left. Suspends without
    // blocking a thread. Supports per-operation cancellation: a cancelled wait ends with
    // boost::system::system_error (operation_aborted), as Asio's own operations do.
    boost::asio::awaitable<RecvResult> recv();

    // As recv(), without waiting: nothing when no event is ready and senders remain.
    std::optional<RecvResult> try_recv();

  private:
    friend class Sender;
    Receiver(std::shared_ptr<Shared> shared, std::uint64_t next);
    void release() noexcept;

    std::shared_ptr<Shared> shared_;
    std::uint64_t next_ = 0;  // sequence number of the next event to read
};

class Sender {
  public:
    Sender() = default;  // sends nothing, subscribes a closed receiver
    Sender(const Sender&);
    Sender& operator=(const Sender&);
    Sender(Sender&&) noexcept;
    Sender& operator=(Sender&&) noexcept;
    ~Sender();

    // False, and the event is discarded, when no receiver exists at this moment.
    bool send(Payload payload);
    // A receiver of the events sent from now on.
    Receiver subscribe();
    std::size_t capacity() const;
    std::size_t receiver_count() const;

  private:
    friend Sender channel(std::size_t, std::size_t);
    explicit Sender(std::shared_ptr<Shared> shared);
    void release() noexcept;
    std::shared_ptr<Shared> shared_;
};

// A channel with room for at least `capacity` events (at least one), rounded up to a
// power of two, and for `max_bytes` of event bytes; it starts with no receiver. A send
// that would pass `max_bytes` first lets the oldest events go, as a full ring does; the
// newest event is always kept. Throws std::bad_alloc when the slots cannot be allocated.
Sender channel(std::size_t capacity, std::size_t max_bytes = MAX_HELD_BYTES);

}  // namespace veldrune::broadcast
