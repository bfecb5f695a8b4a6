#pragma once

#include "tn/io/ipc_link.hpp"
#include "tn/io/message_stream.hpp"

#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace echo_node {

// One echo channel that a downstream node opened to this node: every message comes back
// as this node's id, a blank and the message.
class served_channel_t : public tn::io::ipc_link_t::delegate_t {
public:
    // Called once when the channel fails; the owner may destroy this object there.
    using closed_t = std::function<void(served_channel_t&)>;

    served_channel_t(std::string own_id, std::unique_ptr<tn::io::message_stream_t> stream, closed_t closed);

private:
    void on_message(const char* data, int size) override;
    void on_error(std::exception_ptr error) override;

    std::string own_id_;
    closed_t closed_;
    tn::io::ipc_link_t link_;
};

}  // namespace echo_node
