// The URL-checker service: the socket path asked of BrannD (played by the test with its own
// framing) for every new connection, and the connect to it.
#include "brannd_tarnd_ipc.pb.h"
#include "support/brannd_peer.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"
#include "tn/brannd/tie.hpp"
#include "tn/service/urlcheck.hpp"

#include <gtest/gtest.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

class urlcheck_service_test : public ::testing::Test {
protected:
    boost::asio::io_context io;
    framed_peer_t brannd{io};
    tie_owner_t tie_owner;
    tn::brannd::tie_t tie{&tie_owner, brannd.stream()};
    tn::service::urlcheck_t service{io, tie};
    temp_dir_t dir;
    std::vector<std::string> results;

    void check(const std::string& name) {
        service.client().check_url(
            "http://x/", vl::IPAddressList(),
            [this, name](std::exception_ptr error, const google::protobuf::RepeatedField<int>&, const std::string&) {
                results.push_back(name + ": " + error_text(error));
            });
    }

    // Waits for the n-th request of BrannD and answers it with `path`.
    void answer_path(std::size_t n, const std::string& path) {
        brannd.run_until_received(n);
        EXPECT_EQ(brannd.payloads.at(n - 1), std::string("\x08\x07\x28\x2d", 4));  // GET_URL_CHECK_REQUEST app 45
        vl::Brannd2TarnDMessage message;
        message.set_tag(vl::Brannd2TarnDMessage::GET_URL_CHECK_RESPONSE);
        message.set_socket_path(path);
        brannd.send(message);
    }
};

// Each failure to get a connection fails the waiting checks alone: BrannD's link stays, and the
// next check asks BrannD for the path again.
TEST_F(urlcheck_service_test, failures_to_connect_go_to_the_waiting_checks) {
    const std::string too_long = "/" + std::string(103, 'p');  // 104 bytes
    struct case_t {
        const char* name;
        std::function<void()> answer;
        std::string error;
    };
    std::size_t requests = 0;
    const std::vector<case_t> cases = {
        {"refusal",
         [&] {
             brannd.run_until_received(requests);
             vl::Brannd2TarnDMessage message;
             message.set_tag(vl::Brannd2TarnDMessage::GET_URL_CHECK_RESPONSE);
             message.mutable_error()->set_code(vl::EC_NO_URL_CHECK);
             message.mutable_error()->set_what("no checker");
             brannd.send(message);
         },
         "no checker"},
        {"nothing at the path", [&] { answer_path(requests, dir.path() / "none.sock"); },
         "Cannot connect to " + (dir.path() / "none.sock").string() + ": No such file or directory [system:2]"},
        {"path too long", [&] { answer_path(requests, too_long); },
         "Cannot connect to " + too_long + ": File name too long [system:36]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        results.clear();
        check("a");
        check("b");
        ++requests;
        c.answer();
        // A failure to connect is the waiting requests', not BrannD's link's.
        brannd.run_until([&] { return results.size() == 2 || !tie_owner.errors.empty(); });
        ASSERT_EQ(tie_owner.errors, std::vector<std::string>{});
        EXPECT_EQ(results, (std::vector<std::string>{"a: " + c.error, "b: " + c.error}));
    }
    check("c");
    brannd.run_until_received(requests + 1);
    EXPECT_TRUE(tie_owner.errors.empty());
}

// A path of the longest size the socket address takes connects; the checks go over it.
TEST_F(urlcheck_service_test, a_path_of_103_bytes_connects) {
    std::string path = dir.path().string() + "/";
    path += std::string(103 - path.size() - 5, 'p') + ".sock";
    ASSERT_EQ(path.size(), 103u);
    boost::asio::local::stream_protocol::acceptor acceptor(io, boost::asio::local::stream_protocol::endpoint(path));
    check("a");
    answer_path(1, path);
    brannd.run_for(100ms);  // the connect is made in the answer's handler, the check written after
    boost::asio::local::stream_protocol::socket checker(io);
    acceptor.accept(checker);
    unsigned char header[4];
    boost::asio::read(checker, boost::asio::buffer(header));
    ASSERT_LT(header[0], 100);
    std::string payload(header[0], '\0');
    boost::asio::read(checker, boost::asio::buffer(payload));
    uc::ClientMessage request;
    ASSERT_TRUE(request.ParseFromString(payload));
    EXPECT_EQ(request.ShortDebugString(), R"(tag: CHECK_URL_REQUEST serial: 1 raw_url: "http://x/" addresses { })");
    EXPECT_TRUE(results.empty());
    EXPECT_TRUE(tie_owner.errors.empty());
}

}  // namespace
