// A class's identity as the stream exceptions report it: the class code and the class name. It
// sits below every other unit of the stream layer, so the exceptions need nothing above them.
#pragma once

#include <cstdint>
#include <string>

namespace kx_stream_ns {

struct ClassIdentity {
  uint16_t code = 0;
  std::string name;
};

}  // namespace kx_stream_ns
