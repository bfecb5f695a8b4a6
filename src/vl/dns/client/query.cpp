#include "vl/dns/client/query.hpp"

#include <boost/system/system_error.hpp>

#include <array>
#include <cerrno>
#include <cstddef>

#include <sys/random.h>

namespace vl::dns::client {

namespace {

constexpr std::size_t udp_request_limit = 512;
constexpr std::size_t tcp_request_limit = 65535;

// getrandom(2) in blocks, so a busy resolver does not make one system call per id.
class random_ids_t {
public:
    std::uint16_t next() {
        if (used_ == block_.size()) {
            std::size_t filled = 0;
            while (filled < sizeof block_) {
                const ssize_t got =
                    ::getrandom(reinterpret_cast<char*>(block_.data()) + filled, sizeof block_ - filled, 0);
                if (got < 0) {
                    if (errno == EINTR) {
                        continue;
                    }
                    throw boost::system::system_error(errno, boost::system::system_category(), "getrandom");
                }
                filled += static_cast<std::size_t>(got);
            }
            used_ = 0;
        }
        return block_[used_++];
    }

private:
    std::array<std::uint16_t, 128> block_{};
    std::size_t used_ = block_.size();
};

}  // namespace

std::uint16_t next_message_id() {
    static random_ids_t ids;
    return ids.next();
}

boost::system::error_code decode_message(const bytes_t& bytes, message_t& message) {
    try {
        decoder_t decoder(bytes);
        message.decode(decoder);
        if (decoder.remaining() != 0) {
            return make_error_code(rcode_t::format_error);
        }
    } catch (const boost::system::system_error& error) {
        return error.code();
    }
    return {};
}

std::shared_ptr<query_t> query_t::make(const std::string& name, rtype_t rtype, rclass_t rclass, std::uint16_t flags) {
    auto query = std::make_shared<query_t>();
    query->request.id = next_message_id();
    query->request.flags = flags;
    query->request.questions.push_back({name, rtype, rclass});
    return query;
}

const bytes_t& query_t::udp_request() {
    if (udp_request_.empty()) {
        bytes_t buffer(udp_request_limit);
        encoder_t encoder(buffer);
        request.encode(encoder, nullptr);
        buffer.resize(encoder.offset());
        udp_request_ = std::move(buffer);
    }
    return udp_request_;
}

void query_t::tcp_request_append_to(bytes_t& bytes) const {
    const std::size_t start = bytes.size();
    bytes.resize(start + 2 + tcp_request_limit);
    try {
        encoder_t encoder(bytes);
        encoder.advance(start);
        encoder.write_part16([&](encoder_t& body) { request.encode(body, nullptr); });
        bytes.resize(encoder.offset());
    } catch (...) {
        bytes.resize(start);
        throw;
    }
}

void query_t::decode_response(const bytes_t& bytes, boost::system::error_code& error) {
    error = decode_message(bytes, response);
}

bool query_t::asks_same_question(const message_t& reply) const {
    if (reply.questions.size() != request.questions.size()) {
        return false;
    }
    for (std::size_t i = 0; i < reply.questions.size(); ++i) {
        const auto& asked = request.questions[i];
        const auto& answered = reply.questions[i];
        if (!dname_equal_t{}(asked.name, answered.name) || asked.rtype != answered.rtype ||
            asked.rclass != answered.rclass) {
            return false;
        }
    }
    return true;
}

void query_t::redraw_id() {
    request.id = next_message_id();
    udp_request_.clear();
}

}  // namespace vl::dns::client
