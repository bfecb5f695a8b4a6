#include "tn/service/engine/se_adaptor.hpp"

#include "tarnd_config.pb.h"
#include "tn/io/length_prefixed_message_stream.hpp"

#include <boost/system/system_error.hpp>

#include <filesystem>
#include <system_error>

namespace tn::service::engine {

namespace {

constexpr std::uint32_t receive_buffer_size = 4096;

void create_directory(const std::string& path) {
    std::error_code error;
    std::filesystem::create_directory(path, error);
    if (error) {
        throw boost::system::system_error(boost::system::error_code(error.value(), boost::system::system_category()),
                                          "Cannot create directory " + path);
    }
}

}  // namespace

se_adaptor_t::se_adaptor_t(boost::asio::io_context& io, channel::engine::remote_scanner_t& scanner,
                           const vl::TarnDConfig& config, stat_hub_t& stats)
    : endpoint_(*this, io, "ScanEngine adaptor: "),
      config_(config),
      stats_(stats),
      clients_(io, scanner, {[this] { stats_.se_adaptor_in(); }, [this] { stats_.se_adaptor_out(); }}) {}

se_adaptor_t::~se_adaptor_t() = default;

void se_adaptor_t::reload() {
    create_directory(config_.temp_dir());
    adaptor::se::client_ipc_t::debug_ipc = config_.engine_debug_ipc();
    endpoint_.follow(config_.scan_engine_adaptor_path(), config_.trusted_group());
}

void se_adaptor_t::on_accept(io::local_acceptor_t::socket_t client) {
    using stream_t = io::length_prefixed_message_stream_t<io::local_acceptor_t::socket_t>;
    clients_.add_client(std::make_unique<stream_t>(std::move(client), receive_buffer_size));
}

}  // namespace tn::service::engine
