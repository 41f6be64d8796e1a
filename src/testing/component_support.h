// Kept for branches that still include it; the helpers live in scratch_dir.h and log_capture.h.
#pragma once

#include "testing/log_capture.h"
#include "testing/scratch_dir.h"
