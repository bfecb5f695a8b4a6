#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

namespace tn::channel::file {

// Where the content of one file being judged comes from: the client that asked for the
// verdict, which is asked for each piece.
class chunk_provider_t {
public:
    using chunk_completion_t = std::function<void(std::exception_ptr error, std::string data)>;

    virtual ~chunk_provider_t() = default;

    // Asks for exactly `size` bytes from `offset`. The completion runs once, later (never from
    // inside this call), with the bytes or with an error, or never when the client does not
    // deliver them; a caller that loses interest drops it through its own token.
    virtual void get_chunk(std::uint64_t offset, std::uint64_t size, chunk_completion_t completion) = 0;
};

}  // namespace tn::channel::file
