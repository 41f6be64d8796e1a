// Compiled with the include folders of storage/: base/, config/ and logger/ are below it,
// so the probes above fail for the layer rule alone.
#include "base/error.h"
#include "config/settings.h"
#include "logger/logging.h"
#include "stage/manifest.h"
