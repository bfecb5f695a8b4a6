#pragma once

#include "tn/io/message_buffer.hpp"
#include "tn/io/message_stream.hpp"
#include "tn/util/callback_wrapper.hpp"
#include "tn/util/wait_timer.hpp"

#include <chrono>
#include <cstddef>
#include <exception>
#include <deque>
#include <functional>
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
// and that takes less than `min_taken_bytes` of it in a stall limit is logged and the link
// fails: the limit runs from when the output went above the mark, and again from the end of
// each limit the peer passed while still above it. Links towards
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
        // Two full batches a stall limit: a peer that takes less than about 1 KiB a second
        // while its answers wait is not reading them.
        static constexpr std::size_t default_min_taken_bytes = 64 << 10;

        // Names the peer in the log line of a stall.
        std::string peer_name;
        // Compared with `queued_output`.
        std::size_t output_mark = default_output_mark;
        std::chrono::steady_clock::duration stall_limit = default_stall_limit;
        std::size_t min_taken_bytes = default_min_taken_bytes;
        // Makes the timer of the stall limit (empty: a steady timer of the stream's executor).
        std::function<std::unique_ptr<util::wait_timer_t>()> make_stall_timer = nullptr;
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

    // Bytes of answers the owner holds back until the peer's output has room, counted with
    // `queued_output` against the mark (the input holds and the stall limit runs while both
    // together are above it). May be called from the delegate's and the completions' calls.
    void set_withheld_output(std::size_t bytes);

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
    std::size_t withheld_output_ = 0;
    std::size_t in_flight_output_ = 0;
    bool receive_held_ = false;
    // Armed while the output is above the mark; `taken_at_start_` is what `taken_` (the bytes
    // written to the peer) was when the current stall limit started.
    std::unique_ptr<util::wait_timer_t> stall_timer_;
    bool stall_watched_ = false;
    std::size_t taken_ = 0;
    std::size_t taken_at_start_ = 0;
};

}  // namespace tn::io
