// tarnd-echo-node: velto-tarnd with the echo channel as its last service (see echo_service.hpp
// and echo_settings.hpp), for the tests of the channel providers.

#include "echo_service.hpp"
#include "echo_settings.hpp"
#include "tn/daemon/run.hpp"
#include "tn/service/discovery.hpp"
#include "tn/service/dns_config.hpp"
#include "tn/service/dns_service_resolver.hpp"
#include "tn/service/inventory.hpp"
#include "tn/service/link_store.hpp"
#include "tn/service/node_connector.hpp"

#include <iostream>
#include <stdexcept>

namespace {

// Goes through the list in order and returns the first service that is a Service or derives from
// it. The reference is to the object the list element owns, not to the element, so it stays valid
// when the list grows.
template <typename Service>
Service& find_service(const tn::util::service_list_t& services) {
    for (const auto& service : services) {
        if (auto* found = dynamic_cast<Service*>(service.get())) {
            return *found;
        }
    }
    // Thrown while the services are being put together, so the echo service is never built with a
    // dependency missing.
    throw std::logic_error("a service of the daemon is missing");
}

}  // namespace

int main(int argc, char** argv) {
    // Declared outside the try block because the lambda below captures it by reference and runs
    // inside run().
    echo_node::echo_settings_t settings;
    try {
        settings = echo_node::echo_settings_from_environment();
    } catch (const std::invalid_argument& e) {
        std::cerr << "tarnd-echo-node: " << e.what() << std::endl;
        // Unusable settings end the program with status 2 before the daemon is started.
        return 2;
    }
    tn::daemon::run(argc, argv,
                    [&settings](boost::asio::io_context& io, const vl::TarnDConfig& config, tn::brannd::tie_t& tie) {
                        auto services = tn::service::make_inventory(io, config, tie);
                        // The lookups are done before push_back changes the list, so they see just
                        // the services that make_inventory returned.
                        services.push_back(std::make_unique<echo_node::echo_service_t>(
                            io, settings, find_service<tn::service::link_store_t>(services),
                            find_service<tn::service::node_connector_t>(services),
                            find_service<tn::service::dns_service_resolver_t>(services).resolver(),
                            find_service<tn::service::dns_config_t>(services).dns_config(),
                            find_service<tn::service::discovery_t>(services)));
                        return services;
                    });
}
