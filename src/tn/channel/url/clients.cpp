#include "tn/channel/url/clients.hpp"

#include "tn/channel/url/addresses.hpp"
#include "tn/channel/url/categories.hpp"
#include "tn/util/exception.hpp"
#include "tn/util/log.hpp"
#include "tn/util/post_destruction.hpp"

#include <utility>

namespace tn::channel::url {

clients_t::clients_t(boost::asio::io_context& io, urlcheck::urlcheck_t& checker) : io_(io), checker_(checker) {}

clients_t::~clients_t() = default;

void clients_t::add_client(std::unique_ptr<io::message_stream_t> stream, std::string name) {
    clients_.push_back(nullptr);
    const auto position = std::prev(clients_.end());
    *position = std::make_unique<client_t>(*this, std::move(stream), std::move(name));
    (*position)->position_ = position;
}

void clients_t::clear() {
    for (std::size_t count = clients_.size(); count > 0; --count) {
        removed();
    }
    clients_.clear();
}

clients_t::client_t::client_t(clients_t& owner, std::unique_ptr<io::message_stream_t> stream, std::string name)
    : owner_(owner), codec_(this, std::move(stream), std::move(name)) {
    util::log_info(codec_.name(), ": started");
}

clients_t::client_t::~client_t() { cancel(); }

void clients_t::client_t::on_check_url_received(const CheckUrl& check) {
    vl::IPAddressList addresses;
    for (const std::string& raw : check.address()) {
        if (const auto text = address_text(raw)) {
            addresses.add_ip()->set_address(*text);
        } else {
            util::log_debug(codec_.name(), ": ignoring bad address: ", hex_bytes(raw));
        }
    }
    owner_.checker_.check_url(check.url(), addresses,
                              wrap([this, serial = check.serial()](
                                       std::exception_ptr error, const google::protobuf::RepeatedField<int>& categories,
                                       const std::string& legal_url) { reply(serial, error, categories, legal_url); }));
}

void clients_t::client_t::reply(std::uint32_t serial, const std::exception_ptr& error,
                                const google::protobuf::RepeatedField<int>& categories, const std::string& legal_url) {
    if (error) {
        Error answer;
        answer.set_serial(serial);
        answer.set_what(util::exception_message(error));
        codec_.send_error(answer);
        return;
    }
    UrlResult answer;
    answer.set_serial(serial);
    answer.set_categories(category_mask(categories));
    if (!legal_url.empty()) {
        answer.set_legal_url(legal_url);
    }
    codec_.send_url_result(answer);
}

void clients_t::client_t::on_link_error(std::exception_ptr error) {
    util::log_info(codec_.name(), ": ", util::exception_message(error));
    // Answers still to come for this client are dropped from now on.
    cancel();
    clients_t& owner = owner_;
    util::post_destruction(owner.io_, std::move(*position_));
    owner.clients_.erase(position_);
    owner.removed();
}

}  // namespace tn::channel::url
