#pragma once

#include "brannd_tarnd_ipc.pb.h"
#include "tn/io/ipc_link.hpp"
#include "tn/io/message_stream.hpp"

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

namespace tn::brannd {

// The codec of the conversation with BrannD: serialises the daemon's requests and
// notifications, and parses, checks and dispatches what BrannD sends. Any failure, of the
// stream or of a received message, destroys the link and is reported once; the codec is
// dead afterwards and its senders must not be called again.
class ipc_t : public io::ipc_link_t::delegate_t {
public:
    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        virtual void on_config(std::uint32_t revision, const vl::TarnDConfig& config) = 0;
        virtual void on_ncheck_error(const vl::Error& error) = 0;
        virtual void on_ncheck_socket(const std::string& path) = 0;
        virtual void on_se_error(const vl::Error& error) = 0;
        virtual void on_se_socket(const std::string& path) = 0;
        virtual void on_appinfo(const vl::AppInfo& record) = 0;
        virtual void on_url_check_error(const vl::Error& error) = 0;
        virtual void on_url_check_socket(const std::string& path) = 0;
        // The codec is dead; the delegate may destroy it here.
        virtual void on_error(std::exception_ptr error) = 0;
    };

    // Starts receiving at once.
    ipc_t(delegate_t* delegate, std::unique_ptr<io::message_stream_t> stream);
    ipc_t(const ipc_t&) = delete;
    ipc_t& operator=(const ipc_t&) = delete;
    // Closes the socket; nothing more is reported.
    ~ipc_t() override;

    void send_get_config_request();
    void send_my_info_notification(std::uint32_t revision, const vl::TarnDAppInfo& info);
    void send_my_stat_notification(const vl::TarnDAppStat& stat);
    void send_get_ncheck_request();
    void send_get_se_request();
    void send_subscribe_to_appinfo();
    void send_get_url_check_request();

private:
    void on_message(const char* data, int size) override;
    void on_error(std::exception_ptr error) override;

    void dispatch(const vl::Brannd2TarnDMessage& message);
    void send(vl::TarnD2BranndMessage::MessageTag tag);
    void send(const vl::TarnD2BranndMessage& message);

    delegate_t* delegate_;
    std::unique_ptr<io::ipc_link_t> link_;
};

}  // namespace tn::brannd
