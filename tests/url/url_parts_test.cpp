#include "tn/channel/url/punycode.hpp"
#include "tn/channel/url/url_parts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tn::channel::url::host_to_ascii;
using tn::channel::url::percent_encode;
using tn::channel::url::punycode_encode;
using tn::channel::url::punycode_status_t;
using tn::channel::url::url_parts_t;

struct url_case_t {
    const char* name;
    url_parts_t parts;
    const char* text;
};

url_parts_t parts(std::string host, std::string path, url_parts_t::parameters_t parameters = {}) {
    return url_parts_t("", "", "", std::move(host), std::move(path), std::move(parameters), "", std::nullopt);
}

TEST(url_parts, encoded_text) {
    // clang-format off
    const std::vector<url_case_t> cases = {
        {"international host, space in the path, a parameter without value",
         parts("b\xC3\xBC" "cher.example", "/a b", {{"q", "1"}, {"r", ""}}), "xn--bcher-kva.example/a%20b?q=1&r"},
        {"path and parameter with spaces", parts("b\xC3\xBC" "cher.example", "/a b", {{"q", "x y"}}),
         "xn--bcher-kva.example/a%20b?q=x%20y"},
        {"non-ASCII path", parts("h", "/\xC3\xA4"), "h/%C3%A4"},
        {"no host, path without slash", parts("", "x/y"), "x/y"},
        {"path right after the host", parts("h", "p"), "hp"},
        {"tilde in a path", parts("h", "/~u"), "h/%7Eu"},
        {"slash in a parameter value", parts("h", "/", {{"p", "a/b"}}), "h/?p=a%2Fb"},
        {"empty parameter first writes nothing", parts("h", "/", {{"", ""}, {"q", "1"}}), "h/?q=1"},
        {"empty parameter later writes its ampersand", parts("h", "/", {{"q", "1"}, {"", ""}, {"r", "2"}}),
         "h/?q=1&&r=2"},
        {"parameters that are all empty still give the question mark", parts("h", "/", {{"", ""}}), "h/?"},
        {"every part",
         url_parts_t("http", "u s", "p:w", "h.example", "/p", {{"a", "b"}}, "f g", std::uint16_t{8080}),
         "http://u%20s:p%3Aw@h.example:8080/p?a=b#f%20g"},
        {"user without password", url_parts_t("ftp", "u", "", "h", "", {}, "", std::nullopt), "ftp://u@h"},
        {"password without user", url_parts_t("", "", "pw", "h", "", {}, "", std::nullopt), ":pw@h"},
        {"port 0 is a port", url_parts_t("", "", "", "h", "", {}, "", std::uint16_t{0}), "h:0"},
        {"nothing at all", url_parts_t("", "", "", "", "", {}, "", std::nullopt), ""},
    };
    // clang-format on
    for (const auto& c : cases) {
        EXPECT_EQ(c.parts.to_string(), c.text) << c.name;
        EXPECT_EQ(&c.parts.to_string(), &c.parts.to_string()) << c.name << ": made once";
    }
}

TEST(url_parts, percent_encoding) {
    EXPECT_EQ(percent_encode("azAZ09-_.*+"), "azAZ09-_.*+");
    EXPECT_EQ(percent_encode(" !\"#$%&'(),/:;<=>?@[\\]^`{|}~"),
              "%20%21%22%23%24%25%26%27%28%29%2C%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E%60%7B%7C%7D%7E");
    EXPECT_EQ(percent_encode(std::string("\x00\x7f\x80\xff", 4)), "%00%7F%80%FF");
    EXPECT_EQ(percent_encode("/a/~", '/'), "/a/%7E");
    EXPECT_EQ(percent_encode("a~b", '~'), "a~b");
}

TEST(url_parts, host_ascii_form) {
    std::string long_label;
    for (int i = 0; i < 35; ++i) {
        long_label += "\xC3\xA4";  // 70 bytes that need encoding
    }
    // clang-format off
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"b\xC3\xBC" "cher.example", "xn--bcher-kva.example"},
        {"B\xC3\xBC" "cher", "xn--Bcher-kva"},                        // case kept
        {"a_b", "xn--a_b-"},                                           // ASCII, but not a plain label
        {".example", "example"},                                       // no leading dot
        {"a..b", "a..b"},
        {"example.", "example."},
        {"x." + long_label + ".y", "x..y"},                            // too long to encode
        {"x." + std::string(70, 'a') + ".y", "x." + std::string(70, 'a') + ".y"},  // plain, any length
        {"b\xFF\xC3\xBC" "cher", "xn--bcher-kva"},                     // invalid byte skipped
        {"b\xC3\xBC\xC3" "cher", "xn--bcher-kva"},                     // sequence cut short, next byte kept
        {"b\xC0\xAF\xED\xA0\x80\xF4\x90\x80\x80\xC3\xBC" "cher", "xn--bcher-kva"},  // overlong, surrogate, > 10FFFF
        {"\xFF", "xn--"},                                              // nothing left to encode
        {"", ""},
        {"MiXeD-Case09", "MiXeD-Case09"},
    };
    // clang-format on
    for (const auto& [host, ascii] : cases) {
        EXPECT_EQ(host_to_ascii(host), ascii) << host;
    }
}

std::string encode(const std::u32string& points, std::size_t capacity = 256) {
    std::string output(capacity, '\0');
    std::size_t length = capacity;
    const auto status = punycode_encode(points, length, output.data());
    EXPECT_EQ(status, punycode_status_t::success) << "capacity " << capacity;
    return output.substr(0, length);
}

TEST(punycode, rfc_3492_sample_strings) {
    // RFC 3492 section 7.1. The RFC's (I) shows "D" in upper case through its mixed-case
    // annotation, which this encoder does not write.
    // clang-format off
    const std::vector<std::pair<std::u32string, std::string>> samples = {
        {U"\u0644\u064A\u0647\u0645\u0627\u0628\u062A\u0643\u0644\u0645\u0648\u0634\u0639\u0631\u0628\u064A\u061F",
         "egbpdaj6bu4bxfgehfvwxn"},
        {U"\u4ED6\u4EEC\u4E3A\u4EC0\u4E48\u4E0D\u8BF4\u4E2D\u6587", "ihqwcrb4cv8a8dqg056pqjye"},
        {U"\u4ED6\u5011\u7232\u4EC0\u9EBD\u4E0D\u8AAA\u4E2D\u6587", "ihqwctvzc91f659drss3x8bo0yb"},
        {U"Pro\u010Dprost\u011Bnemluv\u00ED\u010Desky", "Proprostnemluvesky-uyb24dma41a"},
        {U"\u05DC\u05DE\u05D4\u05D4\u05DD\u05E4\u05E9\u05D5\u05D8\u05DC\u05D0\u05DE\u05D3\u05D1\u05E8\u05D9\u05DD"
         U"\u05E2\u05D1\u05E8\u05D9\u05EA",
         "4dbcagdahymbxekheh6e0a7fei0b"},
        {U"\u092F\u0939\u0932\u094B\u0917\u0939\u093F\u0928\u094D\u0926\u0940\u0915\u094D\u092F\u094B\u0902\u0928"
         U"\u0939\u0940\u0902\u092C\u094B\u0932\u0938\u0915\u0924\u0947\u0939\u0948\u0902",
         "i1baa7eci9glrd9b2ae1bj0hfcgg6iyaf8o0a1dig0cd"},
        {U"\u306A\u305C\u307F\u3093\u306A\u65E5\u672C\u8A9E\u3092\u8A71\u3057\u3066\u304F\u308C\u306A\u3044\u306E"
         U"\u304B",
         "n8jok5ay5dzabd5bym9f0cm5685rrjetr6pdxa"},
        {U"\uC138\uACC4\uC758\uBAA8\uB4E0\uC0AC\uB78C\uB4E4\uC774\uD55C\uAD6D\uC5B4\uB97C\uC774\uD574\uD55C\uB2E4"
         U"\uBA74\uC5BC\uB9C8\uB098\uC88B\uC744\uAE4C",
         "989aomsvi5e83db1d2a355cv1e0vak1dwrv93d5xbh15a0dt30a5jpsd879ccm6fea98c"},
        {U"\u043F\u043E\u0447\u0435\u043C\u0443\u0436\u0435\u043E\u043D\u0438\u043D\u0435\u0433\u043E\u0432\u043E"
         U"\u0440\u044F\u0442\u043F\u043E\u0440\u0443\u0441\u0441\u043A\u0438",
         "b1abfaaepdrnnbgefbadotcwatmq2g4l"},
        {U"Porqu\u00E9nopuedensimplementehablarenEspa\u00F1ol", "PorqunopuedensimplementehablarenEspaol-fmd56a"},
        {U"T\u1EA1isaoh\u1ECDkh\u00F4ngth\u1EC3ch\u1EC9n\u00F3iti\u1EBFngVi\u1EC7t",
         "TisaohkhngthchnitingVit-kjcr8268qyxafd2f1b9g"},
        {U"3\u5E74B\u7D44\u91D1\u516B\u5148\u751F", "3B-ww4c5e180e575a65lsy2b"},
        {U"\u5B89\u5BA4\u5948\u7F8E\u6075-with-SUPER-MONKEYS", "-with-SUPER-MONKEYS-pc58ag80a8qai00g7n9n"},
        {U"Hello-Another-Way-\u305D\u308C\u305E\u308C\u306E\u5834\u6240", "Hello-Another-Way--fc4qua05auwb3674vfr0b"},
        {U"\u3072\u3068\u3064\u5C4B\u6839\u306E\u4E0B" U"2", "2-u9tlzr9756bt3uc0v"},
        {U"Maji\u3067Koi\u3059\u308B" U"5\u79D2\u524D", "MajiKoi5-783gue6qz075azm5e"},
        {U"\u30D1\u30D5\u30A3\u30FC" U"de\u30EB\u30F3\u30D0", "de-jg4avhby1noc0d"},
        {U"\u305D\u306E\u30B9\u30D4\u30FC\u30C9\u3067", "d9juau41awczczp"},
        {U"-> $1.00 <-", "-> $1.00 <--"},
    };
    // clang-format on
    for (const auto& [points, encoded] : samples) {
        EXPECT_EQ(encode(points), encoded);
        EXPECT_EQ(encode(points, encoded.size()), encoded) << "exactly enough room";
    }
}

TEST(punycode, limits) {
    char output[8];
    struct case_t {
        const char* name;
        std::u32string input;
        std::size_t capacity;
        punycode_status_t status;
    } cases[] = {
        {"room for the basic code point but not the delimiter's reserve", U"ab", 2, punycode_status_t::big_output},
        {"basic code points and delimiter fit", U"ab", 3, punycode_status_t::success},
        {"digits do not fit", U"\u00FC", 2, punycode_status_t::big_output},
        {"digits fit", U"\u00FC", 3, punycode_status_t::success},  // "tda"
        {"empty input", U"", 0, punycode_status_t::success},
    };
    for (const auto& c : cases) {
        std::size_t length = c.capacity;
        EXPECT_EQ(punycode_encode(c.input, length, output), c.status) << c.name;
        if (c.status != punycode_status_t::success) {
            EXPECT_EQ(length, c.capacity) << c.name << ": length unchanged";
        }
    }

    // The first delta is (10FFFF - 80) x (basic code points + 1): 3854 basic ones fit 32 bits, 3855 do not.
    std::string big(8192, '\0');
    for (const std::size_t basic : {3854, 3855}) {
        std::u32string input(basic, U'a');
        input += U'\U0010FFFF';
        std::size_t length = big.size();
        EXPECT_EQ(punycode_encode(input, length, big.data()),
                  basic == 3854 ? punycode_status_t::success : punycode_status_t::overflow)
            << basic;
    }
}

}  // namespace
