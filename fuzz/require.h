// How a fuzz target reports a broken check.
#pragma once

#include <string>

namespace corvane::fuzz {

// Prints what broke and aborts (the engine keeps the input) unless empty.
void require(const std::string &broken, const char *when);

}  // namespace corvane::fuzz
