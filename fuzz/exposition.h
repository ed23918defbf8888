// The text exposition formats as a scraper reads them.
#pragma once

#include "metrics_text.h"

#include <string>

namespace corvane::fuzz {

// Aborts, naming the line, unless every line of `text` is a HELP or TYPE
// comment or a sample line: a metric name of its family, labels with
// properly escaped UTF-8 values, a float; each series once; OpenMetrics
// text ends with "# EOF".
void check_exposition(const std::string &text, corvane::tool::metrics_format format);

}  // namespace corvane::fuzz
