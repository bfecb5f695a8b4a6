// The DNS-configuration service: when resolv.conf is read, kept and dropped.
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "tn/service/dns_config.hpp"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Compared with the complete list of debug lines, so one more debug line from a reload fails the
// tests too.
const char* const not_used_line = "DNS is not used; will not load DNS config";

class dns_config_test : public ::testing::Test {
protected:
    void SetUp() override { resolv_conf = dir.write("resolv.conf", "nameserver 192.0.2.1\nsearch example.org\n"); }

    // Parsing clears the message first, so the path is set afterwards; set before, it would be
    // lost. A failed ASSERT leaves this helper but not the calling test.
    void configure(const std::string& text) {
        config.Clear();
        ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &config));
        config.set_dns_resolver_conf_path(resolv_conf);
    }

    temp_dir_t dir;
    std::string resolv_conf;
    vl::TarnDConfig config;
    // Declared after config because it is built from it. The tests change config later and call
    // reload(), which has to see the new values.
    tn::service::dns_config_t service{config};
    log_capture_t log;

    std::vector<std::string> debug_lines() const { return log.texts(tn::util::log_level_t::debug); }
};

TEST_F(dns_config_test, loads_only_for_a_switched_on_channel_with_a_dns_uplink) {
    struct case_t {
        const char* config;
        bool loads;
    };
    // A DNS uplink counts only together with its own channel's switch. In the engine row the URL
    // uplink uses DNS but url_channel is not set; in the last row the update uplink does, but the
    // two channels switched on use a socket and none.
    const std::vector<case_t> cases = {
        {"", false},
        {"update_channel: true file_channel: true engine_channel: true url_channel: true", false},
        {"url_channel: true url_uplink { dns { service_name: \"s\" } }", true},
        {"update_channel: true update_uplink { dns { service_name: \"s\" } }", true},
        {"file_channel: true file_uplink { dns { service_name: \"s\" domain: \"d\" } }", true},
        {"engine_channel: true engine_uplink { dns { service_name: \"s\" } }", true},
        {"url_channel: false url_uplink { dns { service_name: \"s\" } }", false},
        {"engine_channel: true engine_uplink { discover { } } url_uplink { dns { service_name: \"s\" } }", false},
        {"file_channel: true file_uplink { socket { address: \"::1\" port: 1 } } "
         "update_uplink { dns { service_name: \"s\" } } url_channel: true url_uplink { none { } }",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        configure(c.config);
        // The capture is shared by all rows, so lines of earlier rows have to go before this
        // reload is judged.
        log.clear();
        service.reload();
        ASSERT_EQ(service.dns_config().has_value(), c.loads);
        if (c.loads) {
            EXPECT_TRUE(debug_lines().empty());
            ASSERT_EQ(service.dns_config()->name_servers.size(), 1u);
            EXPECT_EQ(service.dns_config()->search, std::vector<std::string>{"example.org"});
        } else {
            EXPECT_EQ(debug_lines(), std::vector<std::string>{not_used_line});
        }
    }
}

TEST_F(dns_config_test, reads_the_file_on_every_reload_and_drops_it_when_unused) {
    configure("url_channel: true url_uplink { dns { service_name: \"s\" } }");
    service.reload();
    ASSERT_TRUE(service.dns_config());
    EXPECT_EQ(service.dns_config()->name_servers.at(0).to_string(), "192.0.2.1");

    // The new file has no search line, so the empty list below shows that a reload replaces the
    // former result and does not merge into it.
    dir.write("resolv.conf", "nameserver 2001:db8::53\n");
    service.reload();
    ASSERT_TRUE(service.dns_config());
    EXPECT_EQ(service.dns_config()->name_servers.at(0).to_string(), "2001:db8::53");
    EXPECT_TRUE(service.dns_config()->search.empty());

    configure("url_channel: false url_uplink { dns { service_name: \"s\" } }");
    std::remove(resolv_conf.c_str());  // not read while unused
    service.reload();
    // The line is logged on every reload that finds DNS unused, not just on the change, hence two
    // of them below.
    service.reload();
    EXPECT_FALSE(service.dns_config());
    EXPECT_EQ(debug_lines(), (std::vector<std::string>{not_used_line, not_used_line}));
}

TEST_F(dns_config_test, file_without_name_server_fails_the_reload) {
    dir.write("resolv.conf", "search example.org\n");
    configure("url_channel: true url_uplink { dns { service_name: \"s\" } }");
    try {
        service.reload();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), resolv_conf + ": No nameservers configured");
    }
}

}  // namespace
