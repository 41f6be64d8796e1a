// Kept for branches that still include it; the helpers live in scratch_dir.h.
#pragma once

#include "testing/scratch_dir.h"
