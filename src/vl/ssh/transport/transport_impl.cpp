#include "vl/ssh/transport/transport_impl.hpp"

#include "vl/ssh/error.hpp"
#include "vl/ssh/log.hpp"
#include "vl/ssh/transport/none_algorithms.hpp"
#include "vl/ssh/util/hex.hpp"
#include "vl/ssh/util/out_payload.hpp"

#include <boost/endian/conversion.hpp>

#include <algorithm>
#include <cstring>

namespace vl::ssh::transport {

namespace {

template <typename... Parts>
void log(log_level_t level, const Parts&... parts) {
    vl::ssh::log(log_facility_t::transport, level, "Transport: ", parts...);
}

// Packets are aligned to the cipher's block size, but never to less than 8 bytes.
std::size_t alignment(std::size_t block_size) { return std::max<std::size_t>(block_size, 8); }

}  // namespace

transport_impl_t::transport_impl_t(std::shared_ptr<io::buffered_io_t> io)
    : io_(std::move(io)),
      out_cipher_(std::make_unique<cipher::out::none_t>()),
      in_cipher_(std::make_unique<cipher::in::none_t>()),
      out_mac_(std::make_unique<mac::none_t>()),
      in_mac_(std::make_unique<mac::none_t>()),
      out_compressor_(std::make_unique<compressor::out::none_t>()),
      in_compressor_(std::make_unique<compressor::in::none_t>()) {
    io_->set_delegate(this);
}

transport_impl_t::~transport_impl_t() {
    if (io_) {
        io_->stop();
    }
}

void transport_impl_t::send_gathered(std::string_view head, const std::vector<boost::asio::const_buffer>& body,
                                     std::size_t length) {
    if (!io_) {
        return;
    }
    const std::size_t b = alignment(out_cipher_->block_size());
    const std::size_t n = head.size() + length;
    std::size_t p = b - (n + 5) % b;
    if (p < 4) {
        p += b;
    }
    const std::size_t signed_size = 5 + n + p;
    const std::size_t size = signed_size + out_mac_->length();
    // The packet is laid out, signed and encrypted where it waits to be written.
    char* packet = io_->extend_output(size);
    const std::uint32_t packet_length = boost::endian::native_to_big(static_cast<std::uint32_t>(p + 1 + n));
    std::memcpy(packet, &packet_length, 4);
    packet[4] = static_cast<char>(p);
    char* at = packet + 5;
    if (!head.empty()) {
        std::memcpy(at, head.data(), head.size());
        at += head.size();
    }
    at = util::copy_gathered(at, body, length);
    try {
        padding_.fill(at, p);
        out_mac_->sign(send_sequence_, packet, signed_size, packet + signed_size);
        out_cipher_->process(packet, signed_size);
    } catch (...) {
        io_->retract_output(size);
        throw;
    }
    ++send_sequence_;
    log(log_level_t::information, "send packet (", n, " bytes)");

    if (send_limit_ != 0) {
        if (size < send_limit_) {
            send_limit_ -= static_cast<std::uint32_t>(size);
            log(log_level_t::trace, "send limit is ", send_limit_);
        } else {
            send_limit_ = 0;
            delegate_->send_limit_reached();
        }
    }
}

void transport_impl_t::receive_packet() {
    if (!io_) {
        return;
    }
    phase_ = 0;
    block_size_ = alignment(in_cipher_->block_size());
    log(log_level_t::information, "receive packet");
    io_->receive(block_size_, true);
}

void transport_impl_t::received(boost::asio::const_buffer data) {
    // The bytes lie in the buffered I/O object's input buffer, which is ours to decrypt in place.
    char* bytes = const_cast<char*>(static_cast<const char*>(data.data()));
    if (phase_ == 0) {
        first_block_received(bytes);
    } else {
        packet_received(bytes);
    }
}

void transport_impl_t::first_block_received(char* data) {
    in_cipher_->process(data, block_size_);
    std::uint32_t packet_length;
    std::memcpy(&packet_length, data, 4);
    packet_length_ = boost::endian::big_to_native(packet_length);
    if ((std::uint64_t{packet_length_} + 4) % block_size_ != 0) {
        log(log_level_t::errors, "error: received packet length (", packet_length_, " + ", 4,
            ") is not a multiple of the current block size (", block_size_, ")");
        delegate_->failed(make_error_code(error_t::protocol_error));
        return;
    }
    const std::uint64_t total = std::uint64_t{packet_length_} + 4 + in_mac_->length();
    if (total > io_->buffer_size()) {
        log(log_level_t::errors, "error: cannot receive packet of total size ", total,
            " which is bigger than the receive buffer size");
        delegate_->failed(make_error_code(error_t::protocol_error));
        return;
    }
    phase_ = 1;
    io_->receive(static_cast<std::size_t>(total), false);
}

void transport_impl_t::packet_received(char* data) {
    const std::size_t mac_length = in_mac_->length();
    const std::size_t packet_size = std::size_t{packet_length_} + 4;
    in_cipher_->process(data + block_size_, packet_size - block_size_);
    char expected[mac_t::max_length];
    in_mac_->sign(receive_sequence_, data, packet_size, expected);
    ++receive_sequence_;
    if (!macs_equal(std::string_view(expected, mac_length), std::string_view(data + packet_size, mac_length))) {
        // The expected value is a valid tag under the session key: it stays out of the log.
        log(log_level_t::errors, "error: MAC signature mismatch: got '",
            util::to_upper_hex(std::string_view(data + packet_size, mac_length)), "'");
        delegate_->failed(make_error_code(error_t::mac_error));
        return;
    }
    const std::uint32_t padding_length = static_cast<unsigned char>(data[4]);
    if (padding_length >= packet_length_) {
        log(log_level_t::errors, "error: padding length (", padding_length, ") leaves no room in packet length (",
            packet_length_, ")");
        delegate_->failed(make_error_code(error_t::protocol_error));
        return;
    }
    const std::size_t payload_length = packet_length_ - padding_length - 1;
    log(log_level_t::information, "packet received (", payload_length, " bytes)");
    delegate_->packet_received(boost::asio::const_buffer(data + 5, payload_length));
}

void transport_impl_t::set_newkeys(newkeys_t keys) {
    log(log_level_t::errors, "taking new keys into use");
    out_cipher_ = std::move(keys.out_cipher);
    in_cipher_ = std::move(keys.in_cipher);
    out_mac_ = std::move(keys.out_mac);
    in_mac_ = std::move(keys.in_mac);
    out_compressor_ = std::move(keys.out_compressor);
    in_compressor_ = std::move(keys.in_compressor);
}

void transport_impl_t::stop() {
    if (io_) {
        io_->stop();
    }
}

void transport_impl_t::failed(const boost::system::error_code& error) {
    io_.reset();
    log(log_level_t::errors, "IO error: ", error.message());
    delegate_->failed(error);
}

void transport_impl_t::output_drained() { delegate_->output_drained(); }

}  // namespace vl::ssh::transport
