#pragma once

#include "tn/io/length_prefixed_message_stream.hpp"
#include "tn/link/link.hpp"
#include "tn/link/proxy_socket.hpp"
#include "tn/util/callback_wrapper.hpp"

#include <list>
#include <memory>
#include <string>

namespace tn::link {

// One open channel of a link: the message framing over the channel, a receive loop that
// hands every message to the channel's delegate (held while the delegate reports a backlog),
// and a send queue written in batches, whose bytes count towards the link's output. What the
// framing receives and what the delegate keeps unread count towards the link's receive budget.
// A refused length and a message that stalls end the channel with a line at info level.
class link_t::channel_entry_t {
public:
    channel_entry_t(link_t& link, channel_iterator position, std::unique_ptr<vl::ssh::connection::channel_t> channel,
                    channel_delegate_t* delegate, std::string type, std::uint32_t largest_message);
    // Takes its unsent bytes off the link's count.
    ~channel_entry_t();

    channel_delegate_t* delegate() const { return delegate_; }
    void start_receive();
    // Reads on if reading was held for a backlog.
    void resume_receive();
    void send(std::string message);
    void set_unread_bytes(std::size_t bytes) { unread_.hold(bytes); }
    // From now on, every `progress_check_interval` of the link's clock (while the link has
    // one), a large message the channel has been receiving without a byte for
    // `unfinished_message_time_limit` ends it. Runs once.
    void watch_progress();

private:
    void start_write();
    void arm_progress_check(link_clock_t::time_point at);
    void check_progress();

    util::callback_wrapper_t token_;
    link_t& link_;
    channel_iterator position_;
    io::length_prefixed_message_stream_t<proxy_socket_t, io::endianness_t::little> stream_;
    io::receive_budget_t::share_t unread_;
    channel_delegate_t* delegate_;
    std::string type_;
    std::unique_ptr<link_clock_t::timer_t> progress_timer_;
    // What the stream had received at the last check, and when that count last moved.
    std::uint64_t progress_mark_ = 0;
    link_clock_t::time_point last_progress_{};
    std::list<std::string> send_queue_;
    std::size_t queued_bytes_ = 0;
    bool receive_held_ = false;
};

}  // namespace tn::link
