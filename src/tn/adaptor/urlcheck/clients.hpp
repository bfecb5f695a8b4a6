#pragma once

#include "tn/adaptor/urlcheck/client_ipc.hpp"
#include "tn/channel/url/uplink.hpp"
#include "tn/io/local_clients.hpp"
#include "tn/io/message_stream.hpp"
#include "tn/util/callback_wrapper.hpp"

#include <boost/asio/io_context.hpp>

#include <exception>
#include <memory>
#include <string>

namespace tn::adaptor::urlcheck {

// The local URL-check clients of the adaptor: every check goes through the URL channel uplink
// to the uplink node, and its answer, filtered by the categories the client asked for, goes
// back as CHECK_URL_RESPONSE under the client's serial, in the order the answers come. A
// client leaves on any failure of its connection; answers for a client that has gone are
// dropped. Clients are named "UrlCheck adaptor client N" and counted in and out as
// io::local_clients_t says; without counters nothing is counted.
class clients_t {
public:
    class client_entry_t;
    using counters_t = io::local_clients_t<client_entry_t>::counters_t;

    // The uplink is not owned and must outlive the set.
    clients_t(boost::asio::io_context& io, channel::url::uplink_t& uplink, counters_t counters = {});
    clients_t(const clients_t&) = delete;
    clients_t& operator=(const clients_t&) = delete;
    // Counts the clients still connected out and destroys them.
    ~clients_t();

    // The client's codec starts receiving at once.
    void add_client(std::unique_ptr<io::message_stream_t> stream);
    // As above, under a name of the caller's.
    void add_client(std::unique_ptr<io::message_stream_t> stream, std::string name);

private:
    channel::url::uplink_t& uplink_;
    io::local_clients_t<client_entry_t> clients_;
};

// One local client. It is destroyed in a later turn of the event loop after it left the set,
// so it may leave from inside its codec's callbacks.
class clients_t::client_entry_t : public client_ipc_t::delegate_t, private util::callback_wrapper_t {
public:
    client_entry_t(io::local_clients_t<client_entry_t>::position_t position, std::string name, clients_t& owner,
                   std::unique_ptr<io::message_stream_t> stream);
    ~client_entry_t() override;

private:
    void on_check_url_request(std::uint32_t serial, const std::string& url, const vl::IPAddressList& addresses,
                              const client_ipc_t::categories_t& categories) override;
    void on_check_decoded_url_request(std::uint32_t serial, const uc::DecodedUrl& url,
                                      const vl::IPAddressList& addresses,
                                      const client_ipc_t::categories_t& categories) override;
    void on_link_error(std::exception_ptr error) override;

    io::local_clients_t<client_entry_t>::position_t position_;
    clients_t& owner_;
    client_ipc_t codec_;
};

}  // namespace tn::adaptor::urlcheck
