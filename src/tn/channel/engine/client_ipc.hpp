#pragma once

#include "remote_engine.pb.h"
#include "tn/channel/engine/protocol.pb.h"
#include "tn/io/ipc_link.hpp"
#include "tn/io/message_stream.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

namespace tn::channel::engine {

// The serving end of one engine channel: parses the channel client's messages into one call
// of the delegate each and writes the uplink's messages. Any failure of the link or of a
// received message (a delegate's exception included) closes the link and goes to
// `on_link_error` once.
class client_ipc_t : private io::ipc_link_t::delegate_t {
public:
    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        virtual void on_start_session(std::uint32_t session_id, vl::StartSession message) = 0;
        virtual void on_call_received(std::uint32_t session_id, vl::Call call) = 0;
        virtual void on_callback_result(std::uint32_t session_id, vl::CallbackResult result) = 0;
        virtual void on_update_session(std::uint32_t session_id, vl::UpdateSession message) = 0;
        virtual void on_alarm(std::uint32_t session_id, vl::Alarm alarm) = 0;
        virtual void on_aux_start_session(const std::string& id, StartSession message) = 0;
        virtual void on_aux_data(const std::string& id, Data data) = 0;
        virtual void on_aux_alarm(const std::string& id, Alarm alarm) = 0;
        virtual void on_subscribe() = 0;
        virtual void on_unsubscribe() = 0;
        // The link is closed; the delegate may destroy the codec here, and nothing of the
        // codec is touched after this returns.
        virtual void on_link_error(std::exception_ptr error) = 0;
    };

    // Starts receiving at once; `name` begins every trace line.
    // Receiving holds while more answers than the link's back-pressure mark are unread (see
    // ipc_link_t).
    client_ipc_t(delegate_t* delegate, std::unique_ptr<io::message_stream_t> stream, std::string name);
    ~client_ipc_t() override;

    const std::string& name() const { return name_; }
    // The stream's executor, for the delegate's own posted work.
    const boost::asio::any_io_executor& executor() const { return executor_; }

    // Each queues one message; after a failure nothing is sent any more.
    void send_callback(std::uint32_t session_id, const vl::Callback& callback);
    void send_call_result(std::uint32_t session_id, const vl::CallResult& result);
    void send_call_result_part(std::uint32_t session_id, const vl::CallResultPart& part);
    void send_scan_info(std::uint32_t session_id, const vl::ScanFileInfo& info);
    void send_alarm(std::uint32_t session_id, const vl::Alarm& alarm);
    void send_aux_alarm(const std::string& id, const Alarm& alarm);
    void send_info(const Info& info);

private:
    void on_message(const char* data, int size) override;
    void on_error(std::exception_ptr error) override;
    void handle(const char* data, int size);
    void send(const UplinkMessage& message);
    vl::EngineToShell& engine_message(UplinkMessage& message, std::uint32_t session_id);

    delegate_t* delegate_;
    boost::asio::any_io_executor executor_;
    std::unique_ptr<io::ipc_link_t> link_;
    std::string name_;
};

}  // namespace tn::channel::engine
