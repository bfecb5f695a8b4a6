#pragma once

// What the engine channel's serving side is given in the tests that run it on the local
// scanning engine's client: a link provider that connects straight to the stand-in engine's
// socket (no BrannD), and an information provider with a fixed station id.

#include "tn/channel/engine/info_provider.hpp"
#include "tn/io/local_connect.hpp"
#include "tn/se/se.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/signals2/signal.hpp>

#include <memory>
#include <string>
#include <utility>

struct connector_t : tn::se::se_t::link_provider_t {
    connector_t(boost::asio::io_context& context, std::string socket) : io(context), path(std::move(socket)) {}
    void get_se_link(link_callback_t callback) override {
        std::unique_ptr<tn::io::message_stream_t> stream;
        try {
            stream = tn::io::connect_local_stream(io, path);
        } catch (...) {
            return callback(std::current_exception(), nullptr);
        }
        callback(nullptr, std::move(stream));
    }
    boost::asio::io_context& io;
    std::string path;
};

// Subscribers get the station id "station-1" at once; the engine information when the test
// emits `se_info`.
struct info_t : tn::channel::engine::info_provider_t {
    boost::signals2::signal<void(const vl::SEAppInfo&)> se_info;
    boost::signals2::signal<void(const std::string&)> station_id;
    boost::signals2::connection subscribe_se_info(se_info_slot_t slot) override { return se_info.connect(slot); }
    boost::signals2::connection subscribe_station_id(station_id_slot_t slot) override {
        slot("station-1");
        return station_id.connect(slot);
    }
};
