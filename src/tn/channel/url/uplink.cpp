#include "tn/channel/url/uplink.hpp"

#include "tn/util/exception.hpp"
#include "tn/util/log.hpp"
#include "tn/util/post_destruction.hpp"

#include <boost/asio/post.hpp>

#include <stdexcept>
#include <utility>

namespace tn::channel::url {

namespace {

const char* const log_prefix = "URL channel uplink: ";

}  // namespace

uplink_t::uplink_t(boost::asio::io_context& io) : io_(io) {}

uplink_t::~uplink_t() { cancel(); }

void uplink_t::set_provider(std::unique_ptr<channel_provider_t> provider) {
    provider_ = std::move(provider);
    fail_all(std::make_exception_ptr(std::runtime_error("Canceled")));
}

void uplink_t::check_url(const std::string& url, const std::vector<std::string>& addresses, callback_t callback) {
    const std::uint32_t serial = ++last_serial_;
    pending_.emplace(serial, std::move(callback));
    CheckUrl check;
    check.set_serial(serial);
    check.set_url(url);
    for (const std::string& address : addresses) {
        check.add_address(address);
    }
    if (codec_) {
        codec_->send_check_url(check);
        return;
    }
    queue_.push_back(std::move(check));
    if (provider_) {
        obtain_channel();
        return;
    }
    // Dropped by any later failure of everything (which cancels the token): the checks it
    // would fail are failed then, and a check made after a provider was installed is not hit.
    boost::asio::post(
        io_, wrap([this] { fail_all(std::make_exception_ptr(channel_provider_t::error_t("No uplink configured"))); }));
}

void uplink_t::obtain_channel() {
    if (requesting_) {
        return;
    }
    util::log_debug(log_prefix, "requesting channel");
    requesting_ = true;
    provider_->get_channel(wrap([this](std::exception_ptr error, std::unique_ptr<io::message_stream_t> stream) {
        on_channel(std::move(error), std::move(stream));
    }));
}

void uplink_t::on_channel(std::exception_ptr error, std::unique_ptr<io::message_stream_t> stream) {
    requesting_ = false;
    if (error) {
        util::log_error(log_prefix, "channel creation failed: ", util::exception_message(error));
        fail_all(error);
        return;
    }
    util::log_debug(log_prefix, "channel created");
    if (codec_) {
        util::post_destruction(io_, std::move(codec_));
    }
    codec_ = std::make_unique<uplink_ipc_t>(this, std::move(stream));
    while (!queue_.empty()) {
        codec_->send_check_url(queue_.front());
        queue_.pop_front();
    }
}

void uplink_t::on_url_result(const UrlResult& result) {
    complete(result.serial(), nullptr, result.categories(), result.legal_url());
}

void uplink_t::on_error_message(const Error& error) {
    complete(error.serial(), std::make_exception_ptr(std::runtime_error(error.what())), 0, {});
}

void uplink_t::complete(std::uint32_t serial, const std::exception_ptr& error, std::uint32_t categories,
                        const std::string& legal_url) {
    const auto found = pending_.find(serial);
    if (found == pending_.end()) {
        util::log_debug(log_prefix, "ignoring unexpected serial: ", serial);
        return;
    }
    const callback_t callback = std::move(found->second);
    pending_.erase(found);
    callback(error, categories, legal_url);
}

void uplink_t::on_link_error(std::exception_ptr error) {
    util::log_error(log_prefix, util::exception_message(error));
    fail_all(error);
}

// Cancels the token as well: a posted "No uplink configured" failure and a channel request of
// an earlier provider then do nothing, so neither can hit checks made from now on.
void uplink_t::fail_all(const std::exception_ptr& error) {
    if (codec_) {
        // It may be the codec whose callback runs now.
        util::post_destruction(io_, std::move(codec_));
    }
    requesting_ = false;
    cancel();
    const auto pending = std::exchange(pending_, {});
    queue_.clear();
    for (const auto& [serial, callback] : pending) {
        callback(error, 0, {});
    }
}

}  // namespace tn::channel::url
