#include "tn/service/url/urlcheck_adaptor.hpp"

#include "tarnd_config.pb.h"
#include "tn/io/length_prefixed_message_stream.hpp"
#include "tn/service/local_listener.hpp"
#include "tn/util/log.hpp"

namespace tn::service::url {

namespace {

constexpr std::uint32_t receive_buffer_size = 4096;

}  // namespace

urlcheck_adaptor_t::urlcheck_adaptor_t(boost::asio::io_context& io, channel::url::uplink_t& uplink,
                                       const vl::TarnDConfig& config, stat_hub_t& stats)
    : io_(io),
      listener_(std::make_unique<io::local_acceptor_t>(this, io)),
      config_(config),
      stats_(stats),
      clients_(io, uplink, {[this] { stats_.url_in(); }, [this] { stats_.url_out(); }}) {}

urlcheck_adaptor_t::~urlcheck_adaptor_t() = default;

void urlcheck_adaptor_t::reload() {
    adaptor::urlcheck::client_ipc_t::debug_ipc = config_.url_debug_ipc();
    const std::string& path = config_.url_check_adaptor_path();
    if (path == path_) {
        return;
    }
    if (path.empty()) {
        listener_ = std::make_unique<io::local_acceptor_t>(this, io_);
        path_.clear();
        util::log_notice("UrlCheck adaptor: not accepting local clients");
        return;
    }
    open_local_listener(*listener_, path, config_.trusted_group());
    path_ = path;
    util::log_notice("UrlCheck adaptor: accepting local clients at ", path);
}

void urlcheck_adaptor_t::on_accept(io::local_acceptor_t::socket_t client) {
    using stream_t = io::length_prefixed_message_stream_t<io::local_acceptor_t::socket_t>;
    clients_.add_client(std::make_unique<stream_t>(std::move(client), receive_buffer_size));
}

}  // namespace tn::service::url
