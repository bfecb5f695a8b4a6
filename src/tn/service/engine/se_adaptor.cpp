/*
 * Brings the scanning clients' local socket in line with the configuration. Construction wires the
 * stat hub's in and out counters into the client set; each reload prepares the directory, then the
 * trace switch, then the socket, so a directory failure leaves the listener as it was.
 */
#include "tn/service/engine/se_adaptor.hpp"

#include "tarnd_config.pb.h"

#include <boost/system/system_error.hpp>

#include <filesystem>
#include <system_error>

namespace tn::service::engine {

namespace {

// A directory that already exists is no error here, so repeated reloads pass, while a missing
// parent makes it throw.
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
    : local_adaptor_t(io, "ScanEngine adaptor: ", scanner,
                      adaptor::se::clients_t::counters_t{[hub = &stats] { hub->se_adaptor_in(); },
                                                         [hub = &stats] { hub->se_adaptor_out(); }}),
      config_(config) {}

void se_adaptor_t::reload() {
    create_directory(config_.temp_dir());
    adaptor::se::client_ipc_t::debug_ipc = config_.engine_debug_ipc();
    endpoint_.follow(config_.scan_engine_adaptor_path(), config_.trusted_group());
}

}  // namespace tn::service::engine
