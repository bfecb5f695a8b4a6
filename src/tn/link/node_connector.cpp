/*
 * Runs one connection attempt per endpoint, held in pending_, from TCP connect through the client
 * handshake to a link in the store. A single deadline timer covers both stages. Whatever ends an
 * attempt first goes through complete(), which erases its entry together with the socket, timer,
 * handshake and token, so nothing of it is left to report a second result. made_ remembers the
 * links added here, so that reaching an already linked node by another endpoint yields the link it
 * has.
 */
#include "tn/link/node_connector.hpp"

#include "cf/error.hpp"
#include "tn/util/exception.hpp"
#include "tn/util/log.hpp"
#include "tn/util/post_destruction.hpp"

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <sstream>

namespace tn::link {

namespace {

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint) {
    std::ostringstream text;
    text << endpoint;
    return text.str();
}

}  // namespace

node_connector_t::node_connector_t(boost::asio::io_context& io,
                                   std::shared_ptr<const client_handshake_t::credentials_t> credentials,
                                   link_store_t& store, std::chrono::milliseconds handshake_deadline)
    : io_(io),
      credentials_(std::make_shared<credentials_holder_t>(std::move(credentials))),
      store_(store),
      handshake_deadline_(handshake_deadline) {}

node_connector_t::~node_connector_t() = default;

// Replaces the pointer inside the shared holder, not the holder itself, so getters handed out
// earlier return the new credentials at their next call.
void node_connector_t::set_credentials(std::shared_ptr<const client_handshake_t::credentials_t> credentials) {
    *credentials_ = std::move(credentials);
}

void node_connector_t::connect(const boost::asio::ip::tcp::endpoint& endpoint, callback_t callback) {
    // Fails before an entry exists, hence the connector's own token. Posting keeps the callback
    // from running inside connect().
    if (*credentials_ && (*credentials_)->ca_unusable) {
        boost::asio::post(io_, token_.wrap([callback = std::move(callback)] {
            callback(util::make_exception("Node connector: no uplink is trusted, the configured CA certificates "
                                          "cannot be used",
                                          cf_make_error_code(vl::EC_NOT_AUTHORIZED)),
                     link_store_t::iterator());
        }));
        return;
    }
    // A new entry starts as a null pointer and is filled just below. Map iterators survive changes
    // to other entries, so the handlers can hold this one until complete() erases it.
    const auto [entry, inserted] = pending_.try_emplace(endpoint);
    if (inserted) {
        entry->second = std::make_unique<pending_t>(io_);
    }
    pending_t& pending = *entry->second;
    pending.callbacks.push_back(std::move(callback));
    // A joining request does not restart the timer: with a 10,000 ms deadline, one that joins
    // after 4,000 ms has 6,000 ms left.
    if (!inserted) {
        return;
    }
    pending.deadline.expires_after(handshake_deadline_);
    pending.deadline.async_wait(pending.token.wrap([this, entry = entry](const boost::system::error_code& error) {
        if (!error) {
            on_deadline(entry);
        }
    }));
    boost::system::error_code error;
    pending.socket.open(endpoint.protocol(), error);
    if (error) {
        // Posted, because completing here would run the callbacks before connect() returns.
        boost::asio::post(io_, pending.token.wrap([this, entry = entry, error] { on_connected(entry, error); }));
        return;
    }
    pending.socket.async_connect(
        endpoint,
        pending.token.wrap([this, entry = entry](const boost::system::error_code& e) { on_connected(entry, e); }));
}

void node_connector_t::on_connected(pending_map_t::iterator entry, const boost::system::error_code& error) {
    if (error) {
        complete(entry, std::make_exception_ptr(boost::system::system_error(error)), link_store_t::iterator());
        return;
    }
    util::log_debug("Node connector: connected to server ", entry->first);
    pending_t& pending = *entry->second;
    // The socket moves into the handshake while the deadline keeps running. The getter owns a
    // share of the holder rather than using this connector, because a finished link can outlive
    // the connector and still ask for credentials.
    pending.handshake = std::make_unique<client_handshake_t>(
        io_, [credentials = credentials_] { return *credentials; }, std::move(pending.socket),
        [this, entry](std::exception_ptr failure, node_id_t server, std::unique_ptr<link_t> link) {
            on_handshake_complete(entry, std::move(failure), server, std::move(link));
        });
}

void node_connector_t::on_handshake_complete(pending_map_t::iterator entry, std::exception_ptr error, node_id_t server,
                                             std::unique_ptr<link_t> link) {
    if (error) {
        complete(entry, std::move(error), link_store_t::iterator());
        return;
    }
    util::log_debug("Node connector: handshake complete; server node id is ", server.to_hex());
    link->set_name(server.to_hex() + " " + endpoint_text(entry->first));
    // Only a link this connector made has had its server judged by our trust policy; one
    // that a peer opened to us merely claims the id.
    if (const std::optional<link_store_t::iterator> existing = find_made_link(server)) {
        // Two endpoints of one node, say an IPv4 and an IPv6 address, are separate attempts; the
        // second to finish ends here and reports success with the first one's link.
        util::log_debug("Node connector: already connected to ", server.to_hex(), "; dropping redundant connection");
        util::post_destruction(io_, std::move(link));
        complete(entry, nullptr, *existing);
        return;
    }
    complete(entry, nullptr, add_made_link(server, std::move(link)));
}

void node_connector_t::on_deadline(pending_map_t::iterator entry) {
    std::ostringstream text;
    text << "Handshake with " << entry->first << " did not complete within " << handshake_deadline_.count() << " ms";
    complete(entry, util::make_exception(text.str(), boost::asio::error::timed_out), link_store_t::iterator());
}

// A closed link stays in made_ until its closed signal fires, so one node can have a dead entry
// beside a live one. Hence the multimap and the is_open() test.
std::optional<link_store_t::iterator> node_connector_t::find_made_link(node_id_t server) const {
    const auto [first, last] = made_.equal_range(server);
    for (auto made = first; made != last; ++made) {
        if (made->second.position->second->link().is_open()) {
            return made->second.position;
        }
    }
    return std::nullopt;
}

link_store_t::iterator node_connector_t::add_made_link(node_id_t server, std::unique_ptr<link_t> link) {
    const link_store_t::iterator position = store_.add_link(server, std::move(link));
    // The entry goes in without its connection first, because the slot needs the iterator to erase
    // it. The scoped connection also disconnects the slot when the connector is destroyed before
    // the link closes.
    const auto made = made_.emplace(server, made_link_t{position, {}});
    made->second.erased = position->second->closed.connect([this, made] { made_.erase(made); });
    return position;
}

// The callbacks are moved out and the entry erased before the first call, so a callback may call
// connect() for the same endpoint and start a fresh attempt. The loop touches only locals and
// parameters.
void node_connector_t::complete(pending_map_t::iterator entry, std::exception_ptr error, link_store_t::iterator link) {
    std::list<callback_t> callbacks = std::move(entry->second->callbacks);
    pending_.erase(entry);
    for (callback_t& callback : callbacks) {
        callback(error, link);
    }
}

}  // namespace tn::link
