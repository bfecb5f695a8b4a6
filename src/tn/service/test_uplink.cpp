#include "tn/service/test_uplink.hpp"

#include "tn/util/exception.hpp"
#include "tn/util/log.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace tn::service {

void test_uplink_t::refresh() {
    if (connecting_ || (link_ && link_->live() && link_->position()->second->link().is_open())) {
        return;
    }
    link_.reset();
    connecting_ = true;
    connector_.connect(endpoint_, wrap([this](std::exception_ptr error, link::link_store_t::iterator link) {
        connected(std::move(error), link);
    }));
}

void test_uplink_t::connected(std::exception_ptr error, link::link_store_t::iterator link) {
    connecting_ = false;
    if (error) {
        util::log_info("Test uplink: Cannot connect to ", endpoint_, ": ", util::exception_message(error));
        return;
    }
    util::log_info("Test uplink: linked to ", link->second->link().name());
    link_.emplace(store_.make_link_ref(link));
}

std::unique_ptr<test_uplink_t> make_test_uplink(link::node_connector_t& connector, link::link_store_t& store) {
    const char* value = std::getenv("TARND_TEST_UPLINK");
    if (value == nullptr || *value == '\0') {
        return nullptr;
    }
    const std::string text = value;
    const std::size_t colon = text.rfind(':');
    std::string address = text.substr(0, colon == std::string::npos ? 0 : colon);
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
        address = address.substr(1, address.size() - 2);
    }
    try {
        const unsigned long port = std::stoul(text.substr(colon + 1));
        if (colon == std::string::npos || port == 0 || port > 65535) {
            throw std::invalid_argument("port");
        }
        const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address(address),
                                                      static_cast<unsigned short>(port));
        return std::make_unique<test_uplink_t>(connector, store, endpoint);
    } catch (const std::exception&) {
        throw std::invalid_argument("TARND_TEST_UPLINK is no endpoint: " + text);
    }
}

}  // namespace tn::service
