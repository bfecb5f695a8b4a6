#pragma once

#include "ncheck_client_ipc.pb.h"
#include "tn/io/message_stream.hpp"
#include "tn/netcheck/ipc.hpp"
#include "tn/util/callback_wrapper.hpp"
#include "tn/util/wait_timer.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>

namespace tn::netcheck {

// The daemon's client of the suite's network-check daemon. Work goes in jobs, numbered by
// 32-bit ids, which share one link: the link is asked for when a job needs it and kept while
// jobs exist; an idle check every `idle_time` after the link came up closes it at the first
// check that finds no job. Data given while there is no link waits in its job and is sent,
// after HELLO and the job's INIT, once the link is up. Each piece of data is reported done
// only once it has been written to the server (or will never be), so a user that waits for
// `done` before giving more holds one piece in memory however slowly the server reads.
// Nothing times out: a job waits for its report, an ALARM, the failure of the link or the
// destruction of the client.
class netcheck_t : public ipc_t::delegate_t {
public:
    // The owner of a job, told when the job fails.
    class job_delegate_t {
    public:
        // The job has left the table; its handle designates nothing any more.
        virtual void on_job_error(std::exception_ptr error) = 0;

    protected:
        ~job_delegate_t() = default;
    };

    using link_callback_t = std::function<void(std::exception_ptr error, std::unique_ptr<io::message_stream_t>)>;

    // Where links come from.
    class link_provider_t {
    public:
        virtual ~link_provider_t() = default;
        // Calls `callback` once, later (never from inside this call), with a null exception
        // and a connected stream, or with the failure and no stream.
        virtual void get_netcheck_link(link_callback_t callback) = 0;
    };

    // Designates one job from `start_job` until `cancel_job` or the job's failure; after that
    // it designates nothing, even when its id is given to a later job.
    struct job_handle_t {
        std::uint32_t id = 0;
        std::uint64_t start = 0;  // which start of a job under that id
    };

    using scan_completion_t = std::function<void(vl::ScanReport report)>;

    static constexpr std::chrono::milliseconds default_idle_time = std::chrono::seconds(180);

    // `origin` (a vl.Application number) is sent in HELLO. The provider is not owned and must
    // outlive the client. The idle checks run on a steady timer of `io`.
    netcheck_t(boost::asio::io_context& io, std::int32_t origin, link_provider_t& provider,
               std::chrono::milliseconds idle_time = default_idle_time);
    // The same with the idle checks on `idle_timer`, which the client owns from here on.
    netcheck_t(boost::asio::io_context& io, std::int32_t origin, link_provider_t& provider,
               std::chrono::milliseconds idle_time, std::unique_ptr<util::wait_timer_t> idle_timer);
    netcheck_t(const netcheck_t&) = delete;
    netcheck_t& operator=(const netcheck_t&) = delete;
    // Drops every job without telling its owner and without RESET, and closes the link.
    ~netcheck_t() override;

    // Per job: `start_job`, any number of `send_data`, one `scan`, then `cancel_job` from the
    // owner, also after the report came. The owner is not owned and must stay until the job
    // ends. Throws std::runtime_error "Job serial number overflow" when no id is free.
    job_handle_t start_job(job_delegate_t& owner);
    // Appends `data` to the job's stream. `done` runs on a later turn of the event loop once
    // the bytes have been written to the server, or once they never will be: the job was
    // cancelled or failed before they left, the link was lost, or the handle designates
    // nothing. It does not run once the client is gone.
    void send_data(const job_handle_t& job, std::string data, std::function<void()> done);
    // All data has been given; the completion gets the report, once.
    void scan(const job_handle_t& job, const nc::ScanOptions& options, scan_completion_t completion);
    // Abandons or finishes the job; RESET tells the server when a link exists. A handle that
    // designates nothing is ignored.
    void cancel_job(const job_handle_t& job);

private:
    using done_t = std::function<void()>;
    struct piece_t {
        std::string data;
        done_t done;
    };
    struct job_t {
        job_delegate_t* owner;
        std::uint64_t start;
        std::list<piece_t> pending_data;       // given while there was no link, in order
        nc::ScanOptions pending_scan_options;  // of a scan asked for while there was no link
        scan_completion_t scan_completion;     // set by `scan`, emptied when the report comes
    };
    using job_table_t = std::map<std::uint32_t, job_t>;

    job_t* find(const job_handle_t& job);
    std::uint32_t next_job_id();
    void write_data(std::uint32_t job_id, std::string data, done_t done);
    void on_written(std::uint64_t write);
    void post_done(done_t done);
    void release_pending(job_t& job);
    void drop_codec();
    void obtain_netcheck_ipc();
    void on_netcheck_ipc(std::exception_ptr error, std::unique_ptr<io::message_stream_t> stream);
    void restart_idle_timer();
    void on_idle_timer(const boost::system::error_code& error);
    void fail_all(std::exception_ptr error);

    void on_scan_response(std::uint32_t job_id, const vl::ScanReport& report) override;
    void on_get_data_response(std::uint32_t job_id, std::uint64_t data_size) override;
    void on_data_chunk(std::uint32_t job_id, const std::string& data) override;
    void on_alarm(std::uint32_t job_id, const vl::Error& error) override;
    void on_adjust_window(std::int32_t window_change) override;
    void on_link_error(std::exception_ptr error) override;

    util::callback_wrapper_t token_;
    boost::asio::io_context& io_;
    std::unique_ptr<util::wait_timer_t> idle_timer_;
    std::chrono::milliseconds idle_time_;
    std::int32_t origin_;
    link_provider_t& provider_;
    std::unique_ptr<ipc_t> codec_;
    job_table_t jobs_;
    std::map<std::uint64_t, done_t> unwritten_;  // `done` of the data queued on the link, by write number
    std::uint64_t writes_ = 0;
    std::uint32_t id_cursor_ = 0;  // where the search for a free id starts
    std::uint64_t starts_ = 0;
    bool link_requested_ = false;
};

}  // namespace tn::netcheck
