// Small helpers shared by the request operations' sources (be_request*.cpp).
#pragma once

#include "runtime/core/ulvapi_attr.h"

// Copies a request value into value (max + 1 bytes) so that later appends to the request cannot
// invalidate it; BE_COMMON_get_value's result (value empty unless 0).
int be_request_value(AttrList* request, const char* name, char* value, int max, char mode, ULVError* err);
// Writes the success text into the caller's result text (cut to its size).
void be_request_result(char* result, const char* text);
