#pragma once

#include "tn/channel/file/chunk_provider.hpp"
#include "tn/channel/file/clients.hpp"
#include "tn/channel/file/verdict.hpp"

#include <boost/any.hpp>

#include <cstdint>
#include <string>

namespace tn::channel::file {

// The serving side's source of verdicts over a scanner that judges content only: the SHA-1
// that names the file on the channel is dropped, the size and the provider are passed on.
class assistant_t final : public clients_t::assist_delegate_t {
public:
    // What judges the content.
    class delegate_t {
    public:
        // The completion runs once with the verdict, unless the handle is cancelled first.
        virtual boost::any assist(std::uint64_t size, chunk_provider_t& provider, verdict_completion_t completion) = 0;
        // Abandons the file: no verdict is delivered for it.
        virtual void cancel(const boost::any& handle) = 0;

    protected:
        ~delegate_t() = default;
    };

    // The delegate is not owned and must outlive the assistant.
    explicit assistant_t(delegate_t& delegate) : delegate_(delegate) {}

    boost::any assist(const std::string& sha1, std::uint64_t size, chunk_provider_t& provider,
                      verdict_completion_t completion) override;
    void cancel_assist(boost::any handle) override;

private:
    delegate_t& delegate_;
};

}  // namespace tn::channel::file
