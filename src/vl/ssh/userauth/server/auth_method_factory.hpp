#pragma once

#include "vl/ssh/userauth/server/auth_method.hpp"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vl::ssh::userauth::server {

// The registry of the methods a server offers, by method name and service.
class auth_method_factory_t {
public:
    virtual ~auth_method_factory_t() = default;
    // Null when (method, service) is not registered.
    virtual std::unique_ptr<auth_method_t> create(const std::string& method, const std::string& service) = 0;
    virtual std::vector<std::string> method_names() const = 0;
};

class auth_method_factory_impl_t : public auth_method_factory_t {
public:
    using creator_t = std::function<std::unique_ptr<auth_method_t>()>;

    // An existing (method, service) entry keeps its first creator.
    void add_method(const std::string& method, const std::string& service, creator_t creator);

    std::unique_ptr<auth_method_t> create(const std::string& method, const std::string& service) override;
    // Every entry's method name in map order: by method name, then by service.
    std::vector<std::string> method_names() const override;

private:
    std::map<std::pair<std::string, std::string>, creator_t> creators_;
};

}  // namespace vl::ssh::userauth::server
