/*
 * Gets a channel from a service looked up in several DNS domains. The lookups run side by side and
 * gather the admitted endpoints in one shared request; when the last lookup has reported, the
 * endpoints are tried in turn. Each attempt connects and then opens the channel, and a failure of
 * either step moves on to the next endpoint. The request is held by the pending completions, so it
 * lives as long as one of them can still run. The caller gets the stream, the error of the last
 * attempt, or a "cannot find service" error.
 */
#include "tn/channel/dns_channel_provider.hpp"

#include "tn/channel/uplink_channel.hpp"
#include "tn/dns/printable_name.hpp"
#include "tn/util/exception.hpp"
#include "tn/util/log.hpp"

#include <boost/algorithm/string/join.hpp>
#include <boost/lexical_cast.hpp>

#include <utility>

namespace tn::channel {

namespace {

constexpr const char* log_prefix = "DNS channel provider: ";

std::string text_of(const boost::asio::ip::tcp::endpoint& endpoint) {
    return boost::lexical_cast<std::string>(endpoint);
}

}  // namespace

dns_channel_provider_t::dns_channel_provider_t(boost::asio::io_context& io, dns::service_resolver_t& resolver,
                                               link::node_connector_t& connector, link::link_store_t& store,
                                               const channel_descriptor_t& descriptor, std::string service_name,
                                               std::vector<std::string> domains, endpoint_filter_t endpoint_filter)
    : io_(io),
      resolver_(resolver),
      connector_(connector),
      store_(store),
      descriptor_(descriptor),
      service_name_(std::move(service_name)),
      domains_(std::move(domains)),
      endpoint_filter_(std::move(endpoint_filter)) {}

void dns_channel_provider_t::get_channel(callback_t callback) {
    auto request = std::make_shared<request_t>();
    // The set drops repeated domains, and the count is taken from the set rather than from the
    // configured list. Domains b, a, b give two lookups, and a count of 3 would never reach zero.
    request->domains.insert(domains_.begin(), domains_.end());
    request->outstanding = static_cast<std::uint32_t>(request->domains.size());
    request->callback = std::move(callback);
    // Without a domain no lookup would ever complete, so the answer has to be given here.
    if (request->domains.empty()) {
        request->callback(not_found(*request), nullptr);
        return;
    }
    // A copy: a lookup that fails at once may finish the request while the loop runs.
    const std::set<std::string> domains = request->domains;
    for (const std::string& domain : domains) {
        // The completion keeps its own copy of the domain name, because the local set is gone once
        // get_channel returns.
        resolver_.resolve({service_name_, "tcp", domain},
                          wrap([this, request, domain](std::exception_ptr error,
                                                       const std::vector<dns::service_resolver_t::result_t>& results) {
                              on_resolved(request, domain, std::move(error), results);
                          }));
    }
}

void dns_channel_provider_t::on_resolved(const request_ptr_t& request, const std::string& domain,
                                         std::exception_ptr error,
                                         const std::vector<dns::service_resolver_t::result_t>& results) {
    // A failed lookup counts as finished too, so one broken domain does not hold up the others.
    // With two domains, a failure takes the count from 2 to 1 and the request waits; the second
    // answer takes it to 0 and the attempts begin.
    --request->outstanding;
    if (error) {
        util::log_debug(log_prefix, "cannot resolve service ", service_name_, " in domain ", domain, ": ",
                        util::exception_message(error));
    } else {
        std::vector<std::string> items;
        items.reserve(results.size());
        for (const auto& result : results) {
            items.push_back(dns::printable_name(result.target) + " (" + text_of(result.endpoint) + ")");
        }
        util::log_debug(log_prefix, "resolved service ", service_name_, " in domain ", domain, ": ",
                        boost::algorithm::join(items, ", "));
        // Endpoints are appended in the order the resolver gave them and are not compared with
        // earlier ones, so one that two domains return is tried twice if the first attempt fails.
        for (const auto& result : results) {
            if (admitted(result.endpoint)) {
                request->candidates.push_back(result.endpoint);
            } else {
                util::log_debug(log_prefix, "ignoring excluded endpoint ", text_of(result.endpoint));
            }
        }
    }
    if (request->outstanding != 0) {
        return;
    }
    // This covers failed lookups, empty answers and endpoints that were all excluded. The caller
    // gets the same error for each; the difference is only in the log.
    if (request->candidates.empty()) {
        request->callback(not_found(*request), nullptr);
        return;
    }
    process_endpoints(request);
}

// A filter that throws cannot vouch for the endpoint: it is left out, and the failure stays
// in the log instead of leaving the event loop.
bool dns_channel_provider_t::admitted(const boost::asio::ip::tcp::endpoint& endpoint) {
    try {
        // An empty filter function throws when called, so it excludes every endpoint rather than
        // admitting them all.
        return endpoint_filter_(endpoint);
    } catch (...) {
        util::log_debug(log_prefix, "endpoint filter failed on ", text_of(endpoint), ": ",
                        util::exception_message(std::current_exception()));
        return false;
    }
}

void dns_channel_provider_t::process_endpoints(const request_ptr_t& request) {
    // The queue must not be empty here; callers check that first. The endpoint is removed before
    // the attempt, so every failure shortens the queue and the chain of attempts comes to an end.
    // The copy is needed afterwards for the log and error texts.
    const boost::asio::ip::tcp::endpoint endpoint = request->candidates.front();
    request->candidates.pop_front();
    connector_.connect(endpoint,
                       wrap([this, request, endpoint](std::exception_ptr error, link::link_store_t::iterator link) {
                           on_connected(request, endpoint, std::move(error), link);
                       }));
}

void dns_channel_provider_t::on_connected(const request_ptr_t& request, const boost::asio::ip::tcp::endpoint& endpoint,
                                          std::exception_ptr error, link::link_store_t::iterator link) {
    if (error) {
        util::log_debug(log_prefix, "cannot connect to ", text_of(endpoint), ": ", util::exception_message(error));
        // While candidates remain, a failure is only logged. If A cannot be reached and B then
        // refuses the channel, the caller hears about B alone.
        if (!request->candidates.empty()) {
            process_endpoints(request);
            return;
        }
        request->callback(make_provider_error("Cannot connect to " + text_of(endpoint) + ": ", error), nullptr);
        return;
    }
    util::log_debug(log_prefix, "connected to ", link->second->link().name());
    // A connected link is not yet a success: the node may still refuse the channel or have an
    // incompatible version, and then the next endpoint is tried.
    open_uplink_channel(io_, store_, link, descriptor_,
                        wrap([this, request, endpoint](std::exception_ptr channel_error,
                                                       std::unique_ptr<link::channel_message_stream_t> stream) {
                            on_channel_opened(request, endpoint, std::move(channel_error), std::move(stream));
                        }));
}

void dns_channel_provider_t::on_channel_opened(const request_ptr_t& request,
                                               const boost::asio::ip::tcp::endpoint& endpoint, std::exception_ptr error,
                                               std::unique_ptr<link::channel_message_stream_t> stream) {
    if (!error) {
        request->callback(nullptr, std::move(stream));
        return;
    }
    // The text starts with the verb so that the log line and the final error can share it, each
    // with its own "cannot" in front.
    const std::string attempt = "open channel " + descriptor_.type_name + " with " + text_of(endpoint) + ": ";
    util::log_debug(log_prefix, "cannot ", attempt, util::exception_message(error));
    if (!request->candidates.empty()) {
        process_endpoints(request);
        return;
    }
    request->callback(make_provider_error("Cannot " + attempt, error), nullptr);
}

std::exception_ptr dns_channel_provider_t::not_found(const request_t& request) const {
    // The domains come from the request's set, so they appear sorted and without repeats: b, a, b
    // is shown as "{ a, b }".
    return std::make_exception_ptr(error_t("Cannot find service " + service_name_ + " in domains { " +
                                           boost::algorithm::join(request.domains, ", ") + " }"));
}

}  // namespace tn::channel
