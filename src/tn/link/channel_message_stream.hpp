#pragma once

#include "tn/io/message_stream.hpp"
#include "tn/link/link.hpp"
#include "tn/link/link_store.hpp"
#include "tn/util/callback_wrapper.hpp"

#include <boost/asio/io_context.hpp>

#include <deque>
#include <list>
#include <optional>
#include <string>

namespace tn::link {

// The message stream of one channel of a node link. It holds a reference on the link while
// the channel is open and closes the channel when it is destroyed. Its creator passes it to
// the link as the channel's delegate, binds it to the channel obtained, and only then hands
// it on. Received messages that its user has not taken yet are kept up to
// `input_backlog_limit`; beyond it the link reads no more of the channel (the peer's window
// runs out) until the user takes them. Their bytes count towards the link's receive budget.
class channel_message_stream_t : public io::message_stream_t,
                                 public link_t::channel_delegate_t,
                                 private util::callback_wrapper_t {
public:
    // Each unread message counts its bytes and 64 for its keeping. 1 MiB is several times what
    // one channel window carries (192 KiB), so a user that reads keeps the peer sending.
    static constexpr std::size_t input_backlog_limit = 1 << 20;
    static constexpr std::size_t message_overhead = 64;

    channel_message_stream_t(boost::asio::io_context& io, link_store_t::link_ref_t link);
    ~channel_message_stream_t() override;

    void set_channel(link_t::channel_iterator channel) { channel_ = channel; }
    link_t& link() const { return link_->position()->second->link(); }

    // The handler never runs inside this call. A receive started from inside the handler of
    // a queued message is served in the same turn while messages are queued (at most
    // `max_deliveries_per_turn`), the others in a later turn; the handler may destroy the stream.
    void receive(read_handler_t handler) override;
    // Completes once the messages are queued on the link, not once they are written: at once
    // while the link's output is below its high-water mark, otherwise when it has drained
    // below it.
    void send(std::list<boost::asio::const_buffer> messages, write_handler_t handler) override;
    boost::asio::any_io_executor get_executor() override { return io_.get_executor(); }

    void on_message(boost::asio::const_buffer message) override;
    void on_closed(std::exception_ptr error) override;
    bool input_backlogged() const override { return backlog_bytes_ >= input_backlog_limit; }

private:
    void deliver_queued();
    void report_backlog();
    void complete_send_later();

    boost::asio::io_context& io_;
    std::optional<link_store_t::link_ref_t> link_;
    std::optional<link_t::channel_iterator> channel_;
    read_handler_t receive_handler_;
    write_handler_t send_handler_;
    std::deque<std::string> receive_queue_;
    std::size_t backlog_bytes_ = 0;
    std::exception_ptr error_;
    bool delivering_ = false;
};

}  // namespace tn::link
