/*
 * Converts between the verdict variant and the protobuf answer pair, and gives a verdict as text.
 * Visitors handle the variant, so a type added to it will not compile until they cover it.
 */
#include "tn/channel/file/verdict.hpp"

namespace tn::channel::file {

namespace {

struct pair_filler_t : boost::static_visitor<> {
    explicit pair_filler_t(Answer::Pair& filled) : pair(filled) {}
    Answer::Pair& pair;
    // The mutable accessor selects the verdict case even when the copied message is empty, so the
    // receiver still sees which verdict was given.
    void operator()(const Answer::Clean& clean) const { *pair.mutable_clean() = clean; }
    void operator()(const Answer::Detect& detect) const { *pair.mutable_detect() = detect; }
    void operator()(const Answer::Unknown& unknown) const { *pair.mutable_unknown() = unknown; }
};

struct text_maker_t : boost::static_visitor<std::string> {
    std::string operator()(const Answer::Clean&) const { return "clean"; }
    std::string operator()(const Answer::Detect& detect) const { return "detect " + detect.name(); }
    std::string operator()(const Answer::Unknown&) const { return "unknown"; }
};

}  // namespace

Answer::Pair answer_pair(const std::string& sha1, const verdict_t& verdict) {
    Answer::Pair pair;
    pair.set_sha1(sha1);
    boost::apply_visitor(pair_filler_t(pair), verdict);
    return pair;
}

verdict_t verdict_of(const Answer::Pair& pair) {
    switch (pair.verdict_case()) {
    case Answer::Pair::kClean:
        return pair.clean();
    case Answer::Pair::kDetect:
        return pair.detect();
    // Covers both an unknown verdict and a pair with none set; the uplink rejects the latter
    // before calling this.
    default:
        return Answer::Unknown{};
    }
}

std::string verdict_text(const verdict_t& verdict) { return boost::apply_visitor(text_maker_t(), verdict); }

}  // namespace tn::channel::file
