#include "tn/channel/update/chunk_waiters.hpp"

#include "cf/error.hpp"
#include "tn/util/exception.hpp"

namespace tn::channel::update {

chunk_waiters_t::chunk_waiters_t(boost::asio::io_context& io, std::chrono::steady_clock::duration timeout,
                                 std::size_t capacity)
    : io_(io), timeout_(timeout), capacity_(capacity) {}

chunk_waiters_t::~chunk_waiters_t() = default;

std::vector<std::uint32_t> chunk_waiters_t::add(const std::string& file_id, const std::vector<std::uint32_t>& chunks,
                                                const chunk_completion_t& completion) {
    std::vector<std::uint32_t> fresh;
    for (const std::uint32_t chunk : chunks) {
        const key_t key{file_id, chunk};
        auto [entry, inserted] = entries_.try_emplace(key, io_);
        entry->second.waiters.push_back(completion);
        ++waiters_;
        if (!inserted) {
            continue;
        }
        fresh.push_back(chunk);
        const std::uint64_t serial = entry->second.serial = next_serial_++;
        entry->second.timer.expires_after(timeout_);
        entry->second.timer.async_wait(wrap([this, key, serial](const boost::system::error_code& error) {
            if (!error) {
                on_timeout(key, serial);
            }
        }));
    }
    return fresh;
}

chunk_waiters_t::answer_t chunk_waiters_t::complete(const std::string& file_id, std::uint32_t chunk,
                                                    const std::exception_ptr& error, std::string data) {
    const auto entry = entries_.find(key_t{file_id, chunk});
    if (entry == entries_.end()) {
        return expired_.count(key_t{file_id, chunk}) != 0 ? answer_t::late : answer_t::unexpected;
    }
    const std::vector<chunk_completion_t> waiters = std::move(entry->second.waiters);
    waiters_ -= waiters.size();
    entries_.erase(entry);
    for (std::size_t i = 0; i + 1 < waiters.size(); ++i) {
        waiters[i](chunk, error, data);
    }
    waiters.back()(chunk, error, std::move(data));
    return answer_t::delivered;
}

void chunk_waiters_t::fail_all(const std::exception_ptr& error) {
    const auto entries = std::exchange(entries_, {});
    waiters_ = 0;
    for (const auto& [key, entry] : entries) {
        for (const chunk_completion_t& waiter : entry.waiters) {
            waiter(key.second, error, {});
        }
    }
}

std::map<std::string, std::vector<std::uint32_t>> chunk_waiters_t::by_file() const {
    std::map<std::string, std::vector<std::uint32_t>> chunks;
    for (const auto& [key, entry] : entries_) {
        chunks[key.first].push_back(key.second);
    }
    return chunks;
}

void chunk_waiters_t::on_timeout(const key_t& key, std::uint64_t serial) {
    const auto entry = entries_.find(key);
    if (entry == entries_.end() || entry->second.serial != serial) {
        return;
    }
    const std::vector<chunk_completion_t> waiters = std::move(entry->second.waiters);
    waiters_ -= waiters.size();
    entries_.erase(entry);
    remember_expired(key);
    const auto error = util::make_exception(cf_make_error_code(vl::EC_NETWORK_TIMEDOUT));
    for (const chunk_completion_t& waiter : waiters) {
        waiter(key.second, error, {});
    }
}

void chunk_waiters_t::remember_expired(const key_t& key) {
    if (!expired_.insert(key).second) {
        return;
    }
    expired_order_.push_back(key);
    if (expired_.size() > capacity_) {
        expired_.erase(expired_order_.front());
        expired_order_.pop_front();
    }
}

}  // namespace tn::channel::update
