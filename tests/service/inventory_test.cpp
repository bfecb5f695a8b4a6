#include "tn/service/inventory.hpp"

#include "support/brannd_peer.hpp"
#include "tarnd_config.pb.h"
#include "tn/brannd/tie.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

// This process's open descriptors, each as what it refers to ("socket:[...]", a path, ...).
std::multiset<std::string> open_descriptors() {
    std::multiset<std::string> targets;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        if (!error) {  // the iterator's own descriptor is gone by now
            targets.insert(target.string());
        }
    }
    return targets;
}

std::size_t sockets_among(const std::multiset<std::string>& targets) {
    return static_cast<std::size_t>(
        std::count_if(targets.begin(), targets.end(), [](const std::string& t) { return t.starts_with("socket:"); }));
}

struct recording_service_t : tn::util::service_t {
    recording_service_t(int service_id, std::vector<int>& reload_log, std::vector<int>& destruction_log)
        : id(service_id), reloads(reload_log), destructions(destruction_log) {}
    ~recording_service_t() override { destructions.push_back(id); }
    void reload() override { reloads.push_back(id); }

    int id;
    std::vector<int>& reloads;
    std::vector<int>& destructions;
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

// The order itself is checked by its consequences in the daemon tests (the node listener of
// the first configuration serves with the credentials read by the same reload, so the PKI
// service comes before it); this checks that every service takes a configuration with nothing
// set: none of them opens a socket (no listener, no responder, no client connection), and
// destroying them leaves no descriptor behind.
TEST(service_list, every_service_applies_an_empty_configuration_and_goes_away) {
    boost::asio::io_context io;
    brannd_peer_t peer(io);
    tie_owner_t owner;
    tn::brannd::tie_t tie(&owner, peer.daemon_stream());
    vl::TarnDConfig config;
    config.mutable_actual_log()->set_type(vl::Log::STDERR);

    const auto before = open_descriptors();
    auto services = tn::service::make_inventory(io, config, tie);
    tn::util::reload_services(services);
    io.restart();
    io.poll();
    EXPECT_EQ(sockets_among(open_descriptors()), sockets_among(before));
    tn::util::destroy_services(services);
    io.restart();
    io.poll();
    EXPECT_EQ(open_descriptors(), before);
}
