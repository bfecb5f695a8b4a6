#pragma once

#include "tn/util/service.hpp"

namespace vl {
class TarnDConfig;
}

namespace tn::service {

// First of the services: applies the configured log level and back-end on every reload,
// before any other service logs under them, and routes the SSH library's lines.
class log_t : public util::service_t {
public:
    explicit log_t(const vl::TarnDConfig& config) : config_(config) {}

    void reload() override;

private:
    const vl::TarnDConfig& config_;
};

}  // namespace tn::service
