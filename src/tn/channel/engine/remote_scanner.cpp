#include "tn/channel/engine/remote_scanner.hpp"

#include "tn/channel/engine/os/file_helpers.hpp"
#include "tn/channel/engine/os/scanned_file.hpp"

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string_view>
#include <system_error>
#include <utility>

#include <unistd.h>

namespace tn::channel::engine {

namespace {

[[noreturn]] void throw_errno(int error, const char* context) {
    throw boost::system::system_error(error, boost::system::system_category(), context);
}

vl::Region make_region(std::uint64_t offset, std::uint64_t size) {
    vl::Region region;
    region.set_offset(offset);
    region.set_size(size);
    return region;
}

}  // namespace

vl::ScanError make_scan_error(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        const auto& code = e.code();
        if (code == boost::system::errc::filename_too_long) {
            return vl::SE_NAME_TOO_LONG;
        }
        if (code == boost::system::errc::no_such_file_or_directory || code == boost::system::errc::not_a_directory) {
            return vl::SE_FILE_NOT_FOUND;
        }
        if (code == boost::system::errc::permission_denied || code == boost::system::errc::operation_not_permitted) {
            return vl::SE_NO_ACCESS;
        }
    } catch (...) {
    }
    return vl::SE_UNEXPECTED_ERROR;
}

remote_scanner_t::remote_scanner_t(boost::asio::io_context& io, uplink_t& uplink, std::string temp_dir)
    : io_(io), uplink_(uplink), temp_dir_(std::move(temp_dir)) {}

remote_scanner_t::~remote_scanner_t() {
    if (!subscribers_.empty()) {
        uplink_.unsubscribe_info();
    }
    scans_.clear();
}

remote_scanner_t::scan_handle_t remote_scanner_t::scan_file(const std::string& path, const vl::ScanOptions& options,
                                                            std::optional<std::int32_t> priority,
                                                            result_callback_t result, progress_callback_t progress) {
    scans_.push_back(std::make_unique<scan_entry_t>(*this, path, options, std::move(result), std::move(progress)));
    const auto scan = std::prev(scans_.end());
    try {
        (*scan)->start(scan, priority);
    } catch (const std::exception&) {
        (*scan)->fail(std::current_exception());
    }
    return scan;
}

void remote_scanner_t::cancel(scan_handle_t scan) { scans_.erase(scan); }

void remote_scanner_t::finish(scan_handle_t scan, std::exception_ptr error, vl::ScanReport report) {
    auto result = std::move((*scan)->result_);
    scans_.erase(scan);
    result(std::move(error), std::move(report));
}

remote_scanner_t::subscription_t remote_scanner_t::subscribe_info(info_callback_t callback) {
    subscribers_.push_back(std::move(callback));
    const auto subscription = std::prev(subscribers_.end());
    if (station_id_) {
        (*subscription)(se_info_, *station_id_);
    } else if (subscribers_.size() == 1) {
        uplink_.subscribe_info([this](const Info& info) { on_uplink_info(info); });
    }
    return subscription;
}

void remote_scanner_t::unsubscribe_info(subscription_t subscription) {
    subscribers_.erase(subscription);
    if (subscribers_.empty()) {
        se_info_.Clear();
        station_id_.reset();
        uplink_.unsubscribe_info();
    }
}

void remote_scanner_t::on_uplink_info(const Info& info) {
    if (info.has_se_info()) {
        se_info_ = info.se_info();
    }
    if (info.has_orl_station_id()) {
        station_id_ = info.orl_station_id();
    }
    if (station_id_) {
        for (const auto& subscriber : subscribers_) {
            subscriber(se_info_, *station_id_);
        }
    }
}

remote_scanner_t::scan_entry_t::scan_entry_t(remote_scanner_t& scanner, std::string path,
                                             const vl::ScanOptions& options, result_callback_t result,
                                             progress_callback_t progress)
    : os::callbacks_t(scanner.temp_dir_, options.cure()),
      scanner_(scanner),
      path_(std::move(path)),
      options_(options),
      result_(std::move(result)),
      progress_(std::move(progress)) {}

remote_scanner_t::scan_entry_t::~scan_entry_t() {
    guard_.cancel();
    if (aux_) {
        scanner_.uplink_.close_aux_session(*aux_);
    }
    session_.reset();
    fd_.reset();
}

void remote_scanner_t::scan_entry_t::start(scan_handle_t self, std::optional<std::int32_t> priority) {
    self_ = self;
    fd_ = os::open_regular_file(path_, options_.cure());
    inode_info_ = os::inode_info(fd_.get());
    set_scanned_size(inode_info_.size());
    regions_.emplace(inode_info_.size());
    aux_ = scanner_.uplink_.open_aux_session(inode_info_.size());
    session_ = std::make_unique<remote_engine::session_handle_t>(scanner_.uplink_, host_system, shell_version, os_type,
                                                                 this, priority, this);
    send_pieces(regions_->to_regions(), [this] { start_call(); });
}

vl::SupportedCallbacks remote_scanner_t::scan_entry_t::supported_callbacks() {
    auto supported = os::callbacks_t::supported_callbacks();
    supported.set_region_fault(true);
    supported.set_region_update(true);
    return supported;
}

void remote_scanner_t::scan_entry_t::begin_call(const std::string* path) {
    os::callbacks_t::begin_call(path != nullptr ? path : &path_);
    if (path == nullptr && fd_.get() >= 0) {
        pin_identity(os::identity_of(fd_.get()), inode_info_.size());
    }
}

void remote_scanner_t::scan_entry_t::send_pieces(std::vector<vl::Region> regions, continuation_t continuation) {
    jobs_.push_back({{regions.begin(), regions.end()}, std::move(continuation)});
    if (jobs_.size() == 1) {
        pump();
    }
}

void remote_scanner_t::scan_entry_t::pump() {
    try {
        while (!jobs_.empty()) {
            auto& regions = jobs_.front().regions;
            while (!regions.empty() && in_flight_bytes_ + read_size <= window_size) {
                auto& region = regions.front();
                const auto count =
                    region.size() == 0 ? 0 : read_at(region.offset(), std::min(region.size(), read_size));
                if (count == 0) {
                    // Empty, or the file ends before the region: nothing of it can be sent.
                    regions.pop_front();
                    continue;
                }
                queue_read(region.offset(), count);
                region.set_offset(region.offset() + count);
                region.set_size(region.size() - count);
                if (region.size() == 0) {
                    regions.pop_front();
                }
            }
            if (!regions.empty()) {
                return;  // the window is full: a completion pumps on
            }
            auto continuation = std::move(jobs_.front().continuation);
            jobs_.pop_front();
            if (jobs_.empty()) {
                read_buffer_.reset();  // a scan waiting for the engine holds no buffer
            }
            if (!in_flight_.empty()) {
                in_flight_.push_back({0, std::move(continuation)});
            } else if (jobs_.empty()) {
                return continuation();
            } else {
                continuation();
            }
        }
    } catch (const std::exception&) {
        fail(std::current_exception());
    }
}

std::uint64_t remote_scanner_t::scan_entry_t::read_at(std::uint64_t offset, std::uint64_t size) {
    if (fd_.get() < 0) {
        throw_errno(EBADF, "read");
    }
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - size) {
        throw_errno(EINVAL, "seek");
    }
    if (!read_buffer_) {
        read_buffer_ = std::make_unique_for_overwrite<char[]>(read_size);
    }
    std::uint64_t done = 0;
    while (done < size) {
        const auto count =
            ::pread(fd_.get(), read_buffer_.get() + done, size - done, static_cast<off_t>(offset + done));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            throw_errno(errno, "read");
        }
        if (count == 0) {
            break;
        }
        done += static_cast<std::uint64_t>(count);
    }
    return done;
}

void remote_scanner_t::scan_entry_t::queue_read(std::uint64_t offset, std::uint64_t count) {
    in_flight_.push_back({count, nullptr});
    in_flight_bytes_ += count;
    for (std::uint64_t done = 0; done < count;) {
        const auto size = std::min(piece_size, count - done);
        const std::string_view bytes(read_buffer_.get() + done, size);
        done += size;
        // Only the read's last piece reports back: the channel takes pieces in order.
        scanner_.uplink_.queue_data(
            *aux_, offset + done - size, bytes,
            done < count ? uplink_t::completion_t() : guard_.wrap([this](std::exception_ptr error) {
                if (error) {
                    return fail(std::move(error));
                }
                on_read_taken();
            }));
    }
}

void remote_scanner_t::scan_entry_t::on_read_taken() {
    in_flight_bytes_ -= in_flight_.front().bytes;
    in_flight_.pop_front();
    while (!in_flight_.empty() && in_flight_.front().bytes == 0) {
        auto continuation = std::move(in_flight_.front().continuation);
        in_flight_.pop_front();
        continuation();
    }
    pump();
}

void remote_scanner_t::scan_entry_t::start_call() {
    vl::ScanSparseFile call;
    call.set_id(uplink_t::aux_id(*aux_));
    call.set_orig_path(path_);
    *call.mutable_inode_info() = inode_info_;
    *call.mutable_scan_options() = options_;
    for (const auto& region : regions_->to_regions()) {
        *call.add_data_region() = region;
    }
    scanner_.uplink_.call(session_->session(), call,
                          guard_.wrap([this](std::exception_ptr error, std::uint32_t, vl::ScanSparseFileResult result) {
                              on_result(std::move(error), std::move(result));
                          }));
}

void remote_scanner_t::scan_entry_t::region_fault(remote_engine::region_list_t missed_region,
                                                  remote_engine::region_fault_reply_t reply) {
    auto plan = regions_->plan({missed_region.begin(), missed_region.end()});
    // An empty plan is answered at once, unless pieces planned before are still on their way:
    // then once the channel has taken them, as the missed bytes may be among them.
    remote_engine::region_list_t swapped_in(plan.begin(), plan.end());
    send_pieces(std::move(plan),
                [reply = std::move(reply), swapped_in = std::move(swapped_in)] { reply(0, swapped_in); });
}

void remote_scanner_t::scan_entry_t::region_update(std::uint64_t offset, std::string buf,
                                                   remote_engine::region_update_reply_t reply) {
    constexpr std::uint32_t failed = 0xFFFFFFFF;
    const auto region = make_region(offset, buf.size());
    // Only a cure writes to the file, and only within the bytes it had when the scan began.
    // An empty buffer or one whose end wraps names no bytes to write.
    if (!cure() || buf.empty() || offset > std::numeric_limits<std::uint64_t>::max() - buf.size() ||
        offset + buf.size() > inode_info_.size()) {
        return reply(refuse("region_update", path_));
    }
    if (fd_.get() < 0 || ::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
        return reply(failed);
    }
    std::size_t done = 0;
    while (done < buf.size()) {
        const auto count = ::write(fd_.get(), buf.data() + done, buf.size() - done);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return reply(failed);
        }
        done += static_cast<std::size_t>(count);
    }
    reply(regions_->add(region) ? 0 : failed);
}

void remote_scanner_t::scan_entry_t::on_scan_info(vl::ScanFileInfo info) {
    if (progress_) {
        progress_(std::move(info));
    }
}

void remote_scanner_t::scan_entry_t::on_result(std::exception_ptr error, vl::ScanSparseFileResult result) {
    vl::ScanReport report = result.scan_report();
    apply_cure(result, report);
    scanner_.finish(self_, std::move(error), std::move(report));
}

void remote_scanner_t::scan_entry_t::apply_cure(const vl::ScanSparseFileResult& result, vl::ScanReport& report) {
    const auto clear_cure = [&report] {
        report.clear_cured();
        report.clear_cured_by_deletion();
        report.clear_new_path();
    };
    if (!options_.cure()) {
        // The file is left as it is: nothing was cured here whatever the engine says.
        return clear_cure();
    }
    try {
        if (report.cured_by_deletion()) {
            os::safe_remove(fd_.get(), path_);
            return;
        }
        if (result.has_inode_info() && result.inode_info().size() != os::inode_info(fd_.get()).size()) {
            // A cure takes bytes away; it never makes the file longer than it was.
            if (result.inode_info().size() > inode_info_.size()) {
                throw boost::system::system_error(EFBIG, boost::system::system_category(), "ftruncate");
            }
            os::truncate(fd_.get(), result.inode_info().size());
        }
        if (report.has_new_path()) {
            os::safe_rename(fd_.get(), path_, report.new_path());
        }
    } catch (const std::exception&) {
        report.set_error(make_scan_error(std::current_exception()));
        clear_cure();
    }
}

void remote_scanner_t::scan_entry_t::fail(std::exception_ptr error) {
    // Posted: the failure may come from inside the uplink's or the engine's own handling.
    boost::asio::post(scanner_.io_, guard_.wrap([this, error = std::move(error)] {
        scanner_.finish(self_, error, vl::ScanReport());
    }));
}

}  // namespace tn::channel::engine
