#pragma once

#include "vl/ssh/transport/transport_layer.hpp"

#include <functional>
#include <memory>
#include <set>
#include <string>

namespace vl::ssh::transport {

// Server side of SSH_MSG_SERVICE_REQUEST / SSH_MSG_SERVICE_ACCEPT (RFC 4253 section 10).
class service_acceptor_t : public transport_layer_t::delegate_t {
public:
    // (null, accepted name, transport) or (error, "", transport); called once per start.
    using handler_t = std::function<void(const exception_t*, std::string, std::unique_ptr<transport_layer_t>)>;

    void start(std::unique_ptr<transport_layer_t> transport, std::set<std::string> services, handler_t handler);

    void packet_received(boost::asio::const_buffer payload) override;
    void failed(const exception_t& error) override;

private:
    std::unique_ptr<transport_layer_t> transport_;
    std::set<std::string> services_;
    handler_t handler_;
};

// Client side: requests one service and waits for its acceptance.
class service_requestor_t : public transport_layer_t::delegate_t {
public:
    // (null, transport) or (error, null); called once per start.
    using handler_t = std::function<void(const exception_t*, std::unique_ptr<transport_layer_t>)>;

    void start(std::unique_ptr<transport_layer_t> transport, std::string service, handler_t handler);

    void packet_received(boost::asio::const_buffer payload) override;
    void failed(const exception_t& error) override;

private:
    std::unique_ptr<transport_layer_t> transport_;
    std::string service_;
    handler_t handler_;
};

}  // namespace vl::ssh::transport
