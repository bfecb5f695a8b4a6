#pragma once

#include <boost/asio/local/stream_protocol.hpp>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tn::io::test {

// The far end of a Unix socket pair, read by the test itself, never by the loop: `read_available`
// takes whatever has arrived, so after it `bytes` holds every byte the near end has written.
class socket_peer_t {
public:
    using socket_t = boost::asio::local::stream_protocol::socket;

    explicit socket_peer_t(socket_t socket) : socket_(std::move(socket)) { socket_.non_blocking(true); }

    // The count of `bytes` once everything written so far has been read.
    std::size_t read_available() {
        for (;;) {
            boost::system::error_code error;
            const std::size_t count = socket_.read_some(boost::asio::buffer(chunk_), error);
            if (error == boost::asio::error::would_block) {
                return bytes.size();
            }
            if (error) {
                throw boost::system::system_error(error);
            }
            bytes.append(chunk_.data(), count);
        }
    }

    // The little-endian length-prefixed frames of `bytes`; a partial frame at the end is left out.
    std::vector<std::string> frames() const {
        std::vector<std::string> result;
        std::size_t at = 0;
        while (bytes.size() - at >= 4) {
            std::uint32_t length = 0;
            std::memcpy(&length, bytes.data() + at, 4);  // little-endian hosts only, like the tests
            if (bytes.size() - at - 4 < length) {
                break;
            }
            result.emplace_back(bytes.data() + at + 4, length);
            at += 4 + length;
        }
        return result;
    }

    std::string bytes;

private:
    socket_t socket_;
    std::vector<char> chunk_ = std::vector<char>(1 << 16);
};

// The bursts both the stream and the link must write whole: one message, one and two gathers'
// worth, and many, of empty, one-byte and 64 KiB messages (10,000 of 64 KiB would hold 640 MB:
// 24 bytes stand in for them).
struct burst_t {
    std::size_t count;
    std::size_t size;
};
inline const std::vector<burst_t> bursts = {
    {1, 0},  {64, 0},    {65, 0},    {10000, 0},  {1, 1},      {64, 1},
    {65, 1}, {10000, 1}, {1, 65536}, {64, 65536}, {65, 65536}, {10000, 24},
};

// Message `index` of a burst of messages of `size` bytes: as much of its index as fits, in
// decimal, then filler, so that order shows in all but the shortest messages.
inline std::string burst_message(std::size_t index, std::size_t size) {
    std::string text = std::to_string(index) + ":";
    text.resize(size, static_cast<char>('a' + index % 26));
    return text;
}

}  // namespace tn::io::test
