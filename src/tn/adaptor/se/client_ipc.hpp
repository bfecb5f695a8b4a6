#pragma once

#include "scan_report.pb.h"
#include "se_appinfo.pb.h"
#include "se_client_ipc.pb.h"
#include "tn/io/ipc_link.hpp"
#include "tn/io/message_stream.hpp"

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace tn::adaptor::se {

// The server end of the scanning engine's client protocol for one local scanning client:
// receives SCAN_FILE_REQUEST, SCAN_BOOT_REQUEST, SUBSCRIBE_INFO and UNSUBSCRIBE_INFO, checks
// them and hands each to the delegate; writes results, progress and engine information. The
// first failure (of the link, a message that does not parse or breaks the protocol, an
// exception of the delegate) destroys the link and reaches the delegate once through
// `on_error`; sends after that do nothing.
class client_ipc_t : private io::ipc_link_t::delegate_t {
public:
    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        // `priority` is absent when the client sent none.
        virtual void on_scan_file_request(std::uint32_t serial, const ::se::ScanFileRequest& request,
                                          std::optional<::se::Priority> priority) = 0;
        virtual void on_scan_boot_request(std::uint32_t serial, const ::se::ScanBootRequest& request,
                                          std::optional<::se::Priority> priority) = 0;
        virtual void on_subscribe_info() = 0;
        virtual void on_unsubscribe_info() = 0;
        // The link is closed; the delegate may destroy the codec here, and nothing of the
        // codec is touched after this returns.
        virtual void on_error(std::exception_ptr error) = 0;
    };

    // Process-wide: with it on, every message sent and received is logged at debug.
    static bool debug_ipc;

    // Receiving starts at once; `name` begins every trace line.
    // Receiving holds while more answers than the link's back-pressure mark are unread.
    client_ipc_t(delegate_t* delegate, std::unique_ptr<io::message_stream_t> stream, std::string name);

    const std::string& name() const { return name_; }

    // Each queues one message.
    void send_scan_file_result(std::uint32_t serial, const vl::ScanReport& report);
    void send_scan_file_info(std::uint32_t serial, const ::se::ScanFileInfo& info);
    void send_scan_boot_result(std::uint32_t serial, const vl::ScanReport& report);
    void send_info_notification(const vl::SEAppInfo& info);

private:
    void on_message(const char* data, int size) override;
    void on_error(std::exception_ptr error) override;
    void handle(const char* data, int size);
    void send(const ::se::ServerMessage& message);
    void fail(std::exception_ptr error);

    delegate_t* delegate_;
    std::unique_ptr<io::ipc_link_t> link_;
    std::string name_;
};

}  // namespace tn::adaptor::se
