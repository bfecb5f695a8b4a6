#pragma once

#include "tn/channel/channel_provider.hpp"
#include "tn/io/ipc_link.hpp"
#include "tn/util/callback_wrapper.hpp"

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace echo_node {

// Forwards local echo requests over one channel to the uplink node, which the provider
// gives whenever there is none; answers come back in the order of the requests. A lost
// channel fails the requests it carried; the next request asks for a new one.
class echo_uplink_t : public tn::io::ipc_link_t::delegate_t, private tn::util::callback_wrapper_t {
public:
    // The uplink's answer, or "error " and the reason.
    using answer_t = std::function<void(const std::string& reply)>;

    explicit echo_uplink_t(std::unique_ptr<tn::channel::channel_provider_t> provider);

    void forward(std::string payload, answer_t answer);

private:
    struct waiting_t {
        std::string payload;
        answer_t answer;
    };

    void on_channel(std::exception_ptr error, std::unique_ptr<tn::io::message_stream_t> stream);
    void send_waiting();
    void on_message(const char* data, int size) override;
    void on_error(std::exception_ptr error) override;

    std::unique_ptr<tn::channel::channel_provider_t> provider_;
    std::unique_ptr<tn::io::ipc_link_t> channel_;
    bool requesting_ = false;
    std::deque<waiting_t> waiting_;
    std::deque<answer_t> in_flight_;
};

}  // namespace echo_node
