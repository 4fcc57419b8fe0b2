// Copies of the shared log buffer as the reader sees them: NUL-terminated
// lines packed from offset 0, oldest first, ended by an empty string.
#pragma once

#include <stddef.h>

// Bytes the stored lines take, their NULs included, in a copy of size bytes.
size_t logread_used(const char *copy, size_t size);

// Offset in now of the first line that was not in before. The monitor keeps
// no count in the segment, so this goes by content: the longest run of
// before's newest lines that now starts with is taken as already printed.
size_t logread_new_from(const char *before, size_t before_used, const char *now, size_t now_used);
