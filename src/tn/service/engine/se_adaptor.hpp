#pragma once

#include "tn/adaptor/se/clients.hpp"
#include "tn/channel/engine/remote_scanner.hpp"
#include "tn/service/local_adaptor.hpp"
#include "tn/service/stat_hub.hpp"

#include <boost/asio/io_context.hpp>

namespace vl {
class TarnDConfig;
}

namespace tn::service::engine {

// The scan-engine adaptor: the suite's local scanning clients connect to
// `scan_engine_adaptor_path` and have their files scanned on the uplink node's engine through
// the remote scanner, never on a local engine. It lives while the engine channel is enabled;
// each reload binds the listener again only when the path changed (clients already connected
// stay).
class se_adaptor_t final : public local_adaptor_t<adaptor::se::clients_t> {
public:
    // Binds nothing yet. The scanner, configuration and statistics must outlive the adaptor.
    // Destroying it counts every client still connected out, then closes them and the listener.
    se_adaptor_t(boost::asio::io_context& io, channel::engine::remote_scanner_t& scanner, const vl::TarnDConfig& config,
                 stat_hub_t& stats);

    // Creates `temp_dir` (one level), sets the trace switch and (re)binds when the path
    // changed. Throws on a directory that cannot be made, a path over 103 bytes, a failed
    // bind, a `trusted_group` that names no group; after a failed bind or group the adaptor
    // listens nowhere (no socket file is left) and the next reload binds again.
    void reload();

private:
    const vl::TarnDConfig& config_;
};

}  // namespace tn::service::engine
