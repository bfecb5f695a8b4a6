#pragma once

#include <memory>
#include <utility>

namespace vl::ssh::util {

// Liveness token of an object that hands out completions. A wrapped handler keeps the
// object's cell alive and runs only while the cell still holds the object's address; the
// destructor (or `renew`, for completions handed out so far) clears it.
// `Derived` names the owning class, so each class has its own base.
template <typename Derived>
class shared_this_t {
public:
    shared_this_t() : cell_(std::make_shared<void*>(static_cast<void*>(this))) {}
    shared_this_t(const shared_this_t&) = delete;
    shared_this_t& operator=(const shared_this_t&) = delete;
    ~shared_this_t() { *cell_ = nullptr; }

    template <typename Handler>
    auto wrap(Handler handler) {
        return [cell = cell_, handler = std::move(handler)](auto&&... args) mutable {
            if (*cell != nullptr) {
                handler(std::forward<decltype(args)>(args)...);
            }
        };
    }

    // Drops every completion wrapped before this call.
    void renew() {
        *cell_ = nullptr;
        cell_ = std::make_shared<void*>(static_cast<void*>(this));
    }

private:
    std::shared_ptr<void*> cell_;
};

}  // namespace vl::ssh::util
