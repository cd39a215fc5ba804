// Gap fill over the public timeline: statuses missed while no stream was open.

#include "upstream.hpp"

namespace veldrune::upstream {

boost::asio::awaitable<Expected<void, UpstreamError>> gap_fill(const UpstreamCtx&, std::string) {
    co_return Expected<void, UpstreamError>{};
}

}  // namespace veldrune::upstream
