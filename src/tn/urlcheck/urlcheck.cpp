#include "tn/urlcheck/urlcheck.hpp"

#include "cf/error.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <utility>

namespace tn::urlcheck {

urlcheck_t::urlcheck_t(boost::asio::io_context& io, link_provider_t& provider, std::chrono::milliseconds idle_time)
    : urlcheck_t(provider, idle_time, util::make_steady_wait_timer(io)) {}

urlcheck_t::urlcheck_t(link_provider_t& provider, std::chrono::milliseconds idle_time,
                       std::unique_ptr<util::wait_timer_t> idle_timer)
    : idle_timer_(std::move(idle_timer)), idle_time_(idle_time), provider_(provider) {}

urlcheck_t::~urlcheck_t() { token_.cancel(); }

void urlcheck_t::check_url(const std::string& url, const vl::IPAddressList& addresses, result_callback_t callback) {
    const std::uint32_t serial = ++last_serial_;
    pending_.emplace(serial, std::move(callback));
    if (link_) {
        idle_timer_->cancel();
        link_->send_check_url(serial, url, addresses);
    } else {
        queue_.push_back({serial, url, addresses});
        obtain_link();
    }
}

void urlcheck_t::obtain_link() {
    if (obtaining_) {
        return;
    }
    obtaining_ = true;
    provider_.get_urlcheck_link(
        token_.wrap([this](std::exception_ptr error, std::unique_ptr<io::message_stream_t> stream) {
            on_link(std::move(error), std::move(stream));
        }));
}

void urlcheck_t::on_link(std::exception_ptr error, std::unique_ptr<io::message_stream_t> stream) {
    obtaining_ = false;
    if (error) {
        return fail_all(std::move(error));
    }
    link_ = std::make_unique<ipc_t>(this, std::move(stream));
    for (const auto& check : std::exchange(queue_, {})) {
        link_->send_check_url(check.serial, check.url, check.addresses);
    }
}

// An unknown serial is thrown to the codec, which fails the link with it.
void urlcheck_t::on_response(std::uint32_t serial, const uc::UrlResult& result) {
    const auto entry = pending_.find(serial);
    if (entry == pending_.end()) {
        throw cf_exception_t("Unexpected serial", cf_make_error_code(vl::EC_PROTOCOL_VIOLATION));
    }
    auto callback = std::move(entry->second);
    pending_.erase(entry);
    if (pending_.empty()) {
        restart_idle_timer();
    }
    if (result.error() != vl::EC_OK) {
        const auto error = std::make_exception_ptr(boost::system::system_error(cf_make_error_code(result.error())));
        return callback(error, google::protobuf::RepeatedField<int>(), std::string());
    }
    callback(nullptr, result.categories(), result.piracy_legal_url());
}

void urlcheck_t::on_link_error(std::exception_ptr error) { fail_all(std::move(error)); }

// The callbacks run on what was taken out, so checks they start meet a clean client.
void urlcheck_t::fail_all(std::exception_ptr error) {
    link_.reset();
    idle_timer_->cancel();
    auto failed = std::exchange(pending_, {});
    queue_.clear();
    const google::protobuf::RepeatedField<int> no_categories;
    for (auto& [serial, callback] : failed) {
        callback(error, no_categories, std::string());
    }
}

void urlcheck_t::restart_idle_timer() {
    idle_timer_->async_wait(idle_time_,
                            token_.wrap([this](const boost::system::error_code& error) { on_idle_timer(error); }));
}

void urlcheck_t::on_idle_timer(const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted) {
        return;
    }
    if (error) {
        throw boost::system::system_error(error, "UrlCheck: idle timer");
    }
    if (pending_.empty()) {
        link_.reset();
    }
}

}  // namespace tn::urlcheck
