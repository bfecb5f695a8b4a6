#pragma once

#include <list>
#include <memory>

namespace tn::util {

// A long-lived component of the daemon: built once, told to re-read the held configuration
// after every applied one, stopped by being destroyed. It has no start or stop of its own.
class service_t {
public:
    service_t() = default;
    service_t(const service_t&) = delete;
    service_t& operator=(const service_t&) = delete;
    virtual ~service_t() = default;

    virtual void reload() {}
};

using service_list_t = std::list<std::unique_ptr<service_t>>;

// Every service's reload, first to last.
void reload_services(service_list_t& services);

// Destroys the services last to first; the entries stay, empty.
void destroy_services(service_list_t& services);

}  // namespace tn::util
