// An XML request to a control module's LIST object, read back line by line through its data stream.
#pragma once

#include <functional>

// Attaches the module cm, opens its LIST data stream with request as TEXT, hands every line read to
// on_line, closes the stream and detaches. Failures are traced under the caller's name. 1 when the
// stream was opened and read to its end (or to a failing read), else 2.
int AG_CM_read_list_data(const char* cm, const char* request, const char* caller,
                         const std::function<void(const char* line)>& on_line);
