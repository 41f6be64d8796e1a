// Compiled with the include folders of messaging/: the MQTT side writes nothing to the
// working folders, so messaging/ does not link stage/ and cannot include it.
#include "stage/manifest.h"
