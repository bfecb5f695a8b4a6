/*
 * Keeps one creator per (method, service) pair and calls it for each create, so every attempt gets
 * a method object with fresh state.
 */
#include "vl/ssh/userauth/server/auth_method_factory.hpp"

namespace vl::ssh::userauth::server {

void auth_method_factory_impl_t::add_method(const std::string& method, const std::string& service, creator_t creator) {
    creators_.emplace(std::make_pair(method, service), std::move(creator));
}

std::unique_ptr<auth_method_t> auth_method_factory_impl_t::create(const std::string& method,
                                                                  const std::string& service) {
    // Both parts must match: a method registered for one service is not found when a request names
    // another.
    const auto found = creators_.find({method, service});
    return found == creators_.end() ? nullptr : found->second();
}

std::vector<std::string> auth_method_factory_impl_t::method_names() const {
    std::vector<std::string> names;
    for (const auto& [key, creator] : creators_) {
        names.push_back(key.first);
    }
    return names;
}

}  // namespace vl::ssh::userauth::server
