// What passes between this terminal and the camera's console, besides the
// bytes themselves: the escape key that leaves the runner, and the console's
// text cleaned of terminal control for a transcript.
#pragma once

#include <string>
#include <string_view>

namespace bootbed {

// Ctrl-a, then x: leave. Ctrl-a twice sends one; Ctrl-a h (or ?) asks for
// the help; after Ctrl-a any other key goes to the console with the Ctrl-a.
class EscapeKeys {
public:
	static constexpr char prefix = '\x01';
	enum class Action { none, leave, help };

	// Takes what was typed; returns the bytes for the console in *out and
	// what the runner should do. Bytes after a leave are dropped.
	Action feed(std::string_view typed, std::string *out);

private:
	bool after_prefix_ = false;
};

// Drops terminal control sequences (cursor queries and moves, colours,
// titles), carriage returns and the other control characters but new line
// and tab. Sequences may be split across calls.
class Transcript {
public:
	std::string clean(std::string_view console);

private:
	enum class State { text, escape, charset, csi, string, string_escape };
	State state_ = State::text;
};

} // namespace bootbed
