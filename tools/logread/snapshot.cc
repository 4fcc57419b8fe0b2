/*
 * Measures the whole lines in a copy of the log and finds where the unseen ones begin, trying the
 * old copy's tails from the longest down so that the first match wins.
 */
#include "snapshot.h"

#include <string.h>

size_t logread_used(const char *copy, size_t size)
{
	size_t at = 0;
	while (at < size && copy[at] != '\0') {
		const void *end = memchr(copy + at, '\0', size - at);
		// A last line without its NUL is not whole: leave it out.
		if (!end)
			break;
		at = static_cast<const char *>(end) - copy + 1;
	}
	return at;
}

size_t logread_new_from(const char *before, size_t before_used, const char *now, size_t now_used)
{
	for (size_t at = 0; at < before_used;) {
		size_t tail = before_used - at;
		if (tail <= now_used && memcmp(before + at, now, tail) == 0)
			return tail;
		at += strnlen(before + at, before_used - at) + 1;
	}
	return 0;
}
