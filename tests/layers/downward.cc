// Compiled with the include folders of storage/: base/, config/ and logger/ are below it,
// so the probes above fail for the layer rule alone.
#include "base/error.h"
#include "config/functions.h"
#include "logger/logging.h"
#include "storage/checksum.h"
