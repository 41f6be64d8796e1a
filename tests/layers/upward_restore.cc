// Compiled with the include folders of stage/: restore/ is above it.
#include "restore/put_back.h"
