#include "tn/dns/service_resolver.hpp"

#include "tn/dns/printable_name.hpp"
#include "tn/util/log.hpp"
#include "vl/dns/message.hpp"

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <chrono>
#include <functional>

namespace tn::dns {

namespace {

constexpr std::uint16_t recursion_desired = 0x10;

// resolv.conf's numbers held within the C library's bounds, so that "timeout:0" or a huge
// "attempts" cannot turn the engine into a flood of questions.
constexpr std::uint32_t min_timeout = 1;
constexpr std::uint32_t max_timeout = 30;
constexpr std::uint32_t min_attempts = 1;
constexpr std::uint32_t max_attempts = 5;

vl::dns::client::options_t options_of(const config_t& config) {
    vl::dns::client::options_t options;
    if (config.timeout) {
        const std::uint32_t timeout = std::clamp(*config.timeout, min_timeout, max_timeout);
        options.udp_reply_wait = timeout;
        options.tcp_reply_wait = timeout;
    }
    if (config.attempts) {
        options.resend_limit = std::clamp(*config.attempts, min_attempts, max_attempts);
    }
    return options;
}

std::shared_ptr<vl::dns::client::query_t> question(const std::string& name, vl::dns::rtype_t type) {
    return vl::dns::client::query_t::make(name, type, vl::dns::rclass_t::in, recursion_desired);
}

}  // namespace

randomizer_t make_randomizer() {
    const auto now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    std::uint32_t seed = static_cast<std::uint32_t>(now) % 2147483647u;
    if (seed == 0) {
        seed = 1;
    }
    // The state lives in the function object, so a copy draws on from where the original was.
    return [generator = std::minstd_rand(seed),
            distribution = std::uniform_int_distribution<std::uint32_t>()](std::uint16_t bound) mutable {
        return static_cast<std::uint16_t>(distribution(generator) % (std::uint32_t{bound} + 1));
    };
}

std::vector<service_resolver_t::result_t> order_by_weight(std::vector<service_resolver_t::result_t> results,
                                                          const std::vector<std::uint16_t>& weights,
                                                          randomizer_t randomizer) {
    struct row_t {
        std::uint16_t sum;
        std::uint16_t weight;
        std::size_t index;
    };
    // Zero weights to the front, each ahead of those moved before it.
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (weights[i] == 0) {
            order.insert(order.begin(), i);
        } else {
            order.push_back(i);
        }
    }
    std::vector<row_t> rows;
    std::uint16_t sum = 0;
    for (const std::size_t i : order) {
        sum = static_cast<std::uint16_t>(sum + weights[i]);
        rows.push_back({sum, weights[i], i});
    }
    std::vector<service_resolver_t::result_t> ordered;
    while (!rows.empty()) {
        const std::uint16_t total = rows.back().sum;
        const std::uint16_t r =
            rows.front().sum == 0 ? randomizer(total) : static_cast<std::uint16_t>(randomizer(total - 1) + 1);
        // Sums past 65535 wrap and no longer rise; then the first row at or above r, or the
        // last row, is taken, which still takes every record once.
        auto chosen = std::find_if(rows.begin(), rows.end(), [r](const row_t& row) { return row.sum >= r; });
        if (chosen == rows.end()) {
            chosen = std::prev(rows.end());
        }
        ordered.push_back(std::move(results[chosen->index]));
        const std::uint16_t weight = chosen->weight;
        for (auto after = std::next(chosen); after != rows.end(); ++after) {
            after->sum = static_cast<std::uint16_t>(after->sum - weight);
        }
        rows.erase(chosen);
    }
    return ordered;
}

struct service_resolver_t::request_t {
    query_t query;
    std::vector<result_t> results;  // in target order, no address yet
    std::map<std::string, std::map<vl::dns::rtype_t, std::vector<boost::asio::ip::address>>, vl::dns::dname_less_t>
        addresses;
    std::uint64_t outstanding = 0;
};

service_resolver_t::service_resolver_t(boost::asio::io_context& io, const boost::optional<config_t>& config)
    : manager_(vl::dns::client::query_manager_t::make(io, vl::dns::client::options_t{})),
      servers_(vl::dns::client::ns_set_t::make()),
      randomizer_(make_randomizer()) {
    if (config) {
        set_config(*config);
    }
}

service_resolver_t::~service_resolver_t() {
    manager_->stop();
    token_.cancel();
}

void service_resolver_t::set_config(const config_t& config, std::uint16_t port) {
    manager_->set_config(options_of(config));
    auto servers = vl::dns::client::ns_set_t::make();
    for (const auto& address : config.name_servers) {
        servers->add(address, port);
    }
    servers_ = std::move(servers);
}

void service_resolver_t::resolve(const query_t& query, callback_t callback) {
    const std::string owner = "_" + query.service + "._" + query.protocol + "." + query.domain;
    auto [entry, is_new] = pending_.try_emplace(query);
    entry->second.push_back(std::move(callback));
    if (!is_new) {
        return;
    }
    manager_->async_query(servers_, question(owner, vl::dns::rtype_t::srv),
                          token_.wrap([this, query, owner](const std::shared_ptr<vl::dns::client::query_t>& answer,
                                                           const boost::system::error_code& error) {
                              on_srv_answer(query, owner, answer, error);
                          }));
}

void service_resolver_t::on_srv_answer(const query_t& query, const std::string& owner,
                                       const std::shared_ptr<vl::dns::client::query_t>& answer,
                                       const boost::system::error_code& error) {
    if (error) {
        complete(query, std::make_exception_ptr(boost::system::system_error(error)), {});
        return;
    }
    struct kept_t {
        result_t result;
        std::uint16_t weight;
    };
    std::map<std::uint16_t, std::vector<kept_t>> groups;
    for (const auto& record : answer->response.answers) {
        if (!vl::dns::dname_equal_t{}(record.name, owner) || record.rtype != vl::dns::rtype_t::srv ||
            record.rclass != vl::dns::rclass_t::in) {
            continue;
        }
        const auto* srv = dynamic_cast<const vl::dns::srv_rrdata_t*>(record.rdata.get());
        if (!srv) {
            continue;
        }
        groups[srv->priority].push_back({{srv->target, {boost::asio::ip::address(), srv->port}}, srv->weight});
    }
    auto request = std::make_shared<request_t>();
    request->query = query;
    for (auto& [priority, kept] : groups) {
        std::vector<result_t> results;
        std::vector<std::uint16_t> weights;
        for (auto& k : kept) {
            results.push_back(std::move(k.result));
            weights.push_back(k.weight);
        }
        // By reference: a copy would start every request from the same state, and so draw the
        // same numbers and give the same order each time.
        for (auto& result : order_by_weight(std::move(results), weights, std::ref(randomizer_))) {
            request->results.push_back(std::move(result));
        }
    }
    for (const auto& result : request->results) {
        request->addresses[result.target];
    }
    if (request->addresses.empty()) {
        complete(query, nullptr, {});
        return;
    }
    request->outstanding = 2 * request->addresses.size();
    // Copied first: completions may already run (and the table is read when they do).
    std::vector<std::string> targets;
    for (const auto& [target, addresses] : request->addresses) {
        targets.push_back(target);
    }
    for (const auto& target : targets) {
        for (const auto type : {vl::dns::rtype_t::aaaa, vl::dns::rtype_t::a}) {
            manager_->async_query(
                servers_, question(target, type),
                token_.wrap([this, request, target](const std::shared_ptr<vl::dns::client::query_t>& address_answer,
                                                    const boost::system::error_code& address_error) {
                    on_address_answer(request, target, address_answer, address_error);
                }));
        }
    }
}

void service_resolver_t::on_address_answer(const std::shared_ptr<request_t>& request, const std::string& target,
                                           const std::shared_ptr<vl::dns::client::query_t>& answer,
                                           const boost::system::error_code& error) {
    const auto type = answer->request.questions.at(0).rtype;
    if (error) {
        util::log_debug("Cannot resolve ", printable_name(target), ": ", error.message());
    } else {
        auto& found = request->addresses[target][type];
        for (const auto& record : answer->response.answers) {
            if (!vl::dns::dname_equal_t{}(record.name, target) || record.rclass != vl::dns::rclass_t::in ||
                record.rtype != type) {
                continue;
            }
            if (const auto* a = dynamic_cast<const vl::dns::a_rrdata_t*>(record.rdata.get())) {
                found.push_back(a->address);
            } else if (const auto* aaaa = dynamic_cast<const vl::dns::aaaa_rrdata_t*>(record.rdata.get())) {
                found.push_back(aaaa->address);
            }
        }
    }
    if (--request->outstanding != 0) {
        return;
    }
    std::vector<result_t> expanded;
    for (const auto& result : request->results) {
        auto& by_type = request->addresses[result.target];
        for (const auto kind : {vl::dns::rtype_t::aaaa, vl::dns::rtype_t::a}) {
            for (const auto& address : by_type[kind]) {
                expanded.push_back({result.target, {address, result.endpoint.port()}});
            }
        }
    }
    complete(request->query, nullptr, expanded);
}

void service_resolver_t::complete(const query_t& query, std::exception_ptr error,
                                  const std::vector<result_t>& results) {
    const auto entry = pending_.find(query);
    if (entry == pending_.end()) {
        return;
    }
    auto callbacks = std::move(entry->second);
    pending_.erase(entry);
    for (auto& callback : callbacks) {
        callback(error, results);
    }
}

}  // namespace tn::dns
