#pragma once

#include "vl/ssh/exception.hpp"

#include <boost/asio/buffer.hpp>

#include <string>

namespace vl::ssh::transport {

// One negotiated key-exchange method, serving one exchange.
class kex_algo_t {
public:
    class delegate_t {
    public:
        virtual const std::string& client_version() const = 0;
        virtual const std::string& server_version() const = 0;
        virtual const std::string& client_kexinit() const = 0;
        virtual const std::string& server_kexinit() const = 0;
        virtual void send(std::string payload) = 0;
        virtual void request_packet() = 0;
        // K already encoded as an SSH mpint, and the exchange hash H.
        virtual void kex_algo_done(std::string shared_secret, std::string exchange_hash) = 0;
        virtual void fail(const exception_t& error) = 0;

    protected:
        ~delegate_t() = default;
    };

    virtual ~kex_algo_t() = default;
    virtual void start(delegate_t* delegate) = 0;
    virtual void packet_received(boost::asio::const_buffer payload) = 0;
    virtual std::string hash(const std::string& data) const = 0;
};

}  // namespace vl::ssh::transport
