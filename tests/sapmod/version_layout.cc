// Compiled only for its class layouts: the build dumps the virtual tables of every version class
// from this file, and the slot-order test compares them with the agreed list.
#include "objects/bw2X.h"
#include "objects/bw30B.h"
#include "objects/xbp1.h"
#include "objects/xbp2.h"
