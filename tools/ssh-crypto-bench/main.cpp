// Throughput of the packet crypto: encrypt+MAC and decrypt+verify of packet-sized buffers for
// each cipher with hmac-sha1, as the packet protocol runs them (MAC over the plaintext packet,
// then the cipher over it in place).
#include "vl/ssh/transport/cipher/aes_ctr.hpp"
#include "vl/ssh/transport/cipher/triple_des_cbc.hpp"
#include "vl/ssh/transport/mac/hmac_sha1.hpp"

#include <benchmark/benchmark.h>

#include <functional>
#include <memory>
#include <string>

namespace {

using namespace vl::ssh::transport;

// Measures how fast packet-sized buffers pass through MAC and cipher in each direction.
// register_all ties a cipher number to a name and two packet sizes, and each benchmark body builds
// its own cipher pair from that number before its timed loop. Within a run, the cipher state, the
// packet and the sequence number carry over from one iteration to the next.
struct cipher_pair_t {
    std::unique_ptr<out_cipher_t> out;
    std::unique_ptr<in_cipher_t> in;
};

// The numbers follow the order of names[] in register_all; 3 and anything else gives triple DES.
// Both directions get the same key and IV.
cipher_pair_t make_ciphers(int kind) {
    using namespace vl::ssh::transport::cipher;
    // An IV is one cipher block long: 16 bytes for AES, 8 for triple DES.
    const std::string iv16(16, '\x01');
    const std::string iv8(8, '\x01');
    switch (kind) {
    case 0:
        return {std::make_unique<out::aes_ctr_t>(aes_type_t::aes_128, std::string(16, 'k'), iv16),
                std::make_unique<in::aes_ctr_t>(aes_type_t::aes_128, std::string(16, 'k'), iv16)};
    case 1:
        return {std::make_unique<out::aes_ctr_t>(aes_type_t::aes_192, std::string(24, 'k'), iv16),
                std::make_unique<in::aes_ctr_t>(aes_type_t::aes_192, std::string(24, 'k'), iv16)};
    case 2:
        return {std::make_unique<out::aes_ctr_t>(aes_type_t::aes_256, std::string(32, 'k'), iv16),
                std::make_unique<in::aes_ctr_t>(aes_type_t::aes_256, std::string(32, 'k'), iv16)};
    default:
        return {std::make_unique<out::triple_des_cbc_t>(std::string(24, 'k'), iv8),
                std::make_unique<in::triple_des_cbc_t>(std::string(24, 'k'), iv8)};
    }
}

// The packet is encrypted in place, so each iteration works on the output of the one before. Setup
// stays outside the loop and is not timed.
void encrypt_and_mac(benchmark::State& state, int kind) {
    auto ciphers = make_ciphers(kind);
    mac::hmac_sha1_t mac(mac::hmac_sha1_t::digest_size_t::full, std::string(20, 'm'));
    std::string packet(static_cast<std::size_t>(state.range(0)), 'p');
    std::uint32_t sequence = 0;
    for (auto _ : state) {
        std::string tag = mac.compute(sequence++, packet.data(), packet.size());
        ciphers.out->process(packet.data(), packet.size());
        // Keeps the compiler from dropping the tag, which nothing else reads; ClobberMemory does
        // the same for the bytes written to the packet.
        benchmark::DoNotOptimize(tag);
        benchmark::ClobberMemory();
    }
    // Counts packet bytes without the tag: 1000 iterations of 32768 bytes are 32768000.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// The reverse order of encrypt_and_mac: the MAC covers the plaintext, so the packet must be
// decrypted first.
void decrypt_and_verify(benchmark::State& state, int kind) {
    auto ciphers = make_ciphers(kind);
    mac::hmac_sha1_t mac(mac::hmac_sha1_t::digest_size_t::full, std::string(20, 'm'));
    std::string packet(static_cast<std::size_t>(state.range(0)), 'p');
    // As long as a full SHA-1 tag, 20 bytes, but not computed from the packet. The result of the
    // comparison is kept alive, not checked.
    const std::string received(20, 't');
    std::uint32_t sequence = 0;
    for (auto _ : state) {
        ciphers.in->process(packet.data(), packet.size());
        const bool equal = macs_equal(mac.compute(sequence++, packet.data(), packet.size()), received);
        benchmark::DoNotOptimize(equal);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void register_all() {
    const char* names[] = {"aes128-ctr", "aes192-ctr", "aes256-ctr", "3des-cbc"};
    // Two directions, four ciphers and two sizes make 16 runs. `kind` is passed on after the
    // state, and each Arg arrives as state.range(0).
    for (int kind = 0; kind < 4; ++kind) {
        benchmark::RegisterBenchmark((std::string("encrypt+mac/") + names[kind]).c_str(), encrypt_and_mac, kind)
            ->Arg(16384)
            ->Arg(32768);
        benchmark::RegisterBenchmark((std::string("decrypt+verify/") + names[kind]).c_str(), decrypt_and_verify, kind)
            ->Arg(16384)
            ->Arg(32768);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before RunSpecifiedBenchmarks, which runs what is registered by then.
    register_all();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
