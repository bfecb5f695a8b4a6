#include "tn/service/managed_mode.hpp"

#include "application.pb.h"
#include "config_mode.pb.h"
#include "orlagent_appinfo.pb.h"
#include "tn/brannd/tie.hpp"

#include <memory>

namespace tn::service {

std::optional<bool> managed_mode_of(const vl::AppInfo& record) {
    if (record.app() != vl::APP_ORLAGENT || !record.HasExtension(vl::orlagent_info)) {
        return std::nullopt;
    }
    switch (record.GetExtension(vl::orlagent_info).config_mode()) {
    case vl::CONFIG_MODE_SPECIFIED:
        return true;
    case vl::CONFIG_MODE_FALLBACK:
        return false;
    default:
        return std::nullopt;
    }
}

managed_mode_source_t agent_managed_mode(brannd::tie_t& tie) {
    return [&tie](managed_mode_slot_t slot) {
        // The tie passes its kept records to a new subscriber inside the subscribing call.
        auto answered = std::make_shared<bool>(false);
        auto connection = tie.subscribe_to_appinfo([slot, answered](const vl::AppInfo& record) {
            if (const auto managed = managed_mode_of(record)) {
                *answered = true;
                slot(*managed);
            }
        });
        if (!*answered) {
            slot(false);
        }
        return connection;
    };
}

}  // namespace tn::service
