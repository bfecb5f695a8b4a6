#include "tn/channel/url/clients.hpp"

#include "tn/channel/url/addresses.hpp"
#include "tn/channel/url/categories.hpp"
#include "tn/util/exception.hpp"
#include "tn/util/log.hpp"

#include <utility>

namespace tn::channel::url {

clients_t::clients_t(boost::asio::io_context& io, urlcheck::urlcheck_t& checker, counters_t counters)
    : checker_(checker), clients_(io, "URL channel client", std::move(counters)) {}

clients_t::~clients_t() { clients_.discard(); }

void clients_t::add_client(std::unique_ptr<io::message_stream_t> stream, std::string name) {
    clients_.add_named(std::move(name), *this, std::move(stream));
}

void clients_t::clear() {
    clients_.clear([](client_t&) {});
}

clients_t::client_t::client_t(io::local_clients_t<client_t>::position_t position, std::string name, clients_t& owner,
                              std::unique_ptr<io::message_stream_t> stream)
    : position_(position), owner_(owner), codec_(this, std::move(stream), std::move(name)) {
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
    owner_.clients_.remove(position_);
}

}  // namespace tn::channel::url
