/*
 * Turns verdict requests into assists on an on-demand channel and the replies into callbacks. A
 * request is stored by id and joined to the interest for its SHA-1; only a new interest sends an
 * assist or opens the channel, and on_channel_open then sends all stored interests together. An
 * answer, a piece that cannot be served or a channel failure ends the wait. An interest exists
 * only while it has at least one request, and both maps are updated before callbacks run, so that
 * a callback may ask again.
 */
#include "tn/channel/file/uplink.hpp"

#include "tn/util/exception.hpp"
#include "tn/util/hex.hpp"
#include "tn/util/log.hpp"

#include <stdexcept>
#include <utility>
#include <vector>

namespace tn::channel::file {

namespace {

const char* const log_prefix = "FILE channel uplink: ";

}  // namespace

uplink_t::uplink_t(boost::asio::io_context& io) : channel_(io, *this, this, log_prefix) {}

uplink_t::~uplink_t() = default;

void uplink_t::set_provider(std::unique_ptr<channel_provider_t> provider) {
    channel_.set_provider(std::move(provider));
}

uplink_t::request_id_t uplink_t::ask(const std::string& sha1, std::uint64_t size, content_t& content,
                                     callback_t callback) {
    // Ids start at 1, so the 0 a caller holds before asking matches no request.
    const request_id_t id = ++last_request_;
    requests_.emplace(id, request_t{sha1, &content, std::move(callback)});
    // For a SHA-1 already waited for, the existing entry and its first size are kept. Its assist
    // was sent or its channel asked for earlier, so nothing more is needed.
    const auto [interest, fresh] = interests_.try_emplace(sha1, interest_t{size, {}});
    interest->second.requests.insert(id);
    if (!fresh) {
        return id;
    }
    if (channel_.codec()) {
        send_assist(sha1, size);
    } else {
        // The interest is already stored, so on_channel_open will find it and send its assist.
        channel_.open();
    }
    return id;
}

void uplink_t::cancel(request_id_t request) {
    const auto found = requests_.find(request);
    if (found == requests_.end()) {
        return;
    }
    // Copied, because erasing the request destroys the original string, which is still needed
    // below.
    const std::string sha1 = found->second.sha1;
    requests_.erase(found);
    const auto interest = interests_.find(sha1);
    interest->second.requests.erase(request);
    if (!interest->second.requests.empty()) {
        return;
    }
    interests_.erase(interest);
    // Without a codec there is nobody to tell: the erased interest is simply missing from the
    // assist sent when a channel opens.
    if (uplink_ipc_t* codec = channel_.codec()) {
        Cancel message;
        message.add_sha1(sha1);
        codec->send_cancel(message);
    }
}

void uplink_t::on_channel_open() {
    // All requests may have been cancelled while the channel was being made; it is kept for the
    // next ask.
    if (interests_.empty()) {
        return;
    }
    Assist assist;
    for (const auto& [sha1, interest] : interests_) {
        auto* pair = assist.add_pair();
        pair->set_sha1(sha1);
        pair->set_size(interest.size);
    }
    channel_.codec()->send_assist(assist);
}

void uplink_t::send_assist(const std::string& sha1, std::uint64_t size) {
    Assist assist;
    auto* pair = assist.add_pair();
    pair->set_sha1(sha1);
    pair->set_size(size);
    channel_.codec()->send_assist(assist);
}

void uplink_t::on_answer_received(const Answer& answer) {
    // Every pair is checked before the first is used, so an answer with one bad pair finishes no
    // request. The exception goes to the codec, which treats it as a link failure.
    for (const Answer::Pair& pair : answer.pair()) {
        if (pair.verdict_case() == Answer::Pair::VERDICT_NOT_SET) {
            throw std::runtime_error("Protocol violation");
        }
    }
    for (const Answer::Pair& pair : answer.pair()) {
        if (!interests_.count(pair.sha1())) {
            util::log_debug(log_prefix, "ignoring answer for file ", util::to_hex(pair.sha1()), ": no interest found");
            continue;
        }
        finish(pair.sha1(), nullptr, verdict_of(pair));
    }
}

// The uplink node gets the piece, or an error piece when it cannot be had; after an error
// piece the uplink node drops its interest without an answer, so the requests fail here.
void uplink_t::on_get_file_received(const GetFile& get_file) {
    const std::string& sha1 = get_file.sha1();
    File file;
    file.set_sha1(sha1);
    std::exception_ptr failure;
    const auto interest = interests_.find(sha1);
    if (interest == interests_.end()) {
        util::log_debug(log_prefix, "piece of file ", util::to_hex(sha1), " requested: no interest found");
        file.set_error(NOT_AVAILABLE);
        channel_.codec()->send_file(file);
        return;
    }
    const std::uint64_t offset = get_file.offset();
    const std::uint64_t size = get_file.size();
    const std::uint64_t file_size = interest->second.size;
    // Checking the offset first keeps the subtraction from wrapping, and offset + size is never
    // computed, so it cannot overflow. For a 100-byte file at offset 90, size 10 passes and size
    // 20 is refused, since only 10 bytes remain.
    if (size > max_piece_size || offset > file_size || size > file_size - offset) {
        failure = std::make_exception_ptr(
            std::runtime_error("Uplink asked for piece (" + std::to_string(offset) + ", " + std::to_string(size) +
                               ") of file " + util::to_hex(sha1) + " of " + std::to_string(file_size) + " bytes"));
    } else {
        try {
            // Requests of one interest share a SHA-1, so the oldest one's content serves them all.
            // The set is never empty here, because cancel erases an interest with its last
            // request.
            const request_t& request = requests_.at(*interest->second.requests.begin());
            auto* buffer = file.mutable_buffer();
            buffer->set_offset(offset);
            buffer->set_data(request.content->read(offset, size));
        } catch (const std::exception&) {
            failure = std::current_exception();
        }
    }
    if (!failure) {
        channel_.codec()->send_file(std::move(file));
        return;
    }
    util::log_error(log_prefix, util::exception_message(failure));
    file.set_error(NOT_AVAILABLE);
    // Sent before the callbacks run, since one of them may install another provider, which leaves
    // codec() null.
    channel_.codec()->send_file(file);
    finish(sha1, failure, Answer::Unknown{});
}

void uplink_t::on_link_error(std::exception_ptr error) { channel_.link_failed(error); }

// Ends the interest in `sha1`; its requests' callbacks run in the order they were made.
void uplink_t::finish(const std::string& sha1, const std::exception_ptr& error, const verdict_t& verdict) {
    const auto interest = interests_.find(sha1);
    const std::set<request_id_t> ids = std::move(interest->second.requests);
    interests_.erase(interest);
    std::vector<callback_t> callbacks;
    for (const request_id_t id : ids) {
        const auto request = requests_.find(id);
        callbacks.push_back(std::move(request->second.callback));
        requests_.erase(request);
    }
    for (const callback_t& callback : callbacks) {
        callback(error, verdict);
    }
}

void uplink_t::on_channel_failure(const std::exception_ptr& error) {
    interests_.clear();
    // The requests are taken out first, so one made from inside a callback lands in the empty map
    // and is not failed with the old ones.
    const auto requests = std::exchange(requests_, {});
    for (const auto& [id, request] : requests) {
        request.callback(error, Answer::Unknown{});
    }
}

}  // namespace tn::channel::file
