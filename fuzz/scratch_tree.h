// A folder of kernel files for the fuzz targets to rewrite per input.
#pragma once

#include <string>
#include <string_view>

namespace corvane::fuzz {

// A temporary copy of the committed fixture tests/fixtures/<fixture> (empty
// when fixture is empty) under $TMPDIR, made on the first call of the
// process and removed at its exit; later calls return the same folder.
const std::string &scratch_tree(const char *fixture);

// Writes text as the file path, creating it; aborts when it cannot.
void write_file(const std::string &path, std::string_view text);

}  // namespace corvane::fuzz
