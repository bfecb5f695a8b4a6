#include "handshake_support.hpp"

#include "tn/util/exception.hpp"

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

namespace handshake_test {

std::string fixture(const std::string& name) {
    static const std::string dir = [] {
        const std::string target = std::string(TARND_BUILD_DIR) + "/test-fixtures/handshake";
        const std::string command = "bash '" TARND_SOURCE_DIR
                                    "/tests/handshake/fixtures/make_handshake_fixtures.sh' '" +
                                    target + "' '" TARND_SOURCE_DIR "'";
        if (std::system(command.c_str()) != 0) {
            throw std::runtime_error("make_handshake_fixtures.sh failed");
        }
        return target;
    }();
    return dir + "/" + name;
}

std::vector<char> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void load_gost_engine() { static vl::ssh::util::gost_engine_t engine; }

std::shared_ptr<tn::pki::x509::private_key_t> load_key(const std::string& name) {
    load_gost_engine();
    return std::make_shared<tn::pki::x509::private_key_t>(tn::pki::x509::load_private_key_file(fixture(name)));
}

std::string result_t::text() const { return error ? tn::util::exception_message(error) : "success"; }

std::pair<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket> socket_pair(boost::asio::io_context& io) {
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    boost::asio::ip::tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    return {std::move(client), acceptor.accept()};
}

pair_result_t run_handshakes(boost::asio::io_context& io, std::shared_ptr<const client_credentials_t> client,
                             std::shared_ptr<const server_credentials_t> server) {
    auto [client_socket, server_socket] = socket_pair(io);
    pair_result_t results;
    const auto keep = [](result_t& slot) {
        return [&slot](std::exception_ptr error, tn::link::node_id_t peer, std::unique_ptr<tn::link::link_t> link) {
            slot = {true, std::move(error), peer, std::move(link)};
        };
    };
    tn::link::server_handshake_t server_side(io, getter_of(std::move(server)), std::move(server_socket),
                                             keep(results.server));
    tn::link::client_handshake_t client_side(io, getter_of(std::move(client)), std::move(client_socket),
                                             keep(results.client));
    EXPECT_TRUE(run_until(io, [&] { return results.client.done && results.server.done; }));
    return results;
}

}  // namespace handshake_test
