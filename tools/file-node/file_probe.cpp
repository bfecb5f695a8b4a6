/*
 * Answers file paths with scan verdicts over a local socket. Each accepted connection becomes a
 * client that reads a line, hands it to the remote scanner and reads on without waiting, so
 * replies come in the order the scans finish. Replies pass through a queue that keeps one write
 * running at a time. The probe owns its clients in a list, and a client erases itself from there
 * when a read or write fails.
 */
#include "file_probe.hpp"

#include "tn/util/callback_wrapper.hpp"
#include "tn/util/exception.hpp"

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <deque>
#include <istream>

namespace file_node {

// One connection: lines in, verdict lines out, written one at a time in the order they came.
class file_probe_t::client_t : private tn::util::callback_wrapper_t {
public:
    client_t(file_probe_t& probe, tn::io::local_acceptor_t::socket_t socket)
        : probe_(probe), socket_(std::move(socket)) {}

    // The position must be this object's own element, because end() erases through it. List
    // iterators stay valid while other clients come and go.
    void start(std::list<std::unique_ptr<client_t>>::iterator position) {
        self_ = position;
        read();
    }

private:
    void read() {
        boost::asio::async_read_until(socket_, input_, '\n', wrap([this](boost::system::error_code error, std::size_t) {
                                          if (error) {
                                              // The object is gone after end(), so the handler
                                              // must return at once.
                                              return end();
                                          }
                                          // A read may bring in more than one line. getline takes
                                          // the first, and the rest stays in input_ for the next
                                          // read().
                                          std::istream lines(&input_);
                                          std::string path;
                                          std::getline(lines, path);
                                          judge(path);
                                          read();
                                      }));
    }

    void judge(const std::string& path) {
        // Fetched anew for each line, so a null scanner costs this line an error reply but leaves
        // the connection open.
        auto* scanner = probe_.file_.remote_scanner();
        if (!scanner) {
            return reply(path + ": error file channel is off");
        }
        scanner->scan(path, wrap([this, path](std::exception_ptr error, const tn::channel::file::verdict_t& verdict) {
                          reply(path + ": " +
                                (error ? "error " + tn::util::exception_message(error)
                                       : tn::channel::file::verdict_text(verdict)));
                      }));
    }

    void reply(std::string line) {
        output_.push_back(std::move(line) + "\n");
        // The front line leaves the queue only after it is written, so a size of 1 means that no
        // write is running. With 2 or more, the running write's handler goes on to the next line.
        if (output_.size() == 1) {
            write();
        }
    }

    void write() {
        // The buffer points into the front string, which therefore stays queued until the write
        // has ended. Appending to a deque does not move its elements.
        boost::asio::async_write(socket_, boost::asio::buffer(output_.front()),
                                 wrap([this](boost::system::error_code error, std::size_t) {
                                     if (error) {
                                         return end();
                                     }
                                     output_.pop_front();
                                     if (!output_.empty()) {
                                         write();
                                     }
                                 }));
    }

    void end() {
        // Scans and socket operations may still be pending with callbacks that capture this, so
        // cancel() comes before the erase.
        cancel();
        probe_.clients_.erase(self_);  // destroys this object
    }

    file_probe_t& probe_;
    tn::io::local_acceptor_t::socket_t socket_;
    boost::asio::streambuf input_;
    std::deque<std::string> output_;
    std::list<std::unique_ptr<client_t>>::iterator self_;
};

file_probe_t::file_probe_t(boost::asio::io_context& io, std::string socket_path, tn::service::file_t& file)
    : io_(io), socket_path_(std::move(socket_path)), file_(file) {}

// Defined here because destroying the list of clients needs the complete client_t, which the
// header only declares.
file_probe_t::~file_probe_t() = default;

void file_probe_t::reload() {
    // Later reloads keep the acceptor that the first one made.
    if (acceptor_) {
        return;
    }
    acceptor_ = std::make_unique<tn::io::local_acceptor_t>(this, io_);
    acceptor_->open(tn::io::local_acceptor_t::endpoint_t(socket_path_));
}

void file_probe_t::on_accept(tn::io::local_acceptor_t::socket_t socket) {
    // The empty slot comes first, so that the client has a list position to be started with.
    clients_.push_back(nullptr);
    const auto position = std::prev(clients_.end());
    *position = std::make_unique<client_t>(*this, std::move(socket));
    (*position)->start(position);
}

}  // namespace file_node
