#pragma once

#include "scan_report.pb.h"
#include "tn/channel/engine/os/callbacks.hpp"
#include "tn/channel/engine/region_map.hpp"
#include "tn/channel/engine/uplink.hpp"
#include "tn/remote_engine/engine.hpp"
#include "tn/util/callback_wrapper.hpp"
#include "tn/util/unique_fd.hpp"

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tn::channel::engine {

// The scan error a failure stands for: ENAMETOOLONG SE_NAME_TOO_LONG, ENOENT and ENOTDIR
// SE_FILE_NOT_FOUND, EACCES and EPERM SE_NO_ACCESS (system errors, tried in that order),
// anything else SE_UNEXPECTED_ERROR.
vl::ScanError make_scan_error(const std::exception_ptr& error);

// Scans files of this host on the uplink node's engine: the file's head and tail go up
// first, further pieces only as the engine reports them missing (as the region map plans
// them), the engine's file callbacks act on this host's files, and the cure it reports is
// applied here, only when the scan asked for one. Relays the uplink's engine information
// to its subscribers.
//
// Each scan finishes exactly once, through its result callback, never inside `scan_file`;
// a cancelled scan calls nothing. A failure in reading one file fails that scan alone.
//
// Memory per running scan on the data path is bounded: one read buffer of
// `scan_entry_t::read_size` bytes (held only while regions are left to read) and at most
// `scan_entry_t::window_size` bytes of pieces queued on the uplink that its channel has not
// taken yet (each piece a message of at most `piece_size` bytes).
class remote_scanner_t {
public:
    using result_callback_t = std::function<void(std::exception_ptr error, vl::ScanReport report)>;
    using progress_callback_t = std::function<void(vl::ScanFileInfo info)>;
    using info_callback_t = std::function<void(const vl::SEAppInfo& se_info, const std::string& station_id)>;

    class scan_entry_t;
    using scans_t = std::list<std::unique_ptr<scan_entry_t>>;
    using scan_handle_t = scans_t::iterator;
    using subscribers_t = std::list<info_callback_t>;
    using subscription_t = subscribers_t::iterator;

    // The uplink is not owned and outlives the scanner.
    remote_scanner_t(boost::asio::io_context& io, uplink_t& uplink, std::string temp_dir);
    remote_scanner_t(const remote_scanner_t&) = delete;
    remote_scanner_t& operator=(const remote_scanner_t&) = delete;
    // Unsubscribes from the uplink when subscribers remain; running scans end uncalled.
    ~remote_scanner_t();

    // The progress callback may be empty. The handle is valid until the result callback
    // runs or the scan is cancelled.
    scan_handle_t scan_file(const std::string& path, const vl::ScanOptions& options,
                            std::optional<std::int32_t> priority, result_callback_t result,
                            progress_callback_t progress);
    void cancel(scan_handle_t scan);

    // Called at once when the station id is known already, then on every change.
    subscription_t subscribe_info(info_callback_t callback);
    void unsubscribe_info(subscription_t subscription);

    // For the scans started afterwards.
    void set_temp_dir(std::string temp_dir) { temp_dir_ = std::move(temp_dir); }

    std::size_t running_scans() const { return scans_.size(); }

private:
    friend class scan_entry_t;
    void on_uplink_info(const Info& info);
    void finish(scan_handle_t scan, std::exception_ptr error, vl::ScanReport report);

    boost::asio::io_context& io_;
    uplink_t& uplink_;
    std::string temp_dir_;
    scans_t scans_;
    subscribers_t subscribers_;
    vl::SEAppInfo se_info_;
    std::optional<std::string> station_id_;
};

// One running scan: the scanned file and its region map, its aux session and engine session
// on the uplink, and the engine's file and region callbacks for it.
class remote_scanner_t::scan_entry_t : public os::callbacks_t, public remote_engine::scan_info_handler_t {
public:
    // The engine's environment record of every session of this scanner.
    static constexpr std::uint32_t host_system = 8;
    static constexpr std::uint32_t shell_version = 600;
    static constexpr std::uint32_t os_type = 0;
    // The most bytes of one piece (one `Data` message).
    static constexpr std::uint64_t piece_size = 1024;
    // The most bytes of one read of the scanned file; its pieces are queued together, so one
    // write of the channel carries many of them.
    static constexpr std::uint64_t read_size = 64 << 10;
    // The most bytes of a scan's pieces queued on the uplink and not yet taken by its channel:
    // further reads wait for the completions of earlier ones.
    static constexpr std::uint64_t window_size = 256 << 10;

    scan_entry_t(remote_scanner_t& scanner, std::string path, const vl::ScanOptions& options, result_callback_t result,
                 progress_callback_t progress);
    // Closes the aux session, then the engine session, then the file and the descriptors
    // the engine left open.
    ~scan_entry_t() override;

    // Opens the file, the aux session and the engine session and sends the head and tail;
    // throws what fails.
    void start(scan_handle_t self, std::optional<std::int32_t> priority);

    vl::SupportedCallbacks supported_callbacks() override;
    // Sparse-file calls name no path: the scanned file is this scan's, by the identity it
    // had when the scan opened it.
    void begin_call(const std::string* path) override;
    void region_fault(remote_engine::region_list_t missed_region, remote_engine::region_fault_reply_t reply) override;
    // Writes a cure's bytes into the scanned file: only on a scan that asked for a cure and
    // only within the bytes the file had when the scan began; anything else is refused.
    void region_update(std::uint64_t offset, std::string buf, remote_engine::region_update_reply_t reply) override;
    void on_scan_info(vl::ScanFileInfo info) override;

private:
    friend class remote_scanner_t;
    using continuation_t = std::function<void()>;

    // Sends the regions in order, then runs the continuation once the channel has taken their
    // last piece (at once when nothing of this scan is in flight). Regions sent before others
    // are sent first, and each continuation runs only after the pieces of every region given
    // before it. A failure finishes the scan, posted.
    void send_pieces(std::vector<vl::Region> regions, continuation_t continuation);
    // Reads and queues the regions of the oldest jobs while the window has room.
    void pump();
    // Reads up to `size` bytes at `offset` into the read buffer, fewer only at the end of the
    // file; returns the count.
    std::uint64_t read_at(std::uint64_t offset, std::uint64_t size);
    // Queues the read buffer's first `count` bytes, from `offset`, as pieces.
    void queue_read(std::uint64_t offset, std::uint64_t count);
    // The channel took the oldest read in flight.
    void on_read_taken();
    void start_call();
    void on_result(std::exception_ptr error, vl::ScanSparseFileResult result);
    // Applies the reported cure to the local file; the report's cure fields are cleared when
    // that fails (a reported size longer than the file had at the start fails too) or when no
    // cure was asked for.
    void apply_cure(const vl::ScanSparseFileResult& result, vl::ScanReport& report);
    void fail(std::exception_ptr error);

    util::callback_wrapper_t guard_;
    remote_scanner_t& scanner_;
    scan_handle_t self_;
    std::string path_;
    util::unique_fd_t fd_;
    vl::InodeInfo inode_info_;
    std::optional<region_map_t> regions_;
    std::optional<uplink_t::aux_handle_t> aux_;
    std::unique_ptr<remote_engine::session_handle_t> session_;
    vl::ScanOptions options_;
    result_callback_t result_;
    progress_callback_t progress_;

    // Regions still to read, and what runs once the channel has taken all of them.
    struct send_job_t {
        std::deque<vl::Region> regions;
        continuation_t continuation;
    };
    // Oldest first; the front one is being read.
    std::deque<send_job_t> jobs_;
    // In the order the channel takes them: the bytes of each read queued, and (bytes 0) the
    // continuations of jobs whose last read is ahead of them.
    struct in_flight_t {
        std::uint64_t bytes;
        continuation_t continuation;
    };
    std::deque<in_flight_t> in_flight_;
    std::uint64_t in_flight_bytes_ = 0;
    std::unique_ptr<char[]> read_buffer_;
};

}  // namespace tn::channel::engine
