// The discovery service: the responder port it accepts, and the responder and filter it
// keeps in step with the node's listener.
#include "discovery/udp_peer.hpp"
#include "tarnd_config.pb.h"
#include "tn/service/discovery.hpp"
#include "tn/service/link_store.hpp"
#include "tn/service/node_acceptor.hpp"
#include "tn/service/pki.hpp"

#include <boost/system/system_error.hpp>

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using boost::asio::ip::udp;
using level_t = tn::util::log_level_t;

// A node acceptor service that reports the listener the test sets.
struct listening_node_acceptor_t : tn::service::node_acceptor_t {
    using node_acceptor_t::node_acceptor_t;
    std::optional<tcp::endpoint> listening_endpoint() const override { return listener; }
    std::optional<tcp::endpoint> listener;
};

// A UDP port that was free a moment ago.
std::uint16_t free_udp_port(boost::asio::io_context& io) {
    udp::socket socket(io, udp::endpoint(udp::v6(), 0));
    return socket.local_endpoint().port();
}

struct discovery_service : ::testing::Test {
    void configure(const std::string& text) {
        config.Clear();
        ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &config));
    }

    // The answer of the responder on `port` to a probe from loopback, if any.
    std::optional<std::string> ask(std::uint16_t port) {
        udp_peer_t peer(io, udp::endpoint(make_address("127.0.0.1"), 0));
        peer.send(std::string(4, '\0'), udp::endpoint(make_address("127.0.0.1"), port));
        std::optional<std::string> answer;
        run_until(
            io,
            [&] {
                auto answers = peer.take();
                if (!answers.empty()) {
                    answer = answers[0].bytes;
                }
                return answer.has_value();
            },
            std::chrono::milliseconds(500));
        return answer;
    }

    std::vector<std::string> notices() const { return log.texts(level_t::notice); }

    log_capture_t log;
    boost::asio::io_context io;
    vl::TarnDConfig config;
    tn::service::pki_t pki{config};
    tn::service::link_store_t link_store{io};
    listening_node_acceptor_t acceptor{io, config, pki, link_store};
    tn::service::discovery_t service{io, config, acceptor};
};

TEST_F(discovery_service, refuses_a_port_it_cannot_use) {
    struct case_t {
        const char* config;
        bool listening;
        const char* error;  // null: accepted
    };
    const char* const out_of_range = "is out of range: it must be 1 to 65535";
    const char* const missing =
        "discovery_responder_port is not set, but this node listens for node links or has a discover uplink";
    const case_t cases[] = {
        {"", false, nullptr},
        {"url_channel: true url_uplink { socket { address: \"::1\" port: 4040 } }", false, nullptr},
        {"url_channel: false url_uplink { discover { } }", false, nullptr},
        {"discovery_responder_port: 1", false, nullptr},
        {"discovery_responder_port: 65535", false, nullptr},
        {"discovery_responder_port: 65535 file_channel: true file_uplink { discover { } }", false, nullptr},
        {"discovery_responder_port: 0", false, out_of_range},
        {"discovery_responder_port: 65536", false, out_of_range},
        {"discovery_responder_port: 75535", true, out_of_range},  // would be cut to 9999
        {"discovery_responder_port: 4294967295", false, out_of_range},
        {"listen_address { socket { address: \"::\" port: 4040 } }", false, missing},
        {"", true, missing},
        {"url_channel: true url_uplink { discover { } }", false, missing},
        {"update_channel: true update_uplink { discover { } }", false, missing},
        {"engine_channel: true engine_uplink { discover { } }", false, missing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        configure(c.config);
        acceptor.listener.reset();
        if (c.listening) {
            acceptor.listener = tcp::endpoint(make_address("::"), 4040);
        }
        if (!c.error) {
            EXPECT_NO_THROW(service.reload());
            continue;
        }
        try {
            service.reload();
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
    EXPECT_TRUE(notices().empty());  // no responder was ever built
}

TEST_F(discovery_service, runs_the_responder_while_the_node_listens) {
    const auto port = free_udp_port(io);
    configure("listen_address { socket { address: \"::\" port: 4040 } } discovery_responder_port: " +
              std::to_string(port));
    acceptor.listener = tcp::endpoint(make_address("::"), 4040);
    service.reload();
    EXPECT_EQ(notices(), std::vector<std::string>{"Discovery responder: listening at [::]:" + std::to_string(port)});
    EXPECT_EQ(ask(port), std::string("\x10\xc8\x1f", 3));  // port 4040, no address

    // The same port and listener: nothing is rebuilt or logged.
    service.reload();
    EXPECT_EQ(notices().size(), 1u);

    // Another listener endpoint on the same port: a new responder binds it again.
    acceptor.listener = tcp::endpoint(make_address("127.0.0.1"), 4041);
    service.reload();
    EXPECT_EQ(notices().back(), "Discovery responder: listening at 0.0.0.0:" + std::to_string(port));
    // clang-format off
    EXPECT_EQ(ask(port), std::string("\x0a\x09" "127.0.0.1" "\x10\xc9\x1f", 14));
    // clang-format on

    // The node stops listening: disabled once, then quiet.
    acceptor.listener.reset();
    configure("discovery_responder_port: " + std::to_string(port));
    service.reload();
    service.reload();
    EXPECT_EQ(notices().back(), "Discovery responder: disabled");
    EXPECT_EQ(notices().size(), 3u);
    EXPECT_FALSE(ask(port));
}

TEST_F(discovery_service, the_endpoint_filter_follows_the_current_listener) {
    const auto port = free_udp_port(io);
    configure("discovery_responder_port: " + std::to_string(port));
    const auto keep = service.endpoint_filter();
    service.reload();
    EXPECT_TRUE(keep(tcp::endpoint(make_address("127.0.0.1"), 4040)));  // nothing listens: all kept

    acceptor.listener = tcp::endpoint(make_address("::"), 4040);
    service.reload();
    EXPECT_FALSE(keep(tcp::endpoint(make_address("127.0.0.1"), 4040)));
    EXPECT_FALSE(keep(tcp::endpoint(make_address("::ffff:127.0.0.1"), 4040)));
    EXPECT_TRUE(keep(tcp::endpoint(make_address("127.0.0.1"), 4041)));
    EXPECT_TRUE(keep(tcp::endpoint(make_address("198.51.100.1"), 4040)));

    acceptor.listener = tcp::endpoint(make_address("192.0.2.5"), 4040);
    service.reload();
    EXPECT_TRUE(keep(tcp::endpoint(make_address("127.0.0.1"), 4040)));
    EXPECT_FALSE(keep(tcp::endpoint(make_address("192.0.2.5"), 4040)));

    acceptor.listener.reset();
    service.reload();
    EXPECT_TRUE(keep(tcp::endpoint(make_address("192.0.2.5"), 4040)));
}

TEST_F(discovery_service, a_responder_that_cannot_bind_fails_the_reload) {
    // Held without SO_REUSEADDR on both families.
    udp::socket v6(io, udp::v6());
    v6.set_option(boost::asio::ip::v6_only(true));
    v6.bind(udp::endpoint(udp::v6(), 0));
    const auto port = v6.local_endpoint().port();
    udp::socket v4(io, udp::endpoint(udp::v4(), port));

    configure("discovery_responder_port: " + std::to_string(port));
    acceptor.listener = tcp::endpoint(make_address("::"), 4040);
    EXPECT_THROW(service.reload(), boost::system::system_error);
    EXPECT_TRUE(notices().empty());
    // The filter is in place nonetheless.
    EXPECT_FALSE(service.endpoint_filter()(tcp::endpoint(make_address("127.0.0.1"), 4040)));
}

}  // namespace
