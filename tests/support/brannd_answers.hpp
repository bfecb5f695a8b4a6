#pragma once

// BrannD played by a test for the daemon's sibling-daemon clients: a tie over a socket pair
// whose far end answers every socket-path request with the path (or the refusal) the test
// has set for its kind, each time the test's loop polls it.

#include "brannd_tarnd_ipc.pb.h"
#include "support/error_text.hpp"
#include "support/framed_peer.hpp"
#include "tn/brannd/tie.hpp"

#include <map>
#include <string>
#include <vector>

class brannd_answers_t : public tn::brannd::tie_t::delegate_t {
public:
    using in_t = vl::TarnD2BranndMessage;
    using out_t = vl::Brannd2TarnDMessage;

    explicit brannd_answers_t(boost::asio::io_context& io) : peer(io), tie(this, peer.stream()) {}

    // The answer to requests of `kind` (GET_NCHECK_REQUEST, GET_URL_CHECK_REQUEST): the path,
    // or without one the error form with `code` and the text.
    void answer_with_path(in_t::MessageTag kind, const std::string& path) { answers_[kind] = {path, 0, ""}; }
    void answer_with_error(in_t::MessageTag kind, int code, const std::string& what) {
        answers_[kind] = {"", code, what};
    }

    // Answers what has arrived since the last call.
    void poll() {
        peer.poll();
        for (; answered_ < peer.payloads.size(); ++answered_) {
            in_t request;
            EXPECT_TRUE(request.ParseFromString(peer.payloads[answered_]));
            ++requests[request.tag()];
            const auto answer = answers_.find(request.tag());
            if (answer == answers_.end()) {
                continue;
            }
            out_t message;
            message.set_tag(request.tag() == in_t::GET_NCHECK_REQUEST ? out_t::GET_NCHECK_RESPONSE
                                                                      : out_t::GET_URL_CHECK_RESPONSE);
            if (answer->second.code) {
                message.mutable_error()->set_code(answer->second.code);
                message.mutable_error()->set_what(answer->second.what);
            } else {
                message.set_socket_path(answer->second.path);
            }
            peer.send(message);
        }
    }

    void on_error(std::exception_ptr error) override { errors.push_back(error_text(error)); }

    framed_peer_t peer;
    tn::brannd::tie_t tie;
    std::map<int, int> requests;      // by tag
    std::vector<std::string> errors;  // failures of the tie

private:
    struct answer_t {
        std::string path;
        int code;
        std::string what;
    };
    std::map<int, answer_t> answers_;
    std::size_t answered_ = 0;
};
