#include "vl/ssh/transport/transport_layer_impl.hpp"

#include "vl/ssh/error.hpp"
#include "vl/ssh/log.hpp"
#include "vl/ssh/transport/messages.hpp"
#include "vl/ssh/util/out_payload.hpp"
#include "vl/ssh/util/post_destruction.hpp"
#include "vl/ssh/util/printable.hpp"

#include <boost/asio/post.hpp>

namespace vl::ssh::transport {

namespace {

template <typename... Parts>
void log(log_level_t level, const Parts&... parts) {
    vl::ssh::log(log_facility_t::transport_layer, level, "Transport layer: ", parts...);
}

constexpr const char* context = "Transport layer";

// The numbers that RFC 4250 section 4.1 gives a message of the protocols spoken here: the
// transport's own, key exchange (30 to 49 belong to the method), user authentication (60 to
// 79 belong to the method) and the connection protocol. Any other gets SSH_MSG_UNIMPLEMENTED.
bool is_assigned_message(std::uint8_t number) {
    return (number >= 1 && number <= 6) || number == 20 || number == 21 || (number >= 30 && number <= 53) ||
           (number >= 60 && number <= 82) || (number >= 90 && number <= 100);
}

transport_layer_t::message_treatment_t process_everything(boost::asio::const_buffer) {
    return transport_layer_t::message_treatment_t::process;
}

std::uint32_t disconnect_reason_of(const boost::system::error_code& error) {
    if (error.category() == error_category()) {
        if (error.value() == static_cast<int>(error_t::protocol_error)) {
            return reason_code(disconnect_reason_t::protocol_error);
        }
        if (error.value() == static_cast<int>(error_t::mac_error)) {
            return reason_code(disconnect_reason_t::mac_error);
        }
        return reason_code(disconnect_reason_t::by_application);
    }
    if (error.category() == boost::system::system_category()) {
        return reason_code(disconnect_reason_t::connection_lost);
    }
    return reason_code(disconnect_reason_t::by_application);
}

}  // namespace

transport_layer_impl_t::transport_layer_impl_t(boost::asio::io_context& io, transport_layer_t::delegate_t* delegate,
                                               std::unique_ptr<kex_t> kex, std::unique_ptr<transport_t> packets,
                                               std::unique_ptr<io::timer_t> timer)
    : io_(io),
      delegate_(delegate),
      filter_(process_everything),
      packets_(std::move(packets)),
      kex_(std::move(kex)),
      timer_(std::move(timer)) {
    packets_->set_delegate(this);
    packets_->receive_packet();
    start_kex();
}

transport_layer_impl_t::~transport_layer_impl_t() {
    if (packets_) {
        disconnect(reason_code(disconnect_reason_t::by_application), "Disconnected by application");
    }
}

const std::string& transport_layer_impl_t::session_id() const {
    static const std::string none;
    return kex_ ? kex_->session_id() : none;
}

void transport_layer_impl_t::send(std::string payload) {
    if (!packets_) {
        return;
    }
    if (kex_in_progress_) {
        log(log_level_t::trace, "will send service packet (", payload.size(), " bytes) once key exchange finishes");
        queue_.push_back(std::move(payload));
        return;
    }
    log(log_level_t::trace, "sending service packet (", payload.size(), " bytes)");
    packets_->send(std::move(payload));
}

void transport_layer_impl_t::send_gathered(std::string_view head, const std::vector<boost::asio::const_buffer>& body,
                                           std::size_t length) {
    if (!packets_ || kex_in_progress_) {
        // Held back whole until the key exchange ends.
        transport_layer_t::send_gathered(head, body, length);
        return;
    }
    log(log_level_t::trace, "sending service packet (", head.size() + length, " bytes)");
    packets_->send_gathered(head, body, length);
}

void transport_layer_impl_t::request_packet() {
    service_wants_packet_ = true;
    log(log_level_t::trace, "service requested a packet");
    deliver_pending_later();
}

void transport_layer_impl_t::deliver_pending_later() {
    if (!pending_) {
        return;
    }
    log(log_level_t::trace, "have pending packet");
    boost::asio::post(io_, token_.wrap([this] {
        // Two requests may both have found the same pending payload; it is run once.
        if (packets_ && pending_) {
            pending_ = false;
            process(pending_payload_);
        }
    }));
}

void transport_layer_impl_t::set_message_filter(message_filter_t filter) {
    log(log_level_t::information, "setting a message filter");
    // The old filter may be the one running right now.
    util::post_destruction(io_, std::make_unique<message_filter_t>(std::move(filter_)));
    filter_ = std::move(filter);
}

void transport_layer_impl_t::disconnect(std::uint32_t reason, std::string description) {
    if (!packets_) {
        return;
    }
    if (description.empty()) {
        log(log_level_t::errors, "disconnecting: ", reason);
    } else {
        log(log_level_t::errors, "disconnecting: ", reason, " (", description, ")");
    }
    std::string payload;
    util::write_byte(payload, messages::disconnect);
    util::write_uint32(payload, reason);
    util::write_string(payload, description);
    util::write_string(payload, std::string_view());
    packets_->send(std::move(payload));
    release_packets();
}

void transport_layer_impl_t::close() {
    if (!packets_) {
        return;
    }
    log(log_level_t::errors, "closing the connection without disconnect message");
    release_packets();
}

void transport_layer_impl_t::release_packets() {
    packets_->stop();
    util::post_destruction(io_, std::move(packets_));
}

void transport_layer_impl_t::release_kex() { util::post_destruction(io_, std::move(kex_)); }

void transport_layer_impl_t::next_packet() {
    if (packets_) {
        packets_->receive_packet();
    }
}

void transport_layer_impl_t::packet_received(boost::asio::const_buffer payload) {
    const std::uint32_t sequence = received_packets_++;
    if (payload.size() != 0) {
        const std::uint8_t number = *static_cast<const std::uint8_t*>(payload.data());
        if (!is_assigned_message(number)) {
            answer_unimplemented(number, sequence, payload);
            return;
        }
    }
    process(payload);
}

void transport_layer_impl_t::answer_unimplemented(std::uint8_t number, std::uint32_t sequence,
                                                  boost::asio::const_buffer payload) {
    // It still shows that the peer is alive.
    filter_(payload);
    log(log_level_t::errors, "unimplemented message ", static_cast<unsigned>(number), " received (packet ", sequence,
        "), sending SSH_MSG_UNIMPLEMENTED");
    std::string reply;
    util::write_byte(reply, messages::unimplemented);
    util::write_uint32(reply, sequence);
    packets_->send(std::move(reply));
    next_packet();
}

void transport_layer_impl_t::process(boost::asio::const_buffer payload) {
    try {
        route(payload);
    } catch (const exception_t& error) {
        fail(error);
    }
}

void transport_layer_impl_t::route(boost::asio::const_buffer payload) {
    if (filter_(payload) == message_treatment_t::drop) {
        log(log_level_t::information, "packet filtered out");
        next_packet();
        return;
    }
    util::in_payload_t in(payload.data(), payload.size());
    const std::uint8_t number = in.peek_byte();
    const bool for_service =
        number == messages::service_request || number == messages::service_accept || number >= messages::first_service;
    if (for_service && !first_kex_done_) {
        throw protocol_error("Service message before the first key exchange ended", context);
    }
    if (number == messages::disconnect || number == messages::ignore || number == messages::unimplemented ||
        number == messages::debug) {
        handle_transport_message(number, in);
    } else if (number >= 20 && number <= 49) {
        to_kex(payload);
    } else {
        to_service(payload);
    }
}

void transport_layer_impl_t::handle_transport_message(std::uint8_t number, util::in_payload_t& in) {
    in.read_byte();
    if (number == messages::ignore) {
        const auto data = in.read_string();
        if (!in.empty()) {
            throw invalid_message_format_error(context);
        }
        log(log_level_t::information, "SSH_MSG_IGNORE received (", data.size(), " bytes)");
    } else if (number == messages::unimplemented) {
        const std::uint32_t sequence = in.read_uint32();
        if (!in.empty()) {
            throw invalid_message_format_error(context);
        }
        log(log_level_t::errors, "SSH_MSG_UNIMPLEMENTED received for packet ", sequence);
    } else if (number == messages::debug) {
        const bool always_display = in.read_boolean();
        const std::string message = util::printable(util::to_string(in.read_string()));
        in.read_string();
        if (!in.empty()) {
            throw invalid_message_format_error(context);
        }
        if (always_display) {
            if (detail::log_sink) {
                detail::log_sink("Transport layer: SSH_MSG_DEBUG received: " + message);
            }
        } else {
            log(log_level_t::errors, "SSH_MSG_DEBUG received: ", message);
        }
    } else if (number == messages::disconnect) {
        const std::uint32_t reason = in.read_uint32();
        const std::string description = util::printable(util::to_string(in.read_string()));
        in.read_string();
        if (!in.empty()) {
            throw invalid_message_format_error(context);
        }
        if (description.empty()) {
            log(log_level_t::errors, "disconnect received: ", reason);
        } else {
            log(log_level_t::errors, "disconnect received: ", reason, " (", description, ")");
        }
        release_packets();
        release_kex();
        delegate_->failed(exception_t(boost::system::error_code(static_cast<int>(reason), disconnect_category()),
                                      reason, description));
        return;
    }
    next_packet();
}

void transport_layer_impl_t::to_kex(boost::asio::const_buffer payload) {
    if (kex_in_progress_) {
        if (!kex_wants_packet_) {
            keep_pending(payload);
            return;
        }
        kex_wants_packet_ = false;
        log(log_level_t::trace, "passing received packet to the KEX");
        kex_->packet_received(payload);
    } else {
        kex_in_progress_ = true;
        kex_->start_passive(&kex_port_, payload);
    }
    next_packet();
}

void transport_layer_impl_t::to_service(boost::asio::const_buffer payload) {
    if (!service_wants_packet_) {
        keep_pending(payload);
        return;
    }
    service_wants_packet_ = false;
    log(log_level_t::trace, "passing received packet to the service");
    delegate_->packet_received(payload);
    next_packet();
}

void transport_layer_impl_t::keep_pending(boost::asio::const_buffer payload) {
    log(log_level_t::trace, "saving the packet as pending");
    pending_ = true;
    pending_payload_ = payload;
}

void transport_layer_impl_t::start_kex() {
    if (kex_in_progress_ || !kex_ || !packets_) {
        return;
    }
    kex_in_progress_ = true;
    kex_->start_active(&kex_port_);
}

void transport_layer_impl_t::send_limit_reached() {
    log(log_level_t::errors, "traffic counter hit the limit of ", rekey_send_limit, " bytes");
    start_kex();
}

void transport_layer_impl_t::failed(const boost::system::error_code& error) {
    const std::uint32_t reason = disconnect_reason_of(error);
    disconnect(reason, {});
    release_kex();
    delegate_->failed(exception_t(error, reason, {}));
}

void transport_layer_impl_t::output_drained() { delegate_->output_drained(); }

void transport_layer_impl_t::fail(const exception_t& error) {
    disconnect(error.disconnect_reason(), error.context());
    release_kex();
    delegate_->failed(error);
}

void transport_layer_impl_t::kex_port_t::send_kex_packet(std::string payload) {
    log(log_level_t::trace, "sending KEX packet (", payload.size(), " bytes)");
    if (owner_.packets_) {
        owner_.packets_->send(std::move(payload));
    }
}

void transport_layer_impl_t::kex_port_t::request_packet() {
    owner_.kex_wants_packet_ = true;
    log(log_level_t::trace, "KEX requested a packet");
    owner_.deliver_pending_later();
}

void transport_layer_impl_t::kex_port_t::kex_done(newkeys_t keys, std::string) {
    auto& owner = owner_;
    owner.kex_in_progress_ = false;
    owner.first_kex_done_ = true;
    owner.packets_->set_newkeys(std::move(keys));
    // A re-key that the queued traffic itself starts holds the rest back again.
    while (!owner.queue_.empty() && !owner.kex_in_progress_ && owner.packets_) {
        std::string payload = std::move(owner.queue_.front());
        owner.queue_.pop_front();
        log(log_level_t::trace, "sending queued service packet (", payload.size(), " bytes)");
        owner.packets_->send(std::move(payload));
    }
    owner.delegate_->kex_done();
    if (owner.packets_) {
        log(log_level_t::trace, "will rekey after ", rekey_interval_ms / 1000, " seconds or once ", rekey_send_limit,
            " bytes are sent");
        owner.timer_->async_wait(std::chrono::milliseconds(rekey_interval_ms), owner.token_.wrap([&owner] {
            if (owner.packets_) {
                log(log_level_t::errors, "rekey timer expired");
                owner.start_kex();
            }
        }));
        owner.packets_->set_send_limit(rekey_send_limit);
    }
}

void transport_layer_impl_t::kex_port_t::kex_failed(const exception_t& error) {
    auto& owner = owner_;
    owner.disconnect(error.disconnect_reason(), error.context());
    owner.release_kex();
    owner.delegate_->failed(error);
}

}  // namespace vl::ssh::transport
