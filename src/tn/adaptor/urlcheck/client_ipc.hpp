#pragma once

#include "list.pb.h"
#include "tn/io/ipc_link.hpp"
#include "tn/io/message_stream.hpp"
#include "urlcheck_client_ipc.pb.h"

#include <google/protobuf/repeated_field.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

namespace tn::adaptor::urlcheck {

// The server end of the URL checker's client protocol for one local URL-check client:
// receives CHECK_URL_REQUEST, checks it (tag, serial, one of the URL forms) and hands it on as
// a raw or a decoded request; writes CHECK_URL_RESPONSE. The first failure (of the link, a
// request that does not parse or breaks the protocol, an exception of the delegate) destroys
// the link and reaches the delegate once through `on_link_error`; sends after that do nothing.
class client_ipc_t : public io::ipc_link_t::delegate_t {
public:
    using categories_t = google::protobuf::RepeatedField<int>;

    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        virtual void on_check_url_request(std::uint32_t serial, const std::string& url,
                                          const vl::IPAddressList& addresses, const categories_t& categories) = 0;
        virtual void on_check_decoded_url_request(std::uint32_t serial, const uc::DecodedUrl& url,
                                                  const vl::IPAddressList& addresses,
                                                  const categories_t& categories) = 0;
        virtual void on_link_error(std::exception_ptr error) = 0;
    };

    // Process-wide: with it on, every message sent and received is logged at debug.
    static bool debug_ipc;

    // Receiving starts at once.
    // Receiving holds while more answers than the link's back-pressure mark are unread.
    client_ipc_t(delegate_t* delegate, std::unique_ptr<io::message_stream_t> stream, std::string name);

    const std::string& name() const { return name_; }

    void send_check_url_response(std::uint32_t serial, const uc::UrlResult& result);

private:
    void on_message(const char* data, int size) override;
    void on_error(std::exception_ptr error) override;
    void fail(std::exception_ptr error);

    delegate_t* delegate_;
    std::unique_ptr<io::ipc_link_t> link_;
    std::string name_;
};

}  // namespace tn::adaptor::urlcheck
