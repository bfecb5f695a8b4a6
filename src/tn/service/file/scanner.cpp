/*
 * Turns a file's content into a verdict through one network-check job per file. Each entry loops
 * through asking for a piece, sending it and waiting for the write, then requests the scan and
 * maps its report to a verdict. Success, a failed piece and a job error all end in finish_job,
 * which removes the entry and runs its completion; cancelling removes the entry without running
 * it.
 */
#include "tn/service/file/scanner.hpp"

#include "tn/util/callback_wrapper.hpp"
#include "tn/util/exception.hpp"
#include "tn/util/log.hpp"

#include <algorithm>
#include <utility>

namespace tn::service::file {

namespace {

using channel::file::Answer;

// The first report in pre-order, the report before its items, that satisfies `found`.
template <typename Predicate>
const vl::ScanReport* find_report(const vl::ScanReport& report, const Predicate& found) {
    if (found(report)) {
        return &report;
    }
    // Descends fully into one item before trying the next: if the first item holds a match only in
    // its own nested item, that one still wins over a match in the second item.
    for (const auto& item : report.item()) {
        if (const auto* match = find_report(item, found)) {
            return match;
        }
    }
    return nullptr;
}

// The result points into the report and is valid only as long as the report is.
const vl::Virus* find_first_virus(const vl::ScanReport& report) {
    const auto* match = find_report(report, [](const vl::ScanReport& r) { return r.virus_size() > 0; });
    return match ? &match->virus(0) : nullptr;
}

bool find_scan_error(const vl::ScanReport& report) {
    return find_report(report, [](const vl::ScanReport& r) { return r.has_error(); }) != nullptr;
}

}  // namespace

channel::file::verdict_t verdict_of_report(const vl::ScanReport& report) {
    // Viruses are looked for before errors, so an error in the outer report does not hide a
    // detection inside one of its items.
    if (const auto* virus = find_first_virus(report)) {
        Answer::Detect detect;
        detect.set_name(virus->name());
        return detect;
    }
    if (find_scan_error(report)) {
        return Answer::Unknown();
    }
    return Answer::Clean();
}

// One file being judged: its network-check job and where its reading stands.
class scanner_t::job_entry_t final : public netcheck::netcheck_t::job_delegate_t, private util::callback_wrapper_t {
public:
    // Starts the job and asks for the first piece.
    job_entry_t(scanner_t& scanner, std::uint64_t size, channel::file::chunk_provider_t& provider,
                channel::file::verdict_completion_t completion)
        : scanner_(scanner), size_(size), provider_(provider), completion_(std::move(completion)) {}

    // Cancels the job (RESET when linked); pieces, writes and reports still to come are dropped.
    ~job_entry_t() {
        // Pending callbacks are dropped before the job is cancelled, so none of them can reach an
        // entry that is going away.
        cancel();
        scanner_.netcheck_.cancel_job(job_);
    }

    void start(entry_list_t::iterator position) {
        // Set before the job starts, because every way of finishing erases the entry through this
        // position.
        position_ = position;
        job_ = scanner_.netcheck_.start_job(*this);
        get_next_chunk();
    }

    channel::file::verdict_completion_t take_completion() { return std::exchange(completion_, nullptr); }

private:
    void get_next_chunk() {
        // For a size of 70000 the pieces are 32768, 32768 and 4464 bytes, at offsets 0, 32768 and
        // 65536.
        const std::uint64_t n = std::min(size_ - offset_, piece_size);
        provider_.get_chunk(offset_, n, wrap([this, n](std::exception_ptr error, std::string data) {
                                on_chunk(n, std::move(error), std::move(data));
                            }));
    }

    void on_chunk(std::uint64_t n, std::exception_ptr error, std::string data) {
        if (error) {
            // finish_job destroys this entry, so no member may be touched after it returns.
            return scanner_.finish_job(position_, Answer::Unknown());
        }
        scanner_.netcheck_.send_data(job_, std::move(data), wrap([this, n] { on_written(n); }));
    }

    void on_written(std::uint64_t n) {
        // The offset moves only once the piece is written; when it reaches the size, the scan is
        // requested instead of another piece.
        offset_ += n;
        if (offset_ < size_) {
            return get_next_chunk();
        }
        scanner_.netcheck_.scan(job_, nc::ScanOptions(), wrap([this](const vl::ScanReport& report) {
                                    scanner_.finish_job(position_, verdict_of_report(report));
                                }));
    }

    void on_job_error(std::exception_ptr error) override {
        util::log_error("Netcheck: ", util::exception_message(error));
        scanner_.finish_job(position_, Answer::Unknown());
    }

    scanner_t& scanner_;
    std::uint64_t size_;
    std::uint64_t offset_ = 0;  // bytes written to the network-check client
    channel::file::chunk_provider_t& provider_;
    channel::file::verdict_completion_t completion_;
    entry_list_t::iterator position_;
    netcheck::netcheck_t::job_handle_t job_;
};

scanner_t::scanner_t(netcheck::netcheck_t& netcheck) : netcheck_(netcheck) {}

scanner_t::~scanner_t() = default;

boost::any scanner_t::assist(std::uint64_t size, channel::file::chunk_provider_t& provider,
                             channel::file::verdict_completion_t completion) {
    entries_.push_back(std::make_unique<job_entry_t>(*this, size, provider, std::move(completion)));
    const auto position = std::prev(entries_.end());
    try {
        (*position)->start(position);
    } catch (...) {
        // The caller gets an exception and no handle, so it could never cancel this entry itself.
        entries_.erase(position);
        throw;
    }
    // A list iterator serves as the handle because it stays valid while other entries come and go.
    return position;
}

// The handle must belong to an entry still in the list: once the completion has run or the file
// was cancelled, its iterator is dead.
void scanner_t::cancel(const boost::any& handle) { entries_.erase(boost::any_cast<entry_list_t::iterator>(handle)); }

// The entry goes first, so the completion meets a scanner without it.
void scanner_t::finish_job(entry_list_t::iterator position, const channel::file::verdict_t& verdict) {
    // Taken out first, since erasing the entry would destroy the completion with it.
    auto completion = (*position)->take_completion();
    entries_.erase(position);
    completion(verdict);
}

}  // namespace tn::service::file
