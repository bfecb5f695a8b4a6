#pragma once

#include "vl/ssh/io/buffered_io.hpp"
#include "vl/ssh/transport/transport.hpp"
#include "vl/ssh/util/random_pool.hpp"

#include <memory>

namespace vl::ssh::transport {

// The packet protocol over a buffered I/O object. Until the first key exchange it uses the
// "none" cipher, MAC and compression.
class transport_impl_t : public transport_t, public io::buffered_io_t::delegate_t {
public:
    explicit transport_impl_t(std::shared_ptr<io::buffered_io_t> io);
    ~transport_impl_t() override;

    void set_delegate(transport_t::delegate_t* delegate) override { delegate_ = delegate; }
    void send_gathered(std::string_view head, const std::vector<boost::asio::const_buffer>& body,
                       std::size_t length) override;
    void receive_packet() override;
    void set_newkeys(newkeys_t keys) override;
    void set_send_limit(std::uint32_t limit) override { send_limit_ = limit; }
    void stop() override;

    void received(boost::asio::const_buffer data) override;
    void received_until(bool, boost::asio::const_buffer) override {}
    void failed(const boost::system::error_code& error) override;
    void output_drained() override;

private:
    void first_block_received(char* data);
    void packet_received(char* data);

    transport_t::delegate_t* delegate_ = nullptr;
    std::shared_ptr<io::buffered_io_t> io_;
    util::random_pool_t padding_;
    std::uint32_t send_limit_ = 0;
    std::unique_ptr<out_cipher_t> out_cipher_;
    std::unique_ptr<in_cipher_t> in_cipher_;
    std::unique_ptr<mac_t> out_mac_;
    std::unique_ptr<mac_t> in_mac_;
    std::unique_ptr<out_compressor_t> out_compressor_;
    std::unique_ptr<in_compressor_t> in_compressor_;
    std::uint32_t receive_sequence_ = 0;
    std::uint32_t send_sequence_ = 0;
    std::uint32_t phase_ = 0;
    std::uint32_t packet_length_ = 0;
    std::size_t block_size_ = 8;
};

}  // namespace vl::ssh::transport
