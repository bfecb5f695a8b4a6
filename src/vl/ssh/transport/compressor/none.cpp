/*
 * Registers the "none" compression with one creator per direction, so each call yields a new
 * object.
 */
#include "vl/ssh/transport/compressor/none.hpp"

#include "vl/ssh/transport/none_algorithms.hpp"

namespace vl::ssh::transport::compressor {

void add_none(algo_factory_impl_t& factory) {
    factory.add_compression_algo(
        "none", [] { return std::make_unique<in::none_t>(); }, [] { return std::make_unique<out::none_t>(); });
}

}  // namespace vl::ssh::transport::compressor
