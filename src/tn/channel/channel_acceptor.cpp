/*
 * Keeps one registration on each link in the store, so that a channel request arriving there is
 * checked and becomes a message stream for the delegate. Links already present and links announced
 * later get their entry through the same function, and an entry removes itself from the list when
 * its link closes. A request passes the version check first and the delegate's check second;
 * either can refuse it with an exception. The delegate, io context, store and descriptor are held
 * by reference and must outlive the acceptor.
 */
#include "tn/channel/channel_acceptor.hpp"

#include "tn/channel/channel_properties.hpp"
#include "tn/link/channel_message_stream.hpp"

#include <iterator>

namespace tn::channel {

// The acceptor's registration on one link. It goes when its link leaves the store (without
// unregistering: the store has already dropped the link's registrations) or with the acceptor.
class channel_acceptor_t::acceptor_entry_t : public link::link_t::channel_acceptor_delegate_t {
public:
    acceptor_entry_t(channel_acceptor_t& acceptor, entry_list_t::iterator position, link::link_store_t::iterator link)
        : acceptor_(acceptor), position_(position), link_(link) {
        link::link_t& node_link = link_->second->link();
        registration_ = node_link.register_channel_acceptor(acceptor_.descriptor_.type_name, this);
        // Erasing the list node destroys this entry, so the slot does nothing after it. If the
        // acceptor goes first, the scoped connection ends the subscription and a later close
        // cannot reach a dead entry.
        closed_connection_ = link_->second->closed.connect([this] { acceptor_.entries_.erase(position_); });
    }

    void unregister() { link_->second->link().unregister_channel_acceptor(registration_); }

    void on_channel_request(const std::string&, boost::asio::const_buffer data,
                            link::link_t::incoming_channel_t request) override {
        link::link_t& node_link = link_->second->link();
        if (std::exception_ptr refusal = check_client_properties(acceptor_.descriptor_, data)) {
            node_link.reject_channel(request, refusal);
            return;
        }
        if (std::exception_ptr refusal = acceptor_.delegate_.check_channel(link_)) {
            node_link.reject_channel(request, refusal);
            return;
        }
        // The stream is built before the channel is accepted because accept_channel takes a
        // pointer to it; the channel that comes back is then given to the stream.
        auto stream =
            std::make_unique<link::channel_message_stream_t>(acceptor_.io_, acceptor_.store_.make_link_ref(link_));
        stream->set_channel(node_link.accept_channel(request, make_uplink_properties(acceptor_.descriptor_),
                                                     stream.get(), acceptor_.descriptor_.largest_message));
        acceptor_.delegate_.on_channel(link_, std::move(stream));
    }

private:
    channel_acceptor_t& acceptor_;
    entry_list_t::iterator position_;
    link::link_store_t::iterator link_;
    link::link_t::acceptor_iterator registration_;
    boost::signals2::scoped_connection closed_connection_;
};

channel_acceptor_t::channel_acceptor_t(delegate_t& delegate, boost::asio::io_context& io, link::link_store_t& store,
                                       const channel_descriptor_t& descriptor)
    : delegate_(delegate), io_(io), store_(store), descriptor_(descriptor) {
    new_link_connection_ = store_.new_link.connect([this](link::link_store_t::iterator link) { on_link_added(link); });
    for (auto link = store_.begin(); link != store_.end(); ++link) {
        on_link_added(link);
    }
}

channel_acceptor_t::~channel_acceptor_t() {
    for (const auto& entry : entries_) {
        entry->unregister();
    }
}

void channel_acceptor_t::on_link_added(link::link_store_t::iterator link) {
    // The entry must know its own list position to erase itself later, so an empty slot is added
    // first and filled once its iterator exists.
    entries_.emplace_back();
    const auto position = std::prev(entries_.end());
    *position = std::make_unique<acceptor_entry_t>(*this, position, link);
}

}  // namespace tn::channel
