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

// Passes what a serial console needs to this terminal (text, UTF-8,
// colours and the other SGR attributes, cursor moves and queries, erasing,
// scroll regions, modes, character sets) and drops what acts on the
// terminal or the PC beyond the screen: operating system commands (title,
// clipboard, colours of the palette, links), device control strings, APC,
// PM and SOS strings, window operations, the answerback and printer
// controls, in their 7-bit and 8-bit (C1, raw or UTF-8 encoded) forms. A
// kept 8-bit CSI goes out in its 7-bit form. Sequences may be split across
// calls.
class ConsoleFilter {
public:
	std::string pass(std::string_view console);

private:
	enum class State { text, escape, csi, string, string_escape };
	void feed(unsigned char c, std::string *out);
	void control(unsigned char c, std::string *out);
	void c1(unsigned char c);

	State state_ = State::text;
	std::string seq_;         // the sequence so far, ESC first
	bool overlong_ = false;   // a CSI too long to be one of ours: dropped
	std::string utf8_;        // a character's first bytes
	size_t utf8_left_ = 0;    // bytes still to come
};

} // namespace bootbed
