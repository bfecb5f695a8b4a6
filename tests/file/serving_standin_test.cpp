// Verdicts for a file channel client played by the test, from the serving side through the
// scanner and the network-check service to the network-check daemon's stand-in as a process
// of its own; BrannD is played by the test. The stand-in's lines show what reached it.
#include "support/brannd_answers.hpp"
#include "support/log_capture.hpp"
#include "support/recorded_process.hpp"
#include "support/sha1_names.hpp"
#include "support/temp_dir.hpp"
#include "tn/channel/file/assistant.hpp"
#include "tn/channel/file/clients.hpp"
#include "tn/service/file/scanner.hpp"
#include "tn/service/netcheck.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using request_t = vl::TarnD2BranndMessage;
using tn::channel::file::Post;

const std::string eicar = R"(X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*)";

// A client of the file channel: asks for verdicts on the files it holds (their names standing
// for their SHA-1s, sha1_of_name), serves the pieces asked for from them and keeps the answers.
class file_client_t {
public:
    explicit file_client_t(boost::asio::io_context& io) : peer(io) {}

    framed_peer_t peer;
    std::map<std::string, std::string> files;
    std::vector<std::string> answers;  // "<name> <verdict>"
    std::uint64_t served_bytes = 0;
    std::size_t pieces_left = SIZE_MAX;  // pieces served before it goes quiet

    void assist(const std::vector<std::string>& names) {
        Post post;
        for (const auto& name : names) {
            auto* pair = post.mutable_assist()->add_pair();
            pair->set_sha1(sha1_of_name(name));
            pair->set_size(files.at(name).size());
        }
        peer.send(post);
    }

    void poll() {
        peer.poll();
        for (; handled_ < peer.payloads.size(); ++handled_) {
            Post post;
            ASSERT_TRUE(post.ParseFromString(peer.payloads[handled_]));
            if (post.has_answer()) {
                for (const auto& pair : post.answer().pair()) {
                    answers.push_back(name_of_sha1(pair.sha1()) + " " +
                                      tn::channel::file::verdict_text(tn::channel::file::verdict_of(pair)));
                }
            } else if (post.has_get_file() && pieces_left > 0) {
                --pieces_left;
                const auto& request = post.get_file();
                Post file;
                file.mutable_file()->set_sha1(request.sha1());
                file.mutable_file()->mutable_buffer()->set_offset(request.offset());
                file.mutable_file()->mutable_buffer()->set_data(
                    files.at(name_of_sha1(request.sha1())).substr(request.offset(), request.size()));
                served_bytes += request.size();
                peer.send(file);
            }
        }
        peer.payloads.erase(peer.payloads.begin(), peer.payloads.begin() + static_cast<long>(handled_));
        handled_ = 0;
    }

private:
    std::size_t handled_ = 0;
};

class file_serving_standin_test : public ::testing::Test {
public:
    temp_dir_t dir;
    const std::string path = (dir.path() / "ncheck.sock").string();
    boost::asio::io_context io;
    log_capture_t log;
    brannd_answers_t brannd{io};
    tn::service::netcheck_t netcheck{io, brannd.tie};
    tn::service::file::scanner_t scanner{netcheck.client()};
    tn::channel::file::assistant_t assistant{scanner};
    tn::channel::file::clients_t clients{io, assistant, {{}, [this] { ++departures; }}};
    std::unique_ptr<recorded_process_t> server;
    std::vector<std::unique_ptr<file_client_t>> file_clients;
    int departures = 0;

    void SetUp() override { brannd.answer_with_path(request_t::GET_NCHECK_REQUEST, path); }

    void start_server(const std::vector<std::string>& switches = {}) {
        server = std::make_unique<recorded_process_t>(
            standin_command("ncheck-standin", "ncheck_standin.py", path, switches));
        ASSERT_TRUE(server->wait_line("^listening ")) << server->text();
    }

    file_client_t& add_client(const std::string& name) {
        file_clients.push_back(std::make_unique<file_client_t>(io));
        clients.add_client(file_clients.back()->peer.stream(), name);
        return *file_clients.back();
    }

    void run_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!condition() && std::chrono::steady_clock::now() < deadline) {
            step();
        }
        ASSERT_TRUE(condition()) << "timed out; stand-in:\n"
                                 << (server ? server->text() : "") << "log:\n"
                                 << log.dump();
    }

    void run_for(std::chrono::milliseconds span) {
        const auto deadline = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < deadline) {
            step();
        }
    }

    // What reached the stand-in for a job, without the connection's prefix.
    std::vector<std::string> job_lines(int job) {
        const std::regex of_job("^1 <-- [A-Z_]+ job_id: " + std::to_string(job) + "( |$)");
        std::vector<std::string> lines;
        for (const auto& line : server->lines()) {
            if (std::regex_search(line, of_job)) {
                lines.push_back(line.substr(6));
            }
        }
        return lines;
    }

private:
    void step() {
        io.restart();
        io.run_for(2ms);
        brannd.poll();
        for (auto& client : file_clients) {
            client->poll();
        }
    }
};

// Three files asked for in one assist: the infected one is detected, the others are clean.
// Each is one job: INIT, its pieces of at most 32,768 bytes in order, SCAN_REQUEST, RESET.
TEST_F(file_serving_standin_test, files_are_streamed_and_judged) {
    start_server();
    auto& client = add_client("FILE channel local client 0");
    client.files = {{"infected", std::string(40000, 'x') + eicar + std::string(29932, 'y')},
                    {"clean", std::string(70000, 'c')},
                    {"empty", ""}};
    client.assist({"infected", "clean", "empty"});
    run_until([&] { return client.answers.size() == 3; });
    std::sort(client.answers.begin(), client.answers.end());
    EXPECT_EQ(client.answers,
              (std::vector<std::string>{"clean clean", "empty clean", "infected detect EICAR-Test-File"}));

    // Each job's lines, its RESET included, may come in after the answers.
    run_until([&] { return job_lines(0).size() == 6 && job_lines(1).size() == 6 && job_lines(2).size() == 4; });
    for (int job : {0, 1}) {
        SCOPED_TRACE(job);
        const std::string id = "job_id: " + std::to_string(job);
        EXPECT_EQ(job_lines(job),
                  (std::vector<std::string>{"INIT " + id, "DATA_CHUNK " + id + " data: <32768 bytes>",
                                            "DATA_CHUNK " + id + " data: <32768 bytes>",
                                            "DATA_CHUNK " + id + " data: <4464 bytes>",
                                            "SCAN_REQUEST " + id + " scan_options { }", "RESET " + id}));
    }
    EXPECT_EQ(job_lines(2), (std::vector<std::string>{"INIT job_id: 2", R"(DATA_CHUNK job_id: 2 data: "")",
                                                      "SCAN_REQUEST job_id: 2 scan_options { }", "RESET job_id: 2"}));
    EXPECT_TRUE(server->matching(" error: ").empty()) << server->text();
}

// Without a network-check daemon every file is unknown, and the log says why.
TEST_F(file_serving_standin_test, without_the_daemon_files_are_unknown) {
    auto& client = add_client("c");
    client.files = {{"f", "data"}};
    client.assist({"f"});
    run_until([&] { return client.answers.size() == 1; });
    EXPECT_EQ(client.answers, std::vector<std::string>{"f unknown"});
    EXPECT_EQ(log.count(tn::util::log_level_t::error, "Netcheck: Cannot connect to " + path + ": "), 1) << log.dump();
}

// A client that goes away in the middle of a transfer is counted out once and its scans are
// cancelled: the stand-in sees RESET for each of its jobs. Another client's scan goes on.
TEST_F(file_serving_standin_test, a_client_that_leaves_cancels_its_scans) {
    start_server();
    auto& leaving = add_client("leaving");
    auto& staying = add_client("staying");
    leaving.files = {{"a", std::string(100000, 'a')}, {"b", std::string(100000, 'b')}};
    leaving.pieces_left = 1;
    staying.files = {{"s", std::string(70000, 's')}};
    leaving.assist({"a", "b"});
    run_until([&] { return !server->matching("^1 <-- DATA_CHUNK job_id: 0 ").empty(); });
    staying.assist({"s"});
    leaving.peer.close();
    run_until([&] { return job_lines(1).size() == 2 && job_lines(0).size() == 3; });
    EXPECT_EQ(job_lines(0), (std::vector<std::string>{"INIT job_id: 0", "DATA_CHUNK job_id: 0 data: <32768 bytes>",
                                                      "RESET job_id: 0"}));
    EXPECT_EQ(job_lines(1), (std::vector<std::string>{"INIT job_id: 1", "RESET job_id: 1"}));
    EXPECT_EQ(departures, 1);
    run_until([&] { return staying.answers.size() == 1; });
    EXPECT_EQ(staying.answers, std::vector<std::string>{"s clean"});
    EXPECT_EQ(clients.client_count(), 1u);
}

// A network-check daemon that stops reading: the file is asked of its client no faster than
// the daemon takes it, so the bytes held stay within the sockets' buffers, however large the
// file; once it reads again the whole file goes through and is judged.
TEST_F(file_serving_standin_test, a_stalled_daemon_holds_up_the_reading) {
    start_server({"--stall-after", "3"});
    auto& client = add_client("c");
    constexpr std::size_t size = 32 << 20;
    client.files = {{"big", std::string(size, 'z')}};
    client.assist({"big"});
    run_until([&] { return !server->matching("stalled after 3 messages").empty(); });
    run_for(500ms);
    const auto held = client.served_bytes;
    EXPECT_LT(held, 4u << 20) << "bytes asked of the client while the daemon read nothing";
    run_for(200ms);
    EXPECT_EQ(client.served_bytes, held) << "the reading went on";

    server->signal(SIGUSR1);
    run_until([&] { return client.answers.size() == 1; }, 60s);
    EXPECT_EQ(client.answers, std::vector<std::string>{"big clean"});
    EXPECT_EQ(client.served_bytes, size);
    EXPECT_EQ(server->matching("^1 <-- DATA_CHUNK job_id: 0 data: <32768 bytes>$").size(), size / 32768);
}

}  // namespace
