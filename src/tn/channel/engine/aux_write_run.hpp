#pragma once

#include "tn/channel/engine/aux_file.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tn::channel::engine {

// Pieces of one aux file that continue each other, gathered into one write of at most
// `max_bytes`. The run does not own the file: its owner drops the run before the file goes.
// Its buffer is made at the first piece and kept for the next runs; it never holds more than
// `max_bytes`, and a piece larger than that is never taken.
class aux_write_run_t {
public:
    // What one channel may hold of its peer's aux data before writing it.
    static constexpr std::size_t max_bytes = 64 << 10;

    bool empty() const { return file_ == nullptr; }
    bool full() const { return bytes_.size() >= max_bytes; }
    // The aux session the run writes for; only while it is not empty.
    const std::string& id() const { return id_; }
    bool holds(const aux_file_t& file) const { return file_ == &file; }

    // Whether `length` bytes for `file` at `offset` may join the run: it is empty, or they
    // follow its last byte in the same file and fit.
    bool takes(const aux_file_t& file, std::uint64_t offset, std::size_t length) const;
    // Adds the bytes that fall inside the file's size (the rest is dropped, as the file's own
    // write drops it); the run must take them.
    void add(aux_file_t& file, const std::string& id, std::uint64_t offset, const char* data, std::size_t length);
    // Writes the run and empties it, also when the write throws (aux_file_t::write's errors).
    void flush();
    // Forgets the run unwritten.
    void drop();

private:
    aux_file_t* file_ = nullptr;
    std::string id_;
    std::uint64_t offset_ = 0;
    std::vector<char> bytes_;
};

}  // namespace tn::channel::engine
