// Text from other processes on process 1's console.
#pragma once

#include <stddef.h>

// Copies the n bytes of text to out in a form a terminal shows but does not
// obey, NUL-terminated; returns the length. out holds at least 4 * n + 1.
size_t console_escape(const char *text, size_t n, char *out);
