#pragma once

#include "tn/channel/file/chunk_provider.hpp"
#include "tn/channel/file/client_ipc.hpp"
#include "tn/channel/file/protocol.pb.h"
#include "tn/channel/file/verdict.hpp"
#include "tn/io/local_clients.hpp"
#include "tn/io/message_stream.hpp"
#include "tn/util/callback_wrapper.hpp"

#include <boost/any.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace tn::channel::file {

using verdict_completion_t = std::function<void(const verdict_t& verdict)>;

// The file channel's clients on the answering node, local programs and downstream nodes
// alike. Each SHA-1 a client asks about becomes one interest: the assist delegate judges the
// file and asks, piece by piece, for its content, which the interest fetches from the same
// client; the verdict goes back as an answer and ends the interest. A client that fails or
// sends what it must not leaves the set, and its scans are cancelled. Clients are counted in
// and out as io::local_clients_t says, except that the set's destruction counts nothing.
//
// What one client can make the node hold is bounded: a SHA-1 of any length but `sha1_size`
// in an assist, a file or a cancel is a protocol violation that ends the client; at most
// `max_interests` interests are open per client, and each pair of an assist beyond them is
// answered `unknown` at once without a scan; an interest whose requested piece has not
// arrived within `piece_timeout` of being asked (or of the last piece it got) ends with the
// answer `unknown`, and its scan is cancelled.
class clients_t {
public:
    static constexpr std::size_t sha1_size = 20;
    static constexpr std::size_t max_interests = 1024;
    static constexpr std::chrono::steady_clock::duration piece_timeout = std::chrono::seconds(60);

    // The source of verdicts.
    class assist_delegate_t {
    public:
        virtual ~assist_delegate_t() = default;
        // Starts judging a file; `provider` gives its content and stays until the handle is
        // cancelled or the completion has run. The completion runs once with the verdict,
        // never from inside this call, unless the handle is cancelled first.
        virtual boost::any assist(const std::string& sha1, std::uint64_t size, chunk_provider_t& provider,
                                  verdict_completion_t completion) = 0;
        // Abandons the file: no verdict and no further piece request for it.
        virtual void cancel_assist(boost::any handle) = 0;
    };

    class client_t;
    class assist_entry_t;
    using counters_t = io::local_clients_t<client_t>::counters_t;

    // The delegate is not owned and must outlive the set; `timeout` replaces `piece_timeout`
    // (tests shorten it).
    clients_t(boost::asio::io_context& io, assist_delegate_t& delegate, counters_t counters = {},
              std::chrono::steady_clock::duration timeout = piece_timeout);
    clients_t(const clients_t&) = delete;
    clients_t& operator=(const clients_t&) = delete;
    // Destroys the clients without cancelling their assists and without counting them out:
    // the owner destroys the assist delegate's scans itself.
    ~clients_t();

    // A local client, named "FILE channel local client N"; its codec starts receiving at once.
    void add_client(std::unique_ptr<io::message_stream_t> stream);
    // As above, under the caller's name (a downstream node's client).
    void add_client(std::unique_ptr<io::message_stream_t> stream, std::string name);
    // Per client in arrival order: cancels the assist of each of its interests (in SHA-1
    // order) and counts the client out; then destroys them all.
    void clear();

    std::size_t client_count() const { return clients_.size(); }

private:
    boost::asio::io_context& io_;
    assist_delegate_t& delegate_;
    const std::chrono::steady_clock::duration timeout_;
    io::local_clients_t<client_t> clients_;
};

// One client of the file channel with its interests, by SHA-1 in bytewise order. It is
// destroyed in a later turn of the event loop after it left the set, so it may leave from
// inside its codec's callbacks.
class clients_t::client_t final : public client_ipc_t::delegate_t {
public:
    client_t(io::local_clients_t<client_t>::position_t position, std::string name, clients_t& owner,
             std::unique_ptr<io::message_stream_t> stream);
    ~client_t() override;

private:
    friend class clients_t;
    friend class assist_entry_t;
    using interest_map_t = std::map<std::string, std::unique_ptr<assist_entry_t>>;

    void on_assist_received(const Assist& assist) override;
    void on_file_received(File& file) override;
    void on_cancel_received(const Cancel& cancel) override;
    void on_link_error(std::exception_ptr error) override;

    void cancel_assists();
    // Answers for the interest and ends it.
    void answer(interest_map_t::iterator interest, const verdict_t& verdict);
    // The interest's piece did not come in time: its scan is cancelled and it is answered
    // `unknown`.
    void give_up(interest_map_t::iterator interest);

    io::local_clients_t<client_t>::position_t position_;
    clients_t& owner_;
    std::string name_;
    interest_map_t interests_;
    client_ipc_t codec_;
};

// One file a client wants judged: the pieces the assist delegate asked for and not yet
// delivered, by exact (offset, size). Its timer runs while a piece is awaited.
class clients_t::assist_entry_t final : public chunk_provider_t, private util::callback_wrapper_t {
public:
    // Starts the assist at once.
    assist_entry_t(client_t& client, client_t::interest_map_t::iterator key, std::uint64_t size);
    ~assist_entry_t() override;

    void get_chunk(std::uint64_t offset, std::uint64_t size, chunk_completion_t completion) override;

private:
    friend class client_t;
    using request_key_t = std::pair<std::uint64_t, std::uint64_t>;

    const std::string& sha1() const { return key_->first; }
    // Takes the handle out and abandons the assist.
    void cancel_assist();
    // Gives the client `piece_timeout` from now to deliver.
    void arm_timer();
    void on_timer(const boost::system::error_code& error);

    client_t& client_;
    client_t::interest_map_t::iterator key_;
    std::map<request_key_t, chunk_completion_t> requests_;
    boost::asio::steady_timer timer_;
    boost::any handle_;
};

}  // namespace tn::channel::file
