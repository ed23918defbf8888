// The formatter moved to tools/metrics/; this stays for the exporter's
// sources until they move beside it.
#pragma once
#include "../metrics/metrics_text.h"
