// Compiled with the include folders of stage/: no production layer sees the test support.
#include "testing/scratch_dir.h"
