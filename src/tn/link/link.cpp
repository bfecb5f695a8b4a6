/*
 * Multiplexes channels over one SSH connection and keeps a list for each stage: requests from the
 * peer awaiting an answer, own requests awaiting the peer, and open channels. Positions in these
 * lists serve as handles, so an entry must be reached through its position only while it is still
 * listed. Entries are taken out before their owners are called, because owners may call back into
 * the link. A null connection_ marks a link that has ended: new requests are then aborted and
 * output waiters are dropped.
 */
#include "tn/link/link.hpp"

#include "tn/link/channel_entry.hpp"
#include "tn/link/open_failure.hpp"
#include "tn/util/log.hpp"
#include "tn/util/post_destruction.hpp"
#include "vl/ssh/transport/messages.hpp"
#include "vl/ssh/util/printable.hpp"

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <iterator>
#include <stdexcept>

namespace tn::link {

namespace {

constexpr std::uint64_t keepalive_interval_ms = 1000;
constexpr std::uint64_t keepalive_max_unanswered = 3;

std::exception_ptr operation_aborted() { return std::make_exception_ptr(std::runtime_error("Operation aborted")); }

}  // namespace

template <typename... Parts>
void link_t::log(const Parts&... parts) const {
    util::log_debug("Link ", name_, ": ", parts...);
}

link_t::link_t(boost::asio::io_context& io, std::unique_ptr<vl::ssh::connection::connection_t> connection)
    : io_(io), connection_(std::move(connection)) {}

// The callbacks are posted and so run when the link no longer exists. They therefore capture
// nothing of it and get a default iterator instead of channels_.end(), which would belong to a
// destroyed list.
link_t::~link_t() {
    release_connection();
    for (outgoing_request_t& request : outgoing_) {
        boost::asio::post(io_, [callback = std::move(request.callback)] {
            callback(operation_aborted(), boost::asio::const_buffer(), channel_iterator());
        });
    }
}

// The delegate and the keepalive settings are in place before the connection starts, so an early
// failure already finds someone to tell.
void link_t::start(delegate_t* delegate) {
    delegate_ = delegate;
    connection_->set_keepalive_parameters(keepalive_interval_ms, keepalive_max_unanswered);
    connection_->start(this);
}

// May be called repeatedly: moving the connection out leaves the member null, so the destructor
// does nothing here after failed has run.
void link_t::release_connection() {
    if (!connection_) {
        return;
    }
    connection_->disconnect(vl::ssh::reason_code(vl::ssh::disconnect_reason_t::by_application), "");
    // The connection may be running the call that ended it.
    util::post_destruction(io_, std::move(connection_));
}

// The returned iterator is the handle for unregistering. A type that is already registered keeps
// its first acceptor, and the iterator then refers to that entry.
link_t::acceptor_iterator link_t::register_channel_acceptor(const std::string& type,
                                                            channel_acceptor_delegate_t* acceptor) {
    log("registering channel acceptor for channel ", type);
    return acceptors_.emplace(type, acceptor).first;
}

void link_t::unregister_channel_acceptor(acceptor_iterator registration) {
    // Logged before the erase, which invalidates the iterator and the type name it refers to.
    log("unregistering channel acceptor for channel ", registration->first);
    acceptors_.erase(registration);
}

// Iterators from register_channel_acceptor are invalid after this and must not be passed to
// unregister_channel_acceptor.
void link_t::drop_channel_acceptors() { acceptors_.clear(); }

void link_t::channel_open_requested(const std::string& type, boost::asio::const_buffer data, responder_t responder) {
    log("channel ", vl::ssh::util::printable(type), " request received");
    const auto found = acceptors_.find(type);
    if (found == acceptors_.end()) {
        log("no channel acceptors are registered for channel ", vl::ssh::util::printable(type), "; rejecting");
        boost::asio::post(
            io_, [responder = std::move(responder)] { responder(1, "", "", vl::ssh::connection::channel_params_t()); });
        return;
    }
    // The list holds the owning reference and the request handed to the acceptor a weak one, so a
    // request can tell later whether it is still open.
    incoming_.push_back(std::make_shared<responder_t>(std::move(responder)));
    const auto position = std::prev(incoming_.end());
    found->second->on_channel_request(type, data, incoming_channel_t{position, *position, type});
}

link_t::channel_iterator link_t::accept_channel(const incoming_channel_t& request, std::string reply,
                                                channel_delegate_t* delegate, std::uint32_t largest_message) {
    // A failed lock means that the request was answered or that the link failed. Its position is
    // then no longer valid, so this test must precede the erase. The locked pointer also keeps the
    // responder alive for the call after its entry is gone.
    const std::shared_ptr<responder_t> responder = request.responder.lock();
    if (!responder) {
        return channels_.end();
    }
    incoming_.erase(request.position);
    std::unique_ptr<vl::ssh::connection::channel_t> channel =
        (*responder)(0, "", std::move(reply), vl::ssh::connection::channel_params_t());
    // The responder may yield no channel even for an acceptance; the caller then gets
    // channels_.end(), as for an expired request.
    if (!channel) {
        return channels_.end();
    }
    return add_channel(std::move(channel), delegate, request.type, largest_message);
}

void link_t::reject_channel(const incoming_channel_t& request, std::exception_ptr error) {
    const open_failure_t refusal = open_failure_from_error(error);
    if (refusal.description.empty()) {
        log("channel request rejected");
    } else {
        log("channel request rejected: ", refusal.description);
    }
    const std::shared_ptr<responder_t> responder = request.responder.lock();
    if (!responder) {
        return;
    }
    incoming_.erase(request.position);
    (*responder)(refusal.reason, refusal.description, "", vl::ssh::connection::channel_params_t());
}

void link_t::request_channel(const std::string& type, std::string data, channel_delegate_t* delegate,
                             request_callback_t callback, std::uint32_t largest_message) {
    if (!connection_) {
        // Posted, so the caller is not called back before this function returns.
        boost::asio::post(io_, [callback = std::move(callback)] {
            callback(operation_aborted(), boost::asio::const_buffer(), channel_iterator());
        });
        return;
    }
    // Listed before the open request is sent, because its completion finds the entry by position.
    // List positions stay valid while other requests come and go.
    outgoing_.push_back(outgoing_request_t{std::move(callback), delegate, type, largest_message});
    const auto position = std::prev(outgoing_.end());
    connection_->open_channel(
        vl::ssh::connection::channel_open_request_t{type, std::move(data), vl::ssh::connection::channel_params_t()},
        [this, position](std::uint32_t reason, std::string description, boost::asio::const_buffer reply,
                         std::unique_ptr<vl::ssh::connection::channel_t> channel) {
            channel_opened(position, reason, description, reply, std::move(channel));
        });
}

void link_t::channel_opened(outgoing_list_t::iterator position, std::uint32_t reason, const std::string& description,
                            boost::asio::const_buffer reply, std::unique_ptr<vl::ssh::connection::channel_t> channel) {
    // The request's callback (and whatever it holds) is destroyed when this returns.
    const outgoing_request_t request = std::move(*position);
    // Removed before the callback runs, so the callback may issue new requests or end the link
    // without meeting this entry again.
    outgoing_.erase(position);
    if (reason != 0) {
        request.callback(error_from_open_failure(reason, description), boost::asio::const_buffer(), channels_.end());
        return;
    }
    // forget_channel_delegate clears the delegate of a pending request. The peer may still accept,
    // and the channel is then closed and the request reported as aborted.
    if (request.delegate == nullptr) {
        // Whoever asked for the channel is gone: nobody would read it.
        log("closing channel");
        channel.reset();
        request.callback(operation_aborted(), boost::asio::const_buffer(), channels_.end());
        return;
    }
    const channel_iterator opened =
        add_channel(std::move(channel), request.delegate, request.type, request.largest_message);
    request.callback(nullptr, reply, opened);
}

link_t::channel_iterator link_t::add_channel(std::unique_ptr<vl::ssh::connection::channel_t> channel,
                                             channel_delegate_t* delegate, const std::string& type,
                                             std::uint32_t largest_message) {
    // The entry needs its own list position when it is constructed, so an empty slot is added
    // first and filled afterwards.
    channels_.emplace_back();
    const channel_iterator position = std::prev(channels_.end());
    *position = std::make_unique<channel_entry_t>(*this, position, std::move(channel), delegate, type, largest_message);
    log("new channel opened");
    (*position)->start_receive();
    if (clock_ != nullptr) {
        (*position)->watch_progress();
    }
    return position;
}

void link_t::send(channel_iterator channel, std::string message) {
    // channels_.end() is what a failed accept or open returns; the calls that take a channel from
    // its owner ignore it, so owners need not test for it.
    if (channel == channels_.end()) {
        return;
    }
    (*channel)->send(std::move(message));
}

void link_t::resume_input(channel_iterator channel) {
    if (channel == channels_.end()) {
        return;
    }
    (*channel)->resume_receive();
}

void link_t::set_unread_bytes(channel_iterator channel, std::size_t bytes) {
    if (channel == channels_.end()) {
        return;
    }
    (*channel)->set_unread_bytes(bytes);
}

// Counts the bytes queued in the link together with those in the connection. A sum equal to the
// mark is not yet congested, and neither is a link without a connection.
bool link_t::output_congested() const {
    return connection_ &&
           queued_bytes_ + connection_->queued_output() > vl::ssh::connection::connection_t::output_high_water_mark;
}

// The callback is not guaranteed to run: it is dropped when the link has ended, and failed
// discards those already waiting.
void link_t::wait_for_output(std::function<void()> ready) {
    if (!connection_) {
        return;
    }
    output_waiters_.push_back(std::move(ready));
}

void link_t::output_progressed() {
    if (output_waiters_.empty() || output_congested()) {
        return;
    }
    // A waiter may queue more and wait again: it then waits in the next round.
    std::list<std::function<void()>> ready = std::move(output_waiters_);
    // A moved-from list has no specified content, so it is cleared before waiters add to it. If
    // the first of three waiters fills the output again, the other two still run in this round.
    output_waiters_.clear();
    for (const std::function<void()>& waiter : ready) {
        waiter();
    }
}

void link_t::close_channel(channel_iterator channel) {
    if (channel == channels_.end()) {
        return;
    }
    log("closing channel");
    channels_.erase(channel);
}

void link_t::forget_channel_delegate(channel_delegate_t* delegate) {
    // Pending requests are marked and not erased, because the connection's completion still holds
    // their positions and will use them in channel_opened.
    for (outgoing_request_t& request : outgoing_) {
        if (request.delegate == delegate) {
            request.delegate = nullptr;
        }
    }
    for (auto channel = channels_.begin(); channel != channels_.end();) {
        // Fetched first, since closing the channel invalidates its iterator.
        const auto next = std::next(channel);
        if ((*channel)->delegate() == delegate) {
            close_channel(channel);
        }
        channel = next;
    }
}

// Needs a listed channel, not channels_.end(). The delegate is read before the erase destroys the
// entry, and it is told last, when the channel has already left the list.
void link_t::fail_channel(channel_iterator channel, std::exception_ptr error) {
    channel_delegate_t* const delegate = (*channel)->delegate();
    channels_.erase(channel);
    delegate->on_closed(std::move(error));
}

// No global request is supported, so each gets a negative answer, posted to the event loop.
void link_t::global_request_received(const std::string&, boost::asio::const_buffer,
                                     vl::ssh::connection::connection_t::global_request_responder_t responder) {
    boost::asio::post(io_, [responder = std::move(responder)] { responder(false, ""); });
}

void link_t::failed(const boost::system::error_code& error) {
    const std::exception_ptr failure = std::make_exception_ptr(boost::system::system_error(error, "SSH connection"));
    // Done first, so that an owner who requests a channel from on_closed gets an aborted request
    // instead of reaching the ended connection.
    release_connection();
    incoming_.clear();
    output_waiters_.clear();
    // Each channel and request leaves the link before its owner hears of the end, so an owner
    // that closes another channel of the link meanwhile finds it still in place.
    channel_list_t closed_channels;
    // Tests the list afresh each time, because on_closed may remove further channels. Splicing
    // moves the entry without destroying it, so it lives until this function returns.
    while (!channels_.empty()) {
        closed_channels.splice(closed_channels.end(), channels_, channels_.begin());
        closed_channels.back()->delegate()->on_closed(failure);
    }
    outgoing_list_t aborted_requests;
    while (!outgoing_.empty()) {
        aborted_requests.splice(aborted_requests.end(), outgoing_, outgoing_.begin());
        aborted_requests.back().callback(failure, boost::asio::const_buffer(), channel_iterator());
    }
    // Told last, after the owners of channels and requests have heard of the failure.
    if (delegate_ != nullptr) {
        delegate_->on_link_closed(failure);
    }
}

}  // namespace tn::link
