// The live page served at "/", built into the binary from page.html.
#pragma once

#include <cstddef>

namespace corvane::serve {
extern const char page_html[];
extern const std::size_t page_html_size;
} // namespace corvane::serve
