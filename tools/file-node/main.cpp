// tarnd-file-node: velto-tarnd with a probe of the file channel's uplink direction as its last
// service (see file_probe.hpp); the probe's socket is TARND_FILE_PROBE_SOCKET.

#include "file_probe.hpp"
#include "tn/daemon/run.hpp"
#include "tn/service/file.hpp"
#include "tn/service/inventory.hpp"

#include <cstdlib>
#include <iostream>
#include <stdexcept>

int main(int argc, char** argv) {
    const char* socket_path = std::getenv("TARND_FILE_PROBE_SOCKET");
    // An unset variable and an empty one are treated alike: the program ends with status 2 and the
    // daemon is not started.
    if (!socket_path || !*socket_path) {
        std::cerr << "tarnd-file-node: TARND_FILE_PROBE_SOCKET is not set" << std::endl;
        return 2;
    }
    tn::daemon::run(argc, argv,
                    [socket_path](boost::asio::io_context& io, const vl::TarnDConfig& config, tn::brannd::tie_t& tie) {
                        auto services = tn::service::make_inventory(io, config, tie);
                        tn::service::file_t* file = nullptr;
                        // There is no break, so the last match would win if the list held more
                        // than one.
                        for (const auto& service : services) {
                            if (auto* found = dynamic_cast<tn::service::file_t*>(service.get())) {
                                file = found;
                            }
                        }
                        // The probe holds a reference to the file service and cannot be built
                        // without one.
                        if (!file) {
                            throw std::logic_error("the daemon has no file channel service");
                        }
                        // Growing the list moves the owning pointers but not the services, so the
                        // reference to the file service stays valid. The path is copied into a
                        // std::string here.
                        services.push_back(std::make_unique<file_node::file_probe_t>(io, socket_path, *file));
                        return services;
                    });
}
