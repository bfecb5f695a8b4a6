#pragma once

#include "remote_engine.pb.h"
#include "se_client_ipc.pb.h"

#include <cstdint>

namespace tn::adaptor::se {

// The engine's scan options for a client's request: all thirteen options of the request,
// each at its default when the client left it out; the engine's other options stay unset.
vl::ScanOptions make_scan_options(const ::se::ScanFileRequest& request);

// The engine's priority for a client's: HIGH 1, MEDIUM 4, LOW 7.
std::int32_t engine_priority(::se::Priority priority);

}  // namespace tn::adaptor::se
