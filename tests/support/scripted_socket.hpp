/*
 * Plays the peer's side of a socket from memory, with a script object that the test and the socket
 * share. A read parks its buffer and handler in the script, and `try_read` completes it as soon as
 * there are bytes or an error, whichever of the read and the feed comes first. Writes are appended
 * to `written` before their handler is due. Handlers are posted to `io` rather than called in
 * place, so nothing completes until the test runs the loop.
 */
#pragma once

#include "vl/ssh/io/socket.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <string>

// A socket under the test's control. Reads complete with what the test feeds, at most as
// much as the reader has room for; writes take at most write_limit bytes per call and
// complete at once unless the test holds them. The test keeps the shared script after
// handing the socket itself to the code under test.
struct socket_script_t {
    boost::asio::io_context& io;
    std::deque<std::string> incoming;
    boost::system::error_code read_error;
    // Points into the reader's own buffer, which has to stay valid until the read is completed.
    char* read_data = nullptr;
    std::size_t read_size = 0;
    vl::ssh::io::socket_t::handler_t read_handler;
    std::size_t reads_started = 0;

    std::string written;
    std::size_t write_limit = static_cast<std::size_t>(-1);
    bool hold_writes = false;
    std::size_t held_size = 0;
    vl::ssh::io::socket_t::handler_t write_handler;
    boost::system::error_code write_error;

    bool closed = false;

    explicit socket_script_t(boost::asio::io_context& context) : io(context) {}

    void feed(std::string bytes) {
        incoming.push_back(std::move(bytes));
        try_read();
    }

    void fail_reads(boost::system::error_code error) {
        read_error = error;
        try_read();
    }

    void try_read() {
        if (!read_handler) {
            return;
        }
        // Fed bytes go before the error, so a reader gets everything queued before it sees the
        // failure. The error is kept, and later reads fail with it too.
        if (!incoming.empty()) {
            std::string& front = incoming.front();
            const std::size_t n = std::min(front.size(), read_size);
            std::memcpy(read_data, front.data(), n);
            // With "hello" queued and room for 2, the read gets "he" and "llo" stays in front for
            // the next one. A read never joins two fed strings.
            front.erase(0, n);
            if (front.empty()) {
                incoming.pop_front();
            }
            boost::asio::post(io, [handler = std::move(read_handler), n] { handler({}, n); });
            // Marks the read as done; a moved-from handler need not test as empty.
            read_handler = nullptr;
        } else if (read_error) {
            boost::asio::post(io, [handler = std::move(read_handler), error = read_error] { handler(error, 0); });
            read_handler = nullptr;
        }
    }

    // Lets a held write complete with what it took.
    void release_write() {
        auto handler = std::move(write_handler);
        write_handler = nullptr;
        boost::asio::post(io, [handler = std::move(handler), n = held_size] { handler({}, n); });
    }
};

class scripted_socket_t : public vl::ssh::io::socket_t {
public:
    explicit scripted_socket_t(std::shared_ptr<socket_script_t> script) : script_(std::move(script)) {}

    void async_read_some(void* data, std::size_t size, handler_t handler) override {
        script_->read_data = static_cast<char*>(data);
        script_->read_size = size;
        script_->read_handler = std::move(handler);
        ++script_->reads_started;
        script_->try_read();
    }

    void async_write(std::vector<boost::asio::const_buffer> buffers, handler_t handler) override {
        // A failing write records nothing and is not held, even with `hold_writes` set.
        if (script_->write_error) {
            boost::asio::post(script_->io,
                              [handler = std::move(handler), error = script_->write_error] { handler(error, 0); });
            return;
        }
        std::size_t taken = 0;
        for (const auto& buffer : buffers) {
            // `taken` never exceeds the limit, so the subtraction cannot wrap. With a limit of 5,
            // buffers of 3 and 4 bytes give 3 and 2.
            const std::size_t n = std::min(buffer.size(), script_->write_limit - taken);
            script_->written.append(static_cast<const char*>(buffer.data()), n);
            taken += n;
        }
        if (script_->hold_writes) {
            script_->held_size = taken;
            script_->write_handler = std::move(handler);
            return;
        }
        boost::asio::post(script_->io, [handler = std::move(handler), taken] { handler({}, taken); });
    }

    void close() override { script_->closed = true; }

private:
    std::shared_ptr<socket_script_t> script_;
};
