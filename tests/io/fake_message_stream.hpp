#pragma once

#include "tn/io/message_stream.hpp"

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <vector>

namespace tn::io::test {

// The state of a scripted message stream, kept by the test after the stream itself has
// been handed to its owner. The test completes the stream's operations by hand.
struct message_stream_script_t {
    std::vector<std::vector<std::string>> sends;  // the messages of every send call
    tn::io::message_stream_t::read_handler_t read_handler;
    tn::io::message_stream_t::write_handler_t write_handler;
    int receive_calls = 0;
    bool destroyed = false;
    std::string delivered;  // backs the buffer of the last delivered message

    // Completes the outstanding receive with `message`.
    void deliver(std::string message) {
        delivered = std::move(message);
        std::exchange(read_handler, nullptr)(nullptr, boost::asio::buffer(delivered));
    }
    void fail_receive(std::exception_ptr error) {
        std::exchange(read_handler, nullptr)(std::move(error), boost::asio::const_buffer());
    }
    void complete_send(std::exception_ptr error = nullptr) { std::exchange(write_handler, nullptr)(std::move(error)); }
};

class fake_message_stream_t final : public tn::io::message_stream_t {
public:
    fake_message_stream_t(boost::asio::io_context& context, std::shared_ptr<message_stream_script_t> script)
        : context_(context), script_(std::move(script)) {}

    // Like a real stream, a destroyed one never calls back.
    ~fake_message_stream_t() override {
        script_->read_handler = nullptr;
        script_->write_handler = nullptr;
        script_->destroyed = true;
    }

    void receive(read_handler_t handler) override {
        ++script_->receive_calls;
        script_->read_handler = std::move(handler);
    }

    void send(std::list<boost::asio::const_buffer> messages, write_handler_t handler) override {
        std::vector<std::string> batch;
        for (const auto& message : messages) {
            batch.emplace_back(static_cast<const char*>(message.data()), message.size());
        }
        script_->sends.push_back(std::move(batch));
        script_->write_handler = std::move(handler);
    }

    boost::asio::any_io_executor get_executor() override { return context_.get_executor(); }

private:
    boost::asio::io_context& context_;
    std::shared_ptr<message_stream_script_t> script_;
};

}  // namespace tn::io::test
