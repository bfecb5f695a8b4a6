#pragma once

#include "tarnd_channel_update.pb.h"
#include "tn/channel/channel_provider.hpp"
#include "tn/channel/update/chunk_completion.hpp"
#include "tn/channel/update/chunk_waiters.hpp"
#include "tn/channel/update/uplink_ipc.hpp"
#include "tn/io/message_stream.hpp"
#include "tn/util/callback_wrapper.hpp"
#include "tn/util/retry_backoff.hpp"
#include "tn/util/service.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace tn::channel::update {

class clients_t;

// This node's side of the update channel towards its uplink node. While it has a provider it
// keeps one channel open, reconnecting after every loss with a growing, jittered delay. Over
// the channel it announces the union of what both client sets hold (again whenever that
// changes), asks for zone indexes and file chunks on the sets' behalf, relays the uplink's
// chunk requests to a set that holds the file, and passes the uplink's zone update
// notifications on through `zone_updates`.
//
// Every completion handed to it runs exactly once: with the answer, or with the failure that
// ends its wait (a lost channel, a failed channel request, "No uplink configured", "Canceled"
// by a new provider, EC_NETWORK_TIMEDOUT for a chunk the uplink leaves unanswered for
// `answer_timeout`). At most chunk_waiters_t::max_waiters chunk completions wait at once: the
// client sets ask `has_room` first. Destroying the uplink drops every waiting request without
// calling it.
class uplink_t : public util::service_t, public uplink_ipc_t::delegate_t, private util::callback_wrapper_t {
public:
    // (null, revision, index file) or (the error, 0, an empty File).
    using zone_completion_t = std::function<void(std::exception_ptr error, std::uint64_t revision, File index_file)>;

    // `now` is the back-off's clock (tests move it); `answer_timeout` the time the uplink has
    // to answer each chunk (tests shorten it).
    explicit uplink_t(boost::asio::io_context& io,
                      util::retry_backoff_t::now_function_t now = util::retry_backoff_t::clock_t::now,
                      std::chrono::steady_clock::duration answer_timeout = chunk_waiters_t::answer_timeout);
    ~uplink_t() override;

    // Runs once; announces again on every change of either set.
    void init(clients_t& local, clients_t& remote);

    // Replaces the provider (null: no uplink configured) and fails whatever waits with
    // "Canceled"; with a provider the first channel request follows after 50 to 150 ms.
    void set_provider(std::unique_ptr<channel_provider_t> provider);

    void get_zone_index(const std::string& zone_id, zone_completion_t completion);
    // Only while linked.
    void get_file_chunks(const std::string& file_id, const std::vector<std::uint32_t>& chunks,
                         chunk_completion_t completion);

    bool linked() const { return link_ != nullptr; }
    // Whether `count` more chunk completions may wait.
    bool has_room(std::size_t count) const { return waiting_chunks_.has_room(count); }

    boost::signals2::signal<void(const std::vector<Zone>& zones)> zone_updates;

private:
    void on_ipc_zone_update_notification(std::vector<Zone> zones) override;
    void on_ipc_get_zone_index_response(std::string zone_id, std::uint64_t revision, File index_file) override;
    void on_ipc_get_zone_index_error(std::string zone_id, vl::Error error) override;
    void on_ipc_get_file_chunk_request(std::string file_id, std::vector<std::uint32_t> chunks) override;
    void on_ipc_get_file_chunk_response(std::string file_id, std::uint32_t chunk, std::string data) override;
    void on_ipc_get_file_chunk_error(std::string file_id, std::uint32_t chunk, vl::Error error) override;
    void on_ipc_error(std::exception_ptr error) override;

    void obtain_uplink();
    void on_channel_created(std::exception_ptr error, std::unique_ptr<io::message_stream_t> stream);
    void need_channel();
    void announce_my_zones();
    std::pair<std::vector<Zone>, std::vector<File>> make_union() const;
    void complete_zone(const std::string& zone_id, const std::exception_ptr& error, std::uint64_t revision,
                       const File& index_file);
    void complete_chunk(const std::string& file_id, std::uint32_t chunk, const std::exception_ptr& error,
                        std::string data);
    void fail_pending(std::exception_ptr error);

    boost::asio::io_context& io_;
    clients_t* local_ = nullptr;
    clients_t* remote_ = nullptr;
    std::unique_ptr<channel_provider_t> provider_;
    std::minstd_rand0 jitter_generator_;
    util::retry_backoff_t backoff_;
    std::unique_ptr<uplink_ipc_t> link_;
    bool requesting_ = false;
    std::vector<File> announced_files_;
    std::vector<Zone> announced_zones_;
    chunk_waiters_t waiting_chunks_;
    std::map<std::string, std::vector<zone_completion_t>> waiting_zones_;
    std::vector<boost::signals2::scoped_connection> connections_;
};

}  // namespace tn::channel::update
