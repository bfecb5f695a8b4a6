#include "tn/brannd/tie.hpp"

#include "cf/error.hpp"

#include <stdexcept>
#include <utility>

namespace tn::brannd {

namespace {

// Records of the suite's user interfaces and tools, which the daemon has no use for.
bool ignored_application(std::int32_t app) {
    switch (app) {
    case vl::APP_VENNIC:
    case vl::APP_MAC_GUI:
    case vl::APP_LINUX_GUI:
    case vl::APP_COMMAND_LINE_TOOL:
    case vl::APP_ORLSCAN:
        return true;
    default:
        return false;
    }
}

template <typename Callback>
Callback take_oldest(std::list<Callback>& requests, const char* unexpected) {
    if (requests.empty()) {
        throw std::runtime_error(unexpected);
    }
    Callback callback = std::move(requests.front());
    requests.pop_front();
    return callback;
}

void answer_path(std::list<tie_t::socket_callback_t>& requests, const char* unexpected, const std::string& path) {
    take_oldest(requests, unexpected)(nullptr, path);
}

void answer_error(std::list<tie_t::socket_callback_t>& requests, const char* unexpected, const vl::Error& error) {
    take_oldest(requests, unexpected)(cf_exception_from_error(error), std::string());
}

}  // namespace

tie_t::tie_t(delegate_t* owner, std::unique_ptr<io::message_stream_t> stream)
    : owner_(owner), codec_(std::make_unique<ipc_t>(this, std::move(stream))) {}

tie_t::~tie_t() = default;

void tie_t::get_config(config_callback_t callback) {
    if (!codec_) {
        return;
    }
    codec_->send_get_config_request();
    config_requests_.push_back(std::move(callback));
}

void tie_t::request_ncheck_socket(socket_callback_t callback) {
    if (!codec_) {
        return;
    }
    codec_->send_get_ncheck_request();
    ncheck_requests_.push_back(std::move(callback));
}

void tie_t::request_se_socket(socket_callback_t callback) {
    if (!codec_) {
        return;
    }
    codec_->send_get_se_request();
    se_requests_.push_back(std::move(callback));
}

void tie_t::request_url_check_socket(socket_callback_t callback) {
    if (!codec_) {
        return;
    }
    codec_->send_get_url_check_request();
    url_check_requests_.push_back(std::move(callback));
}

boost::signals2::connection tie_t::subscribe_to_appinfo(appinfo_slot_t slot) {
    if (subscribed_) {
        for (const auto& [app, record] : records_) {
            slot(record);
        }
    } else {
        if (codec_) {
            codec_->send_subscribe_to_appinfo();
        }
        subscribed_ = true;
    }
    return appinfo_signal_.connect(std::move(slot));
}

void tie_t::update_my_info(const vl::TarnDAppInfo& info) {
    own_info_ = info;
    if (codec_) {
        codec_->send_my_info_notification(last_revision_, own_info_);
    }
}

void tie_t::send_stat(const vl::TarnDAppStat& stat) {
    if (codec_) {
        codec_->send_my_stat_notification(stat);
    }
}

void tie_t::close() {
    codec_.reset();
    config_requests_.clear();
}

void tie_t::on_config(std::uint32_t revision, const vl::TarnDConfig& config) {
    auto callback = take_oldest(config_requests_, "Unexpected GET_CONFIG_RESPONSE");
    last_revision_ = revision;
    callback(revision, vl::TarnDConfig(config));
    if (codec_) {
        codec_->send_my_info_notification(revision, own_info_);
    }
}

void tie_t::on_ncheck_error(const vl::Error& error) {
    answer_error(ncheck_requests_, "Unexpected GET_NCHECK_RESPONSE", error);
}

void tie_t::on_ncheck_socket(const std::string& path) {
    answer_path(ncheck_requests_, "Unexpected GET_NCHECK_RESPONSE", path);
}

void tie_t::on_se_error(const vl::Error& error) { answer_error(se_requests_, "Unexpected GET_SE_RESPONSE", error); }

void tie_t::on_se_socket(const std::string& path) { answer_path(se_requests_, "Unexpected GET_SE_RESPONSE", path); }

void tie_t::on_appinfo(const vl::AppInfo& record) {
    if (ignored_application(record.app())) {
        return;
    }
    auto& cached = records_[record.app()];
    cached = record;
    appinfo_signal_(cached);
}

void tie_t::on_url_check_error(const vl::Error& error) {
    answer_error(url_check_requests_, "Unexpected GET_URL_CHECK_RESPONSE", error);
}

void tie_t::on_url_check_socket(const std::string& path) {
    answer_path(url_check_requests_, "Unexpected GET_URL_CHECK_RESPONSE", path);
}

void tie_t::on_error(std::exception_ptr error) {
    close();
    owner_->on_error(std::move(error));
}

}  // namespace tn::brannd
