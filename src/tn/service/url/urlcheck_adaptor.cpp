#include "tn/service/url/urlcheck_adaptor.hpp"

#include "tarnd_config.pb.h"
#include "tn/io/length_prefixed_message_stream.hpp"

namespace tn::service::url {

namespace {

constexpr std::uint32_t receive_buffer_size = 4096;

}  // namespace

urlcheck_adaptor_t::urlcheck_adaptor_t(boost::asio::io_context& io, channel::url::uplink_t& uplink,
                                       const vl::TarnDConfig& config, stat_hub_t& stats)
    : endpoint_(*this, io, "UrlCheck adaptor: "),
      config_(config),
      stats_(stats),
      clients_(io, uplink, {[this] { stats_.url_in(); }, [this] { stats_.url_out(); }}) {}

urlcheck_adaptor_t::~urlcheck_adaptor_t() = default;

void urlcheck_adaptor_t::reload() {
    adaptor::urlcheck::client_ipc_t::debug_ipc = config_.url_debug_ipc();
    endpoint_.follow(config_.url_check_adaptor_path(), config_.trusted_group());
}

void urlcheck_adaptor_t::on_accept(io::local_acceptor_t::socket_t client) {
    using stream_t = io::length_prefixed_message_stream_t<io::local_acceptor_t::socket_t>;
    clients_.add_client(std::make_unique<stream_t>(std::move(client), receive_buffer_size));
}

}  // namespace tn::service::url
