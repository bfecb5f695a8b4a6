// The binary packet decoder on an arbitrary byte stream, without keys and with AES-CTR and
// HMAC-SHA1 keys in force; packets are requested until the decoder fails or runs dry.
#include "support/scripted_socket.hpp"
#include "vl/ssh/transport/algo_factory_client.hpp"
#include "vl/ssh/transport/common_algorithms.hpp"
#include "vl/ssh/transport/transport_impl.hpp"

#include <boost/asio/error.hpp>

#include <cstdint>

namespace {

// Keeps the decoder busy by itself: each delivered packet requests the next from inside the
// callback, so the single request made in the entry point is enough to walk the whole input. The
// chain stops when a failure is reported, because failed() asks for nothing more.
struct sink_t : vl::ssh::transport::transport_t::delegate_t {
    vl::ssh::transport::transport_t* packets = nullptr;
    bool failed_once = false;
    std::string last_payload;
    void packet_received(boost::asio::const_buffer payload) override {
        // Every byte of the payload must lie inside the received data.
        last_payload.assign(static_cast<const char*>(payload.data()), payload.size());
        packets->receive_packet();
    }
    void failed(const boost::system::error_code&) override {
        // A failure may be reported once per decoder; a second report is a bug and traps.
        if (failed_once) {
            __builtin_trap();
        }
        failed_once = true;
    }
    void send_limit_reached() override {}
};

// Stands in for real key derivation: any requested length is filled with one character, so
// fixed('k')(16) gives sixteen 'k' bytes and each run is repeatable.
vl::ssh::transport::key_derivation_t fixed(char fill) {
    return [fill](std::size_t n) { return std::string(n, fill); };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    for (bool keyed : {false, true}) {
        boost::asio::io_context io;
        auto script = std::make_shared<socket_script_t>(io);
        auto buffered =
            std::make_shared<vl::ssh::io::buffered_io_t>(io, std::make_unique<scripted_socket_t>(script), 65536);
        vl::ssh::transport::transport_impl_t packets(buffered);
        sink_t sink;
        sink.packets = &packets;
        packets.set_delegate(&sink);
        if (keyed) {
            vl::ssh::transport::algo_factory_client_t factory;
            vl::ssh::transport::add_common_algorithms(factory);
            vl::ssh::transport::newkeys_t keys;
            keys.in_cipher = factory.in_cipher_creator("aes128-ctr")(fixed('k'), fixed('i'));
            keys.out_cipher = factory.out_cipher_creator("aes128-ctr")(fixed('k'), fixed('i'));
            keys.in_mac = factory.mac_creator("hmac-sha1-96")(fixed('m'));
            keys.out_mac = factory.mac_creator("hmac-sha1-96")(fixed('m'));
            keys.in_compressor = factory.create_in_compressor("none");
            keys.out_compressor = factory.create_out_compressor("none");
            packets.set_newkeys(std::move(keys));
        }
        // Requested before any input exists, so the read is already pending when feed delivers the
        // bytes.
        packets.receive_packet();
        script->feed(std::string(reinterpret_cast<const char*>(data), size));
        io.poll();
        script->fail_reads(boost::asio::error::eof);
        // poll() leaves the context stopped once it runs out of work, and without a restart the
        // next poll() would return without running the handlers of the end-of-file error.
        io.restart();
        io.poll();
    }
    return 0;
}
