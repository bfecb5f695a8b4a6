#pragma once

#include "tn/adaptor/se/client_ipc.hpp"
#include "tn/adaptor/se/scan_options.hpp"
#include "tn/channel/engine/remote_scanner.hpp"
#include "tn/io/local_clients.hpp"
#include "tn/io/message_stream.hpp"

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <optional>
#include <string>

namespace tn::adaptor::se {

// The local scanning clients of the scan-engine adaptor: every file scan runs through the
// remote scanner, that is on the uplink node's engine; boot scans are refused. Scans of one
// client are independent and answered as each finishes. A client leaves on any failure of
// its connection; its scans are cancelled then and never answered. Clients are named
// "SE adaptor client N" and counted in and out as io::local_clients_t says.
class clients_t {
public:
    class client_entry_t;
    using counters_t = io::local_clients_t<client_entry_t>::counters_t;

    // The scanner is not owned and must outlive the set.
    clients_t(boost::asio::io_context& io, channel::engine::remote_scanner_t& scanner, counters_t counters);
    clients_t(const clients_t&) = delete;
    clients_t& operator=(const clients_t&) = delete;
    // Counts the clients still connected out and destroys them.
    ~clients_t();

    // The client's codec starts receiving at once.
    void add_client(std::unique_ptr<io::message_stream_t> stream);

private:
    channel::engine::remote_scanner_t& scanner_;
    io::local_clients_t<client_entry_t> clients_;
};

// One local client. It is destroyed in a later turn of the event loop after it left the set,
// so it may leave from inside its codec's callbacks.
class clients_t::client_entry_t final : public client_ipc_t::delegate_t {
public:
    client_entry_t(io::local_clients_t<client_entry_t>::position_t position, std::string name, clients_t& owner,
                   std::unique_ptr<io::message_stream_t> stream);
    // Cancels the scans still running and drops the info subscription.
    ~client_entry_t() override;

private:
    using scan_handle_t = channel::engine::remote_scanner_t::scan_handle_t;
    using pending_scans_t = std::list<scan_handle_t>;

    void on_scan_file_request(std::uint32_t serial, const ::se::ScanFileRequest& request,
                              std::optional<::se::Priority> priority) override;
    void on_scan_boot_request(std::uint32_t serial, const ::se::ScanBootRequest& request,
                              std::optional<::se::Priority> priority) override;
    void on_subscribe_info() override;
    void on_unsubscribe_info() override;
    void on_error(std::exception_ptr error) override;
    void on_scan_result(pending_scans_t::iterator slot, std::uint32_t serial, const ::se::ScanFileRequest& request,
                        std::exception_ptr error, vl::ScanReport report);
    void cancel_scans();
    void unsubscribe();

    io::local_clients_t<client_entry_t>::position_t position_;
    clients_t& owner_;
    client_ipc_t codec_;
    pending_scans_t pending_scans_;
    std::optional<channel::engine::remote_scanner_t::subscription_t> subscription_;
};

}  // namespace tn::adaptor::se
