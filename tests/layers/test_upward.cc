// Compiled with the include folders of stage/'s tests: the test support is there, the
// archive/ above stage/ is not, so a stage test cannot reach a layer its folder does not use.
#include "testing/scratch_dir.h"
#include "archive/zip_pack.h"
