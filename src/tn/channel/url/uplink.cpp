#include "tn/channel/url/uplink.hpp"

#include "tn/util/log.hpp"

#include <stdexcept>
#include <utility>

namespace tn::channel::url {

namespace {

const char* const log_prefix = "URL channel uplink: ";

}  // namespace

uplink_t::uplink_t(boost::asio::io_context& io) : channel_(io, *this, this, log_prefix) {}

uplink_t::~uplink_t() = default;

void uplink_t::set_provider(std::unique_ptr<channel_provider_t> provider) {
    channel_.set_provider(std::move(provider));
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
    if (uplink_ipc_t* codec = channel_.codec()) {
        codec->send_check_url(check);
        return;
    }
    queue_.push_back(std::move(check));
    channel_.open();
}

void uplink_t::on_channel_open() {
    while (!queue_.empty()) {
        channel_.codec()->send_check_url(queue_.front());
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

void uplink_t::on_link_error(std::exception_ptr error) { channel_.link_failed(error); }

void uplink_t::on_channel_failure(const std::exception_ptr& error) {
    const auto pending = std::exchange(pending_, {});
    queue_.clear();
    for (const auto& [serial, callback] : pending) {
        callback(error, 0, {});
    }
}

}  // namespace tn::channel::url
