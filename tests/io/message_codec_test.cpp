// The base of a codec direction over a scripted stream: what reaches `dispatch`, the one
// failure, and sends after it.
#include "disk.pb.h"
#include "io/fake_message_stream.hpp"
#include "support/error_text.hpp"
#include "support/run_loop.hpp"
#include "tn/io/message_codec.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using tn::io::test::message_stream_script_t;

// Sends partitions, receives disks; records what it is handed and may act from inside.
class recording_codec_t : public tn::io::message_codec_t<vl::Partition, vl::Disk> {
public:
    // Keeps only a reference to `calls`: the list belongs to the caller and has to outlive the
    // codec, which lets a test read what was recorded after the codec is gone.
    recording_codec_t(std::unique_ptr<tn::io::message_stream_t> stream, std::vector<std::string>& calls)
        : message_codec_t(std::move(stream)), calls_(calls) {}

    using message_codec_t::send;
    std::function<void()> inside_dispatch;
    std::function<void()> inside_error;

private:
    // Records before it runs the hook, because the hook may throw or destroy this codec. In both
    // cases the entry is already in the list, and no member is used once the hook has returned.
    void dispatch(vl::Disk& disk) override {
        calls_.push_back("disk " + disk.dev_path());
        if (inside_dispatch) {
            inside_dispatch();
        }
    }
    // Keeps the same order as `dispatch`: the entry first, then a hook that may destroy the codec.
    void on_codec_error(std::exception_ptr error) override {
        calls_.push_back("error " + error_text(error));
        if (inside_error) {
            inside_error();
        }
    }

    std::vector<std::string>& calls_;
};

// Sets more than the path because a disk with `dev_path` alone is refused for a missing required
// field. The numbers are never compared, as only the path is recorded. An empty path still counts
// as set, so `disk_frame("")` parses and is recorded as "disk ".
std::string disk_frame(const std::string& dev_path) {
    vl::Disk disk;
    disk.set_dev_path(dev_path);
    disk.set_cylinders(1);
    disk.set_heads(2);
    disk.set_sectors(3);
    disk.set_size(4);
    return disk.SerializeAsString();
}

vl::Partition partition(const std::string& dev_path) {
    vl::Partition message;
    message.set_dev_path(dev_path);
    message.set_offset(0);
    return message;
}

// The order of the members matters: `codec` is built from the three above it and, being last, is
// destroyed first. `script` is shared with the fake stream, so a test can still ask it about
// `destroyed` and `sends` after the codec has dropped that stream.
struct fixture_t {
    boost::asio::io_context io;
    std::shared_ptr<message_stream_script_t> script = std::make_shared<message_stream_script_t>();
    std::vector<std::string> calls;
    std::unique_ptr<recording_codec_t> codec =
        std::make_unique<recording_codec_t>(std::make_unique<tn::io::test::fake_message_stream_t>(io, script), calls);
};

TEST(message_codec, hands_on_what_parses_and_fails_once_on_the_first_fault) {
    const std::string missing_field = [] {
        vl::Disk disk;
        disk.set_dev_path("/dev/sdb");
        // The partial form serializes without the check for required fields, which gives bytes
        // that are well formed but lack some of them.
        return disk.SerializePartialAsString();
    }();
    struct case_t {
        const char* name;
        std::vector<std::string> frames;  // delivered one after the other while the codec reads
        bool dispatch_throws;
        std::vector<std::string> calls;
    };
    // Bytes that cannot be decoded and a message without a required field are expected to give
    // this same text.
    const std::string parse_error = "error vl.Disk: invalid message format";
    const std::vector<case_t> cases = {
        {"every frame that parses is handed on",
         {disk_frame("/dev/sda"), disk_frame("")},
         false,
         {"disk /dev/sda", "disk "}},
        {"a frame that does not parse",
         {disk_frame("/dev/sda"), "\xff\xff", disk_frame("/dev/sdc")},
         false,
         {"disk /dev/sda", parse_error}},
        {"a frame that lacks a required field", {missing_field, disk_frame("/dev/sdc")}, false, {parse_error}},
        {"an exception from dispatch",
         {disk_frame("/dev/sda"), disk_frame("/dev/sdc")},
         true,
         {"disk /dev/sda", "error thrown by dispatch"}},
    };
    for (const case_t& c : cases) {
        fixture_t f;
        if (c.dispatch_throws) {
            // The hook runs after the entry is made, so the expected list has "disk /dev/sda"
            // ahead of the error.
            f.codec->inside_dispatch = [] { throw std::runtime_error("thrown by dispatch"); };
        }
        for (const std::string& frame : c.frames) {
            // The link asks for the next frame in a later turn; a failed one never again.
            run_until(f.io, [&] { return f.script->read_handler || f.script->destroyed; });
            // Frames behind a fault are never delivered: in the second case the codec fails on the
            // second frame, the loop ends here, and "/dev/sdc" must not show up in the calls.
            if (f.script->destroyed) {
                break;
            }
            f.script->deliver(frame);
        }
        // The loop is not run between the last `deliver` and this check, so a frame has to be
        // dispatched, or the failure reported, before `deliver` returns.
        EXPECT_EQ(f.calls, c.calls) << c.name;
        // The last entry decides what the next three checks expect. After an error the stream is
        // destroyed, `send` returns false and no send reaches the script; otherwise the stream
        // lives and the one send is there.
        const bool failed = !f.calls.empty() && f.calls.back().starts_with("error ");
        EXPECT_EQ(f.script->destroyed, failed) << c.name;
        EXPECT_EQ(f.codec->send(partition("/dev/sda1")), !failed) << c.name;
        EXPECT_EQ(f.script->sends.size(), failed ? 0u : 1u) << c.name;
    }
}

TEST(message_codec, a_failed_link_is_reported_once_and_later_sends_queue_nothing) {
    fixture_t f;
    ASSERT_TRUE(f.codec->send(partition("/dev/sda1")));
    ASSERT_EQ(f.script->sends.size(), 1u);
    vl::Partition sent;
    ASSERT_TRUE(sent.ParseFromString(f.script->sends[0][0]));
    EXPECT_EQ(sent.dev_path(), "/dev/sda1");

    // Here the fault comes from the write side, with no frame delivered, and must reach
    // `on_codec_error` just as a read fault does.
    f.script->complete_send(std::make_exception_ptr(std::runtime_error("peer went away")));
    EXPECT_EQ(f.calls, (std::vector<std::string>{"error peer went away"}));
    EXPECT_TRUE(f.script->destroyed);
    EXPECT_FALSE(f.codec->send(partition("/dev/sda2")));
    // Still 1: the send made before the failure is the only one the script has seen.
    EXPECT_EQ(f.script->sends.size(), 1u);
}

TEST(message_codec, may_be_destroyed_from_inside_dispatch_and_the_failure) {
    struct case_t {
        const char* name;
        std::string frame;
        std::vector<std::string> calls;
    };
    const std::vector<case_t> cases = {
        {"inside dispatch", disk_frame("/dev/sda"), {"disk /dev/sda"}},
        {"inside the failure", "\xff\xff", {"error vl.Disk: invalid message format"}},
    };
    for (const case_t& c : cases) {
        fixture_t f;
        // Both hooks are set in each case, but only the one on the path the frame takes runs.
        // `calls` belongs to the fixture and not to the codec, so it can be compared afterwards.
        f.codec->inside_dispatch = [&] { f.codec.reset(); };
        f.codec->inside_error = [&] { f.codec.reset(); };
        f.script->deliver(c.frame);
        EXPECT_EQ(f.calls, c.calls) << c.name;
        EXPECT_FALSE(f.codec) << c.name;
        EXPECT_TRUE(f.script->destroyed) << c.name;
    }
}

}  // namespace
