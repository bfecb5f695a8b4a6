#pragma once

#include "support/fake_transport.hpp"

#include "vl/ssh/connection/connection.hpp"
#include "vl/ssh/io/timer.hpp"
#include "vl/ssh/util/out_payload.hpp"

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// A timer that never expires: keep-alive stays quiet in scripted tests.
class silent_timer_t : public vl::ssh::io::timer_t {
public:
    void async_wait(std::chrono::milliseconds, std::function<void()>) override {}
};

std::unique_ptr<vl::ssh::connection::connection_t> make_scripted_connection(boost::asio::io_context& io,
                                                                            std::shared_ptr<transport_script_t> script);

// Packets of the peer.
std::string channel_open_packet(const std::string& type, std::uint32_t sender, const std::string& data = {});
std::string channel_open_confirmation_packet(std::uint32_t recipient, std::uint32_t sender,
                                             const std::string& data = {});
std::string channel_data_packet(std::uint32_t recipient, const std::string& data);
std::string channel_close_packet(std::uint32_t recipient);
// A length-prefixed message as it travels in channel data.
std::string framed(const std::string& message);

// Fields of a sent CHANNEL_OPEN_FAILURE.
struct open_failure_fields_t {
    std::uint32_t recipient;
    std::uint32_t reason;
    std::string description;
};
open_failure_fields_t parse_open_failure(const std::string& payload);
