#pragma once

#include "tn/channel/engine/os/scanned_file.hpp"
#include "tn/remote_engine/callbacks.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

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
//   `max_temp_files` files; a call past a bound answers -1.
// The first refusal of each callback kind is logged at info level, with the name it gave.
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

    // `temp_dir` is where `open_tmp_file` makes its files; `cure` tells whether the scan
    // asked for a cure: it answers prompt 0 and lets the engine change the scanned file.
    callbacks_t(std::string temp_dir, bool cure);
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
    // Logs the refusal when it is the first of its kind in this scan; returns -1.
    std::uint32_t refuse(const char* kind, const std::string& name);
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
    };
    // The entry of a handle of the table, or none.
    handle_entry_t* handle(std::uint32_t file);
    // Tracks the descriptor and returns its handle.
    std::uint32_t hand_out(util::unique_fd_t fd, target_t target);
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
    // The callback kinds refused in this scan so far.
    std::set<std::string> refused_;
};

}  // namespace tn::channel::engine::os
