// The collect functions of the registry, one file each under collectors/.
#pragma once

#include "collector.h"

namespace corvane::metrics {

bool collect_loadavg(scrape_context &context);
bool collect_textfile(scrape_context &context);

} // namespace corvane::metrics
