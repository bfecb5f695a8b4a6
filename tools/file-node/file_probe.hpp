#pragma once

#include "tn/io/local_acceptor.hpp"
#include "tn/service/file.hpp"
#include "tn/util/service.hpp"

#include <boost/asio/io_context.hpp>

#include <list>
#include <memory>
#include <string>

namespace file_node {

// A Unix socket (its path given at construction, opened at the first reload) on which each
// line a client writes names a local file; the file channel's remote scanner judges it
// through this node's uplink, and the client reads back one line per file as the verdicts
// come: "<path>: clean", "<path>: detect <name>", "<path>: unknown" or "<path>: error <text>"
// (the file channel switched off: "<path>: error file channel is off").
class file_probe_t : public tn::util::service_t, public tn::io::local_acceptor_t::delegate_t {
public:
    file_probe_t(boost::asio::io_context& io, std::string socket_path, tn::service::file_t& file);
    ~file_probe_t() override;

    void reload() override;

private:
    class client_t;

    void on_accept(tn::io::local_acceptor_t::socket_t client) override;

    boost::asio::io_context& io_;
    const std::string socket_path_;
    tn::service::file_t& file_;
    std::unique_ptr<tn::io::local_acceptor_t> acceptor_;
    std::list<std::unique_ptr<client_t>> clients_;
};

}  // namespace file_node
