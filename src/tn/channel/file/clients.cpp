/*
 * Runs each client's requests for verdicts. An assist message creates an entry in `interests_`,
 * whose constructor starts the delegate's scan; the scan calls `get_chunk`, the piece comes back
 * through `on_file_received`, and the verdict leaves through `answer`, which erases the entry. The
 * delegate holds the entry as its chunk provider, so an entry whose scan is unfinished must go
 * through `cancel_assist` before it is erased.
 */
#include "tn/channel/file/clients.hpp"

#include "cf/error.hpp"
#include "tn/util/exception.hpp"
#include "tn/util/hex.hpp"
#include "tn/util/log.hpp"

#include <stdexcept>
#include <utility>

namespace tn::channel::file {

namespace {

// Throwing is enough to end the client: the handlers that call this run inside the codec, which
// treats their exceptions as its failure.
void require_sha1(const std::string& sha1) {
    if (sha1.size() != clients_t::sha1_size) {
        throw util::exception_t(cf_make_error_code(vl::EC_PROTOCOL_VIOLATION));
    }
}

}  // namespace

clients_t::clients_t(boost::asio::io_context& io, assist_delegate_t& delegate, counters_t counters,
                     std::chrono::steady_clock::duration timeout)
    : io_(io), delegate_(delegate), timeout_(timeout), clients_(io, "FILE channel local client", std::move(counters)) {}

clients_t::~clients_t() { clients_.discard(); }

void clients_t::add_client(std::unique_ptr<io::message_stream_t> stream) { clients_.add(*this, std::move(stream)); }

void clients_t::add_client(std::unique_ptr<io::message_stream_t> stream, std::string name) {
    clients_.add_named(std::move(name), *this, std::move(stream));
}

void clients_t::clear() {
    clients_.clear([](client_t& client) { client.cancel_assists(); });
}

// `codec_` is declared last because it starts receiving once built, and its callbacks use the
// members before it.
clients_t::client_t::client_t(io::local_clients_t<client_t>::position_t position, std::string name, clients_t& owner,
                              std::unique_ptr<io::message_stream_t> stream)
    : position_(position), owner_(owner), name_(name), codec_(this, std::move(stream), std::move(name)) {
    util::log_info(name_, ": started");
}

clients_t::client_t::~client_t() = default;

void clients_t::client_t::on_assist_received(const Assist& assist) {
    // Every hash is checked before the first scan starts, so a message with a malformed one starts
    // none.
    for (const auto& pair : assist.pair()) {
        require_sha1(pair.sha1());
    }
    Answer refused;
    for (const auto& pair : assist.pair()) {
        util::log_info(name_, ": assist for file ", util::to_hex(pair.sha1()), " requested");
        // A hash that is already open passes even at the limit. With 1024 interests open, a
        // repeated hash goes on to `try_emplace` and changes nothing, while a new one is refused.
        if (interests_.size() >= max_interests && interests_.count(pair.sha1()) == 0) {
            *refused.add_pair() = answer_pair(pair.sha1(), Answer::Unknown());
            continue;
        }
        // The slot is inserted empty because the entry needs its own iterator as key. For a
        // duplicate hash the running scan and its first size stay, and one answer serves both
        // requests.
        const auto [interest, inserted] = interests_.try_emplace(pair.sha1());
        if (inserted) {
            try {
                interest->second = std::make_unique<assist_entry_t>(*this, interest, pair.size());
            } catch (...) {
                // A slot left null would be dereferenced by `cancel_assists` when the client is
                // taken down.
                interests_.erase(interest);
                throw;
            }
        }
    }
    if (refused.pair_size() > 0) {
        util::log_info(name_, ": ", refused.pair_size(), " files over the limit of ", max_interests,
                       " open interests; answering unknown");
        codec_.send_answer(refused);
    }
}

void clients_t::client_t::on_file_received(File& file) {
    require_sha1(file.sha1());
    const auto interest = interests_.find(file.sha1());
    // Not a violation: a piece may still be on its way when the verdict or a cancel ends the
    // interest.
    if (interest == interests_.end()) {
        util::log_debug(name_, ": ignoring chunk of file ", util::to_hex(file.sha1()), ": no interest found");
        return;
    }
    if (file.has_error()) {
        util::log_info(name_, ": client failed to provide file ", util::to_hex(file.sha1()), "; removing interest");
        // The client gets no answer for a file it could not provide.
        interest->second->cancel_assist();
        interests_.erase(interest);
        return;
    }
    if (!file.has_buffer()) {
        throw std::runtime_error("Protocol violation");
    }
    auto& requests = interest->second->requests_;
    // Offset and delivered length must both match. If (0, 4096) was requested, 1000 bytes at
    // offset 0 match nothing; the request stays open and its timer keeps running.
    const auto request = requests.find({file.buffer().offset(), file.buffer().data().size()});
    if (request == requests.end()) {
        util::log_debug(name_, ": ignoring chunk (", file.buffer().offset(), ", ", file.buffer().data().size(),
                        ") of file ", util::to_hex(file.sha1()), ": chunk has not been requested");
        return;
    }
    // Taken out of the map before it runs, because the completion may call `get_chunk` and change
    // `requests_`, or end the interest.
    auto completion = std::move(request->second);
    requests.erase(request);
    // With nothing awaited the timer stops; otherwise the remaining pieces get a full timeout
    // again.
    if (requests.empty()) {
        interest->second->timer_.cancel();
    } else {
        interest->second->arm_timer();
    }
    // Last: the piece may bring the verdict, which ends the interest.
    completion(nullptr, std::move(*file.mutable_buffer()->mutable_data()));
}

void clients_t::client_t::on_cancel_received(const Cancel& cancel) {
    for (const auto& sha1 : cancel.sha1()) {
        require_sha1(sha1);
    }
    for (const auto& sha1 : cancel.sha1()) {
        util::log_info(name_, ": cancel for file ", util::to_hex(sha1), " requested; removing interest");
        const auto interest = interests_.find(sha1);
        // A hash listed twice in one cancel lands here the second time.
        if (interest == interests_.end()) {
            util::log_debug(name_, ": no interest in file ", util::to_hex(sha1), " found; nothing to remove");
            continue;
        }
        interest->second->cancel_assist();
        interests_.erase(interest);
    }
}

void clients_t::client_t::on_link_error(std::exception_ptr error) {
    util::log_info(name_, ": ", util::exception_message(error));
    // The entries stay in the map, cancelled, until the client itself is destroyed.
    cancel_assists();
    owner_.clients_.remove(position_);
}

void clients_t::client_t::cancel_assists() {
    for (auto& [sha1, entry] : interests_) {
        entry->cancel_assist();
    }
}

void clients_t::client_t::answer(interest_map_t::iterator interest, const verdict_t& verdict) {
    Answer message;
    *message.add_pair() = answer_pair(interest->first, verdict);
    codec_.send_answer(message);
    // This destroys the entry whose callback may have led here, so nothing may use it afterwards.
    // A scan that delivered its verdict is not cancelled.
    interests_.erase(interest);
}

void clients_t::client_t::give_up(interest_map_t::iterator interest) {
    util::log_info(name_, ": file ", util::to_hex(interest->first), " not provided in time; answering unknown");
    // Cancelled before the answer, so the scan is not left with a provider that `answer` is about
    // to destroy.
    interest->second->cancel_assist();
    answer(interest, Answer::Unknown());
}

clients_t::assist_entry_t::assist_entry_t(client_t& client, client_t::interest_map_t::iterator key, std::uint64_t size)
    : client_(client), key_(key), timer_(client.owner_.io_) {
    // The map slot is still null during this call, so a verdict delivered from inside it would
    // erase the slot being filled. The delegate may already ask for pieces, as `get_chunk` needs
    // only members set up by now.
    handle_ = client_.owner_.delegate_.assist(
        sha1(), size, *this, wrap([this](const verdict_t& verdict) { client_.answer(key_, verdict); }));
}

clients_t::assist_entry_t::~assist_entry_t() = default;

void clients_t::assist_entry_t::get_chunk(std::uint64_t offset, std::uint64_t size, chunk_completion_t completion) {
    // A further request does not extend a running wait. With 60 seconds, pieces asked at 0 and 50
    // are both due at 60; if the first arrives at 55, the second is due at 115.
    if (requests_.empty()) {
        arm_timer();
    }
    // Asking again for the same range replaces the earlier completion, which is then never run.
    requests_.insert_or_assign({offset, size}, std::move(completion));
    GetFile request;
    request.set_sha1(sha1());
    request.set_offset(offset);
    request.set_size(size);
    client_.codec_.send_get_file(request);
}

void clients_t::assist_entry_t::arm_timer() {
    // Setting a new expiry aborts the pending wait, whose handler gets an error and returns early
    // in `on_timer`.
    timer_.expires_after(client_.owner_.timeout_);
    timer_.async_wait(wrap([this](const boost::system::error_code& error) { on_timer(error); }));
}

// A wait that expired just before the timer was armed again or cancelled finds the timer
// still running or the requests gone.
void clients_t::assist_entry_t::on_timer(const boost::system::error_code& error) {
    if (error || requests_.empty() || timer_.expiry() > std::chrono::steady_clock::now()) {
        return;
    }
    client_.give_up(key_);
}

void clients_t::assist_entry_t::cancel_assist() {
    // Cuts off the entry's wrapped verdict and timer callbacks before the rest is undone.
    cancel();
    timer_.cancel();
    // Waiting completions are dropped without being run.
    requests_.clear();
    if (!handle_.empty()) {
        // The handle is emptied before the delegate is called, so a second `cancel_assist` does
        // not cancel the scan twice.
        client_.owner_.delegate_.cancel_assist(std::exchange(handle_, boost::any()));
    }
}

}  // namespace tn::channel::file
