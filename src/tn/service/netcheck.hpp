#pragma once

#include "tn/netcheck/netcheck.hpp"
#include "tn/util/service.hpp"

#include <boost/asio/io_context.hpp>

namespace tn::brannd {
class tie_t;
}

namespace tn::service {

// Link to the suite's network-check daemon, whose socket path BrannD gives.
// Not built yet: it holds the client and does nothing.
class netcheck_t : public util::service_t {
public:
    netcheck_t(boost::asio::io_context&, brannd::tie_t&) {}

    netcheck::netcheck_t& client() { return client_; }

private:
    netcheck::netcheck_t client_;
};

}  // namespace tn::service
