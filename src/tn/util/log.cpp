#include "tn/util/log.hpp"

namespace tn::util {

std::function<void(log_level_t, const std::string&)> log_sink;
int log_threshold = 0;

}  // namespace tn::util
