// The set of a local socket's clients: their numbered names, their counting in and out, and a
// leaving client outliving the call it leaves from.
#include "support/run_loop.hpp"
#include "tn/io/local_clients.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

// Declared ahead because the two types need each other: the set is a template over the client, and
// the client stores a position of the set's type.
struct client_t;
using clients_t = tn::io::local_clients_t<client_t>;

// What the test sees of the set and its clients, kept apart from both.
struct journal_t {
    std::vector<std::string> events;  // "in", "out", "made <name>", "gone <name>", ...
    // Entries stay after their client is destroyed, which keeps the indexes in the steps stable; a
    // step may therefore only name a client that is still alive. A client whose constructor threw
    // is not in here.
    std::vector<client_t*> made;      // every client made, in order
};

// The set supplies the position and the name; the journal and the fail flag are the arguments the
// test hands to add. The position is what remove later needs to find the client.
struct client_t {
    client_t(clients_t::position_t where, std::string client_name, journal_t& journal, bool fail)
        : position(where), name(std::move(client_name)), journal_(journal) {
        // Throws before anything is recorded, and a destructor does not run for an object whose
        // constructor threw, so a failed client leaves neither "made" nor "gone".
        if (fail) {
            throw std::runtime_error("cannot make " + name);
        }
        journal_.events.push_back("made " + name);
        journal_.made.push_back(this);
    }
    // The journal holds this object's address, and a copy would record a second "gone" under the
    // same name.
    client_t(const client_t&) = delete;
    client_t& operator=(const client_t&) = delete;
    ~client_t() { journal_.events.push_back("gone " + name); }

    clients_t::position_t position;
    std::string name;

private:
    journal_t& journal_;
};

struct case_t {
    const char* name;
    // "add", "add failing", "named <name>", "remove <index into the clients made>", "clear",
    // "clear removing <index>" (the first client to leave removes that one), "discard",
    // "turn" (the loop runs what is ready), "destroy" (the set goes); each step's events
    // follow it.
    std::vector<std::string> steps;
    std::vector<std::string> events;
    // Stays 0 in a case without a "destroy" step, because the size is read only there.
    std::size_t size_before_destroy;
};

// Plays the steps one by one and writes "> step" ahead of each, so the journal shows which call
// caused which event. The loop runs only in "turn": a client gone under any other step was
// destroyed inside that call.
std::vector<std::string> run_case(const case_t& c, std::size_t& size_before_destroy) {
    boost::asio::io_context io;
    // The journal ends before io does, so every case that removes a client has a later "turn",
    // where the deferred destruction can still record its "gone".
    journal_t journal;
    // Optional, so that a "destroy" step can end the set while the loop and the journal live on.
    std::optional<clients_t> clients(
        std::in_place, io, "Test client",
        clients_t::counters_t{[&] { journal.events.push_back("in"); }, [&] { journal.events.push_back("out"); }});
    for (const std::string& step : c.steps) {
        journal.events.push_back("> " + step);
        if (step == "add" || step == "add failing") {
            try {
                clients->add(journal, step == "add failing");
            } catch (const std::runtime_error& error) {
                journal.events.push_back(std::string("throws ") + error.what());
            }
        } else if (step.starts_with("named ")) {
            clients->add_named(step.substr(6), journal, false);
        } else if (step.starts_with("remove ")) {
            // The number after "remove " indexes the clients made, not the names: after a failed
            // add, index 0 is "Test client 1".
            clients->remove(journal.made.at(std::stoul(step.substr(7)))->position);
        } else if (step.starts_with("clear")) {
            // No real index can be this large, so it marks a clear that removes nobody on the way.
            constexpr std::size_t none = SIZE_MAX;
            std::size_t removed = step.starts_with("clear removing ") ? std::stoul(step.substr(15)) : none;
            clients->clear([&](client_t& client) {
                journal.events.push_back("leaving " + client.name);
                if (removed != none) {
                    // exchange resets the index before remove runs, so only the first client to
                    // leave triggers it. With clients 0, 1 and 2 and "clear removing 1", client 0
                    // leaves, 1 is counted out inside this callback, then 0 is, and clear goes on
                    // with 2.
                    clients->remove(journal.made.at(std::exchange(removed, none))->position);
                }
            });
        } else if (step == "discard") {
            clients->discard();
        } else if (step == "turn") {
            run_for(io, std::chrono::milliseconds(5));
        } else if (step == "destroy") {
            // Read first, because the optional is empty after the reset; only "turn" may follow
            // this step.
            size_before_destroy = clients->size();
            clients.reset();
        } else {
            ADD_FAILURE() << "unknown step " << step;
        }
    }
    return journal.events;
}

// Whole event lists are compared, so a missing event, an extra one or a changed order fails the
// case. The place of "gone" carries the main rule: remove defers it to a later turn, while clear,
// discard and the set's end destroy at once.
TEST(local_clients, names_counts_and_destroys_clients_as_they_come_and_go) {
    // clang-format off
    const std::vector<case_t> cases = {
        {"numbered from 0, counted in once made, out and destroyed oldest first with the set",
         {"add", "add", "destroy"},
         {"> add", "made Test client 0", "in", "> add", "made Test client 1", "in",
          "> destroy", "out", "out", "gone Test client 0", "gone Test client 1"},
         2},
        {"a client that leaves is counted out at once and destroyed only in a later turn",
         {"add", "add", "remove 0", "turn", "destroy"},
         {"> add", "made Test client 0", "in", "> add", "made Test client 1", "in",
          "> remove 0", "out", "> turn", "gone Test client 0", "> destroy", "out", "gone Test client 1"},
         1},
        {"a client that left is not counted out again when the set goes before its destruction ran",
         {"add", "remove 0", "destroy", "turn"},
         {"> add", "made Test client 0", "in", "> remove 0", "out", "> destroy", "> turn", "gone Test client 0"},
         0},
        {"a client named by the caller leaves the numbering as it was",
         {"add", "named Other client", "add", "destroy"},
         {"> add", "made Test client 0", "in", "> named Other client", "made Other client", "in",
          "> add", "made Test client 1", "in",
          "> destroy", "out", "out", "out", "gone Test client 0", "gone Other client", "gone Test client 1"},
         3},
        {"a client whose constructor throws is neither kept nor counted, and its number stays used",
         {"add failing", "add", "destroy"},
         {"> add failing", "throws cannot make Test client 0", "> add", "made Test client 1", "in",
          "> destroy", "out", "gone Test client 1"},
         1},
        {"clear counts each client out as it leaves, destroys all at once, and the numbering goes on",
         {"add", "add", "clear", "add", "destroy"},
         {"> add", "made Test client 0", "in", "> add", "made Test client 1", "in",
          "> clear", "leaving Test client 0", "out", "leaving Test client 1", "out",
          "gone Test client 0", "gone Test client 1",
          "> add", "made Test client 2", "in", "> destroy", "out", "gone Test client 2"},
         1},
        {"clear leaves a client that already left to its own destruction",
         {"add", "add", "remove 0", "clear", "turn"},
         {"> add", "made Test client 0", "in", "> add", "made Test client 1", "in", "> remove 0", "out",
          "> clear", "leaving Test client 1", "out", "gone Test client 1", "> turn", "gone Test client 0"},
         0},
        {"a client still in the set may leave while clear runs, and clear does not reach it",
         {"add", "add", "add", "clear removing 1", "turn"},
         {"> add", "made Test client 0", "in", "> add", "made Test client 1", "in", "> add", "made Test client 2", "in",
          "> clear removing 1", "leaving Test client 0", "out", "out", "leaving Test client 2", "out",
          "gone Test client 0", "gone Test client 2", "> turn", "gone Test client 1"},
         0},
        {"discard destroys the clients in the set at once and counts none out",
         {"add", "add", "remove 0", "discard", "turn", "destroy"},
         {"> add", "made Test client 0", "in", "> add", "made Test client 1", "in", "> remove 0", "out",
          "> discard", "gone Test client 1", "> turn", "gone Test client 0", "> destroy"},
         0},
    };
    // clang-format on
    for (const case_t& c : cases) {
        // Set anew for each case, as run_case leaves it untouched when there is no "destroy" step.
        std::size_t size_before_destroy = 0;
        EXPECT_EQ(run_case(c, size_before_destroy), c.events) << c.name;
        EXPECT_EQ(size_before_destroy, c.size_before_destroy) << c.name;
    }
}

TEST(local_clients, counts_nothing_without_counters) {
    boost::asio::io_context io;
    journal_t journal;
    {
        // Empty counters must be skipped, not called. The inner block ends the set before the
        // comparison, so that the remaining client's "gone" is in the journal by then.
        clients_t clients(io, "Quiet client", {});
        clients.add(journal, false);
        clients.add(journal, false);
        // Removing the second client makes the order telling: 1 goes in the loop's turn and 0 only
        // with the set, the reverse of the order they were made in.
        clients.remove(journal.made.at(1)->position);
        run_for(io, std::chrono::milliseconds(5));
    }
    EXPECT_EQ(journal.events, (std::vector<std::string>{"made Quiet client 0", "made Quiet client 1",
                                                        "gone Quiet client 1", "gone Quiet client 0"}));
}

}  // namespace
