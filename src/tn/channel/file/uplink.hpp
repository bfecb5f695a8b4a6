#pragma once

#include "tn/channel/channel_provider.hpp"
#include "tn/channel/file/protocol.pb.h"
#include "tn/channel/file/uplink_ipc.hpp"
#include "tn/channel/file/verdict.hpp"
#include "tn/channel/on_demand_channel.hpp"

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace tn::channel::file {

// This node's client of the file channel: asks the uplink node for verdicts on local files
// by SHA-1 and size and serves the uplink's requests for their pieces. Requests for the
// same SHA-1 share one interest: one assist, one answer for all of them. A channel is asked
// for only when an interest finds none, as on_demand_channel_t says.
//
// Every callback runs exactly once, later (never from inside `ask`): with the verdict, or
// the failure that ends its wait (a lost or broken channel, a failed channel request, a
// piece that could not be read, "No uplink configured" without a provider, "Canceled" by a
// new provider). A cancelled request's callback never runs; destroying the uplink drops
// every waiting request without calling it.
class uplink_t : public uplink_ipc_t::delegate_t, private on_demand_channel_t<uplink_ipc_t>::delegate_t {
public:
    // The content of one local file, read when the uplink node asks for a piece of it.
    class content_t {
    public:
        virtual ~content_t() = default;
        // Exactly `size` bytes from `offset`, or an exception.
        virtual std::string read(std::uint64_t offset, std::uint64_t size) = 0;
    };

    using callback_t = std::function<void(std::exception_ptr error, const verdict_t& verdict)>;
    using request_id_t = std::uint64_t;

    // The largest piece served to the uplink node; a larger request is refused with an error
    // piece (the serving side asks for 32768 bytes at a time).
    static constexpr std::uint64_t max_piece_size = 1024 * 1024;

    explicit uplink_t(boost::asio::io_context& io);
    uplink_t(const uplink_t&) = delete;
    uplink_t& operator=(const uplink_t&) = delete;
    ~uplink_t() override;

    // Installs the provider (null: no uplink configured) and fails every waiting request with
    // "Canceled". Nothing is requested until the next `ask`.
    void set_provider(std::unique_ptr<channel_provider_t> provider);

    // `content` is not owned and must stay until the callback ran or the request was cancelled.
    request_id_t ask(const std::string& sha1, std::uint64_t size, content_t& content, callback_t callback);

    // Drops the request; the last request of an interest tells the uplink node it is no longer
    // wanted. An unknown or finished request is ignored.
    void cancel(request_id_t request);

private:
    struct request_t {
        std::string sha1;
        content_t* content;
        callback_t callback;
    };
    struct interest_t {
        std::uint64_t size;
        std::set<request_id_t> requests;  // in the order they were made
    };

    void on_answer_received(const Answer& answer) override;
    void on_get_file_received(const GetFile& get_file) override;
    void on_link_error(std::exception_ptr error) override;
    void on_channel_open() override;
    void on_channel_failure(const std::exception_ptr& error) override;

    void send_assist(const std::string& sha1, std::uint64_t size);
    void finish(const std::string& sha1, const std::exception_ptr& error, const verdict_t& verdict);

    on_demand_channel_t<uplink_ipc_t> channel_;
    std::map<std::string, interest_t> interests_;  // by SHA-1, sent or not
    std::map<request_id_t, request_t> requests_;
    request_id_t last_request_ = 0;
};

}  // namespace tn::channel::file
