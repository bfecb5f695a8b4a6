#pragma once

#include "tn/channel/channel_provider.hpp"
#include "tn/io/message_stream.hpp"
#include "tn/util/callback_wrapper.hpp"
#include "tn/util/exception.hpp"
#include "tn/util/log.hpp"
#include "tn/util/post_destruction.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace tn::channel {

// The channel of a channel uplink, asked for only when a request finds none: at most one
// channel request is out at a time, and there is no reconnection of its own. The codec made on
// the channel that comes (`codec_t(codec_delegate, stream)`) is kept until a failure.
//
// A failure ends every request that waits: a failed channel request (logged at error as
// "<prefix>channel creation failed: <text>"), a failed link (`link_failed`, logged at error as
// "<prefix><text>"), "No uplink configured" (after `open` without a provider) or "Canceled"
// (`set_provider`). It drops the codec (destroyed in a later turn, so the failing codec's own
// callback may be running), forgets the channel request that is out and the "No uplink
// configured" failure that is posted, then reaches the delegate's `on_channel_failure`. Neither
// delegate operation is ever called from inside `open`.
template <class codec_t>
class on_demand_channel_t : private util::callback_wrapper_t {
public:
    class delegate_t {
    public:
        // A new codec is ready at `codec()`.
        virtual void on_channel_open() = 0;
        // Everything that waits fails with `error`; `codec()` is null.
        virtual void on_channel_failure(const std::exception_ptr& error) = 0;

    protected:
        ~delegate_t() = default;
    };

    // Neither delegate is owned; both must outlive the channel. Asks for nothing yet.
    on_demand_channel_t(boost::asio::io_context& io, delegate_t& delegate, typename codec_t::delegate_t* codec_delegate,
                        std::string log_prefix)
        : io_(io), delegate_(delegate), codec_delegate_(codec_delegate), log_prefix_(std::move(log_prefix)) {}
    on_demand_channel_t(const on_demand_channel_t&) = delete;
    on_demand_channel_t& operator=(const on_demand_channel_t&) = delete;
    // Drops the channel request that is out and a posted failure, and destroys the codec,
    // without calling the delegate.
    ~on_demand_channel_t() { callback_wrapper_t::cancel(); }

    // Installs the provider (null: no uplink configured) and fails with "Canceled". Nothing is
    // asked for until the next `open`.
    void set_provider(std::unique_ptr<channel_provider_t> provider) {
        provider_ = std::move(provider);
        fail(std::make_exception_ptr(std::runtime_error("Canceled")));
    }

    // Null while there is no channel.
    codec_t* codec() const { return codec_.get(); }

    // For a request that found no codec: asks the provider for a channel unless a request is
    // already out; without a provider, fails with "No uplink configured" in a later turn.
    void open() {
        if (!provider_) {
            // Dropped by any failure before it runs: the requests it would fail are failed then,
            // and a request made after a provider came is not hit.
            boost::asio::post(io_, wrap([this] {
                                  fail(std::make_exception_ptr(channel_provider_t::error_t("No uplink configured")));
                              }));
            return;
        }
        if (requesting_) {
            return;
        }
        util::log_debug(log_prefix_, "requesting channel");
        requesting_ = true;
        provider_->get_channel(wrap([this](std::exception_ptr error, std::unique_ptr<io::message_stream_t> stream) {
            on_channel(std::move(error), std::move(stream));
        }));
    }

    // The codec's link has failed: logged, then a failure.
    void link_failed(const std::exception_ptr& error) {
        util::log_error(log_prefix_, util::exception_message(error));
        fail(error);
    }

private:
    void on_channel(std::exception_ptr error, std::unique_ptr<io::message_stream_t> stream) {
        requesting_ = false;
        if (error) {
            util::log_error(log_prefix_, "channel creation failed: ", util::exception_message(error));
            fail(error);
            return;
        }
        util::log_debug(log_prefix_, "channel created");
        if (codec_) {
            util::post_destruction(io_, std::move(codec_));
        }
        codec_ = std::make_unique<codec_t>(codec_delegate_, std::move(stream));
        delegate_.on_channel_open();
    }

    // Cancels the token as well: a posted "No uplink configured" failure and a channel request
    // of an earlier provider then do nothing, so neither can hit requests made from now on.
    void fail(const std::exception_ptr& error) {
        if (codec_) {
            util::post_destruction(io_, std::move(codec_));
        }
        requesting_ = false;
        callback_wrapper_t::cancel();
        delegate_.on_channel_failure(error);
    }

    boost::asio::io_context& io_;
    delegate_t& delegate_;
    typename codec_t::delegate_t* codec_delegate_;
    std::string log_prefix_;
    std::unique_ptr<channel_provider_t> provider_;
    bool requesting_ = false;
    std::unique_ptr<codec_t> codec_;
};

}  // namespace tn::channel
