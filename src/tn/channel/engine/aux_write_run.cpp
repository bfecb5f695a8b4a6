/*
 * Gathers pieces that follow one another in one file and hands them over as one write. The caller
 * asks takes() before add(), and flush() or drop() makes the run empty again, which a null file
 * pointer marks.
 */
#include "tn/channel/engine/aux_write_run.hpp"

#include <algorithm>
#include <utility>

namespace tn::channel::engine {

bool aux_write_run_t::takes(const aux_file_t& file, std::uint64_t offset, std::size_t length) const {
    // With 100 bytes held from offset 50, only a piece for the same file at offset 150 joins.
    return (empty() || (file_ == &file && offset == offset_ + bytes_.size())) && length <= max_bytes - bytes_.size();
}

void aux_write_run_t::add(aux_file_t& file, const std::string& id, std::uint64_t offset, const char* data,
                          std::size_t length) {
    if (offset >= file.size()) {
        return;
    }
    // size - offset cannot wrap, and offset + length stays within the size.
    length = static_cast<std::size_t>(std::min<std::uint64_t>(length, file.size() - offset));
    if (empty()) {
        file_ = &file;
        id_ = id;
        offset_ = offset;
        bytes_.reserve(max_bytes);
    }
    bytes_.insert(bytes_.end(), data, data + length);
}

void aux_write_run_t::flush() {
    if (empty()) {
        return;
    }
    // Cleared before the write, so the run is empty even if that throws.
    auto* file = std::exchange(file_, nullptr);
    try {
        file->write(bytes_.data(), bytes_.size(), offset_);
    } catch (...) {
        bytes_.clear();
        throw;
    }
    bytes_.clear();
}

void aux_write_run_t::drop() {
    file_ = nullptr;
    bytes_.clear();
}

}  // namespace tn::channel::engine
