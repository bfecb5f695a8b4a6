// The identification exchange on arbitrary bytes from the peer, in both roles, delivered in
// two reads split at the first byte's value.
#include "support/scripted_socket.hpp"
#include "vl/ssh/transport/version_exchange.hpp"

#include <boost/asio/error.hpp>

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    vl::ssh::transport::is_valid_identification(bytes);
    for (bool is_server : {false, true}) {
        boost::asio::io_context io;
        auto script = std::make_shared<socket_script_t>(io);
        auto buffered =
            std::make_shared<vl::ssh::io::buffered_io_t>(io, std::make_unique<scripted_socket_t>(script), 65536);
        vl::ssh::transport::version_exchange_t exchange;
        int calls = 0;
        exchange.start(buffered, is_server ? vl::ssh::role_t::server : vl::ssh::role_t::client,
                       [&calls](const boost::system::error_code&, std::string, std::string) { ++calls; });
        const std::size_t split = size ? data[0] % (size + 1) : 0;
        script->feed(bytes.substr(0, split));
        io.poll();
        script->feed(bytes.substr(split));
        io.restart();
        io.poll();
        script->fail_reads(boost::asio::error::eof);
        io.restart();
        io.poll();
        if (calls != 1) {
            __builtin_trap();  // the handler runs exactly once
        }
    }
    return 0;
}
