#include "tn/channel/engine/uplink.hpp"

#include "tn/util/exception.hpp"
#include "tn/util/hex.hpp"
#include "tn/util/log.hpp"

#include <boost/asio/post.hpp>

#include <stdexcept>
#include <utility>

namespace tn::channel::engine {

namespace {

const std::string log_prefix = "ENGINE channel uplink: ";

std::exception_ptr no_uplink() { return std::make_exception_ptr(channel_provider_t::error_t("No uplink configured")); }

std::string make_aux_id(std::uint64_t number) {
    std::string id(8, '\0');
    for (auto& byte : id) {
        byte = static_cast<char>(number & 0xFF);
        number >>= 8;
    }
    return id;
}

// Its fields are all there, and those of every virus base: else the uplink's engine
// information is not trusted.
bool complete(const vl::SEAppInfo& info) {
    if (!info.has_core_engine_version() || !info.has_core_fingerprint() || !info.has_base_stamp() ||
        !info.has_max_forks() || !info.has_api_version()) {
        return false;
    }
    for (const auto& base : info.virus_base()) {
        if (!base.has_order() || !base.has_type() || !base.has_sha1()) {
            return false;
        }
    }
    return true;
}

}  // namespace

uplink_t::uplink_t(boost::asio::io_context& io) : remote_engine::engine_t(io, "ENGINE channel uplink") {}

uplink_t::~uplink_t() {
    guard_.cancel();
    info_callback_ = nullptr;
    aux_sessions_.clear();
    ipc_.reset();
    pending_get_ipc_ = nullptr;
    provider_.reset();
}

void uplink_t::set_provider(std::unique_ptr<channel_provider_t> provider) {
    provider_ = std::move(provider);
    requesting_ = false;
    const auto canceled = std::make_exception_ptr(std::runtime_error("Canceled"));
    // The old provider took its request along: the engine's wait for a transport ends here,
    // or it would wait for ever.
    if (pending_get_ipc_) {
        std::exchange(pending_get_ipc_, nullptr)(canceled, nullptr);
    }
    fail_all(canceled);
    if (info_callback_ && provider_) {
        obtain_channel();
    }
}

void uplink_t::get_ipc(ipc_completion_t completion) {
    pending_get_ipc_ = std::move(completion);
    boost::asio::post(io(), guard_.wrap([this] {
        if (!pending_get_ipc_) {
            return;
        }
        if (ipc_) {
            std::exchange(pending_get_ipc_, nullptr)(nullptr, ipc_.get());
        } else if (!provider_) {
            std::exchange(pending_get_ipc_, nullptr)(no_uplink(), nullptr);
        } else {
            obtain_channel();
        }
    }));
}

uplink_t::aux_handle_t uplink_t::open_aux_session(std::uint64_t file_size) {
    const auto [session, inserted] = aux_sessions_.try_emplace(make_aux_id(next_aux_id_));
    ++next_aux_id_;
    session->second.file_size = file_size;
    if (ipc_) {
        StartSession start;
        start.set_file_size(file_size);
        ipc_->send_aux_start_session(session->first, start);
    } else if (!provider_) {
        boost::asio::post(io(), guard_.wrap([this] { fail_all(no_uplink()); }));
    } else {
        obtain_channel();
    }
    return session;
}

void uplink_t::queue_data(aux_handle_t handle, std::uint64_t offset, std::string_view bytes, completion_t completion) {
    auto& session = handle->second;
    if (session.aborted) {
        if (completion) {
            boost::asio::post(io(),
                              [completion = std::move(completion), error = session.aborted] { completion(error); });
        }
        return;
    }
    if (ipc_) {
        return send_data(session, handle->first, offset, bytes, std::move(completion));
    }
    Data data;
    data.set_offset(offset);
    data.set_buf(bytes.data(), bytes.size());
    session.data.push_back({std::move(data), std::move(completion)});
}

void uplink_t::send_data(session_entry_t& session, const std::string& id, std::uint64_t offset, std::string_view bytes,
                         completion_t completion) {
    if (!completion) {
        return ipc_->send_aux_data(id, offset, bytes, nullptr);
    }
    session.data.push_back({Data(), std::move(completion)});
    ipc_->send_aux_data(id, offset, bytes, session.guard.wrap([&session](std::exception_ptr) {
        auto done = std::move(session.data.front().completion);
        session.data.pop_front();
        done(nullptr);
    }));
}

void uplink_t::close_aux_session(aux_handle_t handle) {
    util::log_debug(log_prefix, "aux session ", util::to_upper_hex(handle->first), ": closed");
    if (!handle->second.aborted && ipc_) {
        ipc_->send_aux_alarm(handle->first, Alarm());
    }
    aux_sessions_.erase(handle);
}

void uplink_t::subscribe_info(info_callback_t callback) {
    info_callback_ = std::move(callback);
    if (ipc_) {
        ipc_->send_subscribe();
    } else if (provider_) {
        obtain_channel();
    }
}

void uplink_t::unsubscribe_info() {
    info_callback_ = nullptr;
    if (ipc_) {
        ipc_->send_unsubscribe();
    }
}

void uplink_t::obtain_channel() {
    if (requesting_) {
        return;
    }
    requesting_ = true;
    provider_->get_channel(guard_.wrap([this](std::exception_ptr error, std::unique_ptr<io::message_stream_t> stream) {
        on_channel(std::move(error), std::move(stream));
    }));
}

void uplink_t::on_channel(std::exception_ptr error, std::unique_ptr<io::message_stream_t> stream) {
    requesting_ = false;
    if (error) {
        if (pending_get_ipc_) {
            std::exchange(pending_get_ipc_, nullptr)(error, nullptr);
        }
        fail_all(error);
        return;
    }
    util::log_debug(log_prefix, "channel created");
    ipc_ = std::make_unique<uplink_ipc_t>(this, this, std::move(stream));
    for (auto& [id, session] : aux_sessions_) {
        if (session.aborted) {
            continue;
        }
        StartSession start;
        start.set_file_size(session.file_size);
        ipc_->send_aux_start_session(id, start);
        auto waiting = std::exchange(session.data, {});
        for (auto& entry : waiting) {
            send_data(session, id, entry.data.offset(), entry.data.buf(), std::move(entry.completion));
        }
    }
    if (info_callback_) {
        ipc_->send_subscribe();
    }
    if (pending_get_ipc_) {
        std::exchange(pending_get_ipc_, nullptr)(nullptr, ipc_.get());
    }
}

void uplink_t::on_aux_alarm(const std::string& id, const Alarm& alarm) {
    const auto found = aux_sessions_.find(id);
    if (found == aux_sessions_.end()) {
        util::log_debug(log_prefix, "Ignoring alarm for session ", util::to_upper_hex(id), ": session is not open");
        return;
    }
    std::string text = "Session aborted by uplink";
    if (!alarm.what().empty()) {
        text += ": " + alarm.what();
    }
    abort_aux_session(found->second, std::make_exception_ptr(std::runtime_error(text)));
}

void uplink_t::on_info(Info info) {
    if (info.has_se_info() && !complete(info.se_info())) {
        info.clear_se_info();
    }
    if ((info.has_se_info() || info.has_orl_station_id()) && info_callback_) {
        const auto callback = info_callback_;
        callback(info);
    }
}

void uplink_t::on_link_error(std::exception_ptr error) {
    util::log_error(log_prefix, util::exception_message(error));
    fail_all(std::move(error));
}

void uplink_t::abort_aux_session(session_entry_t& session, std::exception_ptr error) {
    if (session.aborted) {
        return;
    }
    session.aborted = error;
    session.guard.cancel();
    auto data = std::exchange(session.data, {});
    for (auto& entry : data) {
        if (entry.completion) {
            entry.completion(error);
        }
    }
}

void uplink_t::fail_all(std::exception_ptr error) {
    if (ipc_ && info_callback_) {
        Info empty;
        empty.set_orl_station_id("");
        const auto callback = info_callback_;
        callback(empty);
    }
    ipc_.reset();
    fail_all_sessions(error);
    for (auto& [id, session] : aux_sessions_) {
        abort_aux_session(session, error);
    }
}

}  // namespace tn::channel::engine
