#include "tn/channel/url/url_parts.hpp"

#include "tn/channel/url/punycode.hpp"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/locale/utf.hpp>

#include <array>

namespace tn::channel::url {

namespace {

// Labels this long or longer are left out rather than encoded.
constexpr std::size_t max_encoded_label_bytes = 63;
constexpr std::size_t punycode_capacity = 256;

bool is_ascii_alnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_plain_label(std::string_view label) {
    for (unsigned char c : label) {
        if (!is_ascii_alnum(c) && c != '-') {
            return false;
        }
    }
    return true;
}

// The code points of the label's well-formed UTF-8 sequences; a byte that does not begin
// one (a stray continuation byte, an overlong form, a surrogate, a value above 10FFFF or
// a sequence cut short) is dropped alone, and decoding goes on at the next byte.
std::u32string decode_utf8(std::string_view bytes) {
    using utf8 = boost::locale::utf::utf_traits<char>;
    std::u32string points;
    for (auto it = bytes.begin(); it != bytes.end();) {
        auto next = it;
        const boost::locale::utf::code_point c = utf8::decode(next, bytes.end());
        if (c == boost::locale::utf::illegal || c == boost::locale::utf::incomplete) {
            ++it;
        } else {
            points.push_back(static_cast<char32_t>(c));
            it = next;
        }
    }
    return points;
}

std::string label_to_ascii(std::string_view label) {
    if (is_plain_label(label)) {
        return std::string(label);
    }
    if (label.size() > max_encoded_label_bytes) {
        return {};
    }
    const std::u32string points = decode_utf8(label);
    std::array<char, punycode_capacity> encoded;
    std::size_t length = encoded.size();
    if (punycode_encode(points, length, encoded.data()) != punycode_status_t::success) {
        return {};
    }
    return "xn--" + std::string(encoded.data(), length);
}

}  // namespace

url_parts_t::url_parts_t(std::string scheme, std::string user, std::string password, std::string host, std::string path,
                         parameters_t parameters, std::string fragment, std::optional<std::uint16_t> port)
    : scheme_(std::move(scheme)),
      user_(std::move(user)),
      password_(std::move(password)),
      host_(std::move(host)),
      path_(std::move(path)),
      parameters_(std::move(parameters)),
      fragment_(std::move(fragment)),
      port_(port) {}

const std::string& url_parts_t::to_string() const {
    if (text_) {
        return *text_;
    }
    std::string text;
    if (!scheme_.empty()) {
        text += scheme_ + "://";
    }
    if (!user_.empty() || !password_.empty()) {
        text += percent_encode(user_);
        if (!password_.empty()) {
            text += ":" + percent_encode(password_);
        }
        text += "@";
    }
    if (!host_.empty()) {
        text += host_to_ascii(host_);
    }
    if (port_) {
        text += ":" + std::to_string(*port_);
    }
    if (!path_.empty()) {
        text += percent_encode(path_, '/');
    }
    if (!parameters_.empty()) {
        std::string query;
        for (const auto& [name, value] : parameters_) {
            if (!query.empty()) {
                query += "&";
            }
            query += percent_encode(name);
            if (!value.empty()) {
                query += "=" + percent_encode(value);
            }
        }
        text += "?" + query;
    }
    if (!fragment_.empty()) {
        text += "#" + percent_encode(fragment_);
    }
    return text_.emplace(std::move(text));
}

std::string percent_encode(std::string_view bytes, std::optional<char> keep) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size());
    for (const char byte : bytes) {
        const auto c = static_cast<unsigned char>(byte);
        if ((keep && byte == *keep) || is_ascii_alnum(c) || c == '-' || c == '_' || c == '.' || c == '*' || c == '+') {
            text.push_back(byte);
        } else {
            text.push_back('%');
            text.push_back(digits[c >> 4]);
            text.push_back(digits[c & 0x0f]);
        }
    }
    return text;
}

std::string host_to_ascii(std::string_view host) {
    std::vector<std::string_view> labels;
    boost::algorithm::split(labels, host, boost::algorithm::is_any_of("."));
    std::string text;
    for (const std::string_view label : labels) {
        if (!text.empty()) {
            text += ".";
        }
        text += label_to_ascii(label);
    }
    return text;
}

}  // namespace tn::channel::url
