// The log state is process-global: ctest runs each case in a process of its own.

#include "tn/service/log.hpp"

#include "cf/log.hpp"
#include "tarnd_config.pb.h"
#include "tn/util/log.hpp"
#include "vl/ssh/log.hpp"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

namespace {

class log_service_test : public ::testing::Test {
protected:
    void SetUp() override {
        // The random part keeps cases apart that run at the same time in separate processes.
        dir = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("tarnd-logsvc-%%%%%%%%");
        boost::filesystem::create_directories(dir);
        // Levels are passed on as plain integers, so tn::util and cf have to number them alike.
        tn::util::log_sink = [](tn::util::log_level_t level, const std::string& text) {
            cf_log_write(static_cast<int>(level), text);
        };
        config.mutable_actual_log()->set_type(vl::Log::FILE);
        config.mutable_actual_log()->set_path((dir / "tarnd.log").string());
    }
    void TearDown() override { boost::filesystem::remove_all(dir); }

    // The file's lines without their time stamp and process id.
    std::vector<std::string> lines() {
        // Reads the whole file on every call, so a result holds everything written since the case
        // began, not just what is new.
        std::ifstream in((dir / "tarnd.log").string());
        std::vector<std::string> result;
        for (std::string line; std::getline(in, line);) {
            // Cuts two blank-separated words and a bracketed number from the front: "D T [42]
            // Error: late error" becomes "Error: late error".
            result.push_back(std::regex_replace(line, std::regex(R"(^\S+ \S+ \[\d+\] )"), ""));
        }
        return result;
    }

    boost::filesystem::path dir;
    vl::TarnDConfig config;
    tn::service::log_t service{config};
};

}  // namespace

TEST_F(log_service_test, kept_lines_come_out_by_the_configured_level) {
    // Both lines are logged before a reload has applied the configuration. They are held back, and
    // reload() then lets out what reaches the level: the error, not the debug line.
    tn::util::log_debug("early debug");
    tn::util::log_error("early error");
    config.set_log_level(vl::LOG_LEVEL_ERROR);
    service.reload();
    EXPECT_EQ(tn::util::log_threshold, 4);
    tn::util::log_warning("late warning");
    tn::util::log_error("late error");
    EXPECT_EQ(lines(), (std::vector<std::string>{"Error: early error", "Error: late error"}));
}

TEST_F(log_service_test, absent_level_reads_as_debug) {
    service.reload();
    EXPECT_EQ(tn::util::log_threshold, 0);
    tn::util::log_debug("d");
    EXPECT_EQ(lines(), std::vector<std::string>{"Debug: d"});
}

TEST_F(log_service_test, ssh_lines_with_and_without_debug_ssh) {
    using vl::ssh::log_facility_t;
    using vl::ssh::log_level_t;

    config.set_debug_ssh(true);
    config.set_log_level(vl::LOG_LEVEL_NOTICE);
    service.reload();
    EXPECT_TRUE(vl::ssh::log_enabled(log_facility_t::channel, log_level_t::trace));
    // SSH lines are written at debug level whatever their own level is, so the NOTICE threshold
    // drops this one although it reports an error.
    vl::ssh::log(log_facility_t::kex, log_level_t::errors, "Kex: ", "dropped above debug");
    EXPECT_TRUE(lines().empty());

    config.set_log_level(vl::LOG_LEVEL_DEBUG);
    service.reload();
    vl::ssh::log(log_facility_t::transport, log_level_t::trace, "Transport: ", "traced");

    // With debug_ssh off, key exchange errors still come out, without the "SSH: " mark. Kex
    // information and transport errors do not, so two of the five lines logged in this test reach
    // the file.
    config.set_debug_ssh(false);
    service.reload();
    vl::ssh::log(log_facility_t::kex, log_level_t::errors, "Kex: ", "negotiation failed");
    vl::ssh::log(log_facility_t::kex, log_level_t::information, "Kex: ", "not an error");
    vl::ssh::log(log_facility_t::transport, log_level_t::errors, "Transport: ", "quiet now");
    EXPECT_EQ(lines(), (std::vector<std::string>{"Debug: SSH: Transport: traced", "Debug: Kex: negotiation failed"}));
}

TEST_F(log_service_test, auto_log_type_cannot_be_applied) {
    config.mutable_actual_log()->set_type(vl::Log::AUTO);
    EXPECT_THROW(service.reload(), std::runtime_error);
}
