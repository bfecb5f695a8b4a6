/*
 * Runs network-check jobs over one shared daemon link that is opened on demand and closed when
 * idle. While there is no codec_, data and scan requests wait in the job's entry in jobs_;
 * on_netcheck_ipc replays them when the link arrives. Answers return through the codec's delegate
 * methods, which find the job by id, and a broken link ends all jobs through fail_all. The done
 * callback of a data piece is posted whether the piece was written, cancelled or lost, unless the
 * client is destroyed first.
 */
#include "tn/netcheck/netcheck.hpp"

#include "cf/error.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <stdexcept>
#include <utility>

#include <unistd.h>

namespace tn::netcheck {

namespace {

// A surprise from the server; thrown into the codec, which fails the link with it.
[[noreturn]] void protocol_violation(const char* text) {
    throw cf_exception_t(text, cf_make_error_code(vl::EC_PROTOCOL_VIOLATION));
}

}  // namespace

netcheck_t::netcheck_t(boost::asio::io_context& io, std::int32_t origin, link_provider_t& provider,
                       std::chrono::milliseconds idle_time)
    : netcheck_t(io, origin, provider, idle_time, util::make_steady_wait_timer(io)) {}

netcheck_t::netcheck_t(boost::asio::io_context& io, std::int32_t origin, link_provider_t& provider,
                       std::chrono::milliseconds idle_time, std::unique_ptr<util::wait_timer_t> idle_timer)
    : io_(io), idle_timer_(std::move(idle_timer)), idle_time_(idle_time), origin_(origin), provider_(provider) {}

// The wrapped callbacks capture this; cancelling the token keeps those still outstanding from
// running on a destroyed client.
netcheck_t::~netcheck_t() { token_.cancel(); }

netcheck_t::job_handle_t netcheck_t::start_job(job_delegate_t& owner) {
    const std::uint32_t id = next_job_id();
    const std::uint64_t start = ++starts_;
    // The job must be in the table before a link is requested, because on_netcheck_ipc sends INIT
    // for the jobs it finds there. The start number goes into the handle as well, to tell this job
    // from a later one with the same id.
    jobs_.emplace(id, job_t{&owner, start, {}, {}, {}});
    if (codec_) {
        codec_->send_init(id);
    } else {
        obtain_netcheck_ipc();
    }
    return {id, start};
}

// The cursor moves past every id handed out, so an id freed by a cancel is not given again
// until the search has gone round: a late answer to a cancelled job cannot reach a new job.
std::uint32_t netcheck_t::next_job_id() {
    // At most 0xFFFFFFFE jobs pass this test, which leaves at least two of the 2^32 ids free, so
    // the search below ends. With the cursor at 7 and jobs 7 and 8 running, it returns 9 and
    // leaves the cursor at 10.
    if (jobs_.size() > 0xFFFFFFFEu) {
        throw std::runtime_error("Job serial number overflow");
    }
    while (jobs_.contains(id_cursor_)) {
        ++id_cursor_;
    }
    return id_cursor_++;
}

void netcheck_t::send_data(const job_handle_t& job, std::string data, std::function<void()> done) {
    auto* entry = find(job);
    if (!entry) {
        // The job is gone, but done is still posted so that a caller waiting to send its next
        // piece is not left hanging.
        return post_done(std::move(done));
    }
    if (codec_) {
        write_data(job.id, std::move(data), std::move(done));
    } else {
        entry->pending_data.push_back({std::move(data), std::move(done)});
        obtain_netcheck_ipc();
    }
}

// Keeps done in unwritten_ under a fresh number and gives the link only that number. The link
// drops its completions when it fails, and drop_codec can then still post the callbacks from the
// table.
void netcheck_t::write_data(std::uint32_t job_id, std::string data, done_t done) {
    const std::uint64_t write = ++writes_;
    unwritten_.emplace(write, std::move(done));
    codec_->send_data_chunk(job_id, std::move(data), token_.wrap([this, write](std::exception_ptr) { on_written(write); }));
}

void netcheck_t::on_written(std::uint64_t write) {
    const auto entry = unwritten_.find(write);
    // A missing entry means drop_codec has already posted this callback; the test keeps it from
    // running twice.
    if (entry != unwritten_.end()) {
        post_done(std::move(entry->second));
        unwritten_.erase(entry);
    }
}

// Posting, not calling, lets done call back into the client without disturbing the loops over
// jobs_ and unwritten_ that lead here.
void netcheck_t::post_done(done_t done) {
    if (done) {
        boost::asio::post(io_, token_.wrap(std::move(done)));
    }
}

// The pieces will never be sent.
void netcheck_t::release_pending(job_t& job) {
    for (auto& piece : std::exchange(job.pending_data, {})) {
        post_done(std::move(piece.done));
    }
}

// What was queued on the link is lost with it.
void netcheck_t::drop_codec() {
    // Also runs when there is no codec, for example after a failed link request, and then has
    // nothing to do.
    codec_.reset();
    for (auto& [write, done] : std::exchange(unwritten_, {})) {
        post_done(std::move(done));
    }
}

void netcheck_t::scan(const job_handle_t& job, const nc::ScanOptions& options, scan_completion_t completion) {
    auto* entry = find(job);
    if (!entry) {
        return;
    }
    // A set completion also marks the scan as wanted: on_netcheck_ipc sends the stored options
    // only if it is there, and on_scan_response accepts an answer only then.
    entry->scan_completion = std::move(completion);
    if (codec_) {
        codec_->send_scan_request(job.id, options);
    } else {
        entry->pending_scan_options = options;
        obtain_netcheck_ipc();
    }
}

void netcheck_t::cancel_job(const job_handle_t& job) {
    auto* entry = find(job);
    if (!entry) {
        return;
    }
    // Without a codec the daemon has not heard of this job, as INIT goes out only over a link, so
    // there is nothing to reset.
    if (codec_) {
        codec_->send_reset(job.id);
    }
    release_pending(*entry);
    jobs_.erase(job.id);
}

// Both numbers must match. If id 5 was given out at start 12 and again at start 40, the old handle
// {5, 12} finds the entry but not its start, and gets null.
netcheck_t::job_t* netcheck_t::find(const job_handle_t& job) {
    const auto entry = jobs_.find(job.id);
    return entry != jobs_.end() && entry->second.start == job.start ? &entry->second : nullptr;
}

void netcheck_t::obtain_netcheck_ipc() {
    if (link_requested_) {
        return;
    }
    // Set before the provider is called, so an answer given inside the call clears it properly.
    // Until then, further jobs and data share the one request.
    link_requested_ = true;
    provider_.get_netcheck_link(
        token_.wrap([this](std::exception_ptr error, std::unique_ptr<io::message_stream_t> stream) {
            on_netcheck_ipc(std::move(error), std::move(stream));
        }));
}

void netcheck_t::on_netcheck_ipc(std::exception_ptr error, std::unique_ptr<io::message_stream_t> stream) {
    // Cleared before the error branch, because an owner told of the failure may start a new job,
    // which has to be able to request a link.
    link_requested_ = false;
    if (error) {
        return fail_all(std::move(error));
    }
    drop_codec();
    codec_ = std::make_unique<ipc_t>(this, std::move(stream));
    restart_idle_timer();
    // HELLO opens the conversation, ahead of any job message. The false declines flow control,
    // which on_adjust_window relies on.
    codec_->send_hello(origin_, static_cast<std::uint32_t>(::getpid()), false);
    // Each job's messages go out as INIT, then data in the order given, then the scan request.
    // Taking pending_data out of the entry keeps a piece from being sent twice.
    for (auto& [id, job] : jobs_) {
        codec_->send_init(id);
        for (auto& piece : std::exchange(job.pending_data, {})) {
            write_data(id, std::move(piece.data), std::move(piece.done));
        }
        if (job.scan_completion) {
            codec_->send_scan_request(id, job.pending_scan_options);
        }
    }
}

void netcheck_t::restart_idle_timer() {
    idle_timer_->async_wait(idle_time_,
                            token_.wrap([this](const boost::system::error_code& error) { on_idle_timer(error); }));
}

// Looks at the jobs only when the timer fires. With an idle time of 60 s, a job that ends at 61 s
// keeps the link until 120 s, since the check at 60 s found it running and started another full
// wait.
void netcheck_t::on_idle_timer(const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted) {
        return;
    }
    if (error) {
        throw boost::system::system_error(error, "Netcheck: idle timer");
    }
    if (!jobs_.empty()) {
        return restart_idle_timer();
    }
    drop_codec();
}

// The owners are told from a table taken out of the client: jobs they start meanwhile, or
// cancels they make, meet a clean client.
void netcheck_t::fail_all(std::exception_ptr error) {
    drop_codec();
    auto failed = std::exchange(jobs_, {});
    // The done callbacks are queued before the first owner is called. The second loop uses only
    // locals, so it does not depend on what an owner does to the client.
    for (auto& [id, job] : failed) {
        release_pending(job);
    }
    for (const auto& [id, job] : failed) {
        job.owner->on_job_error(error);
    }
}

void netcheck_t::on_scan_response(std::uint32_t job_id, const vl::ScanReport& report) {
    const auto entry = jobs_.find(job_id);
    // An unknown id is taken for a late answer to a cancelled job and ignored. An answer that a
    // running job did not ask for throws instead, which fails the link and with it all jobs.
    if (entry == jobs_.end()) {
        return;
    }
    if (!entry->second.scan_completion) {
        protocol_violation("Unexpected scan response");
    }
    // The completion is taken out before it runs, so it may cancel the job or ask for another
    // scan. A second response to the same request then counts as unexpected.
    std::exchange(entry->second.scan_completion, nullptr)(report);
}

// Nothing here asks for data, so this answer is an error for a running job; on_data_chunk follows
// the same rule.
void netcheck_t::on_get_data_response(std::uint32_t job_id, std::uint64_t) {
    if (jobs_.contains(job_id)) {
        protocol_violation("Unexpected data response");
    }
}

void netcheck_t::on_data_chunk(std::uint32_t job_id, const std::string&) {
    if (jobs_.contains(job_id)) {
        protocol_violation("Unexpected data chunk");
    }
}

void netcheck_t::on_alarm(std::uint32_t job_id, const vl::Error& error) {
    const auto entry = jobs_.find(job_id);
    if (entry == jobs_.end()) {
        return;
    }
    // The owner is copied out because the erase invalidates the entry. An alarm ends this one job
    // and leaves the link and the other jobs running; the owner is called last, when it can safely
    // start a new job.
    job_delegate_t* owner = entry->second.owner;
    release_pending(entry->second);
    jobs_.erase(entry);
    owner->on_job_error(std::make_exception_ptr(cf_exception_t(error.what(), cf_make_error_code(error.code()))));
}

// HELLO announced no flow control, so the server has no window to change.
void netcheck_t::on_adjust_window(std::int32_t) { protocol_violation("Unexpected window adjustment"); }

// Called from the codec's own on_error, and fail_all destroys that codec; this works because the
// codec touches nothing after the call.
void netcheck_t::on_link_error(std::exception_ptr error) { fail_all(std::move(error)); }

}  // namespace tn::netcheck
