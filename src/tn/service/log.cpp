#include "tn/service/log.hpp"

#include "cf/log.hpp"
#include "cf/log_factory.hpp"
#include "tarnd_config.pb.h"
#include "tn/util/log.hpp"
#include "vl/ssh/log.hpp"

#include <stdexcept>

namespace tn::service {

namespace {

constexpr int debug_level = 0;

}  // namespace

void log_t::reload() {
    cf_log_threshold = cf_log_level_from_config(config_.log_level());
    auto backend = cf_make_log(config_.has_actual_log() ? config_.actual_log() : vl::Log(), nullptr, nullptr);
    if (!backend) {
        // BrannD resolves "Auto" into a concrete log before it hands the configuration on.
        throw std::runtime_error("Log: the log type Auto names no log back-end");
    }
    cf_log_set(backend);
    util::log_threshold = cf_log_threshold;

    if (config_.debug_ssh()) {
        vl::ssh::set_log_function([](const std::string& line) {
            if (cf_log_threshold == debug_level) {
                cf_log_write(debug_level, "SSH: " + line);
            }
        });
        vl::ssh::set_log_levels(vl::ssh::log_level_t::trace);
    } else {
        vl::ssh::set_log_function([](const std::string& line) {
            if (cf_log_threshold == debug_level) {
                cf_log_write(debug_level, line);
            }
        });
        // Back to quiet, but for key-exchange errors.
        vl::ssh::set_log_levels(vl::ssh::log_level_t::off);
        vl::ssh::set_log_level(vl::ssh::log_facility_t::kex, vl::ssh::log_level_t::errors);
    }
}

}  // namespace tn::service
