#pragma once

#include "tarnd_config.pb.h"
#include "tn/dns/config.hpp"
#include "tn/util/service.hpp"

#include <boost/optional.hpp>

namespace tn::service {

// Holds the resolver settings of resolv.conf while some switched-on channel finds its uplinks
// through DNS; reads the file anew on every reload in which that is so.
class dns_config_t : public util::service_t {
public:
    explicit dns_config_t(const vl::TarnDConfig& config);

    // Loads dns_resolver_conf_path when needed, else drops what is held. Errors of the
    // loader are not caught: the configuration cannot be applied.
    void reload() override;

    // Empty while DNS is not used; the resolver and channel services keep this reference.
    const boost::optional<dns::config_t>& dns_config() const { return dns_config_; }

private:
    boost::optional<dns::config_t> dns_config_;
    const vl::TarnDConfig& config_;
};

}  // namespace tn::service
