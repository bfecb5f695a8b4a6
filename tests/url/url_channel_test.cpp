#include "cf/error.hpp"
#include "tn/adaptor/urlcheck/log_text.hpp"
#include "tn/adaptor/urlcheck/reply.hpp"
#include "tn/channel/channel_provider.hpp"
#include "tn/channel/url/addresses.hpp"
#include "tn/channel/url/categories.hpp"
#include "tn/channel/url/protocol.pb.h"
#include "tn/util/exception.hpp"
#include "url_category.pb.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace tn::channel::url;

TEST(url_categories, every_suite_category_has_the_channels_bit_of_its_name) {
    // The channel's enumeration names each bit after the suite's category of that value.
    const auto* suite = vl::UrlCategory_descriptor();
    const auto* channel = Category_descriptor();
    int with_bit = 0;
    for (int i = 0; i < suite->value_count(); ++i) {
        const auto* value = suite->value(i);
        const std::uint32_t bit = category_bit(value->number());
        if (value->number() == vl::UC_BLACK_LIST) {
            EXPECT_EQ(bit, 0u);
            continue;
        }
        ++with_bit;
        const auto* named = channel->FindValueByName(value->name().substr(3));  // without "UC_"
        ASSERT_NE(named, nullptr) << value->name();
        EXPECT_EQ(bit, static_cast<std::uint32_t>(named->number())) << value->name();
        EXPECT_EQ(bit_category(bit), value->number()) << value->name();
    }
    EXPECT_EQ(with_bit, 17);
    EXPECT_EQ(channel->value_count(), 18);  // NONE and the 17 bits
}

TEST(url_categories, values_without_a_bit) {
    for (const int value : {0, -1, 18, 19, 20, 21, 32, 33}) {
        EXPECT_EQ(category_bit(value), 0u) << value;
    }
}

TEST(url_categories, masks_and_lists) {
    struct case_t {
        std::vector<int> categories;
        std::uint32_t mask;
        std::vector<int> back;  // category_list of the mask
    };
    // clang-format off
    const std::vector<case_t> cases = {
        {{1, 13, 17}, 69633, {1, 13, 17}},
        {{17, 1, 13, 1}, 69633, {1, 13, 17}},
        {{20}, 0, {}},
        {{}, 0, {}},
        {{3, 20, 18, 0}, 4, {3}},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}, 0x1ffff,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}},
    };
    // clang-format on
    for (const case_t& c : cases) {
        EXPECT_EQ(category_mask(c.categories), c.mask);
        EXPECT_EQ(category_list(c.mask), c.back);
    }
    EXPECT_EQ(category_list(131072), std::vector<int>{});
    EXPECT_EQ(category_list(0xffffffff), category_list(0x1ffff));
}

std::string bytes(std::initializer_list<int> values) {
    std::string text;
    for (const int v : values) {
        text += static_cast<char>(v);
    }
    return text;
}

TEST(url_addresses, text_to_bytes) {
    const std::string fe80_1 = bytes({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    struct case_t {
        const char* text;
        std::optional<std::string> bytes;
    };
    const std::vector<case_t> cases = {
        {"192.0.2.1", bytes({192, 0, 2, 1})},
        {"2001:db8::1", bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})},
        {"fe80::1", fe80_1},
        {"fe80::1%lo", fe80_1},
        {"fe80::1%1", fe80_1},
        {"::ffff:192.0.2.1", bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1})},
        {"", std::nullopt},
        {"example.org", std::nullopt},
        {"192.0.2.256", std::nullopt},
        {"2001:db8::1::2", std::nullopt},
        {"192.0.2.1%1", std::nullopt},
    };
    for (const case_t& c : cases) {
        EXPECT_EQ(address_bytes(c.text), c.bytes) << c.text;
    }
}

TEST(url_addresses, bytes_to_text) {
    struct case_t {
        std::string bytes;
        std::optional<std::string> text;
    };
    const std::vector<case_t> cases = {
        {bytes({192, 0, 2, 1}), "192.0.2.1"},
        {bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), "2001:db8::1"},
        {bytes({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), "fe80::1"},
        {std::string(16, '\0'), "::"},
        {bytes({1, 2, 3, 4, 5}), std::nullopt},
        {"", std::nullopt},
        {std::string(15, '\1'), std::nullopt},
    };
    for (const case_t& c : cases) {
        EXPECT_EQ(address_text(c.bytes), c.text) << hex_bytes(c.bytes);
    }
    EXPECT_EQ(hex_bytes(bytes({1, 2, 0xab, 0xff, 0})), "0102abff00");
}

TEST(urlcheck_adaptor_reply, filter_table) {
    const auto provider_error =
        std::make_exception_ptr(tn::channel::channel_provider_t::error_t("No uplink configured"));
    const auto canceled = std::make_exception_ptr(std::runtime_error("Canceled"));
    const auto no_memory = std::make_exception_ptr(std::bad_alloc());
    const auto coded = tn::util::make_exception(cf_make_error_code(vl::EC_PROTOCOL_VIOLATION));
    struct case_t {
        const char* name;
        std::exception_ptr error;
        std::uint32_t mask;
        const char* legal_url;
        std::vector<int> requested;
        const char* result;  // uc.UrlResult in short text form
    };
    // clang-format off
    const std::vector<case_t> cases = {
        {"adult and owner's notice asked for both", nullptr, 4100, "https://legal.example/", {3, 13},
         "error: 0 categories: UC_ADULT_CONTENT categories: UC_OWNERS_NOTICE piracy_legal_url: \"https://legal.example/\""},
        {"only adult asked for: no legal URL", nullptr, 4100, "https://legal.example/", {3},
         "error: 0 categories: UC_ADULT_CONTENT"},
        {"nothing asked for: everything, ascending", nullptr, 0x1000 | 0x100 | 0x1, "", {},
         "error: 0 categories: UC_INFECTION_SOURCE categories: UC_CHATS categories: UC_OWNERS_NOTICE"},
        {"only the black list asked for counts as all", nullptr, 4, "", {20}, "error: 0 categories: UC_ADULT_CONTENT"},
        {"a category asked for twice comes once", nullptr, 4, "", {3, 3}, "error: 0 categories: UC_ADULT_CONTENT"},
        {"nothing of what was asked", nullptr, 4, "https://legal.example/", {13}, "error: 0"},
        {"owner's notice with an empty legal URL", nullptr, 4096, "", {}, "error: 0 categories: UC_OWNERS_NOTICE"},
        {"no categories at all", nullptr, 0, "x", {}, "error: 0"},
        {"bits above the categories are ignored", nullptr, 0xfffe0000 | 4, "", {}, "error: 0 categories: UC_ADULT_CONTENT"},
        {"no channel could be had", provider_error, 4, "x", {}, "error: 116"},
        {"provider replaced while waiting", canceled, 4, "x", {}, "error: 125"},
        {"lack of memory", no_memory, 0, "", {}, "error: 21"},
        {"an error with its code", coded, 0, "", {}, "error: 12"},
    };
    // clang-format on
    for (const case_t& c : cases) {
        const auto requested = category_mask(c.requested);
        EXPECT_EQ(tn::adaptor::urlcheck::make_url_result(c.error, c.mask, c.legal_url, requested).ShortDebugString(),
                  c.result)
            << c.name;
    }
}

TEST(urlcheck_adaptor_log, url_text_without_user_info_and_control_bytes) {
    struct case_t {
        std::string url;
        const char* logged;
    };
    // clang-format off
    const std::vector<case_t> cases = {
        {"http://adult.example/", "http://adult.example/"},
        {"http://user:secret@adult.example/a?b=c@d", "http://adult.example/a?b=c@d"},
        {"https://a@b:pw@host.example:8080/x", "https://host.example:8080/x"},
        {"user:secret@host.example/path", "host.example/path"},
        {"host.example/path?mail=a@b.example", "host.example/path?mail=a@b.example"},
        {"http://host.example#frag@x", "http://host.example#frag@x"},
        {"http://u@host.example", "http://host.example"},
        {"/a@b", "/a@b"},
        {"http://host.example/\r\nInfo: forged", "http://host.example/\\x0d\\x0aInfo: forged"},
        {std::string("a\0b\x7f\x1b", 5), "a\\x00b\\x7f\\x1b"},
        {"h\xC3\xBC" "cher.example", "h\xC3\xBC" "cher.example"},
        {"", ""},
    };
    // clang-format on
    for (const case_t& c : cases) {
        EXPECT_EQ(tn::adaptor::urlcheck::url_log_text(c.url), c.logged) << c.url;
    }
    EXPECT_EQ(tn::adaptor::urlcheck::escape_control_bytes("Cannot connect to a@b\n"), "Cannot connect to a@b\\x0a");
}

}  // namespace
