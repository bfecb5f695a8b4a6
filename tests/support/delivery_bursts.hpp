#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace tn::test {

// A burst of messages waiting for a reader that asks for the next one from inside its
// handler, and the message after which the reader destroys the stream, if any.
struct delivery_burst_t {
    const char* name;
    std::size_t messages;
    std::optional<std::size_t> destroy_at;

    // What the reader takes in all.
    std::size_t taken() const { return destroy_at ? *destroy_at + 1 : messages; }
};

// The bursts that test a stream handing out at most `per_turn` messages in one turn.
inline std::vector<delivery_burst_t> delivery_bursts(std::size_t per_turn) {
    // clang-format off
    return {
        {"fewer than a turn's worth",             3,                std::nullopt},
        {"exactly a turn's worth",                per_turn,         std::nullopt},
        {"several turns' worth",                  2 * per_turn + 5, std::nullopt},
        {"destroyed in the first handler",        per_turn + 8,     0},
        {"destroyed mid-turn with more waiting",  per_turn + 8,     10},
        {"destroyed in a later turn",             2 * per_turn + 5, per_turn + 3},
    };
    // clang-format on
}

}  // namespace tn::test
