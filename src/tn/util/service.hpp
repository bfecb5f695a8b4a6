#pragma once

namespace tn::util {

// Base of every service of the daemon. A service does its work from its constructor and
// `reload`, which applies the current configuration; it stops by being destroyed.
class service_t {
public:
    service_t() = default;
    service_t(const service_t&) = delete;
    service_t& operator=(const service_t&) = delete;
    virtual ~service_t() = default;

    virtual void reload() {}
};

}  // namespace tn::util
