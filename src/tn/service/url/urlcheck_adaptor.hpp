#pragma once

#include "tn/adaptor/urlcheck/clients.hpp"
#include "tn/channel/url/uplink.hpp"
#include "tn/service/local_adaptor.hpp"
#include "tn/service/stat_hub.hpp"

#include <boost/asio/io_context.hpp>

namespace vl {
class TarnDConfig;
}

namespace tn::service::url {

// The URL-check adaptor: the suite's local URL-check clients connect to
// `url_check_adaptor_path` and have their checks answered through the URL channel uplink.
// It lives while the URL channel is enabled; each reload binds the listener again only when
// the path changed (clients already connected stay).
class urlcheck_adaptor_t final : public local_adaptor_t<adaptor::urlcheck::clients_t> {
public:
    // Binds nothing yet. The uplink, configuration and statistics must outlive the adaptor.
    // Destroying it counts every client still connected out, then closes them and the listener.
    urlcheck_adaptor_t(boost::asio::io_context& io, channel::url::uplink_t& uplink, const vl::TarnDConfig& config,
                       stat_hub_t& stats);

    // Sets the trace switch; (re)binds when the path changed, an empty path closing the
    // listener (clients already connected stay). Throws on a path over 103 bytes,
    // a failed bind, a `trusted_group` that names no group; the adaptor then listens nowhere
    // (no socket file is left) and the next reload binds again.
    void reload();

private:
    const vl::TarnDConfig& config_;
};

}  // namespace tn::service::url
