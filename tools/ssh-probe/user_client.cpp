#include "user_client.hpp"

#include "user_keys.hpp"

#include "vl/ssh/transport/messages.hpp"
#include "vl/ssh/userauth/client/auth_method/none.hpp"
#include "vl/ssh/userauth/client/auth_method/publickey.hpp"
#include "vl/ssh/util/in_payload.hpp"
#include "vl/ssh/util/out_payload.hpp"

#include <boost/algorithm/string/join.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <iostream>
#include <random>

namespace {

using namespace vl::ssh;
using connection::channel_t;
using connection::connection_t;

// What a "direct-tcpip" open carries: where to connect and where the connection came from.
std::string direct_tcpip_data() {
    std::string data;
    util::write_string(data, std::string_view("127.0.0.1"));
    util::write_uint32(data, 7);
    util::write_string(data, std::string_view("127.0.0.1"));
    util::write_uint32(data, 0);
    return data;
}

}  // namespace

user_client_t::user_client_t(boost::asio::io_context& io, const options_t& options, std::function<void(int)> done)
    : io_(io), options_(options), done_(std::move(done)), auth_(io), hold_timer_(io) {}

user_client_t::~user_client_t() = default;

void user_client_t::start(std::unique_ptr<transport::transport_layer_t> transport) {
    auth_.authenticate(std::move(transport), std::make_unique<userauth::client::auth_method::none_t>(), options_.user,
                       "ssh-connection",
                       [this](const boost::system::error_code& error, auth_result_t result,
                              std::set<std::string> methods, std::unique_ptr<transport::transport_layer_t> t) {
                           if (report_auth("none", error, result, methods)) {
                               return;
                           }
                           if (result == auth_result_t::succeeded) {
                               connect(std::move(t));
                               return;
                           }
                           after_none(std::move(methods), std::move(t));
                       });
}

bool user_client_t::report_auth(const char* method, const boost::system::error_code& error, auth_result_t result,
                                const std::set<std::string>& methods) {
    std::cout << "auth " << method << ": result " << static_cast<int>(result) << ", methods "
              << boost::algorithm::join(methods, ",") << std::endl;
    if (error) {
        std::cout << "failed: " << error.message() << std::endl;
        finish(1);
        return true;
    }
    return false;
}

void user_client_t::after_none(std::set<std::string> methods, std::unique_ptr<transport::transport_layer_t> transport) {
    idle_transport_ = std::move(transport);
    if (options_.until == "auth-none") {
        finish(0);
        return;
    }
    if (options_.user_key.empty() || methods.count("publickey") == 0) {
        std::cout << "no method to try" << std::endl;
        finish(1);
        return;
    }
    auth_.authenticate(
        std::move(idle_transport_),
        std::make_unique<userauth::client::auth_method::publickey_t>(load_user_key(io_, options_.user_key)),
        options_.user, "ssh-connection",
        [this](const boost::system::error_code& error, auth_result_t result, std::set<std::string> left,
               std::unique_ptr<transport::transport_layer_t> t) {
            if (report_auth("publickey", error, result, left)) {
                return;
            }
            idle_transport_ = std::move(t);
            if (result != auth_result_t::succeeded) {
                finish(1);
                return;
            }
            connect(std::move(idle_transport_));
        });
}

void user_client_t::connect(std::unique_ptr<transport::transport_layer_t> transport) {
    std::cout << "authenticated" << std::endl;
    if (options_.until == "auth") {
        idle_transport_ = std::move(transport);
        finish(0);
        return;
    }
    if (options_.until == "flood") {
        flooder_ = std::make_unique<flooder_t>(io_, options_.hold_ms, [this](int status) { finish(status); });
        flooder_->start(std::move(transport));
        return;
    }
    connection_ = std::make_unique<connection_t>(io_, std::move(transport));
    if (options_.keepalive_ms != 0) {
        connection_->set_keepalive_parameters(options_.keepalive_ms, 3);
    }
    connection_->start(this);
    connection::channel_open_request_t request;
    if (options_.exec.empty()) {
        request.type = options_.channel_type;
        if (request.type == "direct-tcpip") {
            request.data = direct_tcpip_data();
        }
    } else {
        request.type = "session";
    }
    connection_->open_channel(
        std::move(request), [this](std::uint32_t reason, std::string description, boost::asio::const_buffer,
                                   std::unique_ptr<channel_t> channel) {
            if (reason != 0) {
                std::cout << "channel refused: reason " << reason << " (" << description << ")" << std::endl;
                finish(1);
                return;
            }
            channel_opened(std::move(channel));
        });
}

void user_client_t::channel_opened(std::unique_ptr<channel_t> channel) {
    std::cout << "channel open" << std::endl;
    channel_ = std::move(channel);
    if (!options_.exec.empty()) {
        channel_->set_request_handler(this);
        channel_->open_subchannel(1);
        std::string command;
        util::write_string(command, options_.exec);
        channel_->send_request("exec", command, [](bool success) {
            std::cout << "exec " << (success ? "accepted" : "refused") << std::endl;
        });
        read_stream(0);
        read_stream(1);
        return;
    }
    if (options_.send_bytes != 0) {
        send_data();
        read_echo();
        return;
    }
    hold_timer_.async_wait(std::chrono::milliseconds(options_.hold_ms), [this] { finish(0); });
}

// Data already delivered may complete a read after `finish` released the channel.
void user_client_t::read_stream(std::uint32_t id) {
    if (!channel_) {
        return;
    }
    auto& buffer = read_buffers_[id];
    channel_->subchannel(id).async_read_some(
        boost::asio::buffer(buffer), callbacks_.wrap([this, id](const boost::system::error_code& error, std::size_t n) {
            if (error) {
                return;
            }
            (id == 0 ? std::cout : std::cerr).write(read_buffers_[id].data(), static_cast<std::streamsize>(n));
            read_stream(id);
        }));
}

void user_client_t::send_data() {
    std::mt19937_64 random(options_.send_bytes);
    outgoing_.resize(options_.send_bytes);
    for (auto& c : outgoing_) {
        c = static_cast<char>(random());
    }
    boost::asio::async_write(*channel_, boost::asio::buffer(outgoing_),
                             callbacks_.wrap([this](const boost::system::error_code& error, std::size_t) {
                                 if (error) {
                                     std::cout << "write failed: " << error.message() << std::endl;
                                     finish(1);
                                 }
                             }));
}

void user_client_t::read_echo() {
    if (!channel_) {
        return;
    }
    channel_->async_read_some(boost::asio::buffer(read_buffers_[0]),
                              callbacks_.wrap([this](const boost::system::error_code& error, std::size_t n) {
                                  if (error) {
                                      std::cout << "read failed: " << error.message() << std::endl;
                                      finish(1);
                                      return;
                                  }
                                  echoed_.append(read_buffers_[0].data(), n);
                                  if (echoed_.size() < outgoing_.size()) {
                                      read_echo();
                                      return;
                                  }
                                  const bool same = echoed_ == outgoing_;
                                  std::cout << "echoed " << echoed_.size()
                                            << " bytes: " << (same ? "match" : "MISMATCH") << std::endl;
                                  finish(same ? 0 : 1);
                              }));
}

void user_client_t::channel_open_requested(const std::string&, boost::asio::const_buffer,
                                           connection_t::channel_open_responder_t responder) {
    responder(1, "", "", {});
}

void user_client_t::global_request_received(const std::string&, boost::asio::const_buffer,
                                            connection_t::global_request_responder_t responder) {
    responder(false, "");
}

void user_client_t::failed(const boost::system::error_code& error) {
    std::cout << "failed: " << error.message() << std::endl;
    finish(1);
}

void user_client_t::on_request(const std::string& type, boost::asio::const_buffer data,
                               channel_t::reply_handler_t reply) {
    if (type == "exit-status") {
        util::in_payload_t in(data.data(), data.size());
        exit_status_ = in.read_uint32();
    }
    if (reply) {
        reply(false);
    }
}

void user_client_t::on_closed(const boost::system::error_code& error) {
    if (exit_status_) {
        std::cout << "exit status " << *exit_status_ << std::endl;
    } else {
        std::cout << "channel closed: " << error.message() << std::endl;
    }
    finish(exit_status_ ? 0 : 1);
}

void user_client_t::finish(int status) {
    if (!done_) {
        return;
    }
    if (connection_) {
        connection_->disconnect(reason_code(disconnect_reason_t::by_application), "Disconnected by application");
    } else if (idle_transport_) {
        idle_transport_->disconnect(reason_code(disconnect_reason_t::by_application), "Disconnected by application");
    }
    // Nothing is destroyed inside its own callback.
    // The members go only while this object lives; `done` runs either way.
    auto release = callbacks_.wrap([this] {
        channel_.reset();
        connection_.reset();
        flooder_.reset();
        idle_transport_.reset();
    });
    boost::asio::post(io_, [status, release = std::move(release), done = std::move(done_)]() mutable {
        release();
        done(status);
    });
    done_ = nullptr;
}
