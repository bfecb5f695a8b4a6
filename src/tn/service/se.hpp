#pragma once

#include "tn/remote_engine/engine.hpp"
#include "tn/util/service.hpp"

#include <boost/asio/io_context.hpp>

namespace tn::brannd {
class tie_t;
}

namespace vl {
class TarnDConfig;
}

namespace tn::service {

// Link to the local scanning engine, whose socket path BrannD gives; its client is the
// engine that the engine channel serves with. Not built yet: it holds the engine and does
// nothing.
class se_t : public util::service_t {
public:
    se_t(boost::asio::io_context&, const vl::TarnDConfig&, brannd::tie_t&) {}

    remote_engine::engine_t& engine() { return engine_; }

private:
    remote_engine::engine_t engine_;
};

}  // namespace tn::service
