#pragma once

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/sequenced_index.hpp>
#include <boost/multi_index_container.hpp>

#include <stdexcept>
#include <string>
#include <vector>

namespace vl::ssh::transport {

// Algorithms by name in registration order, which is the order of preference. Registering a
// name again replaces its entry and moves it to the end.
template <typename Entry>
class algo_registry_t {
public:
    void add(Entry entry) {
        auto& by_name = entries_.template get<1>();
        by_name.erase(entry.name);
        entries_.push_back(std::move(entry));
    }

    bool contains(const std::string& name) const { return entries_.template get<1>().count(name) != 0; }

    // A name that is not registered is a programming error of the caller.
    const Entry& find(const std::string& name) const {
        const auto& by_name = entries_.template get<1>();
        auto it = by_name.find(name);
        if (it == by_name.end()) {
            throw std::logic_error("algorithm not registered: " + name);
        }
        return *it;
    }

    std::vector<std::string> names() const {
        std::vector<std::string> result;
        for (const auto& entry : entries_) {
            result.push_back(entry.name);
        }
        return result;
    }

private:
    boost::multi_index_container<
        Entry, boost::multi_index::indexed_by<
                   boost::multi_index::sequenced<>,
                   boost::multi_index::hashed_unique<boost::multi_index::member<Entry, std::string, &Entry::name>>>>
        entries_;
};

}  // namespace vl::ssh::transport
