// Dispatch of the engine's callbacks to a session's services and of their replies back.
#include "remote_engine/engine_fixture.hpp"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace remote_engine_test;
using google::protobuf::FieldDescriptor;

vl::SupportedCallbacks every_kind() {
    vl::SupportedCallbacks flags;
    const auto* descriptor = flags.GetDescriptor();
    for (int i = 0; i < descriptor->field_count(); ++i) {
        flags.GetReflection()->SetBool(&flags, descriptor->field(i), true);
    }
    return flags;
}

// Fills every field of a callback's argument with a value of its position and returns the
// values as the services log them.
std::string fill_arguments(google::protobuf::Message& message) {
    std::string shown;
    const auto* descriptor = message.GetDescriptor();
    const auto* reflection = message.GetReflection();
    for (int j = 0; j < descriptor->field_count(); ++j) {
        const auto* field = descriptor->field(j);
        switch (field->cpp_type()) {
        case FieldDescriptor::CPPTYPE_UINT32:
            reflection->SetUInt32(&message, field, 100 + j);
            shown += " " + show(static_cast<std::uint32_t>(100 + j));
            break;
        case FieldDescriptor::CPPTYPE_INT32:
            reflection->SetInt32(&message, field, -100 - j);
            shown += " " + show(static_cast<std::int32_t>(-100 - j));
            break;
        case FieldDescriptor::CPPTYPE_UINT64:
            reflection->SetUInt64(&message, field, 5000000000u + j);
            shown += " " + show(static_cast<std::uint64_t>(5000000000u + j));
            break;
        case FieldDescriptor::CPPTYPE_STRING:
            reflection->SetString(&message, field, "a" + std::to_string(j));
            shown += " " + show("a" + std::to_string(j));
            break;
        default: {
            auto* region = static_cast<vl::Region*>(reflection->AddMessage(&message, field));
            region->set_offset(j);
            region->set_size(7);
            shown += " [" + std::to_string(j) + "+7]";
        }
        }
    }
    return shown;
}

// The callback result the services' reply (return value `seed`) must send, made from the
// schema: the result of the kind's number with every field, or none.
vl::ShellToEngine expected_result(int number, std::uint32_t seed) {
    vl::ShellToEngine envelope;
    envelope.set_session_id(0);
    auto& result = *envelope.mutable_callback_result();
    result.set_return_value(seed);
    const auto* field = result.GetDescriptor()->FindFieldByNumber(number);
    if (field == nullptr) {
        return envelope;
    }
    auto& fields = *result.GetReflection()->MutableMessage(&result, field);
    const auto* descriptor = fields.GetDescriptor();
    const auto* reflection = fields.GetReflection();
    for (int j = 0; j < descriptor->field_count(); ++j) {
        const auto* f = descriptor->field(j);
        switch (f->cpp_type()) {
        case FieldDescriptor::CPPTYPE_UINT32:
            reflection->SetUInt32(&fields, f, seed * 10 + j);
            break;
        case FieldDescriptor::CPPTYPE_STRING:
            reflection->SetString(&fields, f, "r" + std::to_string(seed) + "." + std::to_string(j));
            break;
        default: {
            auto* region = static_cast<vl::Region*>(reflection->AddMessage(&fields, f));
            region->set_offset(seed);
            region->set_size(j + 1);
        }
        }
    }
    return envelope;
}

// Each kind of the schema, its fields filled, reaches the operation of its name with those
// values; the reply sends the result of that kind with every field set, and the next
// callback is accepted again.
TEST(dispatch, every_kind_reaches_its_operation_and_its_reply_goes_back) {
    fixture_t f;
    f.services.supported = every_kind();
    const auto s = f.start();
    f.connect();
    f.engine.call(s, vl::GetEngineVersion(), f.done("version"));
    f.take_log();

    const auto* kinds = vl::Callback::descriptor();
    ASSERT_EQ(kinds->field_count(), 56);
    for (int i = 0; i < kinds->field_count(); ++i) {
        const auto* kind = kinds->field(i);
        SCOPED_TRACE(kind->name());
        vl::EngineToShell envelope;
        envelope.set_session_id(0);
        auto& callback = *envelope.mutable_callback();
        const auto shown = fill_arguments(*callback.GetReflection()->MutableMessage(&callback, kind));
        f.transport.on_message(envelope);
        ASSERT_EQ(f.take_log(), (std::vector<std::string>{"cb " + kind->name() + shown}));

        const auto seed = static_cast<std::uint32_t>(i + 1);
        f.services.replies.back()(seed);
        EXPECT_EQ(f.take_log(),
                  (std::vector<std::string>{"--> " + expected_result(kind->number(), seed).ShortDebugString()}));
    }
}

struct inline_services_t : services_t {
    using services_t::services_t;
    void read_file(std::uint32_t, std::uint32_t, tn::remote_engine::read_file_reply_t reply) override { reply(0, ""); }
    void get_disk_info(std::uint32_t, tn::remote_engine::get_disk_info_reply_t reply) override {
        reply(0, 2, 80, 18, 512);
    }
    void region_fault(region_list_t, tn::remote_engine::region_fault_reply_t reply) override { reply(1, {}); }
};

// Replies made before the operation returns, with empty values where a result has them.
TEST(dispatch, inline_replies_keep_the_count_and_write_every_result_field) {
    fixture_t f;
    inline_services_t services(f);
    services.supported.set_read_file(true);
    services.supported.set_get_disk_info(true);
    services.supported.set_region_fault(true);
    const auto s = f.start_with(&services);
    f.connect();
    f.engine.call(s, vl::GetEngineVersion(), f.done("version"));
    f.take_log();
    f.receive("session_id: 0 callback { read_file { file: 3 size: 10 } }");
    f.receive("session_id: 0 callback { get_disk_info { drive_id: 0 } }");
    f.receive("session_id: 0 callback { region_fault { missed_region { offset: 0 size: 1 } } }");
    // With the callbacks answered, the nesting allows no call, but the call's result.
    EXPECT_THROW(f.engine.call(s, vl::GetApiVersion(), f.done("api")), std::runtime_error);
    f.receive("session_id: 0 call_result { return_value: 4 }");
    f.run();
    EXPECT_EQ(
        f.take_log(),
        (std::vector<std::string>{
            R"(--> session_id: 0 callback_result { read_file { buf: "" } return_value: 0 })",
            "--> session_id: 0 callback_result { get_disk_info { heads: 2 cylinders: 80 sectors: 18 sector_size: 512 } "
            "return_value: 0 }",
            "--> session_id: 0 callback_result { region_fault { } return_value: 1 }",
            "done version: ok 4",
        }));
}

TEST(dispatch, refused_callbacks_fail_the_transport_and_reach_no_operation) {
    struct case_t {
        const char* name;
        std::function<void(vl::SupportedCallbacks&)> flags;
        const char* callback;
        std::string error;
    };
    const std::vector<case_t> cases = {
        {"kind not advertised", [](vl::SupportedCallbacks&) {}, R"(get_file_attrib { file: "/p" })",
         R"(Unexpected callback: get_file_attrib { file: "/p" })"},
        {"kind advertised as false", [](vl::SupportedCallbacks& s) { s.set_get_file_attrib(false); },
         R"(get_file_attrib { file: "/p" })", R"(Unexpected callback: get_file_attrib { file: "/p" })"},
        {"no kind", [](vl::SupportedCallbacks& s) { s = every_kind(); }, "", "Unknown callback: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fixture_t f;
        c.flags(f.services.supported);
        const auto s = f.start();
        f.connect();
        f.engine.call(s, vl::GetEngineVersion(), f.done("version"));
        f.take_log();
        EXPECT_EQ(f.receive_error(std::string("session_id: 0 callback { ") + c.callback + " }"), c.error);
        EXPECT_TRUE(f.take_log().empty());
    }

    // A kind this schema does not know arrives as an unknown field: no kind either.
    fixture_t f;
    f.services.supported = every_kind();
    const auto s = f.start();
    f.connect();
    f.engine.call(s, vl::GetEngineVersion(), f.done("version"));
    vl::EngineToShell envelope;
    ASSERT_TRUE(envelope.ParseFromString(std::string("\x08\x00\x32\x03\x98\x06\x01", 7)));  // callback { 99: 1 }
    try {
        f.transport.on_message(envelope);
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "Unknown callback: 99: 1");
    }
}

TEST(dispatch, replies_after_the_session_ended_send_nothing) {
    for (const bool terminate : {false, true}) {
        SCOPED_TRACE(terminate ? "terminated" : "closed");
        fixture_t f;
        f.services.supported.set_open_tmp_file(true);
        const auto s = f.start();
        const auto other = f.start();
        f.connect();
        f.engine.call(s, vl::GetEngineVersion(), f.done("version"));
        f.engine.call(other, vl::GetEngineVersion(), f.done("other"));
        f.receive("session_id: 0 callback { open_tmp_file { } }");
        if (terminate) {
            f.receive("session_id: 0 alarm { }");
        } else {
            f.engine.close_session(s);
        }
        f.take_log();
        f.services.replies.at(0)(1);
        EXPECT_TRUE(f.take_log().empty());
        // The other session's nesting is untouched.
        f.receive("session_id: 1 callback { open_tmp_file { } }");
        f.services.replies.at(1)(2);
        EXPECT_EQ(f.take_log(),
                  (std::vector<std::string>{
                      "cb open_tmp_file",
                      R"(--> session_id: 1 callback_result { open_tmp_file { file: "r2.0" } return_value: 2 })"}));
    }
}

// Services that keep the default operations never answer: the callback stays outstanding.
TEST(dispatch, default_operations_leave_the_callback_outstanding) {
    struct silent_t : tn::remote_engine::callbacks_t {
        vl::SupportedCallbacks supported_callbacks() override { return every_kind(); }
    } services;
    fixture_t f;
    const auto s = f.start_with(&services);
    f.connect();
    f.engine.call(s, vl::GetEngineVersion(), f.done("version"));
    f.take_log();
    f.receive("session_id: 0 callback { print_proc_name { } }");
    EXPECT_TRUE(f.take_log().empty());
    EXPECT_EQ(f.receive_error("session_id: 0 callback { close_win { } }"), "Out-of-order callback");
}

// An absent optional string reaches the operation as an empty string.
TEST(dispatch, absent_optional_strings_arrive_empty) {
    fixture_t f;
    f.services.supported = every_kind();
    const auto s = f.start();
    f.connect();
    f.engine.call(s, vl::GetEngineVersion(), f.done("version"));
    f.take_log();
    f.receive("session_id: 0 callback { end_proc_name { } }");
    f.services.replies.back()(0);
    f.receive("session_id: 0 callback { call_gorv { command: 4 } }");
    EXPECT_EQ(f.take_log(), (std::vector<std::string>{R"(cb end_proc_name "")",
                                                      "--> session_id: 0 callback_result { return_value: 0 }",
                                                      R"(cb call_gorv 4 "")"}));
}

}  // namespace
