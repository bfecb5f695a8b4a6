#include "tn/adaptor/urlcheck/clients.hpp"

#include "tn/adaptor/urlcheck/log_text.hpp"
#include "tn/adaptor/urlcheck/reply.hpp"
#include "tn/channel/url/addresses.hpp"
#include "tn/channel/url/categories.hpp"
#include "tn/channel/url/url_parts.hpp"
#include "tn/util/exception.hpp"
#include "tn/util/log.hpp"

#include <utility>
#include <vector>

namespace tn::adaptor::urlcheck {

clients_t::clients_t(boost::asio::io_context& io, channel::url::uplink_t& uplink, counters_t counters)
    : uplink_(uplink), clients_(io, "UrlCheck adaptor client", std::move(counters)) {}

clients_t::~clients_t() = default;

void clients_t::add_client(std::unique_ptr<io::message_stream_t> stream) { clients_.add(*this, std::move(stream)); }

void clients_t::add_client(std::unique_ptr<io::message_stream_t> stream, std::string name) {
    clients_.add_named(std::move(name), *this, std::move(stream));
}

clients_t::client_entry_t::client_entry_t(io::local_clients_t<client_entry_t>::position_t position, std::string name,
                                          clients_t& owner, std::unique_ptr<io::message_stream_t> stream)
    : position_(position), owner_(owner), codec_(this, std::move(stream), std::move(name)) {
    util::log_info(codec_.name(), ": started");
}

clients_t::client_entry_t::~client_entry_t() { cancel(); }

void clients_t::client_entry_t::on_check_url_request(std::uint32_t serial, const std::string& url,
                                                     const vl::IPAddressList& addresses,
                                                     const client_ipc_t::categories_t& categories) {
    util::log_info(codec_.name(), ": check URL: ", url_log_text(url));
    std::vector<std::string> raw_addresses;
    for (const vl::IPAddress& address : addresses.ip()) {
        if (auto bytes = channel::url::address_bytes(address.address())) {
            raw_addresses.push_back(std::move(*bytes));
        } else {
            util::log_warning(codec_.name(), ": ignoring bad address: ", escape_control_bytes(address.address()));
        }
    }
    const std::uint32_t requested = channel::url::category_mask(categories);
    owner_.uplink_.check_url(
        url, raw_addresses,
        wrap([this, serial, requested](std::exception_ptr error, std::uint32_t mask, const std::string& legal_url) {
            if (error) {
                util::log_info(codec_.name(),
                               ": cannot check URL: ", escape_control_bytes(util::exception_message(error)));
            }
            codec_.send_check_url_response(serial, make_url_result(error, mask, legal_url, requested));
        }));
}

void clients_t::client_entry_t::on_check_decoded_url_request(std::uint32_t serial, const uc::DecodedUrl& url,
                                                             const vl::IPAddressList& addresses,
                                                             const client_ipc_t::categories_t& categories) {
    std::vector<std::pair<std::string, std::string>> parameters;
    for (const uc::UrlParameter& parameter : url.parameters()) {
        parameters.emplace_back(parameter.name(), parameter.value());
    }
    const channel::url::url_parts_t parts({}, {}, {}, url.host(), url.path(), std::move(parameters), {}, std::nullopt);
    on_check_url_request(serial, parts.to_string(), addresses, categories);
}

void clients_t::client_entry_t::on_link_error(std::exception_ptr error) {
    util::log_info(codec_.name(), ": ", util::exception_message(error));
    // Answers still to come for this client are dropped from now on.
    cancel();
    owner_.clients_.remove(position_);
}

}  // namespace tn::adaptor::urlcheck
