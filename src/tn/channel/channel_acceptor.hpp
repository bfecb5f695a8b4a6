#pragma once

#include "tn/channel/channel_descriptor.hpp"
#include "tn/io/message_stream.hpp"
#include "tn/link/link.hpp"
#include "tn/link/link_store.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/signals2/connection.hpp>

#include <exception>
#include <list>
#include <memory>

namespace tn::channel {

// Accepts the channels of one type on every node link of the store, now and later: each
// request whose properties pass the version rule and that the delegate takes becomes a
// message stream handed to the delegate.
class channel_acceptor_t {
public:
    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        // Null accepts; an exception refuses the channel with it.
        virtual std::exception_ptr check_channel(link::link_store_t::iterator link) = 0;
        virtual void on_channel(link::link_store_t::iterator link, std::unique_ptr<io::message_stream_t> stream) = 0;
    };

    channel_acceptor_t(delegate_t& delegate, boost::asio::io_context& io, link::link_store_t& store,
                       const channel_descriptor_t& descriptor);
    channel_acceptor_t(const channel_acceptor_t&) = delete;
    channel_acceptor_t& operator=(const channel_acceptor_t&) = delete;
    // Unregisters from every link it still serves.
    ~channel_acceptor_t();

private:
    class acceptor_entry_t;
    using entry_list_t = std::list<std::unique_ptr<acceptor_entry_t>>;

    void on_link_added(link::link_store_t::iterator link);

    delegate_t& delegate_;
    boost::asio::io_context& io_;
    link::link_store_t& store_;
    const channel_descriptor_t& descriptor_;
    boost::signals2::scoped_connection new_link_connection_;
    entry_list_t entries_;
};

}  // namespace tn::channel
