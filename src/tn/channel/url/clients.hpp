#pragma once

#include "tn/channel/url/client_ipc.hpp"
#include "tn/channel/url/protocol.pb.h"
#include "tn/io/local_clients.hpp"
#include "tn/io/message_stream.hpp"
#include "tn/urlcheck/urlcheck.hpp"
#include "tn/util/callback_wrapper.hpp"

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

namespace tn::channel::url {

// The downstream nodes' URL channels on the answering node: every check that arrives goes to
// this node's URL checker (never on to its own uplink), and its answer goes back as the
// category mask or as an Error. A client does not wait for one answer before passing on the
// next check. A channel that fails or sends what it must not leaves the set; answers for a
// client that has gone are dropped. Clients are counted in and out as io::local_clients_t
// says, except that the set's destruction counts nothing.
class clients_t {
public:
    class client_t;
    using counters_t = io::local_clients_t<client_t>::counters_t;

    // The URL checker is not owned and must outlive the set.
    clients_t(boost::asio::io_context& io, urlcheck::urlcheck_t& checker, counters_t counters = {});
    clients_t(const clients_t&) = delete;
    clients_t& operator=(const clients_t&) = delete;
    // Destroys the clients without counting them out.
    ~clients_t();

    // A downstream node's channel under the caller's name; its codec starts receiving at once.
    void add_client(std::unique_ptr<io::message_stream_t> stream, std::string name);
    // Counts every client out, then destroys them all.
    void clear();

    std::size_t client_count() const { return clients_.size(); }

private:
    urlcheck::urlcheck_t& checker_;
    io::local_clients_t<client_t> clients_;
};

// One downstream node's URL channel. It is destroyed in a later turn of the event loop after it
// left the set, so it may leave from inside its codec's callbacks.
class clients_t::client_t : public client_ipc_t::delegate_t, private util::callback_wrapper_t {
public:
    client_t(io::local_clients_t<client_t>::position_t position, std::string name, clients_t& owner,
             std::unique_ptr<io::message_stream_t> stream);
    ~client_t() override;

private:
    friend class clients_t;

    void on_check_url_received(const CheckUrl& check) override;
    void on_link_error(std::exception_ptr error) override;
    void reply(std::uint32_t serial, const std::exception_ptr& error,
               const google::protobuf::RepeatedField<int>& categories, const std::string& legal_url);

    io::local_clients_t<client_t>::position_t position_;
    clients_t& owner_;
    client_ipc_t codec_;
};

}  // namespace tn::channel::url
