#include "tn/service/inventory.hpp"

#include "brannd/brannd_peer.hpp"
#include "tarnd_config.pb.h"
#include "tn/brannd/tie.hpp"
#include "tn/service/discovery.hpp"
#include "tn/service/dns_config.hpp"
#include "tn/service/dns_service_resolver.hpp"
#include "tn/service/engine.hpp"
#include "tn/service/file.hpp"
#include "tn/service/link_store.hpp"
#include "tn/service/log.hpp"
#include "tn/service/netcheck.hpp"
#include "tn/service/node_acceptor.hpp"
#include "tn/service/node_connector.hpp"
#include "tn/service/pki.hpp"
#include "tn/service/se.hpp"
#include "tn/service/stat_hub.hpp"
#include "tn/service/update.hpp"
#include "tn/service/url.hpp"
#include "tn/service/urlcheck.hpp"

#include <gtest/gtest.h>

#include <typeindex>
#include <vector>

namespace {

struct recording_service_t : tn::util::service_t {
    recording_service_t(int service_id, std::vector<int>& reload_log, std::vector<int>& destruction_log)
        : id(service_id), reloads(reload_log), destructions(destruction_log) {}
    ~recording_service_t() override { destructions.push_back(id); }
    void reload() override { reloads.push_back(id); }

    int id;
    std::vector<int>& reloads;
    std::vector<int>& destructions;
};

struct owner_t : tn::brannd::tie_t::delegate_t {
    void on_error(std::exception_ptr) override {}
};

}  // namespace

TEST(service_list, reload_in_order_destroy_in_reverse) {
    std::vector<int> reloads, destructions;
    tn::util::service_list_t services;
    for (int id = 1; id <= 4; ++id) {
        services.push_back(std::make_unique<recording_service_t>(id, reloads, destructions));
    }
    tn::util::reload_services(services);
    tn::util::reload_services(services);
    EXPECT_EQ(reloads, (std::vector<int>{1, 2, 3, 4, 1, 2, 3, 4}));

    tn::util::destroy_services(services);
    EXPECT_EQ(destructions, (std::vector<int>{4, 3, 2, 1}));
    ASSERT_EQ(services.size(), 4u);
    for (const auto& entry : services) {
        EXPECT_EQ(entry, nullptr);
    }
    tn::util::destroy_services(services);
    EXPECT_EQ(destructions.size(), 4u);
}

TEST(service_list, inventory_holds_every_service_in_its_order) {
    boost::asio::io_context io;
    brannd_peer_t peer(io);
    owner_t owner;
    tn::brannd::tie_t tie(&owner, peer.daemon_stream());
    vl::TarnDConfig config;

    auto services = tn::service::make_inventory(io, config, tie);
    const std::vector<std::type_index> expected = {
        typeid(tn::service::log_t),          typeid(tn::service::pki_t),
        typeid(tn::service::dns_config_t),   typeid(tn::service::dns_service_resolver_t),
        typeid(tn::service::link_store_t),   typeid(tn::service::stat_hub_t),
        typeid(tn::service::node_acceptor_t), typeid(tn::service::node_connector_t),
        typeid(tn::service::discovery_t),    typeid(tn::service::netcheck_t),
        typeid(tn::service::se_t),           typeid(tn::service::urlcheck_t),
        typeid(tn::service::update_t),       typeid(tn::service::file_t),
        typeid(tn::service::engine_t),       typeid(tn::service::url_t),
    };
    std::vector<std::type_index> actual;
    for (const auto& service : services) {
        actual.emplace_back(typeid(*service));
    }
    EXPECT_EQ(actual, expected);

    config.mutable_actual_log()->set_type(vl::Log::STDERR);
    tn::util::reload_services(services);
    tn::util::destroy_services(services);
}
