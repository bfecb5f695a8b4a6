#include "tn/discovery/discovery.hpp"

namespace tn::discovery {

template class basic_discovery_t<boost::asio::steady_timer>;

}  // namespace tn::discovery
