#pragma once

namespace tn::remote_engine {

// Session engine of the host side of the scanning engine's remote protocol. Not built yet.
class engine_t {};

}  // namespace tn::remote_engine
