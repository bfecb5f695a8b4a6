/*
 * Listens on a TCP endpoint and puts a link into the store for a client whose server handshake
 * succeeds. One accept is outstanding at a time, into the members socket_ and peer_; on_accept
 * moves the socket into a pending entry with its own deadline and accepts again, so handshakes run
 * side by side. Success, failure and timeout all end in on_handshake_result, which removes the
 * entry. Connections beyond the link or handshake limit are closed at once, with throttled log
 * lines.
 */
#include "tn/link/node_acceptor.hpp"

#include "tn/util/exception.hpp"
#include "tn/util/log.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>
#include <sstream>
#include <string>

namespace tn::link {

namespace {

void check(const boost::system::error_code& error, const std::string& text) {
    if (error) {
        throw boost::system::system_error(error, text);
    }
}

}  // namespace

// True for errors that concern one connection or the network, after which the listening socket can
// still accept. The values are errno numbers, so they are compared in the system category only. A
// cancelled accept gives false.
bool accept_error_is_transient(const boost::system::error_code& error) {
    if (error.category() != boost::system::system_category()) {
        return false;
    }
    switch (error.value()) {
    case ECONNABORTED:
    case EPROTO:
    case ENOPROTOOPT:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case EOPNOTSUPP:
        return true;
    default:
        return false;
    }
}

node_acceptor_t::node_acceptor_t(boost::asio::io_context& io, server_handshake_t::credentials_getter_t credentials,
                                 link_store_t& store, const boost::asio::ip::tcp::endpoint& endpoint,
                                 std::chrono::milliseconds handshake_deadline, std::size_t link_limit)
    : io_(io),
      credentials_(std::move(credentials)),
      store_(store),
      handshake_deadline_(handshake_deadline),
      link_limit_(link_limit),
      acceptor_(io),
      socket_(io),
      pause_(io, "Node acceptor") {
    boost::system::error_code error;
    acceptor_.open(endpoint.protocol(), error);
    check(error, "Cannot open TCP socket");
    if (endpoint.protocol() == boost::asio::ip::tcp::v6()) {
        // Lets an IPv6 listener take IPv4 clients too, which then appear with IPv4-mapped
        // addresses. The option has to be set before bind.
        acceptor_.set_option(boost::asio::ip::v6_only(false), error);
        check(error, "Cannot set IPV6_V6ONLY to false");
    }
    // Lets a restarted node bind while old connections on the port are still in TIME_WAIT; this
    // too must precede bind.
    acceptor_.set_option(boost::asio::socket_base::reuse_address(true), error);
    check(error, "Cannot reuse socket address");
    acceptor_.bind(endpoint, error);
    std::ostringstream bind_text;
    bind_text << "Cannot bind to " << endpoint;
    check(error, bind_text.str());
    acceptor_.listen(128, error);
    check(error, "Cannot listen on TCP socket");
    acceptor_.local_endpoint(error);
    check(error, "Cannot get socket name");
    accept_next();
}

boost::asio::ip::tcp::endpoint node_acceptor_t::local_endpoint() const {
    boost::system::error_code error;
    const boost::asio::ip::tcp::endpoint endpoint = acceptor_.local_endpoint(error);
    check(error, "local_endpoint");
    return endpoint;
}

// socket_ must not be open here, so each path through on_accept replaces it or moves it out before
// the next accept.
void node_acceptor_t::accept_next() {
    // A handler of exactly this signature, so the event library picks the accept into socket_.
    // clang-format off
    acceptor_.async_accept(socket_, peer_,
                           [handler = token_.wrap([this](const boost::system::error_code& error) {
                               on_accept(error);
                           })](const boost::system::error_code& error) mutable { handler(error); });
    // clang-format on
}

void node_acceptor_t::on_accept(const boost::system::error_code& error) {
    if (error) {
        socket_ = boost::asio::ip::tcp::socket(io_);
        // Accepting again at once would be likely to hit the same shortage, so accept_next runs
        // only after the pause.
        if (io::accept_error_is_exhaustion(error)) {
            pause_.pause(error, token_.wrap([this] { accept_next(); }));
            return;
        }
        // The exception leaves without another accept being started, so the acceptor takes no
        // further clients after it.
        if (!accept_error_is_transient(error)) {
            throw boost::system::system_error(error, "Cannot accept TCP connection");
        }
        util::log_info("Node acceptor: accepting a client failed, accepting the next one: ", error.message());
        accept_next();
        return;
    }
    // Checked before any handshake work is spent on the client, and again in on_handshake_result,
    // because several handshakes can pass here before the first of them adds its link.
    if (link_limit_reached()) {
        report_link_limit(peer_);
        close_accepted();
        accept_next();
        return;
    }
    if (pending_.size() >= max_unfinished_handshakes) {
        refuse_accepted();
        accept_next();
        return;
    }
    util::log_debug("Node acceptor: new client accepted: ", peer_);
    // The deadline and the handshake callback both keep this iterator, so it has to stay valid
    // while other entries come and go.
    const pending_list_t::iterator entry = pending_.emplace(pending_.end(), io_);
    // Copied because the next accept overwrites peer_ while this handshake is still running.
    const boost::asio::ip::tcp::endpoint peer = peer_;
    entry->deadline.expires_after(handshake_deadline_);
    // An expired deadline takes the path of a failed handshake, with no link, and so drops the
    // entry together with its handshake. A wait that ends with an error does nothing.
    entry->deadline.async_wait(entry->token.wrap([this, entry, peer](const boost::system::error_code& expired) {
        if (expired) {
            return;
        }
        std::ostringstream text;
        text << "Handshake with " << peer << " did not complete within " << handshake_deadline_.count() << " ms";
        on_handshake_result(entry, peer, util::make_exception(text.str(), boost::asio::error::timed_out), node_id_t(),
                            nullptr);
    }));
    // The exchange hands the connected socket to the handshake and leaves a fresh one in socket_
    // for the accept below.
    entry->handshake = std::make_unique<server_handshake_t>(
        io_, credentials_, std::exchange(socket_, boost::asio::ip::tcp::socket(io_)),
        [this, entry, peer](std::exception_ptr failure, node_id_t client, std::unique_ptr<link_t> link) {
            on_handshake_result(entry, peer, std::move(failure), client, std::move(link));
        });
    accept_next();
}

void node_acceptor_t::refuse_accepted() {
    report_refusal(refusal_reports_, peer_, std::to_string(max_unfinished_handshakes) + " handshakes are unfinished");
    close_accepted();
}

void node_acceptor_t::close_accepted() {
    boost::system::error_code ignored;
    // A failure to close is ignored, since the socket is replaced anyway.
    socket_.close(ignored);
    socket_ = boost::asio::ip::tcp::socket(io_);
}

void node_acceptor_t::report_link_limit(const boost::asio::ip::tcp::endpoint& peer) {
    report_refusal(link_limit_reports_, peer,
                   "the limit of " + std::to_string(link_limit_) + " links from other nodes is reached");
}

void node_acceptor_t::report_refusal(util::report_throttle_t& reports, const boost::asio::ip::tcp::endpoint& peer,
                                     const std::string& reason) {
    // No value means that this refusal is not logged. A value is the number held back since the
    // last report: 0 gives the plain line, 5 adds that 5 more were refused. The two kinds of
    // refusal have separate throttles, so neither silences the other.
    const std::optional<std::uint64_t> held_back = reports.due();
    if (!held_back) {
        return;
    }
    if (*held_back == 0) {
        util::log_info("Node acceptor: refusing ", peer, ": ", reason);
    } else {
        util::log_info("Node acceptor: refusing ", peer, ": ", reason, " (", *held_back,
                       " more refused since the last report)");
    }
}

void node_acceptor_t::on_handshake_result(pending_list_t::iterator entry, const boost::asio::ip::tcp::endpoint& peer,
                                          std::exception_ptr error, node_id_t client, std::unique_ptr<link_t> link) {
    if (error) {
        util::log_info("Node acceptor: Cannot accept client: ", util::exception_message(error));
    } else if (link_limit_reached()) {
        // Other handshakes completed first; destroying the link ends its connection.
        report_link_limit(peer);
    } else {
        util::log_debug("Node acceptor: handshake complete; client node id is ", client.to_hex());
        std::ostringstream name;
        name << client.to_hex() << ' ' << peer;
        link->set_name(name.str());
        // The address, without the port, is what the store counts the link and shares its budget
        // by.
        store_.add_link(client, std::move(link), link_store_t::link_origin_t::accepted, peer.address());
    }
    // Comes last because `peer` may refer to a copy inside a callback that goes with the entry.
    pending_.erase(entry);
}

}  // namespace tn::link
