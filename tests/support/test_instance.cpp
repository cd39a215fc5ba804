/*
 * Implements the test instance's value helpers and its test-facing calls. Reply and
 * WebSocket-action factories fill plain structs. route stores replies or a handler through
 * State::add_route, and push_ws and set_ws_default fill the script queue. The record accessors
 * copy State's containers out under its mutex. timeline builds a handler that sorts statuses by
 * numeric id once and pages them per request from limit, min_id and since_id.
 */
#include "test_instance.hpp"

#include <algorithm>
#include <cctype>
#include <thread>

#include "test_instance_state.hpp"

namespace veldrune::test {

// ---- replies, records, actions --------------------------------------------------------

HttpReply HttpReply::json(std::string body, int status) {
    HttpReply r;
    r.status = status;
    r.headers = {{"Content-Type", "application/json; charset=utf-8"}};
    r.body = std::move(body);
    return r;
}

HttpReply HttpReply::text(std::string body, int status) {
    HttpReply r;
    r.status = status;
    r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    r.body = std::move(body);
    return r;
}

HttpReply HttpReply::redirect(std::string location, int status) {
    HttpReply r;
    r.status = status;
    r.headers = {{"Location", std::move(location)}};
    return r;
}

HttpReply HttpReply::status_only(int status) {
    HttpReply r;
    r.status = status;
    return r;
}

namespace {
// Compares byte by byte after std::tolower, so "content-type" matches "Content-Type"; strings of
// different length never match.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}
}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (iequals(k, name)) return v;
    }
    return std::nullopt;
}

// With no '?' find returns npos and substr keeps the whole target; "/a?b=1" gives "/a".
std::string RecordedRequest::path() const {
    return target.substr(0, target.find('?'));
}

std::string RecordedRequest::query() const {
    auto q = target.find('?');
    return q == std::string::npos ? std::string() : target.substr(q + 1);
}

WsAction WsAction::text(std::string message) {
    WsAction a;
    a.kind = Kind::Text;
    a.data = std::move(message);
    return a;
}

WsAction WsAction::binary(std::string bytes) {
    WsAction a;
    a.kind = Kind::Binary;
    a.data = std::move(bytes);
    return a;
}

WsAction WsAction::ping() {
    WsAction a;
    a.kind = Kind::Ping;
    return a;
}

WsAction WsAction::close(std::uint16_t code, std::string reason) {
    WsAction a;
    a.kind = Kind::Close;
    a.code = code;
    a.data = std::move(reason);
    return a;
}

WsAction WsAction::drop() {
    WsAction a;
    a.kind = Kind::Drop;
    return a;
}

WsAction WsAction::wait(std::chrono::milliseconds delay) {
    WsAction a;
    a.kind = Kind::Wait;
    a.delay = delay;
    return a;
}

WsAction WsAction::hold() {
    WsAction a;
    a.kind = Kind::Hold;
    return a;
}

WsAction WsAction::repeat(std::string message, std::size_t n) {
    WsAction a;
    a.kind = Kind::Repeat;
    a.data = std::move(message);
    a.count = n;
    return a;
}

WsScript WsScript::refuse(int status) {
    WsScript s;
    s.refuse_status = status;
    return s;
}

std::string TestInstance::host() const {
    return "localhost:" + std::to_string(port());
}
std::string TestInstance::plain_host() const {
    return "localhost:" + std::to_string(plain_port());
}
std::string TestInstance::https_url(std::string_view target) const {
    return "https://" + host() + std::string(target);
}
std::string TestInstance::http_url(std::string_view target) const {
    return "http://" + plain_host() + std::string(target);
}
std::string TestInstance::wss_base() const {
    return "wss://" + host();
}
std::string TestInstance::ws_base() const {
    return "ws://" + plain_host();
}

void TestInstance::route(std::string target, HttpReply reply) {
    route(std::move(target), std::vector<HttpReply>{std::move(reply)});
}

void TestInstance::route(std::string target, std::vector<HttpReply> replies) {
    // An empty list would leave nothing to answer with, so it is rejected before the route table
    // changes.
    if (replies.empty()) throw std::invalid_argument("TestInstance::route: no reply");
    State::Route r;
    r.replies = std::move(replies);
    state_->add_route(std::move(target), std::move(r));
}

void TestInstance::route(std::string target, Handler handler) {
    State::Route r;
    r.handler = std::move(handler);
    state_->add_route(std::move(target), std::move(r));
}

std::vector<RecordedRequest> TestInstance::requests() const {
    // Returns a copy taken under the mutex, so the caller can read it while sessions keep
    // appending.
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

std::vector<RecordedRequest> TestInstance::requests_to(std::string_view path) const {
    std::vector<RecordedRequest> out;
    // requests() returns a fresh copy, so moving its elements out is allowed; filtering by path()
    // ignores the query.
    for (auto& r : requests()) {
        if (r.path() == path) out.push_back(std::move(r));
    }
    return out;
}

std::size_t TestInstance::tcp_connections() const {
    return state_->tcp_connections;
}

void TestInstance::push_ws(WsScript script) {
    std::lock_guard lock(state_->mutex);
    state_->ws_queue.push_back(std::move(script));
}

void TestInstance::set_ws_default(WsScript script) {
    std::lock_guard lock(state_->mutex);
    state_->ws_default = std::move(script);
}

void TestInstance::release() {
    // Each call adds one permit, so two calls before any hold let two holds pass.
    ++state_->release_permits;
}

std::size_t TestInstance::ws_connections() const {
    std::lock_guard lock(state_->mutex);
    return state_->ws_targets.size();
}

std::vector<std::string> TestInstance::server_names() const {
    std::lock_guard lock(state_->mutex);
    return state_->server_names;
}

std::vector<std::string> TestInstance::ws_targets() const {
    std::lock_guard lock(state_->mutex);
    return state_->ws_targets;
}

std::size_t TestInstance::ws_open() const {
    return state_->ws_open;
}

std::vector<std::string> TestInstance::ws_received() const {
    std::lock_guard lock(state_->mutex);
    return state_->ws_received;
}

std::size_t TestInstance::ws_messages_sent() const {
    return state_->ws_sent;
}

// Checks pred before the deadline each time, so a predicate that already holds returns true even
// with a zero timeout.
bool TestInstance::wait_until(const std::function<bool()>& pred,
                              std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

namespace {

// Snowflake-style ids: a longer run of digits is the larger number.
bool id_less(const std::string& a, const std::string& b) {
    // Plain string order would put "100" before "99"; comparing lengths first gives 99 < 100, with
    // equal lengths falling back to digit-by-digit order.
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// Returns the value of the first pair named key; a bare "key" without '=' yields "", and no such
// pair yields nullopt. Values are not percent-decoded.
std::optional<std::string> query_value(const std::string& query, std::string_view key) {
    std::size_t at = 0;
    // Using <= lets an empty last pair be checked too; after the final pair, at becomes size + 1
    // and the loop stops.
    while (at <= query.size()) {
        auto end = query.find('&', at);
        if (end == std::string::npos) end = query.size();
        std::string_view pair(query.data() + at, end - at);
        auto eq = pair.find('=');
        if (pair.substr(0, eq) == key) {
            return eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1));
        }
        at = end + 1;
    }
    return std::nullopt;
}

}  // namespace

TestInstance::Handler timeline(std::vector<std::pair<std::string, std::string>> statuses) {
    // Sorted once when the handler is built, so each request can binary-search by id.
    std::sort(statuses.begin(), statuses.end(),
              [](const auto& a, const auto& b) { return id_less(a.first, b.first); });
    return [statuses = std::move(statuses)](const RecordedRequest& req) {
        const std::string q = req.query();
        std::size_t limit = 20;
        // A limit of 100 becomes 40; limit=0 gives an empty page, and a non-numeric value makes
        // std::stoul throw.
        if (auto l = query_value(q, "limit")) limit = std::min<std::size_t>(std::stoul(*l), 40);
        auto min_id = query_value(q, "min_id");
        auto since_id = query_value(q, "since_id");
        // Oldest first: the statuses newer than the id.
        auto newer_than = [&](const std::string& id) {
            return std::upper_bound(
                statuses.begin(), statuses.end(), id,
                [](const std::string& v, const auto& s) { return id_less(v, s.first); });
        };
        auto first = statuses.begin(), last = statuses.end();
        // Ids 1 to 5, limit 2, min_id=2: first points at 3 and last at 5, so the page holds 3 and
        // 4.
        if (min_id) {
            first = newer_than(*min_id);
            last = first + static_cast<std::ptrdiff_t>(
                               std::min<std::size_t>(limit, statuses.end() - first));
        } else {
            if (since_id) first = newer_than(*since_id);
            // Takes the newest statuses up to last; ids 1 to 5, limit 2, since_id=2: first starts
            // at 3 and moves to 4, giving 4 and 5. Without since_id the range starts at the
            // beginning.
            first = last - static_cast<std::ptrdiff_t>(std::min<std::size_t>(limit, last - first));
        }
        std::string body = "[";
        // Walks backwards from last so the body lists newest first, e.g. ids 4,3 or 5,4.
        for (auto it = last; it != first;) {
            --it;
            if (body.size() > 1) body += ',';
            body += it->second;
        }
        body += ']';
        return HttpReply::json(std::move(body));
    };
}

}  // namespace veldrune::test
