/*
 * Connects local scanning clients to one shared remote scanner. Each entry owns a codec, turns its
 * requests into scans or a subscription, and sends results back under the serial of the request.
 * The scanner's callbacks point into the entry, so scans must be cancelled and the subscription
 * dropped before it goes away. Both the error path and the destructor do this, and the second pass
 * finds nothing left to do.
 */
#include "tn/adaptor/se/clients.hpp"

#include "tn/channel/channel_provider.hpp"
#include "tn/util/exception.hpp"
#include "tn/util/log.hpp"

#include <filesystem>
#include <utility>

namespace tn::adaptor::se {

namespace {

// The path in double quotes, a double quote or ampersand inside preceded by an ampersand.
std::string quoted(const std::string& path) {
    // The path a"b&c becomes "a&"b&&c".
    std::string text = "\"";
    for (const char c : path) {
        if (c == '"' || c == '&') {
            text += '&';
        }
        text += c;
    }
    text += '"';
    return text;
}

// Searches nested items depth first, so a detection deep inside a container counts although the
// outer report lists none.
bool has_detections(const vl::ScanReport& report) {
    if (report.virus_size() > 0) {
        return true;
    }
    for (const vl::ScanReport& item : report.item()) {
        if (has_detections(item)) {
            return true;
        }
    }
    return false;
}

// Rethrowing lets the exception's type choose the answer: a channel provider error means the
// engine cannot be reached now, and the rest is left to make_scan_error. The pointer must not be
// null.
vl::ScanError scan_error_of(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const channel::channel_provider_t::error_t&) {
        return vl::SE_ENGINE_NOT_READY;
    } catch (...) {
        return channel::engine::make_scan_error(error);
    }
}

// The report a failed scan answers with. The engine's own error stands; detections the
// engine reported before it gave up stay in the report beside the error.
vl::ScanReport failed_scan_report(const std::string& path, bool heuristic_analysis, const std::exception_ptr& error,
                                  vl::ScanReport report) {
    if (report.has_error()) {
        return report;
    }
    // With no detection to keep, the partial report is emptied, and the two checks below then fill
    // in the object and the heuristic flag from the request. A report kept for its detections
    // retains the engine's values where it has them.
    if (!has_detections(report)) {
        report.Clear();
    }
    if (!report.has_object()) {
        report.set_object(path);
    }
    if (!report.has_heuristic_analysis()) {
        report.set_heuristic_analysis(heuristic_analysis);
    }
    report.set_error(scan_error_of(error));
    return report;
}

vl::ScanReport error_report(const std::string& path, vl::ScanError error) {
    vl::ScanReport report;
    report.set_object(path);
    report.set_error(error);
    return report;
}

}  // namespace

clients_t::clients_t(boost::asio::io_context& io, channel::engine::remote_scanner_t& scanner, counters_t counters)
    : scanner_(scanner), clients_(io, "SE adaptor client", std::move(counters)) {}

clients_t::~clients_t() = default;

void clients_t::add_client(std::unique_ptr<io::message_stream_t> stream) { clients_.add(*this, std::move(stream)); }

clients_t::client_entry_t::client_entry_t(io::local_clients_t<client_entry_t>::position_t position, std::string name,
                                          clients_t& owner, std::unique_ptr<io::message_stream_t> stream)
    : position_(position), owner_(owner), codec_(this, std::move(stream), std::move(name)) {
    // `name` has been moved into the codec, so log lines read it back from there.
    util::log_info(codec_.name(), ": started");
}

// Needed for entries destroyed while still connected. The scanner outlives them and would
// otherwise keep callbacks to a dead object.
clients_t::client_entry_t::~client_entry_t() {
    cancel_scans();
    unsubscribe();
    util::log_info(codec_.name(), ": stopped");
}

void clients_t::client_entry_t::on_scan_file_request(std::uint32_t serial, const ::se::ScanFileRequest& request,
                                                     std::optional<::se::Priority> priority) {
    const std::string& path = request.path();
    util::log_info(codec_.name(), ": scan ", path);
    // A relative path such as "tmp/a" is answered here without starting a scan, and the connection
    // stays open.
    if (!std::filesystem::path(path).has_root_directory()) {
        codec_.send_scan_file_result(serial, error_report(path, vl::SE_PATH_NOT_ABSOLUTE));
        return;
    }
    // A missing priority is passed on as missing, not replaced by a default.
    std::optional<std::int32_t> scan_priority;
    if (priority) {
        scan_priority = engine_priority(*priority);
    }
    // The slot is created before the scan so that the callback can capture it, and list iterators
    // stay valid while other scans come and go. The returned handle is stored afterwards, so
    // scan_file must not deliver the result before it returns.
    const auto slot = pending_scans_.insert(pending_scans_.end(), scan_handle_t{});
    *slot = owner_.scanner_.scan_file(
        path, make_scan_options(request), scan_priority,
        [this, slot, serial, path, heuristic_analysis = request.heuristic_analysis()](std::exception_ptr error,
                                                                                      vl::ScanReport report) {
            // Removed before answering, so that a later cancel_scans does not cancel a finished
            // scan.
            pending_scans_.erase(slot);
            if (error) {
                util::log_info(codec_.name(), ": cannot scan ", quoted(path), ": ", util::exception_message(error));
                // The report passed along with an error may be partial, and is completed here.
                report = failed_scan_report(path, heuristic_analysis, error, std::move(report));
            }
            codec_.send_scan_file_result(serial, report);
        },
        [this, serial](vl::ScanFileInfo info) {
            ::se::ScanFileInfo progress;
            *progress.mutable_object() = std::move(*info.mutable_object());
            // Only the object is carried over from the engine's progress message.
            codec_.send_scan_file_info(serial, progress);
        });
}

// The refusal is sent as a result under the request's serial, so the client gets its answer and
// stays connected.
void clients_t::client_entry_t::on_scan_boot_request(std::uint32_t serial, const ::se::ScanBootRequest& request,
                                                     std::optional<::se::Priority>) {
    codec_.send_scan_boot_result(serial, error_report(request.path(), vl::SE_UNEXPECTED_ERROR));
}

void clients_t::client_entry_t::on_subscribe_info() {
    util::log_info(codec_.name(), ": subscribe info");
    // A repeated request replaces the old subscription; without this its handle would be
    // overwritten and the client notified twice.
    unsubscribe();
    subscription_ = owner_.scanner_.subscribe_info([this](const vl::SEAppInfo& se_info, const std::string&) {
        // Information without a core fingerprint is not passed on to the client.
        if (se_info.has_core_fingerprint()) {
            codec_.send_info_notification(se_info);
        }
    });
}

void clients_t::client_entry_t::on_unsubscribe_info() {
    util::log_info(codec_.name(), ": unsubscribe info");
    unsubscribe();
}

// Scans and the subscription are ended now, not left to the destructor, because the entry lives on
// until a later turn of the event loop and could still be called back.
void clients_t::client_entry_t::on_error(std::exception_ptr error) {
    util::log_info(codec_.name(), ": ", util::exception_message(error));
    cancel_scans();
    unsubscribe();
    owner_.clients_.remove(position_);
}

// Cancelling must not invoke the result callback, which would erase a slot from the list being
// walked.
void clients_t::client_entry_t::cancel_scans() {
    for (const scan_handle_t scan : pending_scans_) {
        owner_.scanner_.cancel(scan);
    }
    pending_scans_.clear();
}

// Clearing the handle makes a second call do nothing, which the destructor relies on after
// on_error.
void clients_t::client_entry_t::unsubscribe() {
    if (subscription_) {
        owner_.scanner_.unsubscribe_info(*subscription_);
        subscription_.reset();
    }
}

}  // namespace tn::adaptor::se
