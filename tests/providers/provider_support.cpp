#include "provider_support.hpp"

#include "tn/channel/channel_provider.hpp"
#include "tn/io/message_buffer.hpp"
#include "tn/pki/x509/private_key.hpp"
#include "tn/util/exception.hpp"
#include "tn/util/post_destruction.hpp"
#include "tn/vendor.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace provider_test {

namespace {

std::shared_ptr<tn::pki::x509::private_key_t> host_key() {
    static const std::shared_ptr<tn::pki::x509::private_key_t> key = [] {
        const std::string dir = std::string(TARND_BUILD_DIR) + "/test-fixtures/providers";
        const std::string path = dir + "/rsa_host.pem";
        // Made once per build tree; concurrent test processes wait for the first one.
        const std::string command = "mkdir -p '" + dir + "' && flock '" + dir + ".lock' sh -c 'if [ ! -s \"" + path +
                                    "\" ]; then openssl genrsa -out \"" + path + ".new\" 2048 2>/dev/null && mv \"" +
                                    path + ".new\" \"" + path + "\"; fi'";
        if (std::system(command.c_str()) != 0) {
            throw std::runtime_error("cannot make the RSA host key of the tests");
        }
        return std::make_shared<tn::pki::x509::private_key_t>(tn::pki::x509::load_private_key_file(path));
    }();
    return key;
}

std::shared_ptr<const tn::link::server_handshake_t::credentials_t> server_credentials(std::uint32_t id) {
    auto record = std::make_shared<tn::link::server_handshake_t::credentials_t>();
    record->own_id = tn::link::node_id_t(id);
    record->rsa_key = host_key();
    return record;
}

std::shared_ptr<const tn::link::client_handshake_t::credentials_t> client_credentials(std::uint32_t id) {
    auto record = std::make_shared<tn::link::client_handshake_t::credentials_t>();
    record->own_id = tn::link::node_id_t(id);
    return record;
}

tn::io::message_buffer_t text_message(const std::string& text) {
    tn::io::message_buffer_t message(static_cast<std::uint32_t>(text.size()));
    std::memcpy(message.data.get(), text.data(), text.size());
    return message;
}

std::size_t count_links(tn::link::link_store_t& store) {
    std::size_t n = 0;
    for (auto it = store.begin(); it != store.end(); ++it) {
        ++n;
    }
    return n;
}

}  // namespace

tn::channel::channel_descriptor_t echo_descriptor(std::uint32_t major, std::uint32_t minor) {
    return {"echo@" VENDOR_DOMAIN, major, minor};
}

unsigned short closed_port(boost::asio::io_context& io, const char* address) {
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address(address), 0});
    return probe.local_endpoint().port();
}

// One served echo channel.
class serving_node_t::channel_t : public tn::io::ipc_link_t::delegate_t {
public:
    channel_t(serving_node_t& node, std::unique_ptr<tn::io::message_stream_t> stream)
        : node_(node), link_(this, std::move(stream)) {}

    std::list<std::unique_ptr<channel_t>>::iterator position;

private:
    void on_message(const char* data, int size) override {
        link_.send(text_message(node_.name_ + ":" + std::string(data, static_cast<std::size_t>(size))));
    }
    void on_error(std::exception_ptr) override {
        // Not from inside our own link's callback: destroyed in a later turn.
        tn::util::post_destruction(node_.io_, std::move(*position));
        node_.channels_.erase(position);
    }

    serving_node_t& node_;
    tn::io::ipc_link_t link_;
};

serving_node_t::serving_node_t(boost::asio::io_context& io, std::uint32_t id, const char* address, std::string name,
                               const tn::channel::channel_descriptor_t& descriptor)
    : store(io),
      io_(io),
      name_(std::move(name)),
      descriptor_(descriptor),
      acceptor_(io, [record = server_credentials(id)] { return record; }, store,
                {boost::asio::ip::make_address(address), 0}),
      channel_acceptor_(std::make_unique<tn::channel::channel_acceptor_t>(*this, io, store, descriptor_)) {}

serving_node_t::~serving_node_t() {
    channels_.clear();
    channel_acceptor_.reset();
}

std::size_t serving_node_t::link_count() const { return count_links(const_cast<tn::link::link_store_t&>(store)); }

void serving_node_t::on_channel(tn::link::link_store_t::iterator, std::unique_ptr<tn::io::message_stream_t> stream) {
    ++served_;
    channels_.push_back(std::make_unique<channel_t>(*this, std::move(stream)));
    channels_.back()->position = std::prev(channels_.end());
}

client_node_t::client_node_t(boost::asio::io_context& io, std::uint32_t id)
    : store(io), connector(io, client_credentials(id), store) {}

std::size_t client_node_t::link_count() const { return count_links(const_cast<tn::link::link_store_t&>(store)); }

tn::channel::channel_provider_t::callback_t answer_t::callback() {
    return [this](std::exception_ptr e, std::unique_ptr<tn::io::message_stream_t> s) {
        called = true;
        ++calls;
        error = std::move(e);
        stream = std::move(s);
    };
}

std::string answer_t::text() const { return error ? tn::util::exception_message(error) : "success"; }

std::optional<boost::system::error_code> answer_t::code() const {
    try {
        std::rethrow_exception(error);
    } catch (const tn::channel::channel_provider_t::error_t& e) {
        if (e.code()) {
            return *e.code();
        }
    } catch (...) {
    }
    return std::nullopt;
}

std::string round_trip(boost::asio::io_context& io, std::unique_ptr<tn::io::message_stream_t>& stream,
                       const std::string& message) {
    struct reader_t : tn::io::ipc_link_t::delegate_t {
        void on_message(const char* data, int size) override {
            reply.assign(data, static_cast<std::size_t>(size));
            done = true;
        }
        void on_error(std::exception_ptr) override { done = true; }
        bool done = false;
        std::string reply;
    } reader;
    auto link = std::make_unique<tn::io::ipc_link_t>(&reader, std::move(stream));
    link->send(text_message(message));
    run_until(io, [&] { return reader.done; });
    return reader.reply;
}

}  // namespace provider_test
