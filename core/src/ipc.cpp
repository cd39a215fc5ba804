/*
 * Turns FrameError values into boost::system error codes under their own category, so frame faults
 * travel like any system error. make_error_code pairs a value with the one category object that
 * frame_category returns.
 */
#include "veldrune/ipc.hpp"

#include <string>

#include <boost/system/errc.hpp>

namespace veldrune::ipc {
namespace {

class FrameCategory final : public boost::system::error_category {
  public:
    const char* name() const noexcept override { return "veldrune.ipc"; }

    std::string message(int ev) const override {
        switch (static_cast<FrameError>(ev)) {
            case FrameError::frame_too_large:
                return "frame exceeds MAX_FRAME_BYTES";
            case FrameError::write_zero:
                return "write zero";
        }
        // Values outside the enum fall through the switch to here.
        return "unknown frame error";
    }

    // frame_too_large compares equal to the generic invalid_argument condition; other values map
    // only to themselves in this category.
    boost::system::error_condition default_error_condition(int ev) const noexcept override {
        if (static_cast<FrameError>(ev) == FrameError::frame_too_large) {
            return boost::system::errc::make_error_condition(boost::system::errc::invalid_argument);
        }
        return {ev, *this};
    }
};

}  // namespace

const boost::system::error_category& frame_category() noexcept {
    // Built once on first call; categories compare by address, so all codes must share this
    // instance.
    static const FrameCategory category;
    return category;
}

boost::system::error_code make_error_code(FrameError e) noexcept {
    return {static_cast<int>(e), frame_category()};
}

}  // namespace veldrune::ipc
