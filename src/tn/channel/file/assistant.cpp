/*
 * Hands each request to the wrapped scanner without the file's hash and returns the scanner's own
 * handle, so cancelling needs no lookup.
 */
#include "tn/channel/file/assistant.hpp"

#include <utility>

namespace tn::channel::file {

boost::any assistant_t::assist(const std::string&, std::uint64_t size, chunk_provider_t& provider,
                               verdict_completion_t completion) {
    return delegate_.assist(size, provider, std::move(completion));
}

void assistant_t::cancel_assist(boost::any handle) { delegate_.cancel(handle); }

}  // namespace tn::channel::file
