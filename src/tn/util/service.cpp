#include "tn/util/service.hpp"

namespace tn::util {

void reload_services(service_list_t& services) {
    for (auto& service : services) {
        if (service) {
            service->reload();
        }
    }
}

void destroy_services(service_list_t& services) {
    for (auto entry = services.rbegin(); entry != services.rend(); ++entry) {
        auto service = std::move(*entry);
        service.reset();
    }
}

}  // namespace tn::util
