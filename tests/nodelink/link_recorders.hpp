/*
 * Records what a link tells its channel delegates, channel acceptors, request callbacks and link
 * delegate, so that a test can drive the link and then assert on plain fields. Recorders given the
 * same events vector append to it in the order of the calls, which shows whether a request, a
 * channel or the link was told first.
 */
#pragma once

#include "support/run_loop.hpp"

#include "tn/link/link.hpp"
#include "tn/util/exception.hpp"

#include <boost/optional/optional_io.hpp>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <vector>

// A channel's delegate that keeps what it is told; `events`, when set, also gets
// "<name>: <error text>" at the close.
struct channel_recorder_t : tn::link::link_t::channel_delegate_t {
    std::string name;
    std::vector<std::string>* events = nullptr;
    std::vector<std::string> messages;
    // Stays unset until on_closed is called, so a channel that was never closed differs from one
    // closed with an empty text.
    std::optional<std::string> closed;

    void on_message(boost::asio::const_buffer message) override {
        messages.emplace_back(static_cast<const char*>(message.data()), message.size());
    }
    void on_closed(std::exception_ptr error) override {
        closed = tn::util::exception_message(error);
        if (events != nullptr) {
            events->push_back(name + ": " + *closed);
        }
    }
};

// Accepts every request of its type, answering "reply:" and the request's data.
struct accept_all_t : tn::link::link_t::channel_acceptor_delegate_t {
    explicit accept_all_t(tn::link::link_t& served) : link(served) {}

    tn::link::link_t& link;
    std::list<channel_recorder_t> channels;
    std::vector<tn::link::link_t::channel_iterator> accepted;

    void on_channel_request(const std::string&, boost::asio::const_buffer data,
                            tn::link::link_t::incoming_channel_t request) override {
        // The recorder is made first because accept_channel takes its address; a list keeps that
        // address valid as later requests add channels, where a growing vector would move its
        // elements.
        channels.emplace_back();
        const std::string text(static_cast<const char*>(data.data()), data.size());
        accepted.push_back(link.accept_channel(request, "reply:" + text, &channels.back()));
    }
};

// The outcome of one request_channel.
struct request_outcome_t {
    bool called = false;
    std::optional<std::string> error;
    std::exception_ptr exception;
    std::string reply;
    tn::link::link_t::channel_iterator channel{};

    tn::link::link_t::request_callback_t callback(std::vector<std::string>* events = nullptr) {
        // The callback writes through this, so the outcome must stay in place until the callback
        // has run or been dropped.
        return [this, events](std::exception_ptr e, boost::asio::const_buffer data,
                              tn::link::link_t::channel_iterator opened) {
            called = true;
            exception = e;
            if (e) {
                error = tn::util::exception_message(e);
                if (events != nullptr) {
                    events->push_back("request: " + *error);
                }
            }
            // Reached on failure too: reply and channel then hold whatever came with the error.
            reply.assign(static_cast<const char*>(data.data()), data.size());
            channel = opened;
        };
    }
};

struct link_closed_recorder_t : tn::link::link_t::delegate_t {
    std::vector<std::string>* events = nullptr;
    std::optional<std::string> closed;
    void on_link_closed(std::exception_ptr error) override {
        closed = tn::util::exception_message(error);
        if (events != nullptr) {
            events->push_back("link: " + *closed);
        }
    }
};
