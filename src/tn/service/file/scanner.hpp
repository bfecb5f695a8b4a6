#pragma once

#include "scan_report.pb.h"
#include "tn/channel/file/assistant.hpp"
#include "tn/channel/file/chunk_provider.hpp"
#include "tn/channel/file/clients.hpp"
#include "tn/channel/file/verdict.hpp"
#include "tn/netcheck/netcheck.hpp"

#include <boost/any.hpp>

#include <cstdint>
#include <list>
#include <memory>

namespace tn::service::file {

// The verdict a scan report gives: the first virus found, depth first with each report
// before its items, detects; otherwise a scan error anywhere leaves the verdict unknown;
// otherwise the content is clean.
channel::file::verdict_t verdict_of_report(const vl::ScanReport& report);

// Judges files by their content with the network-check daemon: each file is read from its
// provider in pieces of at most `piece_size` bytes, one piece at a time, and streamed into a
// network-check job of its own; the next piece is asked for once the network-check client has
// written the previous one, so a file costs one piece in memory however large it is and
// however slow the network-check daemon reads. A failed piece or a failed job gives the
// verdict unknown. Nothing times out.
class scanner_t final : public channel::file::assistant_t::delegate_t {
public:
    static constexpr std::uint64_t piece_size = 32768;

    // The network-check client is not owned and must outlive the scanner.
    explicit scanner_t(netcheck::netcheck_t& netcheck);
    scanner_t(const scanner_t&) = delete;
    scanner_t& operator=(const scanner_t&) = delete;
    // Cancels every file's job; no verdict is delivered.
    ~scanner_t();

    // The provider must stay until the handle is cancelled or the completion has run. A file
    // of size 0 is read as one empty piece.
    boost::any assist(std::uint64_t size, channel::file::chunk_provider_t& provider,
                      channel::file::verdict_completion_t completion) override;
    // Abandons the file given by a handle of this scanner's `assist`; its completion never runs.
    void cancel(const boost::any& handle) override;

    std::size_t job_count() const { return entries_.size(); }

private:
    class job_entry_t;
    using entry_list_t = std::list<std::unique_ptr<job_entry_t>>;

    void finish_job(entry_list_t::iterator position, const channel::file::verdict_t& verdict);

    netcheck::netcheck_t& netcheck_;
    entry_list_t entries_;
};

}  // namespace tn::service::file
