#pragma once

#include "vl/dns/bytes.hpp"
#include "vl/dns/message.hpp"

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vl::dns::client {

class query_t;

// Completion of every operation of the engine: the query (whose response holds the reply
// when there was one) and an error code that is clear on success.
using handler_t = std::function<void(const std::shared_ptr<query_t>&, const boost::system::error_code&)>;

// A message id drawn uniformly from the system's unpredictable random source.
std::uint16_t next_message_id();

// Decodes one whole message: the format error (code 1 of the DNS category) when it does not
// decode or bytes remain after it. Exceptions other than the format error propagate.
boost::system::error_code decode_message(const bytes_t& bytes, message_t& message);

// One question with its reply, shared by everyone working on it.
class query_t {
public:
    // A query with a fresh id, one question and no records.
    static std::shared_ptr<query_t> make(const std::string& name, rtype_t rtype, rclass_t rclass, std::uint16_t flags);

    message_t request;
    message_t response;  // the last reply accepted for it

    // The request as one UDP datagram of at most 512 bytes, encoded on the first call and
    // kept. Raises the format error when the name cannot be written.
    const bytes_t& udp_request();

    // Appends the request with its 2-byte length, as sent over TCP.
    void tcp_request_append_to(bytes_t& bytes) const;

    // Decodes `bytes` into the response; `error` becomes the decoding's outcome.
    void decode_response(const bytes_t& bytes, boost::system::error_code& error);

    // Whether a reply's question section is the request's.
    bool asks_same_question(const message_t& reply) const;

    // Gives the request a fresh id, for a question whose id is already in use where it is
    // about to be sent.
    void redraw_id();

private:
    bytes_t udp_request_;
};

}  // namespace vl::dns::client
