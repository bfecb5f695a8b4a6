#pragma once

#include <cstdint>
#include <set>

namespace vl::ssh::connection {

// Local channel ids of one connection: dense from 0, the smallest free id reused first.
class channel_id_allocator_t {
public:
    // Owns one allocated id and gives it back when destroyed. Must not outlive its allocator.
    class handle_t {
    public:
        handle_t() = default;
        handle_t(handle_t&& other) noexcept;
        handle_t& operator=(handle_t&& other) noexcept;
        ~handle_t();

        // -1 for a handle that holds none.
        std::int32_t id() const { return id_; }

    private:
        friend class channel_id_allocator_t;
        handle_t(channel_id_allocator_t* allocator, std::int32_t id) : allocator_(allocator), id_(id) {}
        void release();

        channel_id_allocator_t* allocator_ = nullptr;
        std::int32_t id_ = -1;
    };

    handle_t allocate();

private:
    void free(std::uint32_t id);

    std::uint32_t next_ = 0;
    std::set<std::uint32_t> freed_;
};

}  // namespace vl::ssh::connection
