// The static channel provider against nodes on loopback: a working channel, the failures and
// their texts, and a provider that goes away in the middle of a request.

#include "provider_support.hpp"

#include "tn/channel/channel_properties.hpp"
#include "tn/channel/static_channel_provider.hpp"
#include "tn/link/open_failure.hpp"
#include "vl/ssh/error.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace provider_test;
using namespace std::chrono_literals;
using boost::asio::ip::tcp;
using tn::channel::static_channel_provider_t;

const tn::channel::channel_descriptor_t echo_1_0 = echo_descriptor(1, 0);

TEST(static_provider, opens_working_channels_to_ipv6_loopback_over_one_link) {
    log_capture_t log;
    boost::asio::io_context io;
    serving_node_t uplink(io, 5, "::1", "uplink", echo_1_0);
    client_node_t node(io, 7);
    static_channel_provider_t provider(io, node.connector, node.store, echo_1_0, uplink.endpoint());

    answer_t first;
    answer_t second;
    provider.get_channel(first.callback());
    provider.get_channel(second.callback());
    ASSERT_TRUE(run_until(io, [&] { return first.called && second.called; })) << log.dump();
    ASSERT_EQ(first.text(), "success");
    ASSERT_EQ(second.text(), "success");
    EXPECT_EQ(node.link_count(), 1U);
    EXPECT_EQ(uplink.link_count(), 1U);
    EXPECT_EQ(round_trip(io, first.stream, "one"), "uplink:one");
    EXPECT_EQ(round_trip(io, second.stream, "two"), "uplink:two");
    EXPECT_EQ(uplink.channels_served(), 2);
    run_until(io, [&] { return uplink.channels_open() == 0; });
    EXPECT_EQ(uplink.channels_open(), 0) << "a released stream closes its channel";
    EXPECT_EQ(log.count("Static"), 0) << "the static provider logs nothing";
}

TEST(static_provider, reports_a_refused_connection_with_the_connectors_error) {
    boost::asio::io_context io;
    client_node_t node(io, 7);
    const tcp::endpoint nobody(boost::asio::ip::make_address("::1"), closed_port(io, "::1"));
    static_channel_provider_t provider(io, node.connector, node.store, echo_1_0, nobody);

    answer_t answer;
    provider.get_channel(answer.callback());
    ASSERT_TRUE(run_until(io, [&] { return answer.called; }));
    EXPECT_EQ(answer.text(),
              "Cannot connect to [::1]:" + std::to_string(nobody.port()) + ": Connection refused [system:111]");
    EXPECT_EQ(answer.code(), boost::system::error_code(boost::asio::error::connection_refused));
    EXPECT_EQ(answer.stream, nullptr);
    EXPECT_EQ(answer.calls, 1);
}

// The uplink's own channel acceptor, or a raw one that confirms every request with chosen data.
struct refusal_case_t {
    const char* name;
    std::optional<tn::channel::channel_descriptor_t> served;  // none: nothing serves the type
    std::optional<std::string> raw_reply;                     // confirms with these bytes instead
    std::string reason;
    boost::system::error_code code;
};

class confirming_acceptor_t : public tn::link::link_t::channel_acceptor_delegate_t,
                              public tn::link::link_t::channel_delegate_t {
public:
    confirming_acceptor_t(tn::link::link_store_t& store, std::string reply) : reply_(std::move(reply)) {
        connection_ = store.new_link.connect([this](tn::link::link_store_t::iterator link) {
            link_ = &link->second->link();
            link_->register_channel_acceptor(echo_1_0.type_name, this);
        });
    }
    int opened = 0;
    int closed = 0;

private:
    void on_channel_request(const std::string&, boost::asio::const_buffer,
                            tn::link::link_t::incoming_channel_t request) override {
        opened += link_->accept_channel(request, reply_, this) != tn::link::link_t::channel_iterator();
    }
    void on_message(boost::asio::const_buffer) override {}
    void on_closed(std::exception_ptr) override { ++closed; }

    std::string reply_;
    tn::link::link_t* link_ = nullptr;
    boost::signals2::scoped_connection connection_;
};

TEST(static_provider, reports_refusals_and_replies_that_fail_the_version_rule) {
    const tn::channel::channel_descriptor_t echo_3_2 = echo_descriptor(3, 2);
    const tn::channel::channel_descriptor_t echo_2_0 = echo_descriptor(2, 0);
    const tn::channel::channel_descriptor_t other_type = {"other@tarnd.example", 1, 0};
    const refusal_case_t cases[] = {
        {"another major version served", echo_3_2, std::nullopt,
         "incompatible protocol versions: uplink 3.2 client 2.0", tn::link::make_error_code(tn::link::refusal_t(2))},
        {"no acceptor for the type", other_type, std::nullopt,
         vl::ssh::make_error_code(vl::ssh::open_channel_failure_t::administratively_prohibited).message(),
         vl::ssh::make_error_code(vl::ssh::open_channel_failure_t::administratively_prohibited)},
        {"unreadable reply", std::nullopt, std::string("\xff\xff\xff", 3), "", {}},
        {"reply of another major version", std::nullopt, tn::channel::make_uplink_properties(echo_descriptor(3, 0)),
         "incompatible protocol versions: uplink 3.0 client 2.0", tn::link::make_error_code(tn::link::refusal_t(2))},
    };
    for (const refusal_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        log_capture_t log;
        boost::asio::io_context io;
        serving_node_t uplink(io, 5, "::1", "uplink", c.served.value_or(other_type));
        std::optional<confirming_acceptor_t> raw;
        if (c.raw_reply) {
            raw.emplace(uplink.store, *c.raw_reply);
        }
        client_node_t node(io, 7);
        static_channel_provider_t provider(io, node.connector, node.store, echo_2_0, uplink.endpoint());

        answer_t answer;
        provider.get_channel(answer.callback());
        ASSERT_TRUE(run_until(io, [&] { return answer.called; })) << log.dump();
        const std::string prefix =
            "Cannot open channel echo@tarnd.example with [::1]:" + std::to_string(uplink.endpoint().port()) + ": ";
        EXPECT_EQ(answer.stream, nullptr);
        if (!c.raw_reply || c.code) {
            EXPECT_EQ(answer.text(), prefix + c.reason);
            EXPECT_EQ(answer.code(), c.code);
        } else {
            // Properties that do not parse: value 1 of the refusal category, raised here.
            EXPECT_THAT(answer.text(), testing::StartsWith(prefix));
            EXPECT_EQ(answer.code(), tn::link::make_error_code(tn::link::refusal_t(1)));
        }
        if (raw) {
            // The channel that failed the check is closed again.
            EXPECT_EQ(raw->opened, 1);
            EXPECT_TRUE(run_until(io, [&] { return raw->closed == 1; })) << log.dump();
        }
        EXPECT_EQ(uplink.channels_served(), 0);
    }
}

TEST(static_provider, destroyed_while_connecting_never_calls_back_and_the_link_is_kept) {
    boost::asio::io_context io;
    serving_node_t uplink(io, 5, "::1", "uplink", echo_1_0);
    client_node_t node(io, 7);
    answer_t answer;
    {
        static_channel_provider_t provider(io, node.connector, node.store, echo_1_0, uplink.endpoint());
        provider.get_channel(answer.callback());
    }
    EXPECT_TRUE(run_until(io, [&] { return node.link_count() == 1; })) << "the connection completes in the connector";
    run_for(io, 200ms);
    EXPECT_FALSE(answer.called);
    EXPECT_EQ(uplink.channels_served(), 0);
}

TEST(static_provider, destroyed_while_the_channel_is_requested_leaves_no_channel_behind) {
    log_capture_t log;
    boost::asio::io_context io;
    serving_node_t uplink(io, 5, "::1", "uplink", echo_1_0);
    client_node_t node(io, 7);
    answer_t answer;
    // The descriptor goes with the provider, as a service's own does: the reply that comes
    // later must touch neither (the sanitizer build sees a read of either).
    auto descriptor = std::make_unique<tn::channel::channel_descriptor_t>(echo_1_0);
    auto provider =
        std::make_unique<static_channel_provider_t>(io, node.connector, node.store, *descriptor, uplink.endpoint());
    provider->get_channel(answer.callback());
    // The channel request leaves in the same turn as the link is handed over.
    ASSERT_TRUE(run_until(io, [&] { return node.link_count() == 1; })) << log.dump();
    provider.reset();
    descriptor.reset();
    ASSERT_TRUE(run_until(io, [&] { return uplink.channels_served() == 1; })) << log.dump();
    EXPECT_TRUE(run_until(io, [&] { return uplink.channels_open() == 0; })) << "the confirmed channel is closed";
    run_for(io, 100ms);
    EXPECT_FALSE(answer.called);
}

}  // namespace
