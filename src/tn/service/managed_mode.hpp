#pragma once

#include <boost/signals2/connection.hpp>

#include <functional>
#include <optional>

namespace vl {
class AppInfo;
}

namespace tn::brannd {
class tie_t;
}

namespace tn::service {

// Whether this node runs under the central-management server, as a subscription: the slot
// is called whenever the value is known (possibly at once, inside the subscribing call) and
// again on every new reading; repeated equal values may come. The returned connection ends
// the deliveries.
using managed_mode_slot_t = std::function<void(bool managed)>;
using managed_mode_source_t = std::function<boost::signals2::connection(managed_mode_slot_t slot)>;

// The central-management agent's reading of one application record: true while the agent
// runs on the configuration its server specified, false while it runs on its fallback
// configuration; nothing for records of other applications, records without the agent's
// extension and configuration modes this daemon does not know.
std::optional<bool> managed_mode_of(const vl::AppInfo& record);

// The mode from the agent's records that BrannD publishes. A host whose BrannD has published
// no record of the agent is not managed: the slot gets false at once unless a kept record of
// the agent answered during the subscription. The tie must outlive the source.
managed_mode_source_t agent_managed_mode(brannd::tie_t& tie);

}  // namespace tn::service
