// A channel asked for on demand, over a scripted provider and a codec that only records its
// life: one channel request at a time, every failure ending what waits once, and nothing
// from an earlier provider or a dropped failure reaching what comes after.
#include "io/fake_message_stream.hpp"
#include "support/log_capture.hpp"
#include "support/run_loop.hpp"
#include "tn/channel/on_demand_channel.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using tn::channel::channel_provider_t;

// Points to the event list of the case being run and is null between cases. It is global because
// codecs, providers and the owner all write to the same list, which keeps their events in order.
std::vector<std::string>* journal = nullptr;

// May be called only while a case has its list in place.
void note(std::string event) { journal->push_back(std::move(event)); }

// Numbered in the order made; notes its destruction.
class recorded_codec_t {
public:
    // Empty, because this codec never calls back. The type is there for the constructor's first
    // parameter.
    class delegate_t {};

    // Neither argument is kept, so the stream is gone once the codec has been made.
    recorded_codec_t(delegate_t*, std::unique_ptr<tn::io::message_stream_t>) : number_(next_number++) {
        note("codec " + std::to_string(number_) + " made");
    }
    ~recorded_codec_t() { note("codec " + std::to_string(number_) + " destroyed"); }

    // Set back to 0 at the start of each case, so expected events do not depend on the cases
    // before.
    static inline int next_number = 0;

private:
    int number_;
};

// Keeps every channel request for the test to answer; `name` tells providers apart.
class scripted_provider_t : public channel_provider_t {
public:
    scripted_provider_t(std::string name, std::vector<callback_t>& requests)
        : name_(std::move(name)), requests_(requests) {}

    // The callback is only stored, never called from here, so a test decides when and whether a
    // request is answered.
    void get_channel(callback_t callback) override {
        note(name_ + " asked");
        requests_.push_back(std::move(callback));
    }

private:
    std::string name_;
    // The list belongs to the test, so callbacks outlive the provider that took them. That makes
    // it possible to answer a request after its provider has been replaced.
    std::vector<callback_t>& requests_;
};

class recording_owner_t : public tn::channel::on_demand_channel_t<recorded_codec_t>::delegate_t,
                          public recorded_codec_t::delegate_t {
public:
    // Filled in after construction, since the channel needs its owner first and the owner then
    // needs the channel.
    tn::channel::on_demand_channel_t<recorded_codec_t>* channel = nullptr;

    // The codec must already be there when the opening is told. If it is not, the event text
    // differs and the comparison fails.
    void on_channel_open() override { note(std::string("open") + (channel->codec() ? "" : " without a codec")); }
    void on_channel_failure(const std::exception_ptr& error) override {
        try {
            // An exception_ptr gives no access to its text, so the error is thrown again and
            // caught here.
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            // No codec may be visible while a failure is told, even if the old one is destroyed
            // only later. The added words would reveal one.
            note(std::string("failure ") + e.what() + (channel->codec() ? " with a codec" : ""));
        }
    }
};

struct case_t {
    const char* name;
    // "provider <name>", "no provider", "open", "answer <index> stream", "answer <index> error",
    // "link fails", "turn" (the loop runs what is ready); each step's events follow it.
    std::vector<std::string> steps;
    // Holds a "> step" marker for each step, so an event's place shows during which step it
    // happened and not just in what order.
    std::vector<std::string> events;
};

// Runs the steps of one case against a fresh channel and returns what was noted. The loop, the
// stored callbacks and the owner are declared before the channel, so they are still there when it
// is destroyed.
std::vector<std::string> run_case(const case_t& c) {
    std::vector<std::string> events;
    journal = &events;
    recorded_codec_t::next_number = 0;
    boost::asio::io_context io;
    std::vector<channel_provider_t::callback_t> requests;
    recording_owner_t owner;
    {
        tn::channel::on_demand_channel_t<recorded_codec_t> channel(io, owner, &owner, "TEST channel uplink: ");
        owner.channel = &channel;
        for (const std::string& step : c.steps) {
            note("> " + step);
            if (step.starts_with("provider ")) {
                // The nine characters of "provider " are cut off, so "provider A" makes a provider
                // named A.
                channel.set_provider(std::make_unique<scripted_provider_t>(step.substr(9), requests));
            } else if (step == "no provider") {
                channel.set_provider(nullptr);
            } else if (step == "open") {
                channel.open();
            } else if (step.starts_with("answer ")) {
                // The number is read up to the blank, so "answer 1 stream" gives 1. Requests are
                // counted across all providers of the case.
                const std::size_t index = std::stoul(step.substr(7));
                if (step.ends_with(" stream")) {
                    // A null error with a stream means success, and the other branch passes an
                    // error with a null stream. An index that was never asked for makes at()
                    // throw.
                    requests.at(index)(nullptr, std::make_unique<tn::io::test::fake_message_stream_t>(
                                                    io, std::make_shared<tn::io::test::message_stream_script_t>()));
                } else {
                    requests.at(index)(std::make_exception_ptr(channel_provider_t::error_t("refused")), nullptr);
                }
            } else if (step == "link fails") {
                channel.link_failed(std::make_exception_ptr(std::runtime_error("Connection reset")));
            } else if (step == "turn") {
                // Handlers run only in this step and after the channel is gone, so anything noted
                // here was put off to a later turn.
                run_for(io, std::chrono::milliseconds(5));
            } else {
                ADD_FAILURE() << "unknown step " << step;
            }
        }
        // Noted before the block ends, so whatever the channel's destructor causes comes after
        // this marker.
        note("> destroy");
    }
    // Runs what was still posted when the channel went. A failure told that late would appear in
    // the events, so the journal is cleared only afterwards.
    run_for(io, std::chrono::milliseconds(5));
    journal = nullptr;
    return events;
}

// Setting a provider always reports "Canceled", even with nothing waiting. When B replaces A, the
// answer to request 0 comes too late and makes no codec, so the answer to request 1 makes codec 0.
// When a link fails or the provider is removed, the failure is told at once but the codec goes in
// the next turn.
TEST(on_demand_channel, asks_once_at_a_time_and_ends_what_waits_on_every_failure) {
    // clang-format off
    const std::vector<case_t> cases = {
        {"without a provider the failure comes in a later turn, never from inside open",
         {"open", "turn"},
         {"> open", "> turn", "failure No uplink configured", "> destroy"}},
        {"a failure posted before a provider came does not hit what waits on the provider",
         {"open", "provider A", "open", "turn"},
         {"> open", "> provider A", "failure Canceled", "> open", "A asked", "> turn", "> destroy"}},
        {"one channel request at a time; the channel is kept until the channel goes",
         {"provider A", "open", "open", "answer 0 stream", "turn"},
         {"> provider A", "failure Canceled", "> open", "A asked", "> open", "> answer 0 stream", "codec 0 made",
          "open", "> turn", "> destroy", "codec 0 destroyed"}},
        {"a failed channel request fails what waits and the next open asks again",
         {"provider A", "open", "answer 0 error", "open"},
         {"> provider A", "failure Canceled", "> open", "A asked", "> answer 0 error", "failure refused",
          "> open", "A asked", "> destroy"}},
        {"a failed link ends the codec in a later turn, after the failure is told",
         {"provider A", "open", "answer 0 stream", "link fails", "turn", "open"},
         {"> provider A", "failure Canceled", "> open", "A asked", "> answer 0 stream", "codec 0 made", "open",
          "> link fails", "failure Connection reset", "> turn", "codec 0 destroyed", "> open", "A asked",
          "> destroy"}},
        {"a new provider cancels the request of the earlier one, whose late channel is dropped",
         {"provider A", "open", "provider B", "answer 0 stream", "open", "answer 1 stream"},
         {"> provider A", "failure Canceled", "> open", "A asked", "> provider B", "failure Canceled",
          "> answer 0 stream", "> open", "B asked", "> answer 1 stream", "codec 0 made", "open", "> destroy",
          "codec 0 destroyed"}},
        {"removing the provider drops the codec and the next open fails for want of one",
         {"provider A", "open", "answer 0 stream", "no provider", "open", "turn"},
         {"> provider A", "failure Canceled", "> open", "A asked", "> answer 0 stream", "codec 0 made", "open",
          "> no provider", "failure Canceled", "> open", "> turn", "codec 0 destroyed",
          "failure No uplink configured", "> destroy"}},
        {"destruction drops the request that is out and the posted failure without a word",
         {"open", "provider A", "open", "no provider", "open"},
         {"> open", "> provider A", "failure Canceled", "> open", "A asked", "> no provider", "failure Canceled",
          "> open", "> destroy"}},
    };
    // clang-format on
    for (const case_t& c : cases) {
        EXPECT_EQ(run_case(c), c.events) << c.name;
    }
}

TEST(on_demand_channel, logs_each_request_channel_and_failure_after_its_prefix) {
    log_capture_t log;
    // Only the log matters here, so the returned events are dropped and the expected ones left
    // empty.
    run_case({"", {"provider A", "open", "answer 0 error", "open", "answer 1 stream", "link fails"}, {}});
    // Requests and new channels are logged with level 0 and both failures with level 4. The
    // cancellation reported when the provider is set leaves no line.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "0 TEST channel uplink: requesting channel",
                               "4 TEST channel uplink: channel creation failed: refused",
                               "0 TEST channel uplink: requesting channel",
                               "0 TEST channel uplink: channel created",
                               "4 TEST channel uplink: Connection reset",
                           }));
}

}  // namespace
