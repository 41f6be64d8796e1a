// Compiled with the include folders of quorith/: cloud/ is a peer beside it, not below.
#include "cloud/transfer.h"
