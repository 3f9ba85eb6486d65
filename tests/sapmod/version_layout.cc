// Compiled only for its class layouts: the build dumps the virtual tables of every version class
// from this file, and the slot-order test compares them with the agreed list.
#include "bw2X.h"
#include "bw30B.h"
#include "xbp1.h"
#include "xbp2.h"
