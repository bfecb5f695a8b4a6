#pragma once

#include "tn/channel/engine/os/scanned_file.hpp"
#include "tn/channel/engine/temp_space.hpp"
#include "tn/remote_engine/callbacks.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

namespace tn::channel::engine::os {

// Serves a remote engine's file callbacks for one scan from this host's file system. Every
// callback answers once, inline, and never throws for a file-system failure: that answers
// -1 (0xFFFFFFFF), with an empty result where the kind has one.
//
// What a remote engine may touch is confined to what the scan needs:
// - the descriptors it names are handles of this object's table: only descriptors that this
//   object opened for the engine (and not yet closed through `close_file`) are acted on;
//   any other number answers -1, so no descriptor of the daemon is reachable;
// - a name reaches a file only when it stands for the scanned file or for a file made by
//   `open_tmp_file` for this object, told by the device and inode numbers of what the name
//   names now, not by its text: any other file (by another name, `../`, a symbolic link or
//   a relative name) is neither opened, created, sized up, renamed nor deleted: -1;
// - the scanned file is changed (a writable open, `create_file`, `write_file` and
//   `set_file_size` on its handles, `rename_file`, `delete_file`) only when the scan asked
//   for a cure, and never made longer than it was when the scan began;
// - every open is non-blocking until `fstat` shows a regular file, so FIFOs, devices and
//   directories are refused;
// - a rename never replaces an existing file and stays in the source's directory;
// - at most `max_open_handles` handles are open at once and `open_tmp_file` makes at most
//   `max_temp_files` files; a call past a bound answers -1;
// - the temporary files of one scan hold at most `temp_bytes_limit` bytes together, counted
//   by their sizes (holes included) for as long as a name or a handle keeps them on disk, and a
//   write into one must leave the free-space floor of the temporary directory's file system
//   (`temp_space_floor_t`): a write past either, or a `set_file_size` past the first, answers
//   -1;
// - `read_file` gives one scan at most `read_bytes_limit` bytes, of all its files together,
//   and never allocates more than the file still holds past its position: a read whose
//   answer would pass the budget answers -1 and gives nothing, however often the engine asks.
// The first refusal of each callback kind (and of each bound) is logged at info level, with
// the name it gave.
// Descriptors left open are closed when the next scanning call begins and at destruction;
// the files made by `open_tmp_file` are removed at destruction, that is when the scan ends,
// however it ends.
class callbacks_t : public remote_engine::callbacks_t {
public:
    // The longest read_file answer: the reply, with its envelopes, still fits one frame.
    static constexpr std::uint32_t read_size_limit = 0x4000000 - 4096;

    // Handles handed to the engine and open at once, temporary files included.
    static constexpr std::size_t max_open_handles = 16;
    // Files `open_tmp_file` makes for one scan, removed or not.
    static constexpr std::size_t max_temp_files = 64;
    // The bytes one scan's temporary files may hold together: this many per byte of the
    // scanned file, plus the base (room for an engine that unpacks what it scans).
    static constexpr std::uint64_t temp_bytes_per_scanned_byte = 8;
    static constexpr std::uint64_t temp_bytes_base = std::uint64_t(32) << 20;  // 32 MiB
    // The bytes `read_file` may give one scan: this many per byte of the scanned file, plus
    // the base (room to read back the temporary files too).
    static constexpr std::uint64_t read_bytes_per_scanned_byte = 16;
    static constexpr std::uint64_t read_bytes_base = std::uint64_t(64) << 20;  // 64 MiB

    // `temp_dir` is where `open_tmp_file` makes its files; `cure` tells whether the scan
    // asked for a cure: it answers prompt 0 and lets the engine change the scanned file.
    // Writes into the temporary files keep `temp_space` free on their file system.
    callbacks_t(std::string temp_dir, bool cure, temp_space_floor_t temp_space = {});
    callbacks_t(const callbacks_t&) = delete;
    callbacks_t& operator=(const callbacks_t&) = delete;
    // Closes the descriptors still open, with the same line as `begin_call`, and removes the
    // files `open_tmp_file` made that still are where the engine left them.
    ~callbacks_t() override;

    vl::SupportedCallbacks supported_callbacks() override;
    // Closes the descriptors left open ("Closing abandoned file descriptor: N" at info),
    // takes the call's path as the scanned file's (empty for none) and forgets its identity.
    void begin_call(const std::string* path) override;

    // The scanned file's identity and size from now until the next `begin_call`: without
    // them the first identity check by the scan path records whatever file it names then.
    void pin_identity(const file_identity_t& identity, std::uint64_t size) {
        scan_identity_ = identity;
        scan_size_ = size;
    }

    // The size of the scanned file when the scan began, which the bytes of its temporary
    // files and of its reads are bounded by (0 until set: the bases alone).
    void set_scanned_size(std::uint64_t size) { scanned_size_ = size; }
    std::uint64_t temp_bytes_limit() const;
    std::uint64_t read_bytes_limit() const;
    // The bytes the temporary files of the scan hold now, and those `read_file` gave so far.
    std::uint64_t temp_bytes() const;
    std::uint64_t read_bytes() const { return read_bytes_; }

    // The handles open at this moment.
    std::size_t open_handles() const { return handles_.size(); }

    void create_file(std::string file, remote_engine::create_file_reply_t reply) override;
    void open_file(std::string file, std::uint32_t mode, remote_engine::open_file_reply_t reply) override;
    void close_file(std::uint32_t file, remote_engine::close_file_reply_t reply) override;
    void read_file(std::uint32_t file, std::uint32_t size, remote_engine::read_file_reply_t reply) override;
    void write_file(std::uint32_t file, std::string buf, remote_engine::write_file_reply_t reply) override;
    void seek_to_start(std::uint32_t file, remote_engine::seek_to_start_reply_t reply) override;
    void seek_to_end(std::uint32_t file, remote_engine::seek_to_end_reply_t reply) override;
    void seek_from_start(std::uint32_t file, std::int32_t offset,
                         remote_engine::seek_from_start_reply_t reply) override;
    void seek_from_curr(std::uint32_t file, std::int32_t offset, remote_engine::seek_from_curr_reply_t reply) override;
    void seek_from_end(std::uint32_t file, std::int32_t offset, remote_engine::seek_from_end_reply_t reply) override;
    void get_file_size(std::uint32_t file, remote_engine::get_file_size_reply_t reply) override;
    void rename_file(std::string src_file, std::string dest_file, remote_engine::rename_file_reply_t reply) override;
    void set_file_size(std::uint32_t file, std::uint32_t size, remote_engine::set_file_size_reply_t reply) override;
    void delete_file(std::string file, remote_engine::delete_file_reply_t reply) override;
    void get_file_attrib(std::string file, remote_engine::get_file_attrib_reply_t reply) override;
    void open_tmp_file(remote_engine::open_tmp_file_reply_t reply) override;
    void prompt_on(std::uint32_t prompt, remote_engine::prompt_on_reply_t reply) override;

protected:
    // Whether the scan asked for a cure.
    bool cure() const { return cure_; }
    // Logs the refusal when it is the first of its kind (and reason) in this scan; returns -1.
    std::uint32_t refuse(const char* kind, const std::string& name, const char* reason = nullptr);
    // Opens a name that passed its check, as open(2) does with `flags`; what it opens is
    // checked once more by its descriptor. The file system may change between the check and
    // this call: a test plays that by overriding it.
    virtual int open_name(const std::string& file, int flags);

private:
    // What a name or a handle stands for.
    enum class target_t { scanned, temporary };
    struct handle_entry_t {
        util::unique_fd_t fd;
        target_t target;
        file_identity_t identity;
    };
    // The entry of a handle of the table, or none.
    handle_entry_t* handle(std::uint32_t file);
    // Tracks the descriptor and returns its handle.
    std::uint32_t hand_out(util::unique_fd_t fd, target_t target, const file_identity_t& identity);
    struct named_t {
        target_t target;
        file_identity_t identity;
    };
    // Which file of the scan the regular file of `st` is: the scanned file (its identity
    // and size recorded first when unknown and `file` is the scan path) or a temporary file
    // of this object.
    std::optional<target_t> target_of(const struct stat& st, const std::string& file);
    // What the name stands for now, following a final symbolic link (`follow`) or not.
    std::optional<named_t> target_of_name(const std::string& file, bool follow);
    // Opens a file of the scan by name with the flags, non-blocking until it is known to be
    // a regular file standing for the same file as the name did; refuses anything else.
    std::optional<handle_entry_t> open_checked(const char* kind, const std::string& file, int flags);
    // Whether the scanned file may take `length` bytes.
    bool within_scan_size(std::uint64_t length) const;
    // The name a refusal about the handle's file gives.
    const std::string& name_of(const handle_entry_t& entry) const;
    // Whether the temporary file of `identity` may be `size` bytes long, and records that
    // size when it may; a file not counted yet counts from now on.
    bool temp_file_may_hold(const file_identity_t& identity, std::uint64_t size);
    // Stops counting the temporary files that neither a name nor a handle keeps on disk.
    void drop_gone_temp_files();
    void close_abandoned();
    std::uint32_t seek(std::uint32_t file, std::int64_t offset, int whence);

    std::string temp_dir_;
    bool cure_;
    std::map<int, handle_entry_t> handles_;
    std::string scan_path_;
    std::optional<file_identity_t> scan_identity_;
    std::optional<std::uint64_t> scan_size_;
    // Files made by `open_tmp_file`, by their current path.
    std::map<std::string, file_identity_t> temp_files_;
    std::size_t temp_files_made_ = 0;
    // The size counted for each temporary file still on disk.
    std::vector<std::pair<file_identity_t, std::uint64_t>> temp_sizes_;
    temp_space_floor_t temp_space_;
    std::uint64_t scanned_size_ = 0;
    std::uint64_t read_bytes_ = 0;
    // The callback kinds (with the bound, if any) refused in this scan so far.
    std::set<std::string> refused_;
};

}  // namespace tn::channel::engine::os
