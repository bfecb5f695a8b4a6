/*
 * Owns the echo channel's parts and connects them. The first reload builds the optional uplink,
 * then the acceptor for channels from other nodes, then the one for local clients. Accepted
 * streams become served channels or clients kept in lists, and each one gets a callback through
 * which it asks to be removed. Clients borrow a plain pointer to the uplink, which fixes the order
 * of both set-up and teardown.
 */
#include "echo_service.hpp"

#include "tn/io/length_prefixed_message_stream.hpp"
#include "tn/service/channel_provider_factory.hpp"
#include "tn/util/log.hpp"
#include "tn/util/post_destruction.hpp"

#include <utility>

namespace echo_node {

namespace {

// Destroys the list entry of `object` in a later turn of the loop: its own callback is
// still running when it asks to go.
template <typename T>
void erase_later(boost::asio::io_context& io, std::list<std::unique_ptr<T>>& list, T& object) {
    // Entries are matched by address. The pointer is moved out before the erase, so erasing
    // removes only an empty entry; a second request for the same object finds nothing and does
    // nothing.
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->get() == &object) {
            tn::util::post_destruction(io, std::move(*it));
            list.erase(it);
            return;
        }
    }
}

}  // namespace

echo_service_t::echo_service_t(boost::asio::io_context& io, echo_settings_t settings, tn::service::link_store_t& links,
                               tn::service::node_connector_t& connector, tn::dns::service_resolver_t& resolver,
                               const boost::optional<tn::dns::config_t>& dns_config,
                               tn::service::discovery_t& discovery)
    : io_(io),
      settings_(std::move(settings)),
      links_(links),
      connector_(connector),
      resolver_(resolver),
      dns_config_(dns_config),
      discovery_(discovery) {
    tn::util::log_info("Echo channel: ", settings_.descriptor.type_name, " protocol version ",
                       tn::channel::format_version(settings_.descriptor));
}

// Clients hold a plain pointer to the uplink and must be gone before it is reset.
echo_service_t::~echo_service_t() {
    clients_.clear();
    served_.clear();
    uplink_.reset();
    local_acceptor_.reset();
    channel_acceptor_.reset();
}

// Only the first successful call does anything. If a step throws, started_ stays false and the
// next reload builds everything again.
void echo_service_t::reload() {
    if (started_) {
        return;
    }
    auto provider = tn::service::make_channel_provider(settings_.uplink, io_, settings_.descriptor, dns_config_,
                                                       resolver_, discovery_, links_, connector_);
    // Without a provider uplink_ stays null, and clients then answer echo requests with this
    // node's own id.
    if (provider) {
        uplink_ = std::make_unique<echo_uplink_t>(std::move(provider));
    }
    channel_acceptor_ =
        std::make_unique<tn::channel::channel_acceptor_t>(*this, io_, links_.store(), settings_.descriptor);
    local_acceptor_ = std::make_unique<tn::io::local_acceptor_t>(this, io_);
    // Opened after uplink_ is settled, because on_accept copies that pointer into each client and
    // a client never looks it up again.
    local_acceptor_->open(tn::io::local_acceptor_t::endpoint_t(settings_.socket_path));
    started_ = true;
    tn::util::log_notice("Echo channel: accepting local clients at ", settings_.socket_path);
}

// Sets no condition on the link: the error returned is null for every one.
std::exception_ptr echo_service_t::check_channel(tn::link::link_store_t::iterator) { return nullptr; }

void echo_service_t::on_channel(tn::link::link_store_t::iterator link,
                                std::unique_ptr<tn::io::message_stream_t> stream) {
    tn::util::log_info("Echo channel: serving ", link->second->link().name());
    served_.push_back(
        std::make_unique<served_channel_t>(links_.own_id().to_hex(), std::move(stream),
                                           [this](served_channel_t& channel) { erase_later(io_, served_, channel); }));
}

void echo_service_t::on_accept(tn::io::local_acceptor_t::socket_t client) {
    using stream_t = tn::io::length_prefixed_message_stream_t<tn::io::local_acceptor_t::socket_t>;
    // The raw uplink pointer stays valid because uplink_ is not replaced after start and the
    // destructor clears the clients first.
    clients_.push_back(
        std::make_unique<echo_client_t>(io_, links_.own_id().to_hex(), uplink_.get(), discovery_.client(),
                                        std::make_unique<stream_t>(std::move(client)),
                                        [this](echo_client_t& gone) { erase_later(io_, clients_, gone); }));
}

}  // namespace echo_node
