#pragma once

#include "tn/io/message_stream.hpp"
#include "tn/remote_engine/engine.hpp"
#include "tn/se/ipc.hpp"
#include "tn/util/callback_wrapper.hpp"
#include "tn/util/wait_timer.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>

namespace tn::se {

// The client of the local scanning engine: a session engine named "ScanEngine" whose
// transport is one connection to the engine, made when the first session needs it and
// closed once no session has been active for the idle time limit (or when it fails).
class se_t : public remote_engine::engine_t, private ipc_t::delegate_t {
public:
    // Where connections come from: calls the callback once, with an error or a stream.
    class link_provider_t {
    public:
        using link_callback_t =
            std::function<void(std::exception_ptr error, std::unique_ptr<io::message_stream_t> stream)>;
        virtual ~link_provider_t() = default;
        virtual void get_se_link(link_callback_t callback) = 0;
    };

    static constexpr std::chrono::seconds default_idle_time_limit{180};

    // Makes no connection. The provider is not owned and must outlive the client. The idle
    // time limit runs on a steady timer of `io`.
    se_t(boost::asio::io_context& io, link_provider_t& provider,
         std::chrono::milliseconds idle_time_limit = default_idle_time_limit);
    // The same with the idle time limit on `idle_timer`, which the client owns from here on.
    se_t(boost::asio::io_context& io, link_provider_t& provider, std::chrono::milliseconds idle_time_limit,
         std::unique_ptr<util::wait_timer_t> idle_timer);
    // Closes the connection without failing the sessions, which are dropped uncompleted.
    ~se_t() override;

private:
    void get_ipc(ipc_completion_t completion) override;
    void on_busy() override;
    void on_idle() override;
    void on_error(std::exception_ptr error) override;

    void restart_idle_timer();
    void on_idle_timer(const boost::system::error_code& error);
    void drop_connection(std::exception_ptr error);

    std::unique_ptr<util::wait_timer_t> idle_timer_;
    // Guards the idle timer's wait; destroyed before the timer, so a wait the timer ends on its
    // destruction is dropped.
    util::callback_wrapper_t token_;
    link_provider_t& provider_;
    std::unique_ptr<ipc_t> connection_;
    bool idle_ = true;
    std::chrono::milliseconds idle_time_limit_;
};

}  // namespace tn::se
