#pragma once
// The threads of the process, how many workers it runs, and the descriptor limit that
// bounds how many instances it can follow.

#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace veldrune {

// The threads of the process, each running one io_context of its own, so a task stays on
// the thread that started it; only the hand-over of each event to the socket client's
// relay crosses threads:
// - one worker per CPU that the process may use, for the instance tasks, spread over
//   them in turn; a busy instance holds up only the instances that share its worker;
// - one services thread for the metrics server, the socket accept loop and relay, the
//   fill gauge and the dedup rotation: short, latency-bound work that no instance shares,
//   so "/health" and the client's frames keep flowing while every worker is busy;
// - one thread for blocking file work (the cursor flusher's write, fsync and rename),
//   which would otherwise stall the tasks of whatever thread it ran on.
// The two extra threads sleep nearly all the time, so they do not compete with the
// workers for the CPUs counted.
class Runtime {
  public:
    // At least one worker, whatever `workers` says.
    explicit Runtime(unsigned workers);
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    // The threads are never joined: the process ends with them still waiting.
    ~Runtime();

    boost::asio::io_context& services() { return *services_; }
    boost::asio::io_context& blocking() { return *blocking_; }
    boost::asio::io_context& for_instance(std::size_t index) {
        return *workers_[index % workers_.size()];
    }

  private:
    boost::asio::io_context* start(std::string name);

    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    std::vector<std::thread> threads_;
    std::vector<boost::asio::io_context*> workers_;
    boost::asio::io_context* services_ = nullptr;
    boost::asio::io_context* blocking_ = nullptr;
};

namespace runtime {

// One worker thread per CPU that the process may use: the calling thread's affinity
// mask, lowered by a cgroup v2 quota when one is set.
unsigned worker_count();

// Each instance holds a descriptor, and up to three in a reconnect storm with cursors, so
// the soft limit inherited (1,024 under systemd) would cap the instances: raise it to the
// hard limit, as servers do, and log what the service has.
void raise_descriptor_limit();

}  // namespace runtime
}  // namespace veldrune
