// When a channel service replaces its uplink's provider: a changed setting, changed
// credentials, or a changed resolv.conf search list for a DNS uplink that looks in it.
#include "support/log_capture.hpp"
#include "tn/service/uplink_setting.hpp"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// A text that does not parse fails the test and is shown in the message, but the expectation is
// not fatal, so whatever was parsed is still returned.
vl::Uplink uplink(const std::string& text) {
    vl::Uplink setting;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &setting)) << text;
    return setting;
}

// The result holds a configuration even for an empty search list, which is not the same input as
// the boost::none that the socket case passes.
boost::optional<tn::dns::config_t> resolv_conf(std::vector<std::string> search) {
    tn::dns::config_t config;
    config.search = std::move(search);
    return config;
}

const char* const by_search = "dns { service_name: \"tarn\" }";
const char* const by_domain = "dns { service_name: \"tarn\" domain: \"fixed.test\" }";
const char* const by_socket = "socket { address: \"127.0.0.1\" port: 4040 }";

// One applied configuration and whether it gets a new provider.
struct step_t {
    const char* setting;
    boost::optional<tn::dns::config_t> dns_config;
    bool credentials_changed;
    bool installs;
};

TEST(applied_uplink, replaces_the_provider_only_when_what_it_was_built_from_changed) {
    struct case_t {
        const char* what;
        std::vector<step_t> steps;
    };
    // The steps of a case build on each other. In the first case, adding a.test behind b.test or
    // emptying the list counts as a change, while the same list twice does not; new credentials
    // replace the provider with nothing else changed.
    const std::vector<case_t> cases = {
        {"a DNS uplink without a domain follows the search list",
         {{by_search, resolv_conf({"a.test"}), false, true},
          {by_search, resolv_conf({"a.test"}), false, false},
          {by_search, resolv_conf({"b.test"}), false, true},
          {by_search, resolv_conf({"b.test", "a.test"}), false, true},
          {by_search, resolv_conf({}), false, true},
          {by_search, resolv_conf({}), false, false},
          {by_search, resolv_conf({}), true, true}}},
        {"a DNS uplink with its own domain ignores the search list",
         {{by_domain, resolv_conf({"a.test"}), false, true},
          {by_domain, resolv_conf({"b.test"}), false, false},
          {by_domain, resolv_conf({"b.test"}), true, true}}},
        {"other uplinks ignore resolv.conf",
         {{by_socket, boost::none, false, true},
          {by_socket, resolv_conf({"a.test"}), false, false},
          {by_socket, resolv_conf({"b.test"}), false, false}}},
        {"a search list that comes back after another setting",
         {{by_search, resolv_conf({"a.test"}), false, true},
          {by_domain, resolv_conf({"a.test"}), false, true},
          {by_search, resolv_conf({"a.test"}), false, true},
          {by_search, resolv_conf({"a.test"}), false, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh object per case has nothing applied yet, so the first step has to install
        // whatever its setting is.
        tn::service::applied_uplink_t applied;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const step_t& step = c.steps[i];
            bool installed = false;
            // The flag is read right after the call, so apply() has to run the callback before it
            // returns.
            applied.apply(uplink(step.setting), step.dns_config, step.credentials_changed,
                          "X: ", [&] { installed = true; });
            EXPECT_EQ(installed, step.installs) << "step " << i;
        }
    }
}

TEST(applied_uplink, logs_a_changed_setting_only) {
    log_capture_t log;
    tn::service::applied_uplink_t applied;
    const auto install = [] {};
    // All three calls install: the first for a new setting, the second for b.test, the third for
    // the credentials. The setting itself is the same throughout, so the log line is expected
    // once.
    applied.apply(uplink(by_search), resolv_conf({"a.test"}), false, "X: ", install);
    applied.apply(uplink(by_search), resolv_conf({"b.test"}), false, "X: ", install);
    applied.apply(uplink(by_search), resolv_conf({"b.test"}), true, "X: ", install);
    EXPECT_EQ(log.count("X: using uplink "), 1) << log.dump();
    EXPECT_TRUE(log.has("2 X: using uplink dns { service_name: \"tarn\" }")) << log.dump();
}

TEST(applied_uplink, forgets_what_was_applied_when_cleared_or_when_installing_fails) {
    tn::service::applied_uplink_t applied;
    int installs = 0;
    const auto count = [&] { ++installs; };
    applied.apply(uplink(by_search), resolv_conf({"a.test"}), false, "X: ", count);
    // Without clear() the next call would find the same setting and search list and leave the
    // count at 1.
    applied.clear();
    applied.apply(uplink(by_search), resolv_conf({"a.test"}), false, "X: ", count);
    EXPECT_EQ(installs, 2);

    // The callback's exception comes out of apply(), and b.test must not be remembered as applied.
    // If it were, the next call with the same input would skip the install and the count would
    // stay at 2.
    EXPECT_THROW(applied.apply(uplink(by_search), resolv_conf({"b.test"}), false,
                               "X: ", [] { throw std::runtime_error("cannot build"); }),
                 std::runtime_error);
    applied.apply(uplink(by_search), resolv_conf({"b.test"}), false, "X: ", count);
    EXPECT_EQ(installs, 3) << "the failed install is tried again";
}

}  // namespace
