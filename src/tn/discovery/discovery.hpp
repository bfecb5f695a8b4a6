#pragma once

#include "tn/discovery/address.hpp"
#include "tn/discovery/list_text.hpp"
#include "tn/discovery/protocol.pb.h"
#include "tn/io/protobuf_parse_error.hpp"
#include "tn/util/callback_wrapper.hpp"
#include "tn/util/log.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tn::discovery {

// The asking side of node discovery. While at least one request is pending it sends sweeps
// of probes (to ff02::1 on every IPv6 interface, then to every IPv4 broadcast address), the
// next sweep one second after the last probe of the previous one, and hands every answer
// that passes the filter to every pending request. The pause between sweeps is kept by
// `Timer` (a steady timer in the daemon).
template <typename Timer>
class basic_discovery_t {
public:
    // (null, endpoint) for each accepted answer; (error, default endpoint) once when the
    // client fails, after which the request no longer exists.
    using request_callback_t = std::function<void(std::exception_ptr, boost::asio::ip::tcp::endpoint)>;
    using broadcast_provider_t = std::function<std::vector<boost::asio::ip::address_v4>()>;
    using interface_provider_t = std::function<std::vector<unsigned int>()>;
    using filter_t = std::function<bool(const boost::asio::ip::tcp::endpoint&)>;

    // Opens nothing yet; the providers are asked when a run starts.
    basic_discovery_t(boost::asio::io_context& io, broadcast_provider_t broadcasts, interface_provider_t interfaces,
                      std::uint16_t port)
        : io_(io),
          broadcast_provider_(std::move(broadcasts)),
          interface_provider_(std::move(interfaces)),
          port_(port),
          socket_(io),
          timer_(io) {}
    basic_discovery_t(const basic_discovery_t&) = delete;
    basic_discovery_t& operator=(const basic_discovery_t&) = delete;

    // Pending requests are dropped without their callbacks being called.
    ~basic_discovery_t() {
        token_.cancel();
        requests_.clear();
        timer_.cancel();
        boost::system::error_code ignored;
        socket_.close(ignored);
    }

    // Registers a request; the first pending one starts a run. Failures to start reach the
    // callbacks asynchronously; the callback is never called from inside this call.
    std::uint32_t discover(request_callback_t callback) {
        const std::uint32_t id = ++last_id_;
        requests_.emplace(id, std::move(callback));
        if (requests_.size() == 1) {
            try {
                start_run();
            } catch (const std::runtime_error&) {
                boost::asio::post(io_, token_.wrap([this, error = std::current_exception()] { close(error); }));
            }
        }
        return id;
    }

    // The request's callback is not called again once the posted removal has run. The last
    // removal stops the sweeps and closes the socket.
    void cancel(std::uint32_t id) {
        boost::asio::post(io_, token_.wrap([this, id] { remove(id); }));
    }

    // The destination port of later probes.
    void set_port(std::uint16_t port) { port_ = port; }

    // An empty filter delivers every answer.
    void set_filter(filter_t filter) { filter_ = std::move(filter); }

private:
    static constexpr std::array<std::uint8_t, 4> probe_{};

    void start_run() {
        broadcasts_.clear();
        interfaces_.clear();
        if (broadcast_provider_) {
            broadcasts_ = broadcast_provider_();
        }
        if (interface_provider_) {
            interfaces_ = interface_provider_();
        }
        if (broadcasts_.empty() && interfaces_.empty()) {
            throw std::runtime_error("No suitable network interfaces found");
        }
        if (util::log_enabled(util::log_level_t::debug)) {
            util::log_debug("Discovery: using IPv6 interfaces: ", list_text(interfaces_));
            util::log_debug("Discovery: using broadcasts: ", list_text(broadcasts_));
        }
        open_socket();
        send_from(0);
        receive();
    }

    // A dual-stack socket when IPv6 is there, else an IPv4 one; the system picks the source
    // port at the first send.
    void open_socket() {
        boost::system::error_code error;
        socket_.open(boost::asio::ip::udp::v6(), error);
        ipv6_socket_ = !error;
        if (ipv6_socket_) {
            socket_.set_option(boost::asio::ip::v6_only(false), error);
            if (error) {
                throw boost::system::system_error(error, "set_option");
            }
        } else {
            socket_.open(boost::asio::ip::udp::v4(), error);
            if (error) {
                throw boost::system::system_error(error, "open");
            }
        }
        socket_.set_option(boost::asio::socket_base::broadcast(true), error);
        if (error) {
            throw boost::system::system_error(error, "set_option");
        }
    }

    // The sweep from its destination number `next` on: the IPv6 interfaces first, then the
    // broadcast addresses, one send after the other; then the pause.
    void send_from(std::size_t next) {
        for (; next < interfaces_.size(); ++next) {
            const unsigned int index = interfaces_[next];
            boost::system::error_code error;
            socket_.set_option(boost::asio::ip::multicast::outbound_interface(index), error);
            if (error) {
                util::log_debug("Discovery: Cannot set outbound interface: ", error.message(), ": ", index);
                continue;
            }
            send_probe(boost::asio::ip::make_address_v6("ff02::1"), next + 1);
            return;
        }
        const std::size_t broadcast = next - interfaces_.size();
        if (broadcast < broadcasts_.size()) {
            const auto& address = broadcasts_[broadcast];
            if (ipv6_socket_) {
                send_probe(boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, address), next + 1);
            } else {
                send_probe(address, next + 1);
            }
            return;
        }
        timer_.expires_after(std::chrono::seconds(1));
        timer_.async_wait(token_.wrap([this](const boost::system::error_code& error) { on_timer(error); }));
    }

    void send_probe(const boost::asio::ip::address& address, std::size_t next) {
        socket_.async_send_to(boost::asio::buffer(probe_), boost::asio::ip::udp::endpoint(address, port_),
                              token_.wrap([this, next](const boost::system::error_code& error, std::size_t) {
                                  if (error == boost::asio::error::operation_aborted) {
                                      return;
                                  }
                                  if (error) {
                                      util::log_error("Discovery: async_send_to: ", error.message());
                                  }
                                  send_from(next);
                              }));
    }

    void on_timer(const boost::system::error_code& error) {
        if (error == boost::asio::error::operation_aborted) {
            return;
        }
        if (error) {
            throw boost::system::system_error(error, "Timer");
        }
        send_from(0);
    }

    void receive() {
        socket_.async_receive_from(
            boost::asio::buffer(buffer_), sender_,
            token_.wrap([this](const boost::system::error_code& error, std::size_t size) { on_receive(error, size); }));
    }

    void on_receive(const boost::system::error_code& error, std::size_t size) {
        if (error == boost::asio::error::operation_aborted) {
            return;
        }
        if (error) {
            close(std::make_exception_ptr(boost::system::system_error(error, "async_receive_from")));
            return;
        }
        try {
            deliver(endpoint_of_answer(size));
        } catch (const std::runtime_error& e) {
            util::log_debug("Discovery: ", e.what());
        }
        receive();
    }

    boost::asio::ip::tcp::endpoint endpoint_of_answer(std::size_t size) const {
        Response response;
        if (!response.ParseFromArray(buffer_.data(), static_cast<int>(size))) {
            throw io::protobuf_parse_error_t(Response::descriptor()->full_name());
        }
        if (response.port() < 1 || response.port() > 65535) {
            throw std::runtime_error("tn.discovery.Response: bad port value");
        }
        const auto address =
            response.address().empty() ? sender_.address() : boost::asio::ip::make_address(response.address());
        return {normalize_address(address), static_cast<std::uint16_t>(response.port())};
    }

    // To the requests pending when the answer arrived, in the order of their ids.
    void deliver(const boost::asio::ip::tcp::endpoint& endpoint) {
        if (filter_ && !filter_(endpoint)) {
            util::log_debug("Discovery: ignoring excluded endpoint ", endpoint);
            return;
        }
        const std::uint32_t last = last_id_;
        for (auto it = requests_.begin(); it != requests_.end() && it->first <= last; ++it) {
            it->second(nullptr, endpoint);
        }
    }

    void remove(std::uint32_t id) {
        requests_.erase(id);
        if (requests_.empty()) {
            close(nullptr);
        }
    }

    // Ends the run: drops every queued handler, closes the socket and fails every pending
    // request with `error`.
    void close(const std::exception_ptr& error) {
        token_.cancel();
        timer_.cancel();
        if (socket_.is_open()) {
            boost::system::error_code close_error;
            socket_.cancel(close_error);
            socket_.close(close_error);
            if (close_error) {
                util::log_error("Discovery: close: ", close_error.message());
            }
        }
        auto requests = std::exchange(requests_, {});
        for (auto& [id, callback] : requests) {
            callback(error, {});
        }
    }

    util::callback_wrapper_t token_;
    boost::asio::io_context& io_;
    broadcast_provider_t broadcast_provider_;
    interface_provider_t interface_provider_;
    std::uint16_t port_;
    boost::asio::ip::udp::socket socket_;
    bool ipv6_socket_ = false;
    Timer timer_;
    std::array<std::uint8_t, 128> buffer_{};
    boost::asio::ip::udp::endpoint sender_;
    filter_t filter_;
    std::map<std::uint32_t, request_callback_t> requests_;
    std::vector<boost::asio::ip::address_v4> broadcasts_;
    std::vector<unsigned int> interfaces_;
    std::uint32_t last_id_ = 0;
};

extern template class basic_discovery_t<boost::asio::steady_timer>;

// The client of the daemon.
using discovery_t = basic_discovery_t<boost::asio::steady_timer>;

}  // namespace tn::discovery
