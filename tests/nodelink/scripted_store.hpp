#pragma once

#include "scripted_connection.hpp"
#include "link_recorders.hpp"
#include "support/log_capture.hpp"
#include "manual_clock.hpp"

#include "tn/link/link.hpp"
#include "tn/link/link_store.hpp"

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>

// A link store on a manual clock whose links run over scripted transports.
struct scripted_store_t {
    log_capture_t log;
    boost::asio::io_context io;
    std::shared_ptr<manual_clock_t::state_t> clock;
    std::unique_ptr<tn::link::link_store_t> store;

    scripted_store_t() {
        auto manual = std::make_unique<manual_clock_t>();
        clock = manual->state();
        store = std::make_unique<tn::link::link_store_t>(io, std::move(manual));
    }

    explicit scripted_store_t(tn::link::link_store_t::budget_limits_t limits) {
        auto manual = std::make_unique<manual_clock_t>();
        clock = manual->state();
        store = std::make_unique<tn::link::link_store_t>(io, std::move(manual), limits);
    }

    struct added_t {
        std::shared_ptr<transport_script_t> transport;
        tn::link::link_store_t::iterator position;
    };

    added_t add(const std::string& name, std::uint32_t id,
                tn::link::link_store_t::link_origin_t origin = tn::link::link_store_t::link_origin_t::made_here,
                const boost::asio::ip::address& source = {}) {
        auto record = std::make_shared<transport_script_t>();
        auto link = std::make_unique<tn::link::link_t>(io, make_scripted_connection(io, record));
        link->set_name(name);
        return {record, store->add_link(tn::link::node_id_t(id), std::move(link), origin, source)};
    }

    void advance_to(int seconds) { manual_clock_t::advance_to(*clock, std::chrono::seconds(seconds)); }

    // Runs what is ready, posted destructions included.
    void settle() {
        io.restart();
        io.poll();
    }

    std::size_t size() { return static_cast<std::size_t>(std::distance(store->begin(), store->end())); }
};
