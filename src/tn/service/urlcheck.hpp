#pragma once

#include "tn/urlcheck/urlcheck.hpp"
#include "tn/util/service.hpp"

#include <boost/asio/io_context.hpp>

namespace tn::brannd {
class tie_t;
}

namespace tn::service {

// Link to the suite's URL checker, whose socket path BrannD gives.
// Not built yet: it holds the client and does nothing.
class urlcheck_t : public util::service_t {
public:
    urlcheck_t(boost::asio::io_context&, brannd::tie_t&) {}

    urlcheck::urlcheck_t& client() { return client_; }

private:
    urlcheck::urlcheck_t client_;
};

}  // namespace tn::service
