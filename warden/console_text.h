// Text from other processes on process 1's console.
#pragma once

#include <stddef.h>
#include <string.h>

// Copies the n bytes of text to out in a form a terminal shows but does not
// obey, NUL-terminated; returns the length. out holds at least 4 * n + 1.
// one_line: a line feed is escaped as well.
size_t console_escape(const char *text, size_t n, char *out, bool one_line = false);

// A terminated text of at most N - 1 characters (a longer one is cut there),
// escaped for a part of a console line, line feeds too; lives for the
// line's printf.
template <size_t N> class shown_text {
public:
	explicit shown_text(const char *text)
	{
		console_escape(text, strnlen(text, N - 1), buf_, true);
	}
	const char *text() const { return buf_; }

private:
	char buf_[4 * (N - 1) + 1];
};
