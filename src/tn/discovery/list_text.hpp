#pragma once

#include <sstream>
#include <string>

namespace tn::discovery {

// A list in log lines: "{ a, b, c }"; an empty list reads "{ }".
template <typename Items>
std::string list_text(const Items& items) {
    std::ostringstream text;
    text << '{';
    const char* separator = " ";
    for (const auto& item : items) {
        text << separator << item;
        separator = ", ";
    }
    text << " }";
    return text.str();
}

}  // namespace tn::discovery
