#include "vl/ssh/connection/channel_id_allocator.hpp"

#include "vl/ssh/log.hpp"

#include <utility>

namespace vl::ssh::connection {

channel_id_allocator_t::handle_t::handle_t(handle_t&& other) noexcept
    : allocator_(other.allocator_), id_(std::exchange(other.id_, -1)) {}

channel_id_allocator_t::handle_t& channel_id_allocator_t::handle_t::operator=(handle_t&& other) noexcept {
    if (this != &other) {
        release();
        allocator_ = other.allocator_;
        id_ = std::exchange(other.id_, -1);
    }
    return *this;
}

channel_id_allocator_t::handle_t::~handle_t() { release(); }

void channel_id_allocator_t::handle_t::release() {
    if (id_ >= 0) {
        allocator_->free(static_cast<std::uint32_t>(std::exchange(id_, -1)));
    }
}

channel_id_allocator_t::handle_t channel_id_allocator_t::allocate() {
    std::uint32_t id;
    if (!freed_.empty()) {
        id = *freed_.begin();
        freed_.erase(freed_.begin());
    } else {
        id = next_++;
    }
    log(log_facility_t::connection, log_level_t::information, "Connection: ", "allocating new local channel ID: ", id);
    return handle_t(this, static_cast<std::int32_t>(id));
}

void channel_id_allocator_t::free(std::uint32_t id) {
    log(log_facility_t::connection, log_level_t::information, "Connection: ", "freeing local channel ID: ", id);
    if (id + 1 == next_) {
        next_ = id;
        while (!freed_.empty() && *freed_.rbegin() + 1 == next_) {
            freed_.erase(std::prev(freed_.end()));
            --next_;
        }
    } else {
        freed_.insert(id);
    }
}

}  // namespace vl::ssh::connection
