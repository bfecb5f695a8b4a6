#pragma once

#include "application.pb.h"
#include "tarnd_appinfo.pb.h"
#include "tarnd_appstat.pb.h"
#include "tarnd_config.pb.h"
#include "tn/brannd/ipc.hpp"
#include "tn/io/message_stream.hpp"

#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>

namespace tn::brannd {

// The daemon's one conversation with BrannD: orders the configuration, asks for the socket
// paths of the sibling daemons, subscribes to application records and reports the daemon's
// own application info and statistics. Answers carry no request identifier: the n-th
// answer of a kind answers the n-th request of that kind. Any failure of the conversation
// closes the tie and goes to its owner.
class tie_t : public ipc_t::delegate_t {
public:
    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        virtual void on_error(std::exception_ptr error) = 0;
    };

    using config_callback_t = std::function<void(std::uint32_t revision, const vl::TarnDConfig& config)>;
    // A null exception and the path, or the refusal and an empty path.
    using socket_callback_t = std::function<void(std::exception_ptr error, const std::string& path)>;
    using appinfo_slot_t = std::function<void(const vl::AppInfo& record)>;

    tie_t(delegate_t* owner, std::unique_ptr<io::message_stream_t> stream);
    tie_t(const tie_t&) = delete;
    tie_t& operator=(const tie_t&) = delete;
    // Drops every queued callback without calling it.
    ~tie_t() override;

    // Every answered configuration is acknowledged with MY_INFO_NOTIFICATION and its
    // revision after the callback has applied it.
    void get_config(config_callback_t callback);
    void request_ncheck_socket(socket_callback_t callback);
    void request_se_socket(socket_callback_t callback);
    void request_url_check_socket(socket_callback_t callback);

    // A subscriber after the first is called at once with the latest record of every
    // application (ascending by application), then with every record as it arrives.
    boost::signals2::connection subscribe_to_appinfo(appinfo_slot_t slot);

    void update_my_info(const vl::TarnDAppInfo& info);
    void send_stat(const vl::TarnDAppStat& stat);

    // Closes the socket and drops the queued configuration orders. Requests made after
    // this are dropped as well, and queued socket-path callbacks are never called.
    void close();

private:
    void on_config(std::uint32_t revision, const vl::TarnDConfig& config) override;
    void on_ncheck_error(const vl::Error& error) override;
    void on_ncheck_socket(const std::string& path) override;
    void on_se_error(const vl::Error& error) override;
    void on_se_socket(const std::string& path) override;
    void on_appinfo(const vl::AppInfo& record) override;
    void on_url_check_error(const vl::Error& error) override;
    void on_url_check_socket(const std::string& path) override;
    void on_error(std::exception_ptr error) override;

    delegate_t* owner_;
    std::unique_ptr<ipc_t> codec_;
    std::list<config_callback_t> config_requests_;
    std::list<socket_callback_t> ncheck_requests_;
    std::list<socket_callback_t> se_requests_;
    std::list<socket_callback_t> url_check_requests_;
    boost::signals2::signal<void(const vl::AppInfo&)> appinfo_signal_;
    bool subscribed_ = false;
    std::map<std::int32_t, vl::AppInfo> records_;  // by vl.Application number
    std::uint32_t last_revision_ = 0;
    vl::TarnDAppInfo own_info_;
};

}  // namespace tn::brannd
