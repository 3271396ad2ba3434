// Six-digit pairing codes.
#pragma once

#include <string>

namespace zl::localcode {

// Six decimal digits: "%06d" of a u32 from the system CSPRNG, modulo 1000000.
std::string Generate();

}  // namespace zl::localcode
