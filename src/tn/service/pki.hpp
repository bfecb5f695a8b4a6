#pragma once

#include "tn/util/service.hpp"

namespace vl {
class TarnDConfig;
}

namespace tn::service {

// Credentials of the node: keys and certificates read on every configuration.
// Not built yet: the service takes its place in the service list and does nothing.
class pki_t : public util::service_t {
public:
    explicit pki_t(const vl::TarnDConfig&) {}
};

}  // namespace tn::service
