/*
 * Keeps the single channel to the uplink on behalf of both client sets: it announces the union of
 * their registrations and matches the uplink's answers to the requests waiting for them. A request
 * is recorded as a waiter before anything is sent; without a link it stays there until
 * `on_channel_created` sends what has gathered. A failed channel request, a broken link, an
 * unexpected answer and a change of provider all end in `fail_pending`, which drops the link,
 * fails the waiters and, with a provider set, schedules another attempt. `init` must run before a
 * channel is created, since the union reads both sets.
 */
#include "tn/channel/update/uplink.hpp"

#include "cf/error.hpp"
#include "tn/channel/update/clients.hpp"
#include "tn/util/exception.hpp"
#include "tn/util/log.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <stdexcept>

namespace tn::channel::update {

namespace {

const char* const log_prefix = "UPDATE channel uplink: ";

// Largest shift of a retry in either direction, so the offset lies between -50 and 50 ms.
constexpr int jitter_limit_ms = 50;

// Compares position by position, which suffices because both lists come from `make_union` in the
// order of its map. Lists of different length are unequal. The presence of the index file is
// compared on its own, since an absent one reads as a default File and could pass for a present
// one with the same values.
bool same_zones(const std::vector<Zone>& a, const std::vector<Zone>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Zone& x, const Zone& y) {
        return x.id() == y.id() && x.timestamp() == y.timestamp() && x.has_index_file() == y.has_index_file() &&
               x.index_file().id() == y.index_file().id() && x.index_file().size() == y.index_file().size();
    });
}

bool same_files(const std::vector<File>& a, const std::vector<File>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const File& x, const File& y) { return x.id() == y.id() && x.size() == y.size(); });
}

}  // namespace

uplink_t::uplink_t(boost::asio::io_context& io, util::retry_backoff_t::now_function_t now,
                   std::chrono::steady_clock::duration answer_timeout)
    : io_(io), backoff_(io, std::move(now)), waiting_chunks_(io, answer_timeout) {}

uplink_t::~uplink_t() { cancel(); }

void uplink_t::init(clients_t& local, clients_t& remote) {
    local_ = &local;
    remote_ = &remote;
    for (clients_t* set : {&local, &remote}) {
        // Fires for changes that may not alter the union, such as a second client announcing a
        // zone version already held; `announce_my_zones` filters those out.
        connections_.emplace_back(set->zones_changed.connect([this] { announce_my_zones(); }));
    }
}

// The provider is replaced first because `fail_pending` tests it to decide on a retry: a null
// provider leaves the uplink idle, a new one gets an attempt scheduled. The back-off is reset
// before `fail_pending` records a failure in it, so the new provider does not inherit the old
// one's failures.
void uplink_t::set_provider(std::unique_ptr<channel_provider_t> provider) {
    provider_ = std::move(provider);
    backoff_.reset();
    fail_pending(std::make_exception_ptr(std::runtime_error("Canceled")));
}

// --- channel ------------------------------------------------------------------------------

void uplink_t::obtain_uplink() {
    if (requesting_) {
        return;
    }
    util::log_debug(log_prefix, "requesting channel");
    // Set before the provider is called, so that it ends up cleared even if the callback should
    // run at once.
    requesting_ = true;
    // A retry timer left running could fire after the channel is up, when `requesting_` is false
    // again, and ask for a second channel.
    backoff_.cancel();
    provider_->get_channel(wrap([this](std::exception_ptr error, std::unique_ptr<io::message_stream_t> stream) {
        on_channel_created(std::move(error), std::move(stream));
    }));
}

void uplink_t::on_channel_created(std::exception_ptr error, std::unique_ptr<io::message_stream_t> stream) {
    requesting_ = false;
    if (error) {
        util::log_error(log_prefix, "channel creation failed: ", util::exception_message(error));
        // Waiters are failed right away instead of being kept through the back-off; whoever still
        // wants an answer has to ask again.
        fail_pending(std::move(error));
        return;
    }
    util::log_debug(log_prefix, "channel created");
    backoff_.connected();
    link_ = std::make_unique<uplink_ipc_t>(this, std::move(stream));
    // A new link is told the full union without comparison, as nothing was announced on it yet.
    // What is sent is kept as the baseline for `announce_my_zones`.
    std::tie(announced_zones_, announced_files_) = make_union();
    link_->send_my_zones_notification(announced_zones_, announced_files_);
    // In requests the uplink node accepts: at most MAX_CHUNK_REQUESTS chunks each.
    for (const auto& [file_id, numbers] : waiting_chunks_.by_file()) {
        for (auto first = numbers.begin(); first != numbers.end();) {
            // The last slice takes what is left: 2 * MAX_CHUNK_REQUESTS + 1 waiting numbers go out
            // as two full requests and one for a single chunk.
            const auto last = first + std::min<std::ptrdiff_t>(numbers.end() - first, MAX_CHUNK_REQUESTS);
            link_->send_get_file_chunk_request(file_id, {first, last});
            first = last;
        }
    }
    // One request per zone id, however many completions wait on it; `complete_zone` gives them all
    // the same answer.
    for (const auto& [zone_id, waiters] : waiting_zones_) {
        link_->send_get_zone_index_request(zone_id);
    }
}

// A request that finds no channel: "No uplink configured" without a provider, else a channel
// request at once, even while the back-off waits.
void uplink_t::need_channel() {
    if (provider_) {
        obtain_uplink();
        return;
    }
    // Posted, so the requester's completion does not run inside its own request call. When it runs
    // it fails whatever is waiting by then, not just the request that caused it.
    boost::asio::post(io_, wrap([this] {
                          fail_pending(std::make_exception_ptr(channel_provider_t::error_t("No uplink configured")));
                      }));
}

// --- the union of both sets ---------------------------------------------------------------

std::pair<std::vector<Zone>, std::vector<File>> uplink_t::make_union() const {
    std::pair<std::vector<Zone>, std::vector<File>> result;
    const auto& local_zones = local_->zone_table();
    // The pointers refer into the sets' tables and are used only within this call, while the
    // tables stay unchanged. The map also gives the result its order by id, which `same_zones`
    // relies on.
    std::map<std::string, const clients_t::zone_providers_t*> zones;
    for (const auto& [id, providers] : local_zones) {
        zones.emplace(id, &providers);
    }
    for (const auto& [id, providers] : remote_->zone_table()) {
        zones.emplace(id, &providers);  // kept only where the local set lacks the zone
    }
    for (const auto& [id, providers] : zones) {
        Zone& zone = result.first.emplace_back();
        zone.set_id(id);
        // `front()` needs a provider in the list, so a set must not leave a zone with an empty
        // list in its table.
        const clients_t::zone_provider_t& newest = providers->front();
        // With timestamp 0 the zone is announced by id alone: neither the timestamp nor an index
        // file is set.
        if (newest.timestamp != 0) {
            zone.set_timestamp(newest.timestamp);
            if (newest.index_file) {
                *zone.mutable_index_file() = *newest.index_file;
            }
        }
    }

    const auto& local_files = local_->file_table();
    std::map<clients_t::file_key_t, bool> files;
    for (const auto& [key, providers] : local_files) {
        files.emplace(key, true);
    }
    for (const auto& [key, providers] : remote_->file_table()) {
        const auto local = local_files.lower_bound(clients_t::file_key_t{key.id, key.size});
        if (local == local_files.end() || local->first.id != key.id) {
            files.emplace(key, true);
        }
    }
    for (const auto& [key, unused] : files) {
        File& file = result.second.emplace_back();
        file.set_id(key.id);
        file.set_size(key.size);
    }
    return result;
}

// Without a link nothing is lost by returning, as `on_channel_created` announces the current union
// anyway.
void uplink_t::announce_my_zones() {
    if (!link_) {
        return;
    }
    auto [zones, files] = make_union();
    if (same_zones(zones, announced_zones_) && same_files(files, announced_files_)) {
        return;
    }
    announced_zones_ = std::move(zones);
    announced_files_ = std::move(files);
    link_->send_my_zones_notification(announced_zones_, announced_files_);
}

// --- requests of the client sets ----------------------------------------------------------

void uplink_t::get_zone_index(const std::string& zone_id, zone_completion_t completion) {
    auto& waiters = waiting_zones_[zone_id];
    // Read before the completion is added, since afterwards the list is never empty. A second
    // request for a zone already waiting joins the first and sends nothing.
    const bool asked = !waiters.empty();
    waiters.push_back(std::move(completion));
    if (!link_) {
        need_channel();
    } else if (!asked) {
        link_->send_get_zone_index_request(zone_id);
    }
}

void uplink_t::get_file_chunks(const std::string& file_id, const std::vector<std::uint32_t>& chunks,
                               chunk_completion_t completion) {
    // Room is judged for the request as a whole: if it does not fit, each of its chunks is
    // refused, including those that would have fitted. The refusals are posted so that the
    // completion does not run before this call returns.
    if (!waiting_chunks_.has_room(chunks.size())) {
        for (const std::uint32_t chunk : chunks) {
            boost::asio::post(io_, [completion, chunk] {
                completion(chunk, util::make_exception(cf_make_error_code(vl::EC_LIMIT_REACHED)), {});
            });
        }
        return;
    }
    // `fresh` holds the numbers that still have to be asked for; when it is empty, the waiters
    // just added are served by answers already on their way.
    const std::vector<std::uint32_t> fresh = waiting_chunks_.add(file_id, chunks, completion);
    if (!link_) {
        need_channel();
    } else if (!fresh.empty()) {
        link_->send_get_file_chunk_request(file_id, fresh);
    }
}

// --- the uplink's messages ----------------------------------------------------------------

void uplink_t::on_ipc_zone_update_notification(std::vector<Zone> zones) { zone_updates(zones); }

void uplink_t::on_ipc_get_zone_index_response(std::string zone_id, std::uint64_t revision, File index_file) {
    complete_zone(zone_id, nullptr, revision, index_file);
}

void uplink_t::on_ipc_get_zone_index_error(std::string zone_id, vl::Error error) {
    complete_zone(zone_id, std::make_exception_ptr(cf_proto_exception_t(error)), 0, File());
}

void uplink_t::complete_zone(const std::string& zone_id, const std::exception_ptr& error, std::uint64_t revision,
                             const File& index_file) {
    // An answer nobody waits for means the two sides disagree on what was asked, so the whole link
    // is given up and the other waiters fail with it.
    const auto found = waiting_zones_.find(zone_id);
    if (found == waiting_zones_.end()) {
        util::log_error(log_prefix, "protocol violation: unexpected zone index response");
        fail_pending(util::make_exception(cf_make_error_code(vl::EC_UNEXPECTED_ERROR)));
        return;
    }
    // The waiters are taken out and the entry erased before any of them runs: one that asks for
    // the same zone again then starts a new entry and a new request, and changes to the map cannot
    // disturb the loop.
    const std::vector<zone_completion_t> waiters = std::move(found->second);
    waiting_zones_.erase(found);
    for (const zone_completion_t& waiter : waiters) {
        waiter(error, revision, index_file);
    }
}

void uplink_t::on_ipc_get_file_chunk_response(std::string file_id, std::uint32_t chunk, std::string data) {
    complete_chunk(file_id, chunk, nullptr, std::move(data));
}

void uplink_t::on_ipc_get_file_chunk_error(std::string file_id, std::uint32_t chunk, vl::Error error) {
    complete_chunk(file_id, chunk, std::make_exception_ptr(cf_proto_exception_t(error)), {});
}

void uplink_t::complete_chunk(const std::string& file_id, std::uint32_t chunk, const std::exception_ptr& error,
                              std::string data) {
    // A late answer is only logged and the link stays up, whereas an unexpected one ends the link
    // as in `complete_zone`.
    switch (waiting_chunks_.complete(file_id, chunk, error, std::move(data))) {
    case chunk_waiters_t::answer_t::delivered:
        return;
    case chunk_waiters_t::answer_t::late:
        util::log_debug(log_prefix, "dropping late answer for chunk ", chunk);
        return;
    case chunk_waiters_t::answer_t::unexpected:
        util::log_error(log_prefix, "protocol violation: unexpected file chunk");
        fail_pending(util::make_exception(cf_make_error_code(vl::EC_UNEXPECTED_ERROR)));
        return;
    }
}

void uplink_t::on_ipc_get_file_chunk_request(std::string file_id, std::vector<std::uint32_t> chunks) {
    // The local set comes first, and the first set with a holder of the file takes the whole
    // request; a request is not split between the sets.
    for (clients_t* set : {local_, remote_}) {
        if (set->file_providers(file_id) == nullptr) {
            continue;
        }
        set->get_file_chunks(
            file_id, chunks,
            wrap([this, file_id](std::uint32_t chunk, const std::exception_ptr& error, std::string data) {
                // The holder answers at some later time, when the link may be gone and there is
                // nobody left to tell.
                if (!link_) {
                    return;
                }
                if (!error) {
                    link_->send_get_file_chunk_response(file_id, chunk, std::move(data));
                    return;
                }
                vl::Error answer;
                cf_fill_error(answer, error);
                link_->send_get_file_chunk_response(file_id, chunk, answer);
            }));
        return;
    }
    // No set holds the file. An answer names a single chunk, so each requested chunk gets its own
    // error.
    vl::Error answer;
    answer.set_code(vl::EC_NO_SUCH_ENTRY);
    for (const std::uint32_t chunk : chunks) {
        link_->send_get_file_chunk_response(file_id, chunk, answer);
    }
}

void uplink_t::on_ipc_error(std::exception_ptr error) {
    util::log_error(log_prefix, util::exception_message(error));
    fail_pending(std::move(error));
}

// --- failure ------------------------------------------------------------------------------

void uplink_t::fail_pending(std::exception_ptr error) {
    // The link goes before any waiter is called, so a waiter that asks again from its completion
    // finds no link and goes through `need_channel` instead of sending on the failed one.
    link_.reset();
    requesting_ = false;
    cancel();
    waiting_chunks_.fail_all(error);
    // Emptied before the completions run, so a zone request made from one of them lands in the new
    // map: it is not failed with the old ones and does not upset the iteration.
    const auto zones = std::exchange(waiting_zones_, {});
    for (const auto& [zone_id, waiters] : zones) {
        for (const zone_completion_t& waiter : waiters) {
            waiter(error, 0, File());
        }
    }
    if (provider_) {
        backoff_.failed();
        // Both ends are included. The random offset keeps peers that lost the uplink at the same
        // moment from all returning in step.
        std::uniform_int_distribution<std::int32_t> jitter(-jitter_limit_ms, jitter_limit_ms);
        backoff_.schedule(jitter(jitter_generator_), wrap([this] { obtain_uplink(); }));
    }
}

}  // namespace tn::channel::update
