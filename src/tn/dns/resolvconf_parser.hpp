#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tn::dns {

// Incremental parser of resolv.conf: a byte-at-a-time state machine for the entries
// "nameserver", "domain", "search" and "options" (timeout:, attempts:, ndots:). Lines that
// are no such entry are skipped silently. How the input is split between `parse` calls has
// no effect on what is delivered.
class resolvconf_parser_t {
public:
    // Receives the entries in file order.
    class callback_t {
    public:
        virtual ~callback_t() = default;
        virtual void on_nameserver(const std::string& address) = 0;
        virtual void on_search(std::vector<std::string>&& words) = 0;
        virtual void on_attempts(std::uint32_t value) = 0;
        virtual void on_timeout(std::uint32_t value) = 0;
        virtual void on_ndots(std::uint32_t value) = 0;
    };

    explicit resolvconf_parser_t(callback_t& callback);

    void parse(const char* data, std::size_t size);

    // The end of the input: delivers the entry still being read.
    void finish();

private:
    enum class state_t {
        line_start,
        keyword,
        after_keyword,
        nameserver,
        domain,
        search_word,
        search_blanks,
        option_name,
        option_first_digit,
        option_digits,
        skip_line,
    };
    enum class keyword_t { nameserver, domain, search, options };
    enum class option_t { timeout, attempts, ndots };

    void step(char c);
    void begin_value(char c);
    void deliver_option();
    void end_entry(char c);

    callback_t& callback_;
    state_t state_ = state_t::line_start;
    keyword_t keyword_ = keyword_t::nameserver;
    option_t option_ = option_t::timeout;
    std::string value_;
    std::vector<std::string> words_;
    std::uint32_t number_ = 0;
};

}  // namespace tn::dns
