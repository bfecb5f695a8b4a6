#pragma once

#include "vl/ssh/connection/channel_id_allocator.hpp"
#include "vl/ssh/connection/channel_impl.hpp"
#include "vl/ssh/util/in_payload.hpp"

#include <boost/asio/io_context.hpp>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vl::ssh::connection {

// The open channels of one connection by local id: sends and receives the channel messages
// (numbers 93 to 100) and closes channels in both directions.
class channels_map_t {
public:
    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        virtual void send_packet(std::string payload) = 0;
        // A data message: `head` followed by the first `length` bytes of `body`.
        virtual void send_data_packet(std::string_view head, const std::vector<boost::asio::const_buffer>& body,
                                      std::size_t length) = 0;
        virtual bool output_congested() const = 0;
    };

    // The connection-side half of one channel; it lives until the peer's CLOSE, also after
    // the local side closed.
    class open_channel_t : public channel_impl_t::delegate_t {
    public:
        open_channel_t(channels_map_t& map, channel_id_allocator_t::handle_t id, std::uint32_t remote_id)
            : id_(std::move(id)), remote_id_(remote_id), map_(map) {}

        void send_data(const std::vector<boost::asio::const_buffer>& data, std::size_t length,
                       std::uint32_t type) override;
        void send_request(const std::string& type, bool want_reply, const std::string& data) override;
        void send_reply(bool success) override;
        void send_window_adjust(std::uint32_t add) override;
        void close() override;
        bool output_congested() const override { return map_.delegate_.output_congested(); }

        std::uint32_t local_id() const { return static_cast<std::uint32_t>(id_.id()); }
        std::uint32_t remote_id() const { return remote_id_; }
        channel_impl_t* channel() const { return channel_; }
        void attach(channel_impl_t* channel) { channel_ = channel; }
        // A message's number and recipient channel, to which its fields are appended.
        std::string header(std::uint8_t number) const;

    private:
        channel_id_allocator_t::handle_t id_;
        std::uint32_t remote_id_;
        channels_map_t& map_;
        channel_impl_t* channel_ = nullptr;
    };

    channels_map_t(boost::asio::io_context& io, delegate_t& delegate) : io_(io), delegate_(delegate) {}
    // Finishes the channels still attached, so that none outlives the map attached to it.
    ~channels_map_t();

    // Creates a channel that the caller owns from then on.
    std::unique_ptr<channel_t> open(channel_id_allocator_t::handle_t id, std::uint32_t remote_id,
                                    const channel_params_t& local, const channel_params_t& remote);
    // One received channel message: its number and the payload after the number.
    void message_received(std::uint8_t number, util::in_payload_t& in);
    // Finishes every attached channel with `error` and forgets every channel.
    void fail_all(const boost::system::error_code& error);
    // The connection's output has drained: writes held back by congestion try again.
    void resume_writes();

private:
    boost::asio::io_context& io_;
    delegate_t& delegate_;
    std::map<std::uint32_t, std::unique_ptr<open_channel_t>> channels_;
};

}  // namespace vl::ssh::connection
