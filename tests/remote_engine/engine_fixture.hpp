#pragma once

// A session engine over a scripted transport: every envelope sent, every completion, every
// callback reaching the services and every call of the derived-class hooks goes into one log
// in order, so a test states a conversation as the list of lines it expects.

#include "tn/remote_engine/engine.hpp"

#include <boost/asio/io_context.hpp>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace remote_engine_test {

using tn::remote_engine::engine_t;
using tn::remote_engine::region_list_t;

template <typename Message>
Message from_text(const std::string& text) {
    Message message;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &message)) << text;
    return message;
}

inline std::string error_text(const std::exception_ptr& error) {
    if (!error) {
        return "ok";
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
}

// Argument and reply values as they appear in the log.
inline std::string show(std::uint32_t value) { return std::to_string(value); }
inline std::string show(std::int32_t value) { return std::to_string(value); }
inline std::string show(std::uint64_t value) { return std::to_string(value); }
inline std::string show(const std::string& value) { return '"' + value + '"'; }
inline std::string show(const region_list_t& regions) {
    std::string text = "[";
    for (const auto& region : regions) {
        text += (text.size() > 1 ? " " : "") + std::to_string(region.offset()) + "+" + std::to_string(region.size());
    }
    return text + "]";
}

struct fixture_t;

// The services of the sessions: every operation logs its kind and arguments and keeps its
// reply; answering replies the oldest kept one.
struct services_t : tn::remote_engine::callbacks_t {
    explicit services_t(fixture_t& owner) : fixture(owner) {}

    vl::SupportedCallbacks supported_callbacks() override { return supported; }
    void begin_call(const std::string* path) override;

#define REMOTE_ENGINE_TEST_OPERATION(number, kind, Kind, params, names, results)                      \
    void kind(TN_REMOTE_ENGINE_COMMA_AFTER params tn::remote_engine::kind##_reply_t reply) override { \
        record(#kind, std::move(reply) TN_REMOTE_ENGINE_COMMA_BEFORE names);                          \
    }
    TN_REMOTE_ENGINE_CALLBACKS(REMOTE_ENGINE_TEST_OPERATION)
#undef REMOTE_ENGINE_TEST_OPERATION

    template <typename... Results, typename... Args>
    void record(const char* kind, std::function<void(std::uint32_t, Results...)> reply, const Args&... args);

    fixture_t& fixture;
    vl::SupportedCallbacks supported;
    // Each kept reply, called with a return value and its result fields made from it.
    std::vector<std::function<void(std::uint32_t)>> replies;
};

struct fixture_t {
    struct transport_t : tn::remote_engine::ipc_t {
        transport_t(fixture_t& owner, delegate_t* delegate) : ipc_t(delegate), fixture(owner) {}
        void send(vl::ShellToEngine message) override { fixture.log.push_back("--> " + message.ShortDebugString()); }
        fixture_t& fixture;
    };

    struct test_engine_t : engine_t {
        explicit test_engine_t(fixture_t& owner) : engine_t(owner.io, "TestEngine"), fixture(owner) {}
        void get_ipc(ipc_completion_t completion) override {
            fixture.log.push_back("get_ipc");
            fixture.ipc_request = std::move(completion);
        }
        void on_busy() override { fixture.log.push_back("busy"); }
        void on_idle() override { fixture.log.push_back("idle"); }
        using engine_t::fail_all_sessions;
        fixture_t& fixture;
    };

    struct info_handler_t : tn::remote_engine::scan_info_handler_t {
        explicit info_handler_t(fixture_t& owner) : fixture(owner) {}
        void on_scan_info(vl::ScanFileInfo info) override { fixture.log.push_back("info " + info.ShortDebugString()); }
        fixture_t& fixture;
    };

    boost::asio::io_context io;
    std::vector<std::string> log;
    engine_t::ipc_completion_t ipc_request;
    test_engine_t engine{*this};
    transport_t transport{*this, &engine};
    services_t services{*this};
    info_handler_t info{*this};

    engine_t::session_entry_t start(std::optional<std::int32_t> priority = std::nullopt) {
        return engine.start_session(8, 600, 0, &services, priority, &info);
    }
    engine_t::session_entry_t start_with(tn::remote_engine::callbacks_t* callbacks) {
        return engine.start_session(8, 600, 0, callbacks, std::nullopt, &info);
    }
    // Completes the outstanding transport request with the transport, or with an error.
    void connect() { std::exchange(ipc_request, nullptr)(nullptr, &transport); }
    void refuse(const std::string& text) {
        std::exchange(ipc_request, nullptr)(std::make_exception_ptr(std::runtime_error(text)), nullptr);
    }
    void lose(const std::string& text) { engine.fail_all_sessions(std::make_exception_ptr(std::runtime_error(text))); }
    // One envelope from the engine, in text form.
    void receive(const std::string& text) { transport.on_message(from_text<vl::EngineToShell>(text)); }
    // What receiving it throws, or "" when it does not.
    std::string receive_error(const std::string& text) {
        try {
            receive(text);
        } catch (const std::exception& error) {
            return error.what();
        }
        return "";
    }
    // Runs what is posted.
    void run() {
        io.restart();
        io.poll();
    }
    // Logs "done <name>: <error> <return value>[ <result>][ last]".
    tn::remote_engine::call_handler_t done(const std::string& name) {
        return [this, name](std::exception_ptr error, std::uint32_t value) {
            log.push_back("done " + name + ": " + error_text(error) + " " + std::to_string(value));
        };
    }
    template <typename Result>
    tn::remote_engine::result_handler_t<Result> done_with(const std::string& name) {
        return [this, name](std::exception_ptr error, std::uint32_t value, Result result) {
            log.push_back("done " + name + ": " + error_text(error) + " " + std::to_string(value) + " {" +
                          result.ShortDebugString() + "}");
        };
    }
    tn::remote_engine::parted_handler_t done_parted(const std::string& name) {
        return [this, name](std::exception_ptr error, std::uint32_t value, vl::ScanSparseFilePartedResult result,
                            bool last) {
            log.push_back((last ? "done " : "part ") + name + ": " + error_text(error) + " " + std::to_string(value) +
                          " {" + result.ShortDebugString() + "}");
        };
    }
    // The log so far, emptied.
    std::vector<std::string> take_log() { return std::exchange(log, {}); }
};

inline void services_t::begin_call(const std::string* path) {
    fixture.log.push_back("begin_call " + (path != nullptr ? *path : std::string("(none)")));
}

// A reply value of a type, made from the return value and its position.
template <typename T>
std::remove_cvref_t<T> reply_value(std::uint32_t seed, int position) {
    using value_t = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<value_t, std::uint32_t>) {
        return seed * 10 + static_cast<std::uint32_t>(position);
    } else if constexpr (std::is_same_v<value_t, std::string>) {
        return "r" + std::to_string(seed) + "." + std::to_string(position);
    } else {
        region_list_t regions;
        auto* region = regions.Add();
        region->set_offset(seed);
        region->set_size(static_cast<std::uint64_t>(position) + 1);
        return regions;
    }
}

template <typename... Results, typename... Args>
void services_t::record(const char* kind, std::function<void(std::uint32_t, Results...)> reply, const Args&... args) {
    std::string line = std::string("cb ") + kind;
    ((line += " " + show(args)), ...);
    fixture.log.push_back(line);
    // clang-format off
    replies.push_back([reply](std::uint32_t seed) {
        [&]<std::size_t... position>(std::index_sequence<position...>) {
            reply(seed, reply_value<Results>(seed, static_cast<int>(position))...);
        }(std::index_sequence_for<Results...>{});
    });
    // clang-format on
}

}  // namespace remote_engine_test
