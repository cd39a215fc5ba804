#pragma once
// One transfer on a libcurl easy handle: the checks made before anything is sent, the
// options, the callbacks that read the heads and the body, and the result with its
// error text. Shared by the blocking form and the multi loop.

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "http_client.hpp"

namespace veldrune::http_client::detail {

using Result = Expected<Response, HttpError>;

HttpError error(HttpError::Kind kind, std::string message);

struct EasyFree {
    void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;

// A request that passed the checks made before anything is sent.
struct Checked {
    std::string url;  // the written form, for error texts
    std::string scheme;
};

Expected<Checked, HttpError> check(const Request& req);

// What the callbacks of one transfer learn from the responses.
struct Transfer {
    const Request* request = nullptr;
    CURL* easy = nullptr;
    std::string body;
    bool has_location = false;
    std::optional<std::uint64_t> content_length;  // of the response being read
    bool final_head = false;                      // the head of the response that is not followed
    long final_status = 0;
    bool stopped = false;    // the header callback ended the transfer at the final head
    bool too_large = false;  // the body would pass MAX_BODY_BYTES
};

// Sets up `easy` (fresh or reset) for `req`, with `t` as the callbacks' state; both must
// outlive the transfer.
void prepare(Transfer& t, CURL* easy, const Request& req, std::chrono::milliseconds timeout,
             const Checked& checked);

// The result of the finished transfer, read before its handle is reset or freed.
Result outcome(Transfer& t, CURLcode rc, const Checked& checked);

}  // namespace veldrune::http_client::detail
