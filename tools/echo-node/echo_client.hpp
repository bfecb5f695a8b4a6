#pragma once

#include "echo_uplink.hpp"
#include "tn/discovery/discovery.hpp"
#include "tn/io/ipc_link.hpp"
#include "tn/io/message_stream.hpp"
#include "tn/util/callback_wrapper.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace echo_node {

// One local client of the echo channel. Its requests, one text message each:
//   "echo <text>"     answered by the uplink node (or by this node when it has no uplink)
//                     as "<node id> <text>", or "error <reason>"
//   "discover <ms>"   answered after that many milliseconds with "found", then a blank and
//                     the text of every endpoint the node's discovery client reported, sorted
class echo_client_t : public tn::io::ipc_link_t::delegate_t, private tn::util::callback_wrapper_t {
public:
    using closed_t = std::function<void(echo_client_t&)>;

    // `uplink` is null when the channel has no uplink.
    echo_client_t(boost::asio::io_context& io, std::string own_id, echo_uplink_t* uplink,
                  tn::discovery::discovery_t& discovery, std::unique_ptr<tn::io::message_stream_t> stream,
                  closed_t closed);
    ~echo_client_t() override;

private:
    void on_message(const char* data, int size) override;
    void on_error(std::exception_ptr error) override;
    void discover(std::chrono::milliseconds span);
    void answer(const std::string& text);

    std::string own_id_;
    echo_uplink_t* uplink_;
    tn::discovery::discovery_t& discovery_;
    closed_t closed_;
    boost::asio::steady_timer discovery_timer_;
    std::optional<std::uint32_t> discovery_id_;
    std::set<std::string> found_;
    tn::io::ipc_link_t link_;
};

}  // namespace echo_node
