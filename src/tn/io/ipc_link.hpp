#pragma once

#include "tn/io/message_buffer.hpp"
#include "tn/io/message_stream.hpp"
#include "tn/util/callback_wrapper.hpp"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tn::io {

// A continuous, queued message pipe over a message stream for one protocol codec: it
// receives without pause, queues outgoing messages and writes them in batches, each the
// oldest queued messages up to `max_batch_messages` or `max_batch_bytes`, one batch after
// the other, and reports the first failure once.
//
// A link that serves a peer may be given `back_pressure_t`: while its `queued_output` is above
// the mark, the link reads none of the peer's messages (a peer that sends
// requests but does not read the answers stops being read instead of filling memory); it
// reads on once the output is at or below the mark. A peer whose output stays above the mark
// with no batch written for the stall limit is logged and the link fails. Links towards
// programs that themselves wait for this side must not hold their input: each could stop
// reading the other.
class ipc_link_t {
public:
    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        // The bytes are valid only during the call. The delegate may destroy the link here.
        // The link asks its stream for the next message (or holds its input) once the call
        // has returned, in the same turn.
        virtual void on_message(const char* data, int size) = 0;
        // The link has failed and is dead; the delegate may destroy it here.
        virtual void on_error(std::exception_ptr error) = 0;
    };

    struct back_pressure_t {
        // 1 MiB holds many answers to a peer that reads them as they come, and bounds what a
        // peer that does not read them costs.
        static constexpr std::size_t default_output_mark = 1 << 20;
        static constexpr std::chrono::seconds default_stall_limit{60};

        // Names the peer in the log line of a stall.
        std::string peer_name;
        // Compared with `queued_output`.
        std::size_t output_mark = default_output_mark;
        std::chrono::steady_clock::duration stall_limit = default_stall_limit;
    };

    // One batch is one gathered write of a header and a payload per message (64 buffers),
    // and at most 256 KiB, so a peer that reads slowly still shows progress within a batch
    // or two. Alone in a batch, a message may be larger.
    static constexpr std::size_t max_batch_messages = 32;
    static constexpr std::size_t max_batch_bytes = 256 << 10;

    // Runs after the batch that carried its message has been written, always with a null
    // error: when the link fails, completions are dropped uncalled and the failure goes to
    // the delegate's `on_error`. It may call `send`, but must not destroy the link.
    using completion_t = std::function<void(std::exception_ptr error)>;

    // Starts receiving at once.
    ipc_link_t(delegate_t* delegate, std::unique_ptr<message_stream_t> stream,
               std::optional<back_pressure_t> back_pressure = std::nullopt);
    ipc_link_t(const ipc_link_t&) = delete;
    ipc_link_t& operator=(const ipc_link_t&) = delete;
    // Drops every queued message without calling its completion and closes the stream.
    ~ipc_link_t();

    void send(message_buffer_t message, completion_t completion = nullptr);

    // Each message queued or being written counts its bytes and `message_overhead` for its
    // keeping, so that many small answers weigh what they cost.
    static constexpr std::size_t message_overhead = 64;
    std::size_t queued_output() const { return queued_output_; }

private:
    struct entry_t {
        message_buffer_t message;
        completion_t completion;
    };

    void recv_next();
    void receive_or_hold();
    bool output_above_mark() const;
    void send_next();
    void on_sent(std::exception_ptr error);
    void watch_stall();
    void wait_for_stall();
    void fail(std::exception_ptr error);

    util::callback_wrapper_t token_;
    delegate_t* delegate_;
    std::unique_ptr<message_stream_t> stream_;
    std::optional<back_pressure_t> back_pressure_;
    // The batch being written (its capacity is kept for the next one) and the messages after it.
    std::vector<entry_t> in_flight_;
    std::deque<entry_t> pending_;
    std::size_t queued_output_ = 0;
    std::size_t in_flight_output_ = 0;
    bool receive_held_ = false;
    // Armed while the output is above the mark; `stall_since_` is when it went above or the
    // last batch was written since.
    std::optional<boost::asio::steady_timer> stall_timer_;
    bool stall_watched_ = false;
    std::chrono::steady_clock::time_point stall_since_;
};

}  // namespace tn::io
