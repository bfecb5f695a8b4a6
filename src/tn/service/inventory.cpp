/*
 * Wires the daemon's services by hand and returns them as one owning list. Basic services come
 * first, then the network-check, scan-engine and URL-check clients, and last the channel services
 * that combine them. Dependencies are passed as references into earlier services, so construction
 * order is dependency order, and the list keeps that same order.
 */
#include "tn/service/inventory.hpp"

#include "tn/service/discovery.hpp"
#include "tn/service/dns_config.hpp"
#include "tn/service/dns_service_resolver.hpp"
#include "tn/service/engine.hpp"
#include "tn/service/file.hpp"
#include "tn/service/link_store.hpp"
#include "tn/service/log.hpp"
#include "tn/service/managed_mode.hpp"
#include "tn/service/netcheck.hpp"
#include "tn/service/node_acceptor.hpp"
#include "tn/service/node_connector.hpp"
#include "tn/service/node_network.hpp"
#include "tn/service/pki.hpp"
#include "tn/service/se.hpp"
#include "tn/service/stat_hub.hpp"
#include "tn/service/update.hpp"
#include "tn/service/url.hpp"
#include "tn/service/urlcheck.hpp"

#include <memory>

namespace tn::service {

util::service_list_t make_inventory(boost::asio::io_context& io, const vl::TarnDConfig& config, brannd::tie_t& tie) {
    auto log = std::make_unique<log_t>(config);
    auto pki = std::make_unique<pki_t>(config);
    auto dns_config = std::make_unique<dns_config_t>(config);
    // Uses the configuration object held by the service built just above, so the two cannot swap
    // places.
    auto dns_resolver = std::make_unique<dns_service_resolver_t>(io, dns_config->dns_config());
    auto link_store = std::make_unique<link_store_t>(io);
    auto stat_hub = std::make_unique<stat_hub_t>(io, tie);
    auto node_acceptor = std::make_unique<node_acceptor_t>(io, config, *pki, *link_store);
    auto node_connector = std::make_unique<node_connector_t>(io, *pki, *link_store);
    auto discovery = std::make_unique<discovery_t>(io, config, *node_acceptor);
    auto netcheck = std::make_unique<netcheck_t>(io, tie);
    auto se = std::make_unique<se_t>(io, config, tie);
    auto urlcheck = std::make_unique<urlcheck_t>(io, tie);
    // Bundles what the channel services need to reach other nodes. The bundle is local to this
    // call, while the services it is built from live on in the list.
    const node_network_t network(io, *link_store, *node_connector, dns_resolver->resolver(), dns_config->dns_config(),
                                 *discovery, *pki);
    auto update = std::make_unique<update_t>(network, config, *stat_hub);
    // Takes the client out of the netcheck service, which therefore has to exist already; engine
    // and url depend on se and urlcheck in the same way.
    auto file = std::make_unique<file_t>(network, config, netcheck->client(), *stat_hub);
    auto engine = std::make_unique<engine_t>(network, config, se->engine(), *stat_hub, agent_managed_mode(tie), tie);
    auto url = std::make_unique<url_t>(network, config, urlcheck->client(), *stat_hub);

    // Moving starts only after every constructor has run, because a moved-from pointer is null and
    // could no longer be dereferenced above. The services themselves stay at their addresses, so
    // references taken earlier remain valid.
    util::service_list_t services;
    // A new service belongs here at the same place as in the construction sequence, after
    // everything it refers to.
    services.push_back(std::move(log));
    services.push_back(std::move(pki));
    services.push_back(std::move(dns_config));
    services.push_back(std::move(dns_resolver));
    services.push_back(std::move(link_store));
    services.push_back(std::move(stat_hub));
    services.push_back(std::move(node_acceptor));
    services.push_back(std::move(node_connector));
    services.push_back(std::move(discovery));
    services.push_back(std::move(netcheck));
    services.push_back(std::move(se));
    services.push_back(std::move(urlcheck));
    services.push_back(std::move(update));
    services.push_back(std::move(file));
    services.push_back(std::move(engine));
    services.push_back(std::move(url));
    return services;
}

}  // namespace tn::service
