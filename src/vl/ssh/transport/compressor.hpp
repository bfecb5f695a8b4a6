#pragma once

#include <string>

namespace vl::ssh::transport {

// Receive-direction compression: turns a received payload into the one the layers above read.
class in_compressor_t {
public:
    virtual ~in_compressor_t() = default;
    virtual std::string process(std::string payload) = 0;
};

// Send-direction compression.
class out_compressor_t {
public:
    virtual ~out_compressor_t() = default;
    virtual std::string process(std::string payload) = 0;
};

}  // namespace vl::ssh::transport
