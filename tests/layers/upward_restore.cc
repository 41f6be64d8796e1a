// Compiled with the include folders of storage/: restore/ is above it.
#include "restore/put_back.h"
