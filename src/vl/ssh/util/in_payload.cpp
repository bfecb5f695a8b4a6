#include "vl/ssh/util/in_payload.hpp"

#include "vl/ssh/error.hpp"
#include "vl/ssh/exception.hpp"

namespace vl::ssh::util {

namespace {

std::uint32_t load_uint32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}

}  // namespace

void in_payload_t::require(std::size_t n) const {
    if (n > size_) {
        throw exception_t(make_error_code(error_t::protocol_error), reason_code(disconnect_reason_t::protocol_error),
                          "Unexpected end of packet");
    }
}

std::uint8_t in_payload_t::read_byte() {
    require(1);
    --size_;
    return *data_++;
}

std::uint8_t in_payload_t::peek_byte() const {
    require(1);
    return *data_;
}

std::uint32_t in_payload_t::read_uint32() {
    require(4);
    const std::uint32_t value = load_uint32(data_);
    skip(4);
    return value;
}

boost::asio::const_buffer in_payload_t::read_string() {
    require(4);
    const std::uint32_t length = load_uint32(data_);
    require(4 + static_cast<std::size_t>(length));
    const boost::asio::const_buffer view(data_ + 4, length);
    skip(4 + static_cast<std::size_t>(length));
    return view;
}

std::string in_payload_t::read_string_copy() { return to_string(read_string()); }

scoped_bignum_t in_payload_t::read_mpint() {
    require(4);
    const std::uint32_t length = load_uint32(data_);
    require(4 + static_cast<std::size_t>(length));
    scoped_bignum_t value;
    value.assign_bytes(data_ + 4, length);
    skip(4 + static_cast<std::size_t>(length));
    return value;
}

scoped_bignum_t in_payload_t::read_positive_mpint() {
    require(4);
    const std::uint32_t length = load_uint32(data_);
    require(4 + static_cast<std::size_t>(length));
    const unsigned char* bytes = data_ + 4;
    const bool positive = length != 0 && (bytes[0] & 0x80) == 0;
    const bool minimal = length == 0 || bytes[0] != 0 || (length > 1 && (bytes[1] & 0x80) != 0);
    if (!positive || !minimal) {
        throw exception_t(make_error_code(error_t::protocol_error), reason_code(disconnect_reason_t::protocol_error),
                          positive ? "Non-minimal mpint" : "Mpint is not positive");
    }
    return read_mpint();
}

void in_payload_t::skip(std::size_t n) {
    require(n);
    data_ += n;
    size_ -= n;
}

std::string to_string(boost::asio::const_buffer bytes) {
    return {static_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace vl::ssh::util
