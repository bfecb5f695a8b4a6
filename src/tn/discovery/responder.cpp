#include "tn/discovery/responder.hpp"

#include "tn/discovery/address.hpp"
#include "tn/discovery/protocol.pb.h"
#include "tn/util/exception.hpp"
#include "tn/util/log.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <sstream>

namespace tn::discovery {

namespace {

using boost::asio::ip::udp;

std::exception_ptr failure(const boost::system::error_code& error, const std::string& text) {
    return std::make_exception_ptr(boost::system::system_error(error, text));
}

void log_open_failure(const std::exception_ptr& error) {
    if (util::log_enabled(util::log_level_t::debug)) {
        util::log_debug("Discovery responder: ", util::exception_message(error));
    }
}

bool is_probe(const std::array<std::uint8_t, 8>& buffer, std::size_t size) {
    return size == 4 && std::all_of(buffer.begin(), buffer.begin() + 4, [](std::uint8_t b) { return b == 0; });
}

}  // namespace

responder_t::responder_t(boost::asio::io_context& io, std::uint16_t port,
                         const boost::asio::ip::tcp::endpoint& listener)
    : socket_(io) {
    const auto address = listener.address();
    const bool ipv6 = address.is_v6() && !address.to_v6().is_v4_mapped();
    if (auto error = open(ipv6 ? udp::v6() : udp::v4(), port)) {
        log_open_failure(error);
        if (!ipv6) {
            std::rethrow_exception(error);
        }
        if (auto second = open(udp::v4(), port)) {
            log_open_failure(second);
            std::rethrow_exception(second);
        }
    }

    Response response;
    const auto announced = normalize_address(address);
    if (!is_wildcard_address(announced)) {
        response.set_address(announced.to_string());
    }
    response.set_port(listener.port());
    response_ = response.SerializeAsString();
    if (util::log_enabled(util::log_level_t::debug)) {
        util::log_debug("Discovery responder: response: ", response.ShortDebugString());
    }
    receive();
}

responder_t::~responder_t() {
    token_.cancel();
    boost::system::error_code ignored;
    socket_.close(ignored);
}

udp::endpoint responder_t::local_endpoint() const { return socket_.local_endpoint(); }

std::exception_ptr responder_t::open(const udp& family, std::uint16_t port) {
    boost::system::error_code error;
    if (socket_.is_open()) {
        socket_.close(error);
        if (error) {
            return failure(error, "Cannot close UDP socket");
        }
    }
    socket_.open(family, error);
    if (error) {
        return failure(error, "Cannot open UDP socket");
    }
    if (family == udp::v6()) {
        socket_.set_option(boost::asio::ip::v6_only(false), error);
        if (error) {
            return failure(error, "Cannot set IPV6_V6ONLY to false");
        }
    }
    socket_.set_option(boost::asio::socket_base::reuse_address(true), error);
    if (error) {
        return failure(error, "Cannot reuse socket address");
    }
    const udp::endpoint wildcard(family, port);
    socket_.bind(wildcard, error);
    if (error) {
        std::ostringstream text;
        text << "Cannot bind to " << wildcard;
        return failure(error, text.str());
    }
    return nullptr;
}

void responder_t::receive() {
    socket_.async_receive_from(
        boost::asio::buffer(buffer_), sender_,
        token_.wrap([this](const boost::system::error_code& error, std::size_t size) { on_receive(error, size); }));
}

void responder_t::on_receive(const boost::system::error_code& error, std::size_t size) {
    if (error) {
        util::log_debug("Discovery responder: async_receive_from: ", error.message());
    } else if (is_probe(buffer_, size)) {
        // The answer is not waited for: the next probe may be taken at once.
        socket_.async_send_to(boost::asio::buffer(response_), sender_,
                              token_.wrap([](const boost::system::error_code& send_error, std::size_t) {
                                  if (send_error) {
                                      util::log_debug("Discovery responder: async_send_to: ", send_error.message());
                                  }
                              }));
    } else {
        util::log_debug("Discovery responder: wrong message received");
    }
    receive();
}

}  // namespace tn::discovery
