#pragma once

#include "tn/io/receive_budget.hpp"
#include "tn/link/link_clock.hpp"
#include "vl/ssh/connection/connection.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>

namespace tn::link {

// One authenticated SSH connection to another node. Channels are opened in either direction
// by type name; each carries whole length-prefixed messages. Incoming requests go to the
// acceptor registered for their type; a type without one is refused with reason 1.
// The messages that the link's channels are still receiving or that wait unread share one
// receive budget, taken as their bytes arrive: a channel whose next bytes do not fit reads
// nothing more (the peer's window runs out) until the others give room back. Each channel
// refuses a message longer than the largest its type carries, before reading its body; on a
// link with a clock, a channel whose message larger than the framing's first buffer receives
// no byte for `unfinished_message_time_limit` is ended, which gives its bytes back.
class link_t : public vl::ssh::connection::connection_t::delegate_t {
public:
    // Two messages of the largest size the framing allows (an engine's read_file answer) can
    // be received at once, with 8 MiB besides for the unread backlogs of the other channels.
    static constexpr std::size_t receive_budget_limit = std::size_t{136} << 20;
    // The largest message a channel takes unless its opener says otherwise: the framing's limit.
    static constexpr std::uint32_t default_largest_message = 0x4000000;
    // How long an unfinished message may go without a byte, whether its peer is silent or
    // the budgets have had no room for it, and how often the channels are looked at for it:
    // a stalled message is ended between 30 and 35 s after its last byte.
    static constexpr std::chrono::seconds unfinished_message_time_limit{30};
    static constexpr std::chrono::seconds progress_check_interval{5};

    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        // The connection failed; the link is closed from now on.
        virtual void on_link_closed(std::exception_ptr error) = 0;
    };

    class proxy_socket_t;
    class channel_entry_t;
    using channel_list_t = std::list<std::unique_ptr<channel_entry_t>>;
    // The handle of one open channel; a request that did not open one hands out end().
    using channel_iterator = channel_list_t::iterator;

    class channel_delegate_t {
    public:
        virtual ~channel_delegate_t() = default;
        // The buffer is valid during the call only.
        virtual void on_message(boost::asio::const_buffer message) = 0;
        // The channel is gone from the link when this is called.
        virtual void on_closed(std::exception_ptr error) = 0;
        // Asked after each message: while true, the link reads no more of the channel, so the
        // peer gets no window for it; `resume_input` reads on.
        virtual bool input_backlogged() const { return false; }
    };

    using responder_t = vl::ssh::connection::connection_t::channel_open_responder_t;
    using incoming_list_t = std::list<std::shared_ptr<responder_t>>;

    // A pending incoming request; it stays pending until it is answered or the link closes.
    struct incoming_channel_t {
        incoming_list_t::iterator position;
        std::weak_ptr<responder_t> responder;
        std::string type;
    };

    class channel_acceptor_delegate_t {
    public:
        virtual ~channel_acceptor_delegate_t() = default;
        // Answered with accept_channel or reject_channel.
        virtual void on_channel_request(const std::string& type, boost::asio::const_buffer data,
                                        incoming_channel_t request) = 0;
    };

    using acceptor_map_t = std::map<std::string, channel_acceptor_delegate_t*>;
    using acceptor_iterator = acceptor_map_t::iterator;

    using request_callback_t =
        std::function<void(std::exception_ptr error, boost::asio::const_buffer reply, channel_iterator channel)>;

    link_t(boost::asio::io_context& io, std::unique_ptr<vl::ssh::connection::connection_t> connection);
    ~link_t() override;
    link_t(const link_t&) = delete;
    link_t& operator=(const link_t&) = delete;

    // Keep-alive every 1000 ms with at most 3 unanswered rounds, then the connection runs.
    void start(delegate_t* delegate);
    bool is_open() const { return connection_ != nullptr; }

    // The peer's node id and endpoint, for log lines.
    const std::string& name() const { return name_; }
    void set_name(std::string name) { name_ = std::move(name); }

    // A type already registered keeps its acceptor; its registration is returned.
    acceptor_iterator register_channel_acceptor(const std::string& type, channel_acceptor_delegate_t* acceptor);
    void unregister_channel_acceptor(acceptor_iterator registration);
    // Forgets every registration at once: the link's store no longer holds it, and the
    // acceptors that registered have already let go of it. Later requests are refused.
    void drop_channel_acceptors();

    // The callback runs once: with the peer's reply data and the new channel, or with the
    // refusal or the link's end and end() (a default iterator when the link failed). The
    // channel refuses a message longer than `largest_message` by ending itself.
    void request_channel(const std::string& type, std::string data, channel_delegate_t* delegate,
                         request_callback_t callback, std::uint32_t largest_message = default_largest_message);
    // A request that is no longer pending opens nothing and gives end().
    channel_iterator accept_channel(const incoming_channel_t& request, std::string reply, channel_delegate_t* delegate,
                                    std::uint32_t largest_message = default_largest_message);
    void reject_channel(const incoming_channel_t& request, std::exception_ptr error);

    // Queues one whole message; messages leave in the order of the calls.
    void send(channel_iterator channel, std::string message);
    // The channel's delegate takes messages again after reporting a backlog.
    void resume_input(channel_iterator channel);
    // True while the messages queued on the channels and the connection's output together
    // exceed the connection's high-water mark.
    bool output_congested() const;
    // `ready` runs once the output is no longer congested, unless the link closes first.
    void wait_for_output(std::function<void()> ready);
    // The bytes of the channel's messages that its delegate keeps unread; they count towards
    // the link's receive budget.
    void set_unread_bytes(channel_iterator channel, std::size_t bytes);
    // The budget that the link's budget draws on as well (the daemon's); none by default.
    void set_receive_budget_parent(io::receive_budget_t* parent) { receive_budget_.set_parent(parent); }
    const io::receive_budget_t& receive_budget() const { return receive_budget_; }
    // The clock of the channels' progress checks (the store's, which is set again to none
    // when the link leaves the store); channels opened before the first call, or after the
    // clock was taken away, are not checked.
    void set_clock(link_clock_t* clock) { clock_ = clock; }
    // Closes the channel without calling its delegate.
    void close_channel(channel_iterator channel);
    // The delegate is going away: its open channels are closed, and a channel still being
    // requested for it is closed as soon as the peer confirms it.
    void forget_channel_delegate(channel_delegate_t* delegate);

    // vl::ssh::connection::connection_t::delegate_t
    void channel_open_requested(const std::string& type, boost::asio::const_buffer data,
                                responder_t responder) override;
    void global_request_received(const std::string& name, boost::asio::const_buffer data,
                                 vl::ssh::connection::connection_t::global_request_responder_t responder) override;
    void output_drained() override { output_progressed(); }
    void failed(const boost::system::error_code& error) override;

private:
    friend class channel_entry_t;

    struct outgoing_request_t {
        request_callback_t callback;
        channel_delegate_t* delegate;
        std::string type;
        std::uint32_t largest_message;
    };
    using outgoing_list_t = std::list<outgoing_request_t>;

    void channel_opened(outgoing_list_t::iterator request, std::uint32_t reason, const std::string& description,
                        boost::asio::const_buffer reply, std::unique_ptr<vl::ssh::connection::channel_t> channel);
    channel_iterator add_channel(std::unique_ptr<vl::ssh::connection::channel_t> channel, channel_delegate_t* delegate,
                                 const std::string& type, std::uint32_t largest_message);
    void fail_channel(channel_iterator channel, std::exception_ptr error);
    // Queued output went out: the waiters run when it is no longer congested.
    void output_progressed();
    // Disconnects with reason 11 and destroys the connection in a later turn of the loop.
    void release_connection();

    template <typename... Parts>
    void log(const Parts&... parts) const;

    boost::asio::io_context& io_;
    std::unique_ptr<vl::ssh::connection::connection_t> connection_;
    delegate_t* delegate_ = nullptr;
    link_clock_t* clock_ = nullptr;
    std::string name_;
    acceptor_map_t acceptors_;
    incoming_list_t incoming_;
    outgoing_list_t outgoing_;
    // The bytes of the messages that the channels have queued and the SSH channels have not yet
    // taken (the channels, declared after it, update it until they are destroyed).
    std::size_t queued_bytes_ = 0;
    std::list<std::function<void()>> output_waiters_;
    // Declared before the channels, whose streams hold shares of it.
    io::receive_budget_t receive_budget_{receive_budget_limit};
    channel_list_t channels_;
};

}  // namespace tn::link
