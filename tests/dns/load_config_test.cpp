// The resolv.conf loader on crafted files.
#include "support/temp_dir.hpp"
#include "tn/dns/load_config.hpp"
#include "tn/dns/resolvconf_parser.hpp"

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <numeric>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <cerrno>

namespace {

std::string optional_text(const boost::optional<std::uint32_t>& value) { return value ? std::to_string(*value) : "-"; }

// A configuration as one comparable line.
std::string describe(const tn::dns::config_t& config) {
    std::ostringstream text;
    text << "ns=[";
    for (std::size_t i = 0; i < config.name_servers.size(); ++i) {
        text << (i ? " " : "") << config.name_servers[i].to_string();
    }
    text << "] search=[";
    for (std::size_t i = 0; i < config.search.size(); ++i) {
        text << (i ? "|" : "") << config.search[i];
    }
    text << "] attempts=" << optional_text(config.attempts) << " timeout=" << optional_text(config.timeout)
         << " ndots=" << optional_text(config.ndots);
    return text.str();
}

struct entry_case_t {
    const char* content;
    const char* expected;
};

// Files and what the loader makes of them.
const std::vector<entry_case_t> entry_cases = {
    {"nameserver 192.0.2.1", "ns=[192.0.2.1] search=[] attempts=- timeout=- ndots=-"},
    {"nameserver 192.0.2.1\n", "ns=[192.0.2.1] search=[] attempts=- timeout=- ndots=-"},
    {"nameserver\t192.0.2.1\n", "ns=[192.0.2.1] search=[] attempts=- timeout=- ndots=-"},
    {"nameserver192.0.2.9\n nameserver 192.0.2.8\nnameserver 192.0.2.1",
     "ns=[192.0.2.1] search=[] attempts=- timeout=- ndots=-"},
    {"Nameserver 192.0.2.9\nnameServer 192.0.2.8\nNAMESERVER 192.0.2.7\nnameserver 192.0.2.1",
     "ns=[192.0.2.1] search=[] attempts=- timeout=- ndots=-"},
    {"nameserver 192.0.2.1 192.0.2.2\n", "ns=[192.0.2.1] search=[] attempts=- timeout=- ndots=-"},
    {"nameserver 192.0.2.1 # the office\n", "ns=[192.0.2.1] search=[] attempts=- timeout=- ndots=-"},
    {"nameserver 192.0.2.1# the office\n", "ns=[192.0.2.1] search=[] attempts=- timeout=- ndots=-"},
    {"nameserver [::1]\nnameserver zz\nnameserver abc.def\nnameserver 192.0.2\nnameserver ::1",
     "ns=[::1] search=[] attempts=- timeout=- ndots=-"},
    {"nameserver ::1\nnameserver ::1\nnameserver 192.0.2.1\n",
     "ns=[::1 ::1 192.0.2.1] search=[] attempts=- timeout=- ndots=-"},
    {"# nameserver 192.0.2.9\n;nameserver 192.0.2.8\n\nnameserver 192.0.2.1\n",
     "ns=[192.0.2.1] search=[] attempts=- timeout=- ndots=-"},
    {"nameserver 192.0.2.1\ndomain a.example b.example\n",
     "ns=[192.0.2.1] search=[a.example] attempts=- timeout=- ndots=-"},
    {"nameserver 192.0.2.1\nsearch a b c\ndomain d\n", "ns=[192.0.2.1] search=[d] attempts=- timeout=- ndots=-"},
    {"nameserver 192.0.2.1\ndomain d\nsearch a  b \t c   \n",
     "ns=[192.0.2.1] search=[a|b|c] attempts=- timeout=- ndots=-"},
    {"nameserver 192.0.2.1\nsearch a b\r\n", "ns=[192.0.2.1] search=[a|b\r] attempts=- timeout=- ndots=-"},
    {"nameserver 192.0.2.1\nsearch a #b ;c", "ns=[192.0.2.1] search=[a|#b|;c] attempts=- timeout=- ndots=-"},
    {"nameserver 192.0.2.1\nsearch\nsearch   \n", "ns=[192.0.2.1] search=[] attempts=- timeout=- ndots=-"},
    {"nameserver 192.0.2.1\noptions timeout:3 attempts:4\n", "ns=[192.0.2.1] search=[] attempts=- timeout=3 ndots=-"},
    {"nameserver 192.0.2.1\noptions timeout: 3\noptions timeout:\noptions TIMEOUT:3\noptions rotate timeout:3\n",
     "ns=[192.0.2.1] search=[] attempts=- timeout=- ndots=-"},
    {"nameserver 192.0.2.1\noptions timeout:7x\noptions\tattempts:2",
     "ns=[192.0.2.1] search=[] attempts=2 timeout=7 ndots=-"},
    {"nameserver 192.0.2.1\noptions attempts:4294967297\n", "ns=[192.0.2.1] search=[] attempts=1 timeout=- ndots=-"},
    {"nameserver 192.0.2.1\noptions ndots:2\noptions ndots:5", "ns=[192.0.2.1] search=[] attempts=- timeout=- ndots=5"},
    {"nameserver 192.0.2.1 options timeout:3\n", "ns=[192.0.2.1] search=[] attempts=- timeout=- ndots=-"},
    {"nameserver 192.0.2.1\r\nnameserver\nnameserver \nnameserver",
     "ns=[192.0.2.1] search=[] attempts=- timeout=- ndots=-"},
    {"nameserver fe80::1%eth0\n", "ns=[fe80::1] search=[] attempts=- timeout=- ndots=-"},
    {"nameserver 192.0.2.1\ndomain d\r\n", "ns=[192.0.2.1] search=[d\r] attempts=- timeout=- ndots=-"},
    {"nameserver 192.0.2.1\nsearch a b\ndomain d.example",
     "ns=[192.0.2.1] search=[d.example] attempts=- timeout=- ndots=-"},
    {"nameserver 192.0.2.1\nsearch a b\ndomain\ndomain \n", "ns=[192.0.2.1] search=[a|b] attempts=- timeout=- ndots=-"},
    {"nameserver 192.0.2.1\noptions\noptions \noptions attempts:\noptions timeout:5",
     "ns=[192.0.2.1] search=[] attempts=- timeout=5 ndots=-"},
    {"nameserver 192.0.2.1\noptions attempts:4294967296\noptions ndots:",
     "ns=[192.0.2.1] search=[] attempts=0 timeout=- ndots=-"},
};

TEST(load_config, entries) {
    const temp_dir_t dir;
    for (const auto& c : entry_cases) {
        SCOPED_TRACE(c.content);
        EXPECT_EQ(describe(tn::dns::load_config(dir.write("resolv.conf", c.content))), c.expected);
    }
}

TEST(load_config, scope_id_of_link_local_address) {
    const temp_dir_t dir;
    const auto config = tn::dns::load_config(dir.write("resolv.conf", "nameserver fe80::1%2\n"));
    ASSERT_EQ(config.name_servers.size(), 1u);
    EXPECT_EQ(config.name_servers[0].to_v6().scope_id(), 2u);
}

// Records the entries as text, to compare the results of differently split input.
class recorder_t : public tn::dns::resolvconf_parser_t::callback_t {
public:
    std::string log;
    void on_nameserver(const std::string& address) override { log += "ns " + address + "\n"; }
    void on_search(std::vector<std::string>&& words) override {
        log += "search";
        for (const auto& word : words) {
            log += " <" + word + ">";
        }
        log += "\n";
    }
    void on_attempts(std::uint32_t value) override { log += "attempts " + std::to_string(value) + "\n"; }
    void on_timeout(std::uint32_t value) override { log += "timeout " + std::to_string(value) + "\n"; }
    void on_ndots(std::uint32_t value) override { log += "ndots " + std::to_string(value) + "\n"; }
};

// The entries of `text` handed to the parser in pieces that end at the `cuts`.
std::string entries_of(const std::string& text, const std::vector<std::size_t>& cuts) {
    recorder_t recorder;
    tn::dns::resolvconf_parser_t parser(recorder);
    std::size_t from = 0;
    for (const std::size_t cut : cuts) {
        parser.parse(text.data() + from, cut - from);
        from = cut;
    }
    parser.parse(text.data() + from, text.size() - from);
    parser.finish();
    return recorder.log;
}

TEST(load_config, split_of_the_input_does_not_matter) {
    const std::string text =
        "# resolver\nnameserver 192.0.2.1 x\n nameserver 192.0.2.2\nnameserver\tfe80::1%2\ndomain d.example\n"
        "search a  b\tc\r\noptions timeout:30 attempts:2\noptions attempts:12x\noptions ndots:1\n"
        "searchx y\noptions ndots:";
    const std::string whole = entries_of(text, {});
    EXPECT_EQ(whole, "ns 192.0.2.1\nns fe80::1%2\nsearch <d.example>\nsearch <a> <b> <c\r>\ntimeout 30\nattempts 12\n"
                     "ndots 1\n");
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        ASSERT_EQ(entries_of(text, {cut}), whole) << "cut at " << cut;
    }
    std::vector<std::size_t> every_byte(text.size());
    std::iota(every_byte.begin(), every_byte.end(), 0);
    EXPECT_EQ(entries_of(text, every_byte), whole);
}

TEST(load_config, every_file_of_the_table_split_anywhere_gives_the_same_entries) {
    for (const auto& c : entry_cases) {
        SCOPED_TRACE(c.content);
        const std::string text = c.content;
        const std::string whole = entries_of(text, {});
        for (std::size_t cut = 0; cut <= text.size(); ++cut) {
            ASSERT_EQ(entries_of(text, {cut}), whole) << "cut at " << cut;
            for (std::size_t second = cut; second <= text.size(); ++second) {
                ASSERT_EQ(entries_of(text, {cut, second}), whole) << "cuts at " << cut << " and " << second;
            }
        }
    }
}

TEST(load_config, entry_across_read_chunks) {
    const temp_dir_t dir;
    const std::string padding = "#" + std::string(1018, 'x') + "\n";  // the entry straddles byte 1024
    const auto config = tn::dns::load_config(dir.write("resolv.conf", padding + "nameserver 192.0.2.77\n"));
    EXPECT_EQ(describe(config), "ns=[192.0.2.77] search=[] attempts=- timeout=- ndots=-");
}

TEST(load_config, failures) {
    const temp_dir_t dir;
    const auto missing = (dir.path() / "missing").string();
    try {
        tn::dns::load_config(missing);
        FAIL() << "no exception";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
        EXPECT_EQ(std::string(e.what()), "Cannot open " + missing + ": No such file or directory [system:2]");
    }
    try {
        tn::dns::load_config(dir.path().string());
        FAIL() << "no exception";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code().value(), EISDIR);
        EXPECT_EQ(std::string(e.what()), "Cannot read " + dir.path().string() + ": Is a directory [system:21]");
    }
    for (const char* content : {"", "search a\n", "nameserver [::1]\nnameserver abc\n nameserver 192.0.2.1\n"}) {
        SCOPED_TRACE(content);
        const auto path = dir.write("resolv.conf", content);
        try {
            tn::dns::load_config(path);
            FAIL() << "no exception";
        } catch (const boost::system::system_error&) {
            FAIL() << "a system error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), path + ": No nameservers configured");
        }
    }
}

}  // namespace
