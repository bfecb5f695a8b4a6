#pragma once

#include "tn/io/ipc_link.hpp"
#include "tn/io/message_stream.hpp"
#include "tn/io/protobuf_parse_error.hpp"
#include "tn/io/serialize_message.hpp"

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace tn::io {

// One direction of a protobuf protocol over an ipc_link_t, the base of that direction's codec:
// sends `sent_t`, receives `received_t`. Each received frame is parsed as `received_t` and
// handed to `dispatch`; a frame that does not parse or lacks a required field fails with
// protobuf_parse_error_t naming the type. The first failure (of the link, of a frame, an
// exception from `dispatch`) destroys the link and reaches `on_codec_error` once; sends after
// that do nothing. The codec may be destroyed from inside `dispatch` and `on_codec_error`:
// nothing here touches it after either returns.
template <class sent_t, class received_t>
class message_codec_t : public ipc_link_t::delegate_t {
public:
    message_codec_t(const message_codec_t&) = delete;
    message_codec_t& operator=(const message_codec_t&) = delete;

protected:
    // Receiving starts at once; with `back_pressure`, as ipc_link_t says.
    message_codec_t(std::unique_ptr<message_stream_t> stream,
                    std::optional<ipc_link_t::back_pressure_t> back_pressure = std::nullopt)
        : link_(std::make_unique<ipc_link_t>(this, std::move(stream), std::move(back_pressure))) {}
    ~message_codec_t() override = default;

    // Queues `message`, whose `completion` runs as ipc_link_t::send says; false, with nothing
    // queued, once the link has failed.
    bool send(const sent_t& message, ipc_link_t::completion_t completion = nullptr) {
        if (!link_) {
            return false;
        }
        link_->send(serialize_message(message), std::move(completion));
        return true;
    }

    // The link's `queued_output`; 0 once it has failed.
    std::size_t queued_output() const { return link_ ? link_->queued_output() : 0; }
    // As the link's; nothing once it has failed.
    void set_withheld_output(std::size_t bytes) {
        if (link_) {
            link_->set_withheld_output(bytes);
        }
    }

    // A received frame before it is parsed; a codec may refuse it by throwing, so that a frame
    // far beyond the codec's limits is not built first.
    virtual void screen(const char* /*data*/, int /*size*/) {}
    // One received message; the codec checks what its kind demands and may throw.
    virtual void dispatch(received_t& message) = 0;
    // The first failure, once.
    virtual void on_codec_error(std::exception_ptr error) = 0;

private:
    void on_message(const char* data, int size) final {
        try {
            screen(data, size);
            received_t message;
            // Checked apart so that a frame lacking a required field is not also logged by protobuf.
            if (!message.ParsePartialFromArray(data, size) || !message.IsInitialized()) {
                throw protobuf_parse_error_t(message.GetDescriptor()->full_name());
            }
            dispatch(message);
        } catch (const std::exception&) {
            on_error(std::current_exception());
        }
    }

    void on_error(std::exception_ptr error) final {
        link_.reset();
        on_codec_error(std::move(error));
    }

    std::unique_ptr<ipc_link_t> link_;
};

}  // namespace tn::io
