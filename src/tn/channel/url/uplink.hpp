#pragma once

#include "tn/channel/channel_provider.hpp"
#include "tn/channel/on_demand_channel.hpp"
#include "tn/channel/url/protocol.pb.h"
#include "tn/channel/url/uplink_ipc.hpp"

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tn::channel::url {

// This node's client of the URL channel: sends URL checks to the uplink node and hands each
// answer back to the one who asked. A channel is asked for only when a check finds none, as
// on_demand_channel_t says. Serials count across channels and providers for the life of the
// object.
//
// Every callback runs exactly once, later (never from inside `check_url`): with the answer, an
// Error answer's text, or the failure that ends its wait (a lost or broken channel, a failed
// channel request, "No uplink configured" without a provider, "Canceled" by a new provider).
// Destroying the uplink drops every waiting check without calling it.
class uplink_t : public uplink_ipc_t::delegate_t, private on_demand_channel_t<uplink_ipc_t>::delegate_t {
public:
    // (null, category mask, legal URL or empty) or (the error, 0, empty).
    using callback_t =
        std::function<void(std::exception_ptr error, std::uint32_t categories, const std::string& legal_url)>;

    explicit uplink_t(boost::asio::io_context& io);
    uplink_t(const uplink_t&) = delete;
    uplink_t& operator=(const uplink_t&) = delete;
    ~uplink_t() override;

    // Installs the provider (null: no uplink configured) and fails every waiting check with
    // "Canceled". Nothing is requested until the next check.
    void set_provider(std::unique_ptr<channel_provider_t> provider);

    // `addresses`: raw 4- or 16-byte addresses, sent in this order.
    void check_url(const std::string& url, const std::vector<std::string>& addresses, callback_t callback);

private:
    void on_error_message(const Error& error) override;
    void on_url_result(const UrlResult& result) override;
    void on_link_error(std::exception_ptr error) override;
    void on_channel_open() override;
    void on_channel_failure(const std::exception_ptr& error) override;

    void complete(std::uint32_t serial, const std::exception_ptr& error, std::uint32_t categories,
                  const std::string& legal_url);

    on_demand_channel_t<uplink_ipc_t> channel_;
    std::map<std::uint32_t, callback_t> pending_;  // sent or not, by serial
    std::list<CheckUrl> queue_;                    // not sent yet: there was no channel
    std::uint32_t last_serial_ = 0;
};

}  // namespace tn::channel::url
