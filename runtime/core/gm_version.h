// Version banners of the runtime's libraries.
#pragma once

// Fill buffer (size bytes, zero-filled by the caller) with at most size - 1 characters of the
// banner; return buffer.
char* GLOBAL_version(char* buffer, int size);
char* ULV_version(char* buffer, int size);
