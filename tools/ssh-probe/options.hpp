#pragma once

#include "algorithms.hpp"

#include <cstddef>
#include <string>

struct options_t {
    std::string role;
    std::string address = "127.0.0.1";
    unsigned short port = 0;
    algorithm_choice_t algorithms;
    std::string rsa_key;
    std::string dss_key;
    std::string until = "service-accept";
    std::size_t traffic = 0;
    unsigned hold_ms = 500;
    unsigned connections = 1;
    int log_level = 0;
    std::string user = "tarnd";
    std::string user_key;
    std::string authorized_keys;
    std::string exec;
    std::string channel_type = "session";
    std::size_t send_bytes = 0;
    unsigned keepalive_ms = 0;
};
