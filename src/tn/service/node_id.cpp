#include "tn/service/node_id.hpp"

#include <random>

namespace tn::service {

link::node_id_t make_node_id() {
    std::random_device source;
    std::mt19937 generator(source());
    return make_node_id([&generator] { return static_cast<std::uint32_t>(generator()); });
}

link::node_id_t make_node_id(const std::function<std::uint32_t()>& draw) {
    std::uint32_t value = draw();
    while (value == 0xFFFFFFFFu) {
        value = draw();
    }
    return link::node_id_t(value + 1);
}

}  // namespace tn::service
