/*
 * Parses the text requests of one local client and sends the replies over its link. An echo is
 * answered at once or handed to the uplink with a callback that answers later, so replies need not
 * follow the order of requests. A discovery collects endpoints until its timer fires, and
 * discovery_id_ is set just while one is running.
 */
#include "echo_client.hpp"

#include "text_message.hpp"
#include "tn/util/exception.hpp"
#include "tn/util/log.hpp"

#include <boost/lexical_cast.hpp>

#include <utility>

namespace echo_node {

echo_client_t::echo_client_t(boost::asio::io_context& io, std::string own_id, echo_uplink_t* uplink,
                             tn::discovery::discovery_t& discovery, std::unique_ptr<tn::io::message_stream_t> stream,
                             closed_t closed)
    : own_id_(std::move(own_id)),
      uplink_(uplink),
      discovery_(discovery),
      closed_(std::move(closed)),
      discovery_timer_(io),
      link_(this, std::move(stream)) {}

echo_client_t::~echo_client_t() {
    // The discovery client is shared and not owned here, so a search still running has to be
    // withdrawn from it.
    if (discovery_id_) {
        discovery_.cancel(*discovery_id_);
    }
}

void echo_client_t::on_message(const char* data, int size) {
    const std::string request(data, static_cast<std::size_t>(size));
    if (request.starts_with("echo ")) {
        std::string payload = request.substr(5);
        if (uplink_ == nullptr) {
            answer(own_id_ + " " + payload);
            return;
        }
        uplink_->forward(std::move(payload), wrap([this](const std::string& reply) { answer(reply); }));
        return;
    }
    // One search at a time: a second request during a search falls through to the error answer, as
    // does a span that is no number, such as "discover abc".
    if (request.starts_with("discover ") && !discovery_id_) {
        try {
            discover(std::chrono::milliseconds(boost::lexical_cast<unsigned>(request.substr(9))));
            return;
        } catch (const boost::bad_lexical_cast&) {
        }
    }
    answer("error bad request");
}

void echo_client_t::discover(std::chrono::milliseconds span) {
    found_.clear();
    discovery_id_ =
        discovery_.discover(wrap([this](std::exception_ptr error, const boost::asio::ip::tcp::endpoint& endpoint) {
            if (error) {
                // Clearing the id also covers a timer handler that is already queued with success
                // and can no longer be cancelled: it sees no id and sends no second answer.
                discovery_id_.reset();
                discovery_timer_.cancel();
                answer("error " + tn::util::exception_message(error));
                return;
            }
            // The set drops endpoints reported more than once and keeps the texts sorted.
            found_.insert(boost::lexical_cast<std::string>(endpoint));
        }));
    discovery_timer_.expires_after(span);
    discovery_timer_.async_wait(wrap([this](const boost::system::error_code& error) {
        if (error || !discovery_id_) {
            return;
        }
        // The id is cleared as it is read, so the next discover request is accepted.
        discovery_.cancel(*std::exchange(discovery_id_, std::nullopt));
        std::string text = "found";
        for (const std::string& endpoint : found_) {
            text += " " + endpoint;
        }
        answer(text);
    }));
}

void echo_client_t::answer(const std::string& text) { link_.send(text_message(text)); }

void echo_client_t::on_error(std::exception_ptr error) {
    tn::util::log_debug("Echo channel: local client gone: ", tn::util::exception_message(error));
    // Kept as the last step, since the callback gives this client up to its owner for destruction.
    closed_(*this);
}

}  // namespace echo_node
