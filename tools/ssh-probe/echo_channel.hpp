#pragma once

#include "vl/ssh/connection/channel.hpp"
#include "vl/ssh/util/callback_wrapper.hpp"

#include <array>
#include <functional>
#include <memory>

// Sends back every byte it receives on a channel's main stream, and closes the channel when
// the peer's data ends.
class echo_channel_t {
public:
    // `ended` runs once with this object, from the event loop, when the channel has ended;
    // the owner then destroys the object.
    echo_channel_t(std::unique_ptr<vl::ssh::connection::channel_t> channel, std::function<void(echo_channel_t*)> ended);

private:
    void read();
    void end();

    std::unique_ptr<vl::ssh::connection::channel_t> channel_;
    std::function<void(echo_channel_t*)> ended_;
    bool ending_ = false;
    std::array<char, 65536> buffer_;
    vl::ssh::util::callback_wrapper_t callbacks_;
};
