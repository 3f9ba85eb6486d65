// Console keys, read one at a time as a Windows console delivers them: no echo, no line
// editing, Ctrl-C as the key 3 and Enter as '\r'.
#pragma once

namespace plat {

// Reads one key from the terminal on fd. The terminal is put into raw mode without echo for
// the read and restored before answering, so the process never leaves it changed. When fd is
// not a terminal one byte is read as it comes. Answers the byte (0-255) or -1 at the end of
// input or on a read error.
int console_read_key(int fd = 0);

}  // namespace plat
