// Compiled with the include folders of archive/: base/, config/, logger/ and stage/ are
// below it and linked, so the probes above fail for the layer rule alone.
#include "base/error.h"
#include "config/settings.h"
#include "logger/logging.h"
#include "stage/manifest.h"
