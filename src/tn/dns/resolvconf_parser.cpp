#include "tn/dns/resolvconf_parser.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace tn::dns {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Characters of a name server's address: hexadecimal digits, '.', ':', '%', '[' and ']'.
bool is_address_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' || c == ':' || c == '%' ||
           c == '[' || c == ']';
}

constexpr std::size_t longest_keyword = 10;  // "nameserver"

}  // namespace

resolvconf_parser_t::resolvconf_parser_t(callback_t& callback) : callback_(callback) {}

void resolvconf_parser_t::parse(const char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        step(data[i]);
    }
}

void resolvconf_parser_t::finish() {
    switch (state_) {
    case state_t::nameserver:
        callback_.on_nameserver(value_);
        break;
    case state_t::domain:
        callback_.on_search({std::move(value_)});
        break;
    case state_t::search_word:
        words_.push_back(std::move(value_));
        callback_.on_search(std::move(words_));
        break;
    case state_t::search_blanks:
        callback_.on_search(std::move(words_));
        break;
    case state_t::option_digits:
        deliver_option();
        break;
    default:
        break;
    }
    state_ = state_t::line_start;
    value_.clear();
    words_.clear();
}

void resolvconf_parser_t::step(char c) {
    switch (state_) {
    case state_t::line_start:
        if (c == '\n') {
            return;
        }
        if (is_blank(c)) {
            state_ = state_t::skip_line;
            return;
        }
        value_.assign(1, c);
        state_ = state_t::keyword;
        return;

    case state_t::keyword:
        if (c == '\n') {
            state_ = state_t::line_start;
        } else if (is_blank(c)) {
            if (value_ == "nameserver") {
                keyword_ = keyword_t::nameserver;
            } else if (value_ == "domain") {
                keyword_ = keyword_t::domain;
            } else if (value_ == "search") {
                keyword_ = keyword_t::search;
            } else if (value_ == "options") {
                keyword_ = keyword_t::options;
            } else {
                state_ = state_t::skip_line;
                return;
            }
            state_ = state_t::after_keyword;
        } else if (value_.size() < longest_keyword) {
            value_.push_back(c);
        } else {
            state_ = state_t::skip_line;
        }
        return;

    case state_t::after_keyword:
        if (c == '\n') {
            state_ = state_t::line_start;
        } else if (!is_blank(c)) {
            begin_value(c);
        }
        return;

    case state_t::nameserver:
        if (is_address_char(c)) {
            value_.push_back(c);
            return;
        }
        callback_.on_nameserver(value_);
        end_entry(c);
        return;

    case state_t::domain:
        if (c == '\n' || is_blank(c)) {
            callback_.on_search({std::move(value_)});
            end_entry(c);
            return;
        }
        value_.push_back(c);
        return;

    case state_t::search_word:
        if (c == '\n' || is_blank(c)) {
            words_.push_back(std::move(value_));
            value_.clear();
            if (c == '\n') {
                callback_.on_search(std::move(words_));
                words_.clear();
                state_ = state_t::line_start;
            } else {
                state_ = state_t::search_blanks;
            }
            return;
        }
        value_.push_back(c);
        return;

    case state_t::search_blanks:
        if (c == '\n') {
            callback_.on_search(std::move(words_));
            words_.clear();
            state_ = state_t::line_start;
        } else if (!is_blank(c)) {
            value_.assign(1, c);
            state_ = state_t::search_word;
        }
        return;

    case state_t::option_name: {
        static constexpr std::array<std::pair<std::string_view, option_t>, 3> names = {{
            {"timeout:", option_t::timeout},
            {"attempts:", option_t::attempts},
            {"ndots:", option_t::ndots},
        }};
        if (c == '\n') {
            state_ = state_t::line_start;
            return;
        }
        value_.push_back(c);
        for (const auto& [name, option] : names) {
            if (value_ == name) {
                option_ = option;
                state_ = state_t::option_first_digit;
                return;
            }
            if (name.substr(0, value_.size()) == value_) {
                return;
            }
        }
        state_ = state_t::skip_line;
        return;
    }

    case state_t::option_first_digit:
        if (is_digit(c)) {
            number_ = static_cast<std::uint32_t>(c - '0');
            state_ = state_t::option_digits;
        } else {
            state_ = c == '\n' ? state_t::line_start : state_t::skip_line;
        }
        return;

    case state_t::option_digits:
        if (is_digit(c)) {
            number_ = number_ * 10u + static_cast<std::uint32_t>(c - '0');  // modulo 2^32
            return;
        }
        deliver_option();
        end_entry(c);
        return;

    case state_t::skip_line:
        if (c == '\n') {
            state_ = state_t::line_start;
        }
        return;
    }
}

void resolvconf_parser_t::begin_value(char c) {
    value_.assign(1, c);
    switch (keyword_) {
    case keyword_t::nameserver:
        state_ = is_address_char(c) ? state_t::nameserver : state_t::skip_line;
        return;
    case keyword_t::domain:
        state_ = state_t::domain;
        return;
    case keyword_t::search:
        words_.clear();
        state_ = state_t::search_word;
        return;
    case keyword_t::options:
        value_.clear();
        state_ = state_t::option_name;
        step(c);
        return;
    }
}

void resolvconf_parser_t::deliver_option() {
    switch (option_) {
    case option_t::timeout:
        callback_.on_timeout(number_);
        return;
    case option_t::attempts:
        callback_.on_attempts(number_);
        return;
    case option_t::ndots:
        callback_.on_ndots(number_);
        return;
    }
}

// After an entry's value the rest of its line is ignored.
void resolvconf_parser_t::end_entry(char c) {
    value_.clear();
    state_ = c == '\n' ? state_t::line_start : state_t::skip_line;
}

}  // namespace tn::dns
