#include "vl/ssh/connection/channels_map.hpp"

#include "vl/ssh/connection/messages.hpp"
#include "vl/ssh/error.hpp"
#include "vl/ssh/exception.hpp"
#include "vl/ssh/log.hpp"
#include "vl/ssh/util/out_payload.hpp"
#include "vl/ssh/util/printable.hpp"

#include <boost/endian/conversion.hpp>

#include <array>

namespace vl::ssh::connection {

namespace {

constexpr const char* context = "ssh-connection";

// Lines about a received message name the local id only.
template <typename... Parts>
void log_received(log_level_t level, std::uint32_t local_id, const Parts&... parts) {
    vl::ssh::log(log_facility_t::channel, level, "Channel (", local_id, ", X): ", parts...);
}

template <typename... Parts>
void log_sending(std::uint32_t local_id, std::uint32_t remote_id, const Parts&... parts) {
    vl::ssh::log(log_facility_t::channel, log_level_t::information, "Channel (", local_id, ", ", remote_id,
                 "): sending ", parts...);
}

void require_end(const util::in_payload_t& in) {
    if (!in.empty()) {
        throw invalid_message_format_error(context);
    }
}

}  // namespace

std::string channels_map_t::open_channel_t::header(std::uint8_t number) const {
    std::string payload;
    util::write_byte(payload, number);
    util::write_uint32(payload, remote_id_);
    return payload;
}

void channels_map_t::open_channel_t::send_data(const std::vector<boost::asio::const_buffer>& data, std::size_t length,
                                               std::uint32_t type) {
    // The fields before the data; the data itself goes from the caller's buffers into the packet.
    std::array<char, 13> head{};
    std::size_t head_size = 0;
    const auto put_uint32 = [&](std::uint32_t value) {
        boost::endian::store_big_u32(reinterpret_cast<unsigned char*>(head.data() + head_size), value);
        head_size += 4;
    };
    head[head_size++] = static_cast<char>(type == 0 ? messages::channel_data : messages::channel_extended_data);
    put_uint32(remote_id_);
    if (type == 0) {
        log_sending(local_id(), remote_id_, "SSH_MSG_CHANNEL_DATA (", length, " bytes)");
    } else {
        put_uint32(type);
        log_sending(local_id(), remote_id_, "SSH_MSG_CHANNEL_EXTENDED_DATA (type=", type, ", ", length, " bytes)");
    }
    put_uint32(static_cast<std::uint32_t>(length));
    map_.delegate_.send_data_packet(std::string_view(head.data(), head_size), data, length);
}

void channels_map_t::open_channel_t::send_request(const std::string& type, bool want_reply, const std::string& data) {
    std::string payload = header(messages::channel_request);
    util::write_string(payload, type);
    util::write_boolean(payload, want_reply);
    util::write_raw(payload, data);
    log_sending(local_id(), remote_id_, "SSH_MSG_CHANNEL_REQUEST(type='", util::printable(type),
                "', want_reply=", want_reply ? 1 : 0, ", +", data.size(), " request-specific bytes)");
    map_.delegate_.send_packet(std::move(payload));
}

void channels_map_t::open_channel_t::send_reply(bool success) {
    log_sending(local_id(), remote_id_, success ? "SSH_MSG_CHANNEL_SUCCESS" : "SSH_MSG_CHANNEL_FAILURE");
    map_.delegate_.send_packet(header(success ? messages::channel_success : messages::channel_failure));
}

void channels_map_t::open_channel_t::send_window_adjust(std::uint32_t add) {
    std::string payload = header(messages::channel_window_adjust);
    util::write_uint32(payload, add);
    log_sending(local_id(), remote_id_, "SSH_MSG_CHANNEL_WINDOW_ADJUST (add=", add, ")");
    map_.delegate_.send_packet(std::move(payload));
}

void channels_map_t::open_channel_t::close() {
    if (channel_ != nullptr) {
        channel_->detach();
        vl::ssh::log(log_facility_t::channel, log_level_t::trace, channel_->name(), ": active close");
        channel_ = nullptr;
    }
    vl::ssh::log(log_facility_t::channel, log_level_t::information, "Channel (X, ", remote_id_,
                 "): sending SSH_MSG_CHANNEL_CLOSE (remote_id=", remote_id_, ")");
    map_.delegate_.send_packet(header(messages::channel_close));
}

channels_map_t::~channels_map_t() { fail_all(make_error_code(error_t::canceled)); }

std::unique_ptr<channel_t> channels_map_t::open(channel_id_allocator_t::handle_t id, std::uint32_t remote_id,
                                                const channel_params_t& local, const channel_params_t& remote) {
    const auto local_id = static_cast<std::uint32_t>(id.id());
    auto entry = std::make_unique<open_channel_t>(*this, std::move(id), remote_id);
    auto channel = std::make_unique<channel_impl_t>(
        io_, entry.get(), "Channel (" + std::to_string(local_id) + ", " + std::to_string(remote_id) + ")", local,
        remote);
    entry->attach(channel.get());
    channels_[local_id] = std::move(entry);
    return channel;
}

void channels_map_t::message_received(std::uint8_t number, util::in_payload_t& in) {
    const std::uint32_t local_id = in.read_uint32();
    std::uint32_t add = 0;
    std::uint32_t type = 0;
    boost::asio::const_buffer data;
    std::string request_type;
    bool want_reply = false;
    switch (number) {
    case messages::channel_window_adjust:
        add = in.read_uint32();
        require_end(in);
        log_received(log_level_t::information, local_id, "received SSH_MSG_CHANNEL_WINDOW_ADJUST (add=", add, ")");
        break;
    case messages::channel_data:
        data = in.read_string();
        require_end(in);
        log_received(log_level_t::information, local_id, "received SSH_MSG_CHANNEL_DATA (", data.size(), " bytes)");
        break;
    case messages::channel_extended_data:
        type = in.read_uint32();
        data = in.read_string();
        require_end(in);
        log_received(log_level_t::information, local_id, "received SSH_MSG_CHANNEL_EXTENDED_DATA (type=", type, ", ",
                     data.size(), " bytes)");
        break;
    case messages::channel_eof:
        require_end(in);
        log_received(log_level_t::information, local_id, "received SSH_MSG_CHANNEL_EOF");
        break;
    case messages::channel_close:
        require_end(in);
        log_received(log_level_t::information, local_id, "received SSH_MSG_CHANNEL_CLOSE");
        break;
    case messages::channel_request:
        request_type = in.read_string_copy();
        want_reply = in.read_boolean();
        data = in.remaining();
        log_received(log_level_t::information, local_id, "received SSH_MSG_CHANNEL_REQUEST (type='",
                     util::printable(request_type), "', want_reply=", want_reply ? 1 : 0, ", +", data.size(),
                     " request-specific bytes)");
        break;
    case messages::channel_success:
        require_end(in);
        log_received(log_level_t::information, local_id, "received SSH_MSG_CHANNEL_SUCCESS");
        break;
    default:  // channel_failure
        require_end(in);
        log_received(log_level_t::information, local_id, "received SSH_MSG_CHANNEL_FAILURE");
        break;
    }

    const auto found = channels_.find(local_id);
    if (found == channels_.end()) {
        if (number != messages::channel_close) {
            log_received(log_level_t::errors, local_id, "error: requested channel is not open");
        }
        throw channel_not_found_error(local_id);
    }
    channel_impl_t* channel = found->second->channel();
    if (number == messages::channel_close) {
        std::unique_ptr<open_channel_t> entry = std::move(found->second);
        channels_.erase(found);
        if (channel != nullptr) {
            vl::ssh::log(log_facility_t::channel, log_level_t::trace, channel->name(), ": passive close");
            vl::ssh::log(log_facility_t::channel, log_level_t::information, "Channel (X, ", entry->remote_id(),
                         "): sending SSH_MSG_CHANNEL_CLOSE (remote_id=", entry->remote_id(), ")");
            delegate_.send_packet(entry->header(messages::channel_close));
            channel->finish(make_error_code(error_t::channel_closed));
        }
        const std::string name =
            "Channel (" + std::to_string(local_id) + ", " + std::to_string(entry->remote_id()) + ")";
        entry.reset();
        vl::ssh::log(log_facility_t::channel, log_level_t::errors, name, ": closed");
        return;
    }
    if (channel == nullptr) {
        log_received(log_level_t::trace, local_id, "ignore received message, wait for SSH_MSG_CHANNEL_CLOSE");
        return;
    }
    switch (number) {
    case messages::channel_window_adjust:
        channel->window_adjust_received(add);
        break;
    case messages::channel_data:
        channel->data_received(0, data);
        break;
    case messages::channel_extended_data:
        channel->data_received(type, data);
        break;
    case messages::channel_eof:
        channel->eof_received();
        break;
    case messages::channel_request:
        channel->request_received(request_type, want_reply, data);
        break;
    case messages::channel_success:
        channel->reply_received(true);
        break;
    default:
        channel->reply_received(false);
        break;
    }
}

void channels_map_t::fail_all(const boost::system::error_code& error) {
    auto channels = std::move(channels_);
    channels_.clear();
    for (auto& [id, entry] : channels) {
        if (channel_impl_t* channel = entry->channel()) {
            entry->attach(nullptr);
            channel->finish(error);
        }
    }
}

void channels_map_t::resume_writes() {
    for (auto& [id, entry] : channels_) {
        if (channel_impl_t* channel = entry->channel()) {
            channel->resume_writes();
        }
    }
}

}  // namespace vl::ssh::connection
