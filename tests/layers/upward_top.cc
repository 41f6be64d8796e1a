// Compiled with the include folders of restore/: the runs in src/ are above it.
#include "restore_run.h"
