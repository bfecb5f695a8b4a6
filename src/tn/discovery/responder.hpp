#pragma once

#include "tn/util/callback_wrapper.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <cstdint>
#include <exception>
#include <string>

namespace tn::discovery {

// Answers discovery probes (datagrams of exactly four zero bytes) on a UDP port with the
// endpoint of this node's listener for node links. Keeps no per-client state.
class responder_t {
public:
    // Binds the port (dual-stack when the listener is IPv6, falling back to IPv4), builds the
    // answer once and starts answering. Throws boost::system::system_error when no socket
    // can be bound.
    responder_t(boost::asio::io_context& io, std::uint16_t port, const boost::asio::ip::tcp::endpoint& listener);
    responder_t(const responder_t&) = delete;
    responder_t& operator=(const responder_t&) = delete;
    // Answers still in flight are abandoned.
    ~responder_t();

    // Where the UDP socket is bound.
    boost::asio::ip::udp::endpoint local_endpoint() const;

private:
    // Null on success, else the boost::system::system_error of the step that failed.
    std::exception_ptr open(const boost::asio::ip::udp& family, std::uint16_t port);
    void receive();
    void on_receive(const boost::system::error_code& error, std::size_t size);

    util::callback_wrapper_t token_;
    boost::asio::ip::udp::socket socket_;
    std::array<std::uint8_t, 8> buffer_{};
    boost::asio::ip::udp::endpoint sender_;
    std::string response_;
};

}  // namespace tn::discovery
