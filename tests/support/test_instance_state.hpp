#pragma once
// What the test instance's public face and its server share: the routes, scripts and
// records, the listeners, and the two ways one accepted connection is served.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "test_instance.hpp"

namespace veldrune::test {

struct TestInstance::State {
    struct Route {
        std::vector<HttpReply> replies;
        std::size_t next = 0;
        Handler handler;
    };

    mutable std::mutex mutex;
    std::map<std::string, Route> exact;    // path and query
    std::map<std::string, Route> by_path;  // path, any query
    std::vector<RecordedRequest> requests;
    std::vector<WsScript> ws_queue;
    std::size_t ws_queue_next = 0;
    std::optional<WsScript> ws_default;
    std::vector<std::string> ws_targets;
    std::vector<std::string> server_names;
    std::vector<std::string> ws_received;
    std::atomic<std::size_t> ws_open{0};
    std::atomic<std::size_t> ws_sent{0};
    std::atomic<std::size_t> tcp_connections{0};
    std::atomic<std::size_t> release_permits{0};
    std::atomic<bool> stopping{false};

    void add_route(std::string target, Route route) {
        std::lock_guard lock(mutex);
        auto& table = target.find('?') == std::string::npos ? by_path : exact;
        table[std::move(target)] = std::move(route);
    }

    HttpReply answer(const RecordedRequest& req) {
        Handler handler;
        {
            std::lock_guard lock(mutex);
            requests.push_back(req);
            Route* route = nullptr;
            if (auto it = exact.find(req.target); it != exact.end()) {
                route = &it->second;
            } else if (auto jt = by_path.find(req.path()); jt != by_path.end()) {
                route = &jt->second;
            }
            if (route == nullptr) return HttpReply::status_only(404);
            if (!route->handler) {
                const auto& r = route->replies[std::min(route->next, route->replies.size() - 1)];
                ++route->next;
                return r;
            }
            handler = route->handler;
        }
        // Outside the lock, so that a handler may read the records.
        return handler(req);
    }

    // The script for the next upgrade request; nullopt: none, just stay open.
    std::optional<WsScript> next_script(const std::string& target, std::size_t& connection) {
        std::lock_guard lock(mutex);
        connection = ws_targets.size();
        ws_targets.push_back(target);
        if (ws_queue_next < ws_queue.size()) return ws_queue[ws_queue_next++];
        return ws_default;
    }

    bool take_permit() {
        auto n = release_permits.load();
        while (n > 0) {
            if (release_permits.compare_exchange_weak(n, n - 1)) return true;
        }
        return false;
    }
};

struct TestInstance::Server {
    std::shared_ptr<const TestCa> ca;
    // Before the context, so that sessions destroyed with the context never outlive it.
    boost::asio::ssl::context tls{boost::asio::ssl::context::tls_server};
    boost::asio::io_context io{1};
    std::optional<boost::asio::ip::tcp::acceptor> tls_acceptor, plain_acceptor;
    std::thread thread;

    ~Server() {
        if (thread.joinable()) {
            io.stop();
            thread.join();
        }
    }
};

// One accepted connection, HTTP and WebSocket; each in a unit of its own, since the
// session code for one stream type is most of the support library's compile time.
boost::asio::awaitable<void> serve_plain_connection(std::shared_ptr<TestInstance::State> st,
                                                    boost::asio::ip::tcp::socket socket);
boost::asio::awaitable<void> serve_tls_connection(std::shared_ptr<TestInstance::State> st,
                                                  boost::asio::ip::tcp::socket socket,
                                                  boost::asio::ssl::context& tls);

}  // namespace veldrune::test
