// Compiled with the include folders of backup/: the gathering steps never reach the cloud
// (the run uploads), so backup/ does not link cloud/ and cannot include it.
#include "cloud/transfer.h"
