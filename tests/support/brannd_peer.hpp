#pragma once

// The BrannD end of a socket pair whose other end is the daemon's stream, with its own
// framing; the test drives the event loop until the daemon's messages have arrived. And the
// owner of the daemon's tie to BrannD, which keeps what the tie reports.

#include "support/framed_peer.hpp"
#include "tn/brannd/tie.hpp"
#include "tn/util/exception.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <vector>

class brannd_peer_t : public framed_peer_t {
public:
    using framed_peer_t::framed_peer_t;

    // The daemon's end as the length-prefixed stream the daemon builds over it.
    std::unique_ptr<tn::io::message_stream_t> daemon_stream() { return stream(); }

    // Runs the loop a little and checks that nothing more came than `count` in all.
    void expect_received_exactly(std::size_t count) {
        run_for(std::chrono::milliseconds(40));
        EXPECT_EQ(payloads.size(), count);
    }
};

// Keeps the text of every error the tie reports to its owner.
class tie_owner_t : public tn::brannd::tie_t::delegate_t {
public:
    void on_error(std::exception_ptr error) override { errors.push_back(tn::util::exception_message(error)); }

    std::vector<std::string> errors;
};
