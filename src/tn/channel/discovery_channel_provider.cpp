/*
 * Gets a channel by asking discovery for nodes and trying those that answer, one at a time, until
 * one opens the channel. Each request is an object in the provider's list that holds its own
 * timer, discovery id and queue of endpoints. Control goes from discovery to connecting to opening
 * the channel, and a failed step moves on to the next endpoint. Success, a discovery error and the
 * timeout all end in finish, which removes the request, and its destruction stops whatever is
 * still running.
 */
#include "tn/channel/discovery_channel_provider.hpp"

#include "tn/channel/uplink_channel.hpp"
#include "tn/util/exception.hpp"
#include "tn/util/log.hpp"

#include <boost/system/system_error.hpp>

#include <utility>

namespace tn::channel {

namespace {

// Now plus the limit, or the clock's last instant when the sum would not fit.
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::duration limit) {
    // The limit is compared with the room left on the clock because adding first could overflow. A
    // limit of duration::max() therefore gives time_point::max(), while 60 seconds gives now plus
    // 60 seconds.
    const auto now = std::chrono::steady_clock::now();
    if (limit > std::chrono::steady_clock::time_point::max() - now) {
        return std::chrono::steady_clock::time_point::max();
    }
    return now + limit;
}

}  // namespace

discovery_channel_provider_t::discovery_channel_provider_t(boost::asio::io_context& io,
                                                           discovery::discovery_t& discovery,
                                                           link::node_connector_t& connector, link::link_store_t& store,
                                                           const channel_descriptor_t& descriptor,
                                                           std::chrono::steady_clock::duration time_limit)
    : io_(io),
      discovery_(discovery),
      connector_(connector),
      store_(store),
      descriptor_(descriptor),
      time_limit_(time_limit) {}

discovery_channel_provider_t::~discovery_channel_provider_t() = default;

void discovery_channel_provider_t::get_channel(callback_t callback) {
    // The request goes into the list before it starts, because it needs its own position to be
    // able to finish.
    requests_.push_back(std::make_unique<request_t>(*this, std::move(callback)));
    requests_.back()->discover(std::prev(requests_.end()));
}

void discovery_channel_provider_t::finish(request_list_t::iterator position, std::exception_ptr error,
                                          std::unique_ptr<io::message_stream_t> stream) {
    // The callback is moved out and the request erased before the call, so the callback may ask
    // for another channel without meeting the old request. The position is passed by value, since
    // the request's own copy dies in the erase.
    const callback_t callback = (*position)->take_callback();
    requests_.erase(position);
    callback(std::move(error), std::move(stream));
}

discovery_channel_provider_t::request_t::request_t(discovery_channel_provider_t& provider, callback_t callback)
    : provider_(provider), callback_(std::move(callback)), timer_(provider.io_) {}

discovery_channel_provider_t::request_t::~request_t() {
    // The id is set only while the discovery request is open; after a discovery error it has been
    // reset, and there is nothing to cancel.
    if (discovery_id_) {
        provider_.discovery_.cancel(*discovery_id_);
    }
}

void discovery_channel_provider_t::request_t::discover(request_list_t::iterator position) {
    position_ = position;
    timer_.expires_at(deadline_after(provider_.time_limit_));
    // One timer covers the whole request: discovery, connecting and opening channels together, not
    // each attempt. Calling finish destroys this request, so it has to be the last thing the
    // handler does.
    timer_.async_wait(wrap([this](const boost::system::error_code& error) {
        if (error) {
            throw boost::system::system_error(error, "Timer");
        }
        provider_.finish(position_, std::make_exception_ptr(error_t("Timeout expired")), nullptr);
    }));
    // The completion can run many times, once for each answer, so the id is kept while answers
    // come in. It must not run before discover returns, because an error would destroy the request
    // before the id is stored.
    discovery_id_ =
        provider_.discovery_.discover(wrap([this](std::exception_ptr error, boost::asio::ip::tcp::endpoint endpoint) {
            on_discovered(std::move(error), endpoint);
        }));
}

void discovery_channel_provider_t::request_t::on_discovered(std::exception_ptr error,
                                                            const boost::asio::ip::tcp::endpoint& endpoint) {
    // A discovery error ends the request even while an endpoint is being tried; the completion of
    // that attempt is dropped with the request.
    if (error) {
        // The client has already forgotten the request it failed.
        discovery_id_.reset();
        provider_.finish(
            position_,
            std::make_exception_ptr(error_t(util::exception_message(error), util::exception_error_code(error))),
            nullptr);
        return;
    }
    // Not de-duplicated: a node that answers every sweep waits in the queue once per answer.
    endpoints_.push_back(endpoint);
    // The front of the queue is the endpoint being tried, so only an answer that finds the queue
    // empty starts an attempt. If A answers and then B, A is tried at size 1 and B waits at size
    // 2; when A fails, try_next removes it and starts B.
    if (endpoints_.size() == 1) {
        connect_first();
    }
}

void discovery_channel_provider_t::request_t::connect_first() {
    provider_.connector_.connect(endpoints_.front(),
                                 wrap([this](std::exception_ptr error, link::link_store_t::iterator link) {
                                     on_connected(std::move(error), link);
                                 }));
}

void discovery_channel_provider_t::request_t::on_connected(std::exception_ptr error,
                                                           link::link_store_t::iterator link) {
    if (error) {
        util::log_debug("Discovery channel provider: cannot connect to ", endpoints_.front(), ": ",
                        util::exception_message(error));
        try_next();
        return;
    }
    util::log_debug("Discovery channel provider: connected to ", link->second->link().name());
    open_uplink_channel(
        provider_.io_, provider_.store_, link, provider_.descriptor_,
        wrap([this](std::exception_ptr channel_error, std::unique_ptr<link::channel_message_stream_t> stream) {
            on_channel_opened(std::move(channel_error), std::move(stream));
        }));
}

void discovery_channel_provider_t::request_t::on_channel_opened(
    std::exception_ptr error, std::unique_ptr<link::channel_message_stream_t> stream) {
    if (error) {
        util::log_debug("Discovery channel provider: cannot open channel ", provider_.descriptor_.type_name, " with ",
                        endpoints_.front(), ": ", util::exception_message(error));
        try_next();
        return;
    }
    // Finishing destroys the request, which also cancels discovery and the timer, so later answers
    // start no more attempts.
    provider_.finish(position_, nullptr, std::move(stream));
}

// The endpoint at the front has failed; the next one in the queue goes, or the request
// waits for further answers.
void discovery_channel_provider_t::request_t::try_next() {
    endpoints_.pop_front();
    if (!endpoints_.empty()) {
        connect_first();
    }
}

}  // namespace tn::channel
