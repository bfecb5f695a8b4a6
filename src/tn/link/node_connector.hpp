#pragma once

#include "tn/link/client_handshake.hpp"
#include "tn/link/handshake_deadline.hpp"
#include "tn/link/link_store.hpp"
#include "tn/util/callback_wrapper.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/signals2/connection.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>

namespace tn::link {

// Gives the node network a link to a TCP endpoint: connects, runs the client handshake, names
// the link and adds it to the store, or hands back the open link that this connector made
// earlier to the same node. Concurrent requests for one endpoint share one attempt.
class node_connector_t {
public:
    // Runs at most once: (null, the link) or (error, a default iterator that must not be used).
    using callback_t = std::function<void(std::exception_ptr error, link_store_t::iterator link)>;

    node_connector_t(boost::asio::io_context& io, std::shared_ptr<const client_handshake_t::credentials_t> credentials,
                     link_store_t& store, std::chrono::milliseconds handshake_deadline = default_handshake_deadline);
    node_connector_t(const node_connector_t&) = delete;
    node_connector_t& operator=(const node_connector_t&) = delete;
    // Pending attempts end without their callbacks.
    ~node_connector_t();

    // Handshakes from now on, and the re-keys of every link this connector made, use these.
    void set_credentials(std::shared_ptr<const client_handshake_t::credentials_t> credentials);

    // Returns at once; the callback runs later from the event loop.
    void connect(const boost::asio::ip::tcp::endpoint& endpoint, callback_t callback);

private:
    struct pending_t {
        explicit pending_t(boost::asio::io_context& io) : socket(io), deadline(io) {}

        util::callback_wrapper_t token;
        boost::asio::ip::tcp::socket socket;
        boost::asio::steady_timer deadline;
        std::unique_ptr<client_handshake_t> handshake;
        std::list<callback_t> callbacks;
    };
    using pending_map_t = std::map<boost::asio::ip::tcp::endpoint, std::unique_ptr<pending_t>>;

    // A link this connector made, as long as the store holds it.
    struct made_link_t {
        link_store_t::iterator position;
        boost::signals2::scoped_connection erased;
    };
    using made_map_t = std::multimap<node_id_t, made_link_t>;

    void on_connected(pending_map_t::iterator entry, const boost::system::error_code& error);
    void on_handshake_complete(pending_map_t::iterator entry, std::exception_ptr error, node_id_t server,
                               std::unique_ptr<link_t> link);
    void on_deadline(pending_map_t::iterator entry);
    std::optional<link_store_t::iterator> find_made_link(node_id_t server) const;
    link_store_t::iterator add_made_link(node_id_t server, std::unique_ptr<link_t> link);
    void complete(pending_map_t::iterator entry, std::exception_ptr error, link_store_t::iterator link);

    using credentials_holder_t = std::shared_ptr<const client_handshake_t::credentials_t>;

    boost::asio::io_context& io_;
    // Shared with the credential getters of the handshakes and links this connector made.
    std::shared_ptr<credentials_holder_t> credentials_;
    link_store_t& store_;
    std::chrono::milliseconds handshake_deadline_;
    util::callback_wrapper_t token_;
    pending_map_t pending_;
    made_map_t made_;
};

}  // namespace tn::link
