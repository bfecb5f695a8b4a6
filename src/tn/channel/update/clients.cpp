#include "tn/channel/update/clients.hpp"

#include "cf/error.hpp"
#include "tn/channel/update/uplink.hpp"
#include "tn/util/exception.hpp"
#include "tn/util/hex.hpp"
#include "tn/util/log.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>

namespace tn::channel::update {

namespace {

std::minstd_rand0::result_type random_seed() {
    std::random_device device("default");
    const auto seed = static_cast<std::minstd_rand0::result_type>(device() % 2147483647u);
    return seed == 0 ? 1 : seed;
}

std::exception_ptr vl_error(int code) { return util::make_exception(cf_make_error_code(code)); }

}  // namespace

// --- the set ------------------------------------------------------------------------------

clients_t::clients_t(boost::asio::io_context& io, counters_t counters,
                     std::chrono::steady_clock::duration answer_timeout)
    : io_(io),
      answer_timeout_(answer_timeout),
      generator_(random_seed()),
      clients_(io, "Local client", std::move(counters)) {}

clients_t::~clients_t() {
    zones_changed.disconnect_all_slots();
    clients_.discard();
}

void clients_t::init(clients_t& local, clients_t& remote, uplink_t& uplink) {
    local_ = &local;
    remote_ = &remote;
    uplink_ = &uplink;
    for (clients_t* source : {&local, &remote}) {
        connections_.emplace_back(
            source->zone_updates.connect([this, source](client_entry_t* originator, const std::vector<Zone>& zones) {
                on_set_zone_updates(*source, originator, zones);
            }));
    }
    connections_.emplace_back(
        uplink.zone_updates.connect([this](const std::vector<Zone>& zones) { on_uplink_zone_updates(zones); }));
}

void clients_t::add_client(std::unique_ptr<io::message_stream_t> stream) { clients_.add(*this, std::move(stream)); }

void clients_t::add_client(std::unique_ptr<io::message_stream_t> stream, std::string name) {
    clients_.add_named(std::move(name), *this, std::move(stream));
}

const clients_t::file_providers_t* clients_t::file_providers(const std::string& file_id) const {
    const auto found = files_.lower_bound(file_key_t{file_id, 0});
    return found != files_.end() && found->first.id == file_id ? &found->second : nullptr;
}

void clients_t::get_file_chunks(const std::string& file_id, const std::vector<std::uint32_t>& chunks,
                                const chunk_completion_t& completion) {
    const file_providers_t* providers = file_providers(file_id);
    if (providers == nullptr) {
        post_error(chunks, completion, vl::EC_NO_SUCH_ENTRY);
        return;
    }
    std::vector<client_entry_t*> with_room;
    std::copy_if(providers->begin(), providers->end(), std::back_inserter(with_room),
                 [&chunks](const client_entry_t* client) { return client->has_room(chunks.size()); });
    if (with_room.empty()) {
        post_error(chunks, completion, vl::EC_LIMIT_REACHED);
        return;
    }
    std::uniform_int_distribution<std::size_t> draw(0, with_room.size() - 1);
    with_room[draw(generator_)]->get_file_chunks(file_id, chunks, completion);
}

void clients_t::clear() {
    clients_.clear([](client_entry_t& client) { client.leave(vl_error(vl::EC_CANCELED)); });
}

// A zone announced in one set reaches the holders in the other only when it is newer than the
// newest version held there, so nobody is invited to fetch an older revision.
void clients_t::on_set_zone_updates(const clients_t& source, client_entry_t* originator,
                                    const std::vector<Zone>& zones) {
    if (&source != this) {
        notify_zone_updates(originator, newer_than_held(zones));
    } else if (this == local_) {
        notify_zone_updates(originator, zones);
    } else {
        notify_zone_updates(originator, not_held_locally(zones));
    }
}

void clients_t::on_uplink_zone_updates(const std::vector<Zone>& zones) {
    notify_zone_updates(nullptr, this == local_ ? zones : not_held_locally(zones));
}

void clients_t::notify_zone_updates(const client_entry_t* originator, const std::vector<Zone>& zones) {
    std::vector<std::pair<client_entry_t*, std::vector<Zone>>> collections;
    for (const Zone& zone : zones) {
        const auto found = zones_.find(zone.id());
        if (found == zones_.end()) {
            continue;
        }
        for (const zone_provider_t& provider : found->second) {
            if (provider.client == originator) {
                continue;
            }
            auto collection = std::find_if(collections.begin(), collections.end(),
                                           [&](const auto& entry) { return entry.first == provider.client; });
            if (collection == collections.end()) {
                collection = collections.insert(collections.end(), {provider.client, {}});
            }
            collection->second.push_back(zone);
        }
    }
    for (const auto& [client, collected] : collections) {
        client->codec_.send_zone_update_notification(collected);
    }
}

std::vector<Zone> clients_t::newer_than_held(const std::vector<Zone>& zones) const {
    std::vector<Zone> newer;
    for (const Zone& zone : zones) {
        const auto found = zones_.find(zone.id());
        if (found == zones_.end() || found->second.front().timestamp < zone.timestamp()) {
            newer.push_back(zone);
        }
    }
    return newer;
}

std::vector<Zone> clients_t::not_held_locally(const std::vector<Zone>& zones) const {
    std::vector<Zone> kept;
    for (const Zone& zone : zones) {
        if (local_->zones_.count(zone.id()) == 0) {
            kept.push_back(zone);
        }
    }
    return kept;
}

const clients_t* clients_t::other_set() const {
    const clients_t* other = this == local_ ? remote_ : local_;
    return other == this ? nullptr : other;
}

bool clients_t::zone_registered(const std::string& zone_id) const {
    const clients_t* other = other_set();
    return zones_.count(zone_id) != 0 || (other != nullptr && other->zones_.count(zone_id) != 0);
}

bool clients_t::file_registered(const file_key_t& key) const {
    const clients_t* other = other_set();
    return files_.count(key) != 0 || (other != nullptr && other->files_.count(key) != 0);
}

namespace {

// The keys of `own` together with those of `other` that `own` lacks.
template <typename map_t>
std::size_t distinct_keys(const map_t& own, const map_t* other) {
    if (other == nullptr) {
        return own.size();
    }
    return own.size() + static_cast<std::size_t>(std::count_if(other->begin(), other->end(), [&own](const auto& entry) {
               return own.count(entry.first) == 0;
           }));
}

}  // namespace

std::size_t clients_t::registered_zones() const {
    const clients_t* other = other_set();
    return distinct_keys(zones_, other != nullptr ? &other->zones_ : nullptr);
}

std::size_t clients_t::registered_files() const {
    const clients_t* other = other_set();
    return distinct_keys(files_, other != nullptr ? &other->files_ : nullptr);
}

void clients_t::post_error(const std::vector<std::uint32_t>& chunks, const chunk_completion_t& completion, int code) {
    for (const std::uint32_t chunk : chunks) {
        boost::asio::post(io_, [completion, chunk, code] { completion(chunk, vl_error(code), {}); });
    }
}

// --- one client ---------------------------------------------------------------------------

clients_t::client_entry_t::client_entry_t(io::local_clients_t<client_entry_t>::position_t position, std::string name,
                                          clients_t& owner, std::unique_ptr<io::message_stream_t> stream)
    : position_(position),
      owner_(owner),
      codec_(this, std::move(stream), std::move(name)),
      relays_(owner.io_, owner.answer_timeout_) {
    util::log_info(codec_.name(), ": started");
}

void clients_t::client_entry_t::on_ipc_my_zones_notification(std::vector<Zone> zones, std::vector<File> files) {
    if (removed_) {
        return;
    }
    std::vector<Zone> updated;
    register_zones(zones, updated);
    register_files(files);
    clients_t& owner = owner_;
    if (!updated.empty()) {
        owner.zone_updates(this, updated);
    }
    owner.zones_changed();
}

void clients_t::client_entry_t::register_zones(const std::vector<Zone>& zones, std::vector<Zone>& updated) {
    unregister_zones();
    std::size_t registered = owner_.registered_zones();
    std::size_t left_out = 0;
    for (const Zone& zone : zones) {
        if (!owner_.zone_registered(zone.id())) {
            if (registered == max_registered_zones) {
                ++left_out;
                continue;
            }
            ++registered;
        }
        const auto entry = owner_.zones_.try_emplace(zone.id()).first;
        zone_providers_t& providers = entry->second;
        const std::uint64_t timestamp = zone.timestamp();
        const auto place = std::find_if(providers.begin(), providers.end(),
                                        [timestamp](const zone_provider_t& p) { return p.timestamp <= timestamp; });
        const auto provider = providers.insert(
            place, {this, timestamp, zone.has_index_file() ? std::optional<File>(zone.index_file()) : std::nullopt});
        zone_registrations_.push_back({entry, provider});
        if (provider == providers.begin()) {
            updated.push_back(zone);
        }
    }
    if (left_out != 0) {
        util::log_warning(name(), ": ", left_out, " zones not registered: the clients hold ", max_registered_zones,
                          " zones already");
    }
}

void clients_t::client_entry_t::register_files(const std::vector<File>& files) {
    unregister_files();
    std::size_t registered = owner_.registered_files();
    std::size_t left_out = 0;
    for (const File& file : files) {
        const file_key_t key{file.id(), file.size()};
        if (!owner_.file_registered(key)) {
            if (registered == max_registered_files) {
                ++left_out;
                continue;
            }
            ++registered;
        }
        const auto entry = owner_.files_.try_emplace(key).first;
        entry->second.push_back(this);
        file_registrations_.push_back({entry, std::prev(entry->second.end())});
    }
    if (left_out != 0) {
        util::log_warning(name(), ": ", left_out, " files not registered: the clients hold ", max_registered_files,
                          " files already");
    }
}

void clients_t::client_entry_t::on_ipc_get_zone_index_request(std::string zone_id) {
    if (removed_) {
        return;
    }
    for (const clients_t* set : {owner_.local_, owner_.remote_}) {
        const auto found = set->zones_.find(zone_id);
        if (found == set->zones_.end()) {
            continue;
        }
        const auto provider = std::find_if(found->second.begin(), found->second.end(),
                                           [](const zone_provider_t& p) { return p.index_file.has_value(); });
        if (provider == found->second.end() || provider->client == this) {
            continue;
        }
        codec_.send_get_zone_index_response(zone_id, provider->timestamp, *provider->index_file);
        return;
    }
    util::log_debug(name(), ": clients do not provide zone ", util::to_hex(zone_id), "; asking uplink");
    owner_.uplink_->get_zone_index(
        zone_id, wrap([this, zone_id](std::exception_ptr error, std::uint64_t revision, const File& index_file) {
            if (!error) {
                codec_.send_get_zone_index_response(zone_id, revision, index_file);
                return;
            }
            util::log_debug(name(), ": cannot get index of zone ", util::to_hex(zone_id),
                            " from uplink: ", cf_exception_text(error));
            vl::Error answer;
            answer.set_code(vl::EC_NO_ZONE_IN_CLOUD);
            codec_.send_get_zone_index_response(zone_id, answer);
        }));
}

void clients_t::client_entry_t::on_ipc_get_file_chunk_request(std::string file_id, std::vector<std::uint32_t> chunks) {
    if (removed_) {
        return;
    }
    const std::size_t accepted = std::min(chunks.size(), max_owed_chunks - owed_chunks_);
    if (accepted < chunks.size()) {
        util::log_debug(name(), ": ", chunks.size() - accepted, " chunks refused: ", owed_chunks_,
                        " chunks owed already");
        vl::Error answer;
        answer.set_code(vl::EC_LIMIT_REACHED);
        for (auto chunk = chunks.begin() + static_cast<std::ptrdiff_t>(accepted); chunk != chunks.end(); ++chunk) {
            codec_.send_get_file_chunk_response(file_id, *chunk, answer);
        }
        chunks.resize(accepted);
    }
    if (!chunks.empty()) {
        owed_chunks_ += chunks.size();
        owed_.push_back({std::move(file_id), std::move(chunks)});
        relay_owed();
    }
}

void clients_t::client_entry_t::on_ipc_output_written() {
    if (!removed_) {
        relay_owed();
    }
}

void clients_t::client_entry_t::relay_owed() {
    while (!owed_.empty() && !removed_) {
        const std::size_t taken = codec_.queued_output() + answers_due_ * chunk_answer_size;
        const std::size_t room =
            taken >= client_ipc_t::output_mark ? 0 : (client_ipc_t::output_mark - taken) / chunk_answer_size;
        if (room == 0) {
            break;
        }
        owed_request_t& request = owed_.front();
        const auto first = request.chunks.begin() + static_cast<std::ptrdiff_t>(request.relayed);
        const std::size_t count = std::min(room, request.chunks.size() - request.relayed);
        const std::vector<std::uint32_t> relayed(first, first + static_cast<std::ptrdiff_t>(count));
        request.relayed += count;
        owed_chunks_ -= count;
        answers_due_ += count;
        const std::string file_id =
            request.relayed == request.chunks.size() ? std::move(request.file_id) : request.file_id;
        if (request.relayed == request.chunks.size()) {
            owed_.pop_front();
        }
        route_chunks(file_id, relayed, nullptr);
    }
    withhold_owed();
}

void clients_t::client_entry_t::withhold_owed() {
    codec_.set_withheld_output(answers_due_ == 0 ? owed_chunks_ * chunk_answer_size : 0);
}

void clients_t::client_entry_t::route_chunks(const std::string& file_id, const std::vector<std::uint32_t>& chunks,
                                             const client_entry_t* timed_out) {
    bool passed_over_full = false;
    for (clients_t* set : {owner_.local_, owner_.remote_}) {
        const file_providers_t* providers = set->file_providers(file_id);
        if (providers == nullptr) {
            continue;
        }
        std::vector<client_entry_t*> others;
        for (client_entry_t* client : *providers) {
            if (client == this || client == timed_out) {
                continue;
            }
            if (client->has_room(chunks.size())) {
                others.push_back(client);
            } else {
                passed_over_full = true;
            }
        }
        if (others.empty()) {
            continue;
        }
        std::uniform_int_distribution<std::size_t> draw(0, others.size() - 1);
        client_entry_t* holder = others[draw(owner_.generator_)];
        holder->get_file_chunks(file_id, chunks, answer_completion(file_id, holder, timed_out != nullptr));
        return;
    }
    if (owner_.uplink_->linked() && owner_.uplink_->has_room(chunks.size())) {
        owner_.uplink_->get_file_chunks(file_id, chunks, answer_completion(file_id, nullptr, true));
        return;
    }
    passed_over_full = passed_over_full || owner_.uplink_->linked();
    owner_.post_error(chunks, answer_completion(file_id, nullptr, true),
                      passed_over_full ? vl::EC_LIMIT_REACHED
                      : timed_out      ? vl::EC_NETWORK_TIMEDOUT
                                       : vl::EC_NO_SUCH_ENTRY);
}

chunk_completion_t clients_t::client_entry_t::answer_completion(const std::string& file_id,
                                                                const client_entry_t* holder, bool last_try) {
    return wrap(
        [this, file_id, holder, last_try](std::uint32_t chunk, const std::exception_ptr& error, std::string data) {
            if (error && !last_try && cf_error_code_of(error) == vl::EC_NETWORK_TIMEDOUT) {
                util::log_debug(name(), ": chunk ", chunk, " of file ", util::to_hex(file_id),
                                " not answered in time; asking another holder");
                route_chunks(file_id, {chunk}, holder);
                return;
            }
            --answers_due_;
            if (!error) {
                codec_.send_get_file_chunk_response(file_id, chunk, std::move(data));
            } else {
                vl::Error answer;
                cf_fill_error(answer, error);
                codec_.send_get_file_chunk_response(file_id, chunk, answer);
            }
            withhold_owed();
        });
}

void clients_t::client_entry_t::get_file_chunks(const std::string& file_id, const std::vector<std::uint32_t>& chunks,
                                                const chunk_completion_t& completion) {
    if (!relays_.has_room(chunks.size())) {
        owner_.post_error(chunks, completion, vl::EC_LIMIT_REACHED);
        return;
    }
    const std::vector<std::uint32_t> fresh = relays_.add(file_id, chunks, completion);
    if (!fresh.empty()) {
        codec_.send_get_file_chunk_request(file_id, fresh);
    }
}

void clients_t::client_entry_t::on_ipc_get_file_chunk_response(std::string file_id, std::uint32_t chunk,
                                                               std::string data) {
    complete_relay(file_id, chunk, nullptr, std::move(data));
}

void clients_t::client_entry_t::on_ipc_get_file_chunk_error(std::string file_id, std::uint32_t chunk, vl::Error error) {
    complete_relay(file_id, chunk, std::make_exception_ptr(cf_proto_exception_t(error)), {});
}

void clients_t::client_entry_t::complete_relay(const std::string& file_id, std::uint32_t chunk,
                                               const std::exception_ptr& error, std::string data) {
    if (removed_) {
        return;
    }
    switch (relays_.complete(file_id, chunk, error, std::move(data))) {
    case chunk_waiters_t::answer_t::delivered:
        return;
    case chunk_waiters_t::answer_t::late:
        util::log_debug(name(), ": dropping late answer for chunk ", chunk, " of file ", util::to_hex(file_id));
        return;
    case chunk_waiters_t::answer_t::unexpected:
        util::log_info(name(), ": protocol violation: unexpected file chunk");
        remove(vl_error(vl::EC_PROTOCOL_VIOLATION));
        return;
    }
}

void clients_t::client_entry_t::on_ipc_error(std::exception_ptr error) {
    if (removed_) {
        return;
    }
    util::log_info(name(), ": ", cf_exception_text(error));
    remove(error);
}

void clients_t::client_entry_t::remove(std::exception_ptr error) {
    if (removed_) {
        return;
    }
    leave(std::move(error));
    owner_.clients_.remove(position_);
}

void clients_t::client_entry_t::leave(std::exception_ptr error) {
    removed_ = true;
    cancel();
    unregister_zones();
    unregister_files();
    owner_.zones_changed();
    owed_.clear();
    owed_chunks_ = 0;
    relays_.fail_all(error);
}

void clients_t::client_entry_t::unregister_zones() {
    for (const zone_registration_t& registration : zone_registrations_) {
        registration.entry->second.erase(registration.provider);
        if (registration.entry->second.empty()) {
            owner_.zones_.erase(registration.entry);
        }
    }
    zone_registrations_.clear();
}

void clients_t::client_entry_t::unregister_files() {
    for (const file_registration_t& registration : file_registrations_) {
        registration.entry->second.erase(registration.provider);
        if (registration.entry->second.empty()) {
            owner_.files_.erase(registration.entry);
        }
    }
    file_registrations_.clear();
}

}  // namespace tn::channel::update
