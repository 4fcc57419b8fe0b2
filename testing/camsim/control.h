// camsim's commands: one line each, written by camsimctl into camsim's FIFO.
#pragma once

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>

#include <cstdio>
#include <string_view>

namespace camsim {

// Made by camsim (mode 0600) when it starts; it takes commands from nothing else.
constexpr char kControlPath[] = "/tmp/camsim_control";
// Longer lines are not commands; one write of this size reaches the FIFO whole.
constexpr size_t kMaxCommand = 128;

// The codes camsim registers at start: a check that only reports, and its
// recovery module (answered while heartbeats are on), reported after
// kModuleLimit queries go unanswered.
constexpr int32_t kReportCode = 210;
constexpr int32_t kModuleCode = 220;
constexpr int32_t kModuleLimit = 3;

enum class Verb {
	alive_stop,
	alive_start,
	stream,      // arg: the streams still reported, a VELA_STREAM_* mask
	heartbeat_stop,
	heartbeat_start,
	raise,       // arg: the code
	check,       // arg: the code, kind: the action kind
	no_restart,
	exit,
};

struct Command {
	Verb verb;
	int32_t arg = 0;
	int32_t kind = 0;
};

constexpr char kUsage[] =
	"commands:\n"
	"  alive stop | alive start        stop or resume the alive messages\n"
	"  stream none | main | sub | both which streams are still reported\n"
	"  heartbeat stop | heartbeat start  stop or resume answering heartbeat queries\n"
	"  raise CODE                      raise exception CODE (not 0)\n"
	"  check CODE KIND                 register the check CODE -> action KIND (1 2 3 5 6)\n"
	"  no-restart                      tell the monitor never to restart camsim\n"
	"  exit                            end camsim\n";

namespace detail {

// The next word of s, which loses it and the spaces before it.
inline std::string_view word(std::string_view &s)
{
	while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
		s.remove_prefix(1);
	size_t n = 0;
	while (n < s.size() && s[n] != ' ' && s[n] != '\t')
		n++;
	std::string_view w = s.substr(0, n);
	s.remove_prefix(n);
	return w;
}

inline bool number(std::string_view w, int32_t *out)
{
	char buf[16];
	if (w.empty() || w.size() >= sizeof buf)
		return false;
	for (size_t i = 0; i < w.size(); i++) {
		bool sign = i == 0 && w[i] == '-' && w.size() > 1;
		if (!sign && (w[i] < '0' || w[i] > '9'))
			return false;
		buf[i] = w[i];
	}
	buf[w.size()] = 0;
	errno = 0;
	long v = strtol(buf, nullptr, 10);
	if (errno || v < INT32_MIN || v > INT32_MAX)
		return false;
	*out = int32_t(v);
	return true;
}

} // namespace detail

// A whole line, without its line feed. False for anything that is not exactly
// a command; then why (when given) says what was wrong with it, or stays
// empty for a line that names no command at all.
inline bool parse_command(std::string_view line, Command *out, char *why = nullptr,
			  size_t why_size = 0)
{
	using detail::word;
	auto fail = [&](const char *what, std::string_view arg) {
		if (why && why_size)
			snprintf(why, why_size, "%s '%.*s'", what, int(arg.size()), arg.data());
		return false;
	};
	if (why && why_size)
		why[0] = 0;
	std::string_view rest = line;
	std::string_view w = word(rest);
	std::string_view a = word(rest);
	std::string_view b = word(rest);
	std::string_view extra = word(rest);
	if (!extra.empty())
		return fail("unexpected argument", extra);
	Command c{Verb::exit};
	if ((w == "alive" || w == "heartbeat") && b.empty() && (a == "stop" || a == "start")) {
		if (w == "alive")
			c.verb = a == "stop" ? Verb::alive_stop : Verb::alive_start;
		else
			c.verb = a == "stop" ? Verb::heartbeat_stop : Verb::heartbeat_start;
	} else if (w == "alive" || w == "heartbeat") {
		return fail(b.empty() ? "expected start or stop, not" : "unexpected argument",
			    b.empty() ? a : b);
	} else if (w == "stream" && b.empty()) {
		c.verb = Verb::stream;
		if (a == "none")
			c.arg = 0;
		else if (a == "main")
			c.arg = 1;
		else if (a == "sub")
			c.arg = 2;
		else if (a == "both")
			c.arg = 3;
		else
			return fail("bad stream (none, main, sub or both)", a);
	} else if (w == "stream") {
		return fail("unexpected argument", b);
	} else if (w == "raise" && b.empty()) {
		c.verb = Verb::raise;
		if (!detail::number(a, &c.arg) || c.arg == 0)
			return fail("bad CODE (a number other than 0)", a);
	} else if (w == "raise") {
		return fail("unexpected argument", b);
	} else if (w == "check") {
		c.verb = Verb::check;
		if (!detail::number(a, &c.arg) || c.arg == 0)
			return fail("bad CODE (a number other than 0)", a);
		if (!detail::number(b, &c.kind) ||
		    (c.kind != 1 && c.kind != 2 && c.kind != 3 && c.kind != 5 && c.kind != 6))
			return fail("bad KIND (1, 2, 3, 5 or 6)", b);
	} else if ((w == "no-restart" || w == "exit") && a.empty()) {
		c.verb = w == "exit" ? Verb::exit : Verb::no_restart;
	} else if (w == "no-restart" || w == "exit") {
		return fail("unexpected argument", a);
	} else {
		return false;
	}
	*out = c;
	return true;
}

} // namespace camsim
