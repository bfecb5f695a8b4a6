#pragma once

#include "tn/dns/config.hpp"

#include <boost/asio/io_context.hpp>

namespace tn::dns {

// Resolves DNS SRV services into ordered targets with their endpoints. Not built yet: it
// keeps the resolver settings it is handed.
class service_resolver_t {
public:
    explicit service_resolver_t(boost::asio::io_context&) {}

    void set_config(const config_t& config) { config_ = config; }

private:
    config_t config_;
};

}  // namespace tn::dns
