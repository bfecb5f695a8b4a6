// The uplink provider factory: which provider each kind of vl.Uplink gives, what it is built
// with, and the settings it refuses.

#include "provider_support.hpp"

#include "tarnd_config.pb.h"
#include "tn/channel/discovery_channel_provider.hpp"
#include "tn/channel/dns_channel_provider.hpp"
#include "tn/channel/static_channel_provider.hpp"
#include "tn/service/channel_provider_factory.hpp"
#include "tn/service/discovery.hpp"
#include "tn/service/link_store.hpp"
#include "tn/service/node_acceptor.hpp"
#include "tn/service/node_connector.hpp"
#include "tn/service/pki.hpp"
#include "uplink.pb.h"

#include <boost/system/system_error.hpp>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <cerrno>

namespace {

using namespace provider_test;
using namespace std::chrono_literals;

const tn::channel::channel_descriptor_t echo_1_0 = echo_descriptor(1, 0);

vl::Uplink uplink_of(const std::string& text) {
    vl::Uplink uplink;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &uplink)) << text;
    return uplink;
}

class uplink_factory : public testing::Test {
protected:
    uplink_factory() {
        pki.reload();
        connector.reload();
    }

    std::unique_ptr<tn::channel::channel_provider_t> make(const std::string& uplink) {
        return tn::service::make_channel_provider(uplink_of(uplink), io, echo_1_0, dns_config, resolver, discovery,
                                                  links, connector);
    }

    // The answer of a provider's first request; from inside get_channel only when the provider
    // has nothing to wait for (a DNS provider without a domain).
    answer_t first_answer(tn::channel::channel_provider_t& provider, bool answers_at_once = false) {
        answer_t answer;
        provider.get_channel(answer.callback());
        EXPECT_EQ(answer.called, answers_at_once) << "from inside get_channel";
        EXPECT_TRUE(run_until(io, [&] { return answer.called; }));
        return answer;
    }

    boost::asio::io_context io;
    vl::TarnDConfig config;
    boost::optional<tn::dns::config_t> dns_config;
    tn::dns::service_resolver_t resolver{io, dns_config};
    tn::service::pki_t pki{config};
    tn::service::link_store_t links{io};
    tn::service::node_acceptor_t acceptor{io, config, pki, links};
    tn::service::discovery_t discovery{io, config, acceptor};
    tn::service::node_connector_t connector{io, pki, links};
};

TEST_F(uplink_factory, none_or_no_kind_gives_no_provider) {
    EXPECT_EQ(make(""), nullptr);
    EXPECT_EQ(make("none {}"), nullptr);
}

TEST_F(uplink_factory, socket_gives_a_static_provider_for_an_ipv6_or_ipv4_address) {
    for (const char* address : {"::1", "127.0.0.1"}) {
        SCOPED_TRACE(address);
        serving_node_t uplink(io, 5, address, "uplink", echo_1_0);
        auto provider = make("socket { address: \"" + std::string(address) +
                             "\" port: " + std::to_string(uplink.endpoint().port()) + " }");
        ASSERT_NE(dynamic_cast<tn::channel::static_channel_provider_t*>(provider.get()), nullptr);
        EXPECT_EQ(uplink.link_count(), 0U) << "nothing connects before the first request";
        answer_t answer = first_answer(*provider);
        ASSERT_EQ(answer.text(), "success");
        EXPECT_EQ(round_trip(io, answer.stream, "hi"), "uplink:hi");
    }
}

TEST_F(uplink_factory, socket_without_an_ip_address_or_with_a_bad_port_is_refused) {
    const struct {
        const char* uplink;
        const char* what;
    } cases[] = {
        {"socket { address: \"localhost\" port: 4040 }",
         "uplink address \"localhost\" is no IP address: Invalid argument [system:22]"},
        {"socket { address: \"uplink.example\" port: 4040 }",
         "uplink address \"uplink.example\" is no IP address: Invalid argument [system:22]"},
        {"socket { address: \"\" port: 4040 }", "uplink address \"\" is no IP address: Invalid argument [system:22]"},
        {"socket { address: \"192.0.2.300\" port: 4040 }",
         "uplink address \"192.0.2.300\" is no IP address: Invalid argument [system:22]"},
        {"socket { address: \"::1\" port: 0 }", "uplink port 0 is outside 1..65535: Invalid argument [system:22]"},
        {"socket { address: \"::1\" port: 65536 }",
         "uplink port 65536 is outside 1..65535: Invalid argument [system:22]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uplink);
        try {
            make(c.uplink);
            ADD_FAILURE() << "accepted";
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(e.code(), boost::system::error_code(EINVAL, boost::system::system_category()));
            EXPECT_STREQ(e.what(), c.what);
        }
    }
}

TEST_F(uplink_factory, dns_takes_the_configured_domain_or_else_the_search_domains) {
    dns_config.emplace();
    dns_config->search = {"b.example", "a.example", "b.example"};
    const struct {
        const char* uplink;
        const char* text;
    } cases[] = {
        {"dns { service_name: \"_tarnd\" domain: \"only.example\" }",
         "Cannot find service _tarnd in domains { only.example }"},
        // The provider takes the domains as a sorted set.
        {"dns { service_name: \"_tarnd\" }", "Cannot find service _tarnd in domains { a.example, b.example }"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uplink);
        auto provider = make(c.uplink);
        ASSERT_NE(dynamic_cast<tn::channel::dns_channel_provider_t*>(provider.get()), nullptr);
        answer_t answer = first_answer(*provider);
        EXPECT_EQ(answer.text(), c.text);
        EXPECT_EQ(answer.code(), std::nullopt);
        EXPECT_EQ(answer.stream, nullptr);
    }
    dns_config.reset();
    auto provider = make("dns { service_name: \"_tarnd\" }");
    EXPECT_EQ(first_answer(*provider, true).text(), "Cannot find service _tarnd in domains {  }");
}

TEST_F(uplink_factory, dns_provider_destroyed_before_answering_never_calls_back) {
    auto provider = make("dns { service_name: \"_tarnd\" domain: \"only.example\" }");
    answer_t answer;
    provider->get_channel(answer.callback());
    provider.reset();
    run_for(io, 50ms);
    EXPECT_FALSE(answer.called);
}

TEST_F(uplink_factory, discover_gives_the_discovery_provider_that_starts_nothing_yet) {
    auto provider = make("discover {}");
    EXPECT_NE(dynamic_cast<tn::channel::discovery_channel_provider_t*>(provider.get()), nullptr);
}

}  // namespace
