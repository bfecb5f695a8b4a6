#pragma once

#include "tn/channel/file/protocol.pb.h"

#include <boost/variant.hpp>

#include <string>

namespace tn::channel::file {

// A verdict on one file's content, as an answer carries it.
using verdict_t = boost::variant<Answer::Clean, Answer::Detect, Answer::Unknown>;

// The answer's pair for the file with this SHA-1.
Answer::Pair answer_pair(const std::string& sha1, const verdict_t& verdict);

// The pair's verdict; a pair that carries none reads as unknown.
verdict_t verdict_of(const Answer::Pair& pair);

// "clean", "detect <name>" or "unknown".
std::string verdict_text(const verdict_t& verdict);

}  // namespace tn::channel::file
