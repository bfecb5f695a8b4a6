#pragma once

#include "list.pb.h"
#include "tn/io/message_stream.hpp"
#include "tn/urlcheck/ipc.hpp"
#include "tn/util/callback_wrapper.hpp"
#include "tn/util/wait_timer.hpp"

#include <boost/asio/io_context.hpp>

#include <google/protobuf/repeated_field.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>

namespace tn::urlcheck {

// The daemon's client of the suite's URL checker. Checks are numbered by serial, written as
// soon as a connection exists without waiting for earlier answers, and matched with their
// answers by serial in whatever order these come. One connection serves every check; it is
// asked for when a check finds none, and closed once `idle_time` has passed after the last
// answer with nothing pending. A check has no time limit of its own: it waits for its
// answer, the failure of the connection or the destruction of the client.
class urlcheck_t : public ipc_t::delegate_t {
public:
    using link_callback_t = std::function<void(std::exception_ptr error, std::unique_ptr<io::message_stream_t>)>;

    // Where connections come from.
    class link_provider_t {
    public:
        virtual ~link_provider_t() = default;
        // Calls `callback` once, later (never from inside this call), with a null exception
        // and a connected stream, or with the failure and no stream.
        virtual void get_urlcheck_link(link_callback_t callback) = 0;
    };

    // A null exception, the categories (vl.UrlCategory numbers) and the legal URL (empty when
    // none was given); or the failure, no categories and an empty URL. A result whose error
    // is not EC_OK fails that check alone, with a boost::system::system_error of that code in
    // the "vl.Error" category; what else the result carries is not used.
    using result_callback_t =
        std::function<void(std::exception_ptr error, const google::protobuf::RepeatedField<int>& categories,
                           const std::string& legal_url)>;

    static constexpr std::chrono::milliseconds default_idle_time = std::chrono::seconds(180);

    // The provider is not owned and must outlive the client. The idle time runs on a steady
    // timer of `io`.
    urlcheck_t(boost::asio::io_context& io, link_provider_t& provider,
               std::chrono::milliseconds idle_time = default_idle_time);
    // The same with the idle time on `idle_timer`, which the client owns from here on.
    urlcheck_t(link_provider_t& provider, std::chrono::milliseconds idle_time,
               std::unique_ptr<util::wait_timer_t> idle_timer);
    urlcheck_t(const urlcheck_t&) = delete;
    urlcheck_t& operator=(const urlcheck_t&) = delete;
    // Closes the connection and drops every check without calling its callback.
    ~urlcheck_t() override;

    // Starts one check of `url`, sent as it is. The callback is called exactly once, later
    // (never from inside this call), unless the client is destroyed first; it may start
    // further checks but must not destroy the client.
    void check_url(const std::string& url, const vl::IPAddressList& addresses, result_callback_t callback);

private:
    struct queued_check_t {
        std::uint32_t serial;
        std::string url;
        vl::IPAddressList addresses;
    };

    void obtain_link();
    void on_link(std::exception_ptr error, std::unique_ptr<io::message_stream_t> stream);
    void on_response(std::uint32_t serial, const uc::UrlResult& result) override;
    void on_link_error(std::exception_ptr error) override;
    void fail_all(std::exception_ptr error);
    void restart_idle_timer();
    void on_idle_timer(const boost::system::error_code& error);

    util::callback_wrapper_t token_;
    std::unique_ptr<util::wait_timer_t> idle_timer_;
    std::chrono::milliseconds idle_time_;
    std::unique_ptr<ipc_t> link_;
    link_provider_t& provider_;
    bool obtaining_ = false;
    std::uint32_t last_serial_ = 0;
    std::map<std::uint32_t, result_callback_t> pending_;  // sent or not, by serial
    std::list<queued_check_t> queue_;                     // not sent yet: there was no connection
};

}  // namespace tn::urlcheck
