#include "vl/ssh/transport/transport_layer_creator.hpp"

#include "vl/ssh/io/timer_impl.hpp"
#include "vl/ssh/transport/kex_impl.hpp"
#include "vl/ssh/transport/messages.hpp"
#include "vl/ssh/transport/transport_impl.hpp"
#include "vl/ssh/transport/transport_layer_impl.hpp"
#include "vl/ssh/util/post_destruction.hpp"

#include <boost/asio/post.hpp>

namespace vl::ssh::transport {

namespace {}  // namespace

void transport_layer_creator_t::create_transport_layer(std::unique_ptr<io::socket_t> socket, role_t role,
                                                       factory_maker_t maker, handler_t handler) {
    role_ = role;
    maker_ = std::move(maker);
    handler_ = std::move(handler);
    buffered_ = std::make_shared<io::buffered_io_t>(io_, std::move(socket), input_buffer_size);
    version_exchange_.start(buffered_, role_,
                            [this](const boost::system::error_code& error, std::string own, std::string peer) {
                                version_exchanged(error, std::move(own), std::move(peer));
                            });
}

void transport_layer_creator_t::version_exchanged(const boost::system::error_code& error, std::string own,
                                                  std::string peer) {
    auto buffered = std::move(buffered_);
    if (error) {
        buffered->stop();
        finish(exception_t(error, reason_code(disconnect_reason_t::protocol_error), {}), nullptr);
        return;
    }
    auto packets = std::make_unique<transport_impl_t>(buffered);
    auto kex = std::make_unique<kex_impl_t>(io_, maker_, role_, std::move(own), std::move(peer));
    auto timer = std::make_unique<io::timer_impl_t>(io_);
    transport_ =
        std::make_unique<transport_layer_impl_t>(io_, this, std::move(kex), std::move(packets), std::move(timer));
}

void transport_layer_creator_t::kex_done() {
    if (!transport_) {
        return;  // a re-key before the caller took the transport over
    }
    if (role_ == role_t::client) {
        service_requestor_.start(std::move(transport_), service_,
                                 [this](const exception_t* error, std::unique_ptr<transport_layer_t> transport) {
                                     finish(error ? std::optional<exception_t>(*error) : std::nullopt,
                                            std::move(transport));
                                 });
    } else {
        service_acceptor_.start(
            std::move(transport_), {service_},
            [this](const exception_t* error, std::string, std::unique_ptr<transport_layer_t> transport) {
                if (error) {
                    transport_ = std::move(transport);  // destroyed through the event loop
                    finish(*error, nullptr);
                } else {
                    finish(std::nullopt, std::move(transport));
                }
            });
    }
}

void transport_layer_creator_t::failed(const exception_t& error) { finish(error, nullptr); }

void transport_layer_creator_t::finish(std::optional<exception_t> error, std::unique_ptr<transport_layer_t> transport) {
    util::post_destruction(io_, std::move(transport_));
    auto handler = std::move(handler_);
    handler_ = nullptr;
    if (!handler) {
        return;
    }
    if (!error) {
        // Called at once, so the caller becomes the transport's delegate before any further
        // packet or failure can reach the service step.
        handler(nullptr, std::move(transport));
        return;
    }
    // A failure is reported through the event loop: the failing transport layer may still be
    // running its own callback, and the caller may destroy this creator from the handler.
    boost::asio::post(io_, token_.wrap([handler = std::move(handler), error = std::move(error)]() mutable {
        handler(&*error, nullptr);
    }));
}

}  // namespace vl::ssh::transport
