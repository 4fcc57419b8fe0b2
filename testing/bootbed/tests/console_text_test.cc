/*
 * Runs tables of input through EscapeKeys and Transcript and compares what comes out with the
 * expected bytes. Each row is fed piece by piece to one object, because both classes carry state
 * from call to call and a sequence may be cut at any byte. Output is gathered over all pieces
 * before it is compared.
 */
#include "console_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using bootbed::EscapeKeys;
using bootbed::Transcript;

struct Typing {
	const char *name;
	std::vector<std::string> reads; // as they arrive, one read each
	std::string to_console;
	EscapeKeys::Action last; // of the last read
};

// googletest finds this by the argument's namespace and prints the row's name in place of its raw
// contents, which hold control characters.
void PrintTo(const Typing &t, std::ostream *os)
{
	*os << t.name;
}

class Escape : public testing::TestWithParam<Typing> {};

TEST_P(Escape, PassesWhatIsTypedAndCatchesItsKeys)
{
	const Typing &t = GetParam();
	EscapeKeys keys;
	std::string out;
	EscapeKeys::Action action = EscapeKeys::Action::none;
	// feed() appends to out but returns a new action each time, so only the last read's action is
	// kept; a leave or help in an earlier read would go unnoticed.
	for (const std::string &r : t.reads)
		action = keys.feed(r, &out);
	EXPECT_EQ(out, t.to_console);
	EXPECT_EQ(action, t.last);
}

// A literal is split, as in "\x01" "e", where the next character is a hex digit: "\x01e" would be
// the single byte 0x1e. Row names become test names, so they must be unique and without spaces or
// dashes.
INSTANTIATE_TEST_SUITE_P(Table, Escape,
	testing::Values(
		Typing{"Plain", {"ls -l\r"}, "ls -l\r", EscapeKeys::Action::none},
		Typing{"Leave", {"ls\r\x01x"}, "ls\r", EscapeKeys::Action::leave},
		// Split across reads, as a person types it.
		Typing{"LeaveInTwoReads", {"\x01", "x"}, "", EscapeKeys::Action::leave},
		Typing{"NothingAfterLeave", {"a\x01xb"}, "a", EscapeKeys::Action::leave},
		Typing{"PrefixTwiceSendsOne", {"\x01\x01" "e"}, "\x01" "e", EscapeKeys::Action::none},
		// The shell's own Ctrl-a (start of line) still reaches it.
		Typing{"PrefixThenAnotherKey", {"\x01" "e"}, "\x01" "e", EscapeKeys::Action::none},
		Typing{"Help", {"\x01h"}, "", EscapeKeys::Action::help},
		Typing{"HelpByQuestionMark", {"\x01?ls"}, "ls", EscapeKeys::Action::help},
		Typing{"PrefixLastIsHeld", {"ab\x01"}, "ab", EscapeKeys::Action::none},
		Typing{"ControlCPassesOn", {"\x03"}, "\x03", EscapeKeys::Action::none}),
	[](const testing::TestParamInfo<Typing> &info) { return std::string(info.param.name); });

struct Output {
	const char *name;
	std::vector<std::string> chunks;
	std::string cleaned;
};

void PrintTo(const Output &o, std::ostream *os)
{
	*os << o.name;
}

class Cleaning : public testing::TestWithParam<Output> {};

TEST_P(Cleaning, LeavesTheTextWithoutTerminalControl)
{
	const Output &o = GetParam();
	// One cleaner for all chunks: in SplitQuery the lone ESC leaves it in the escape state, "["
	// moves it to csi, "6" is a parameter, and "n" ends the sequence, so only "b" is added to "a".
	Transcript t;
	std::string all;
	for (const std::string &c : o.chunks)
		all += t.clean(c);
	EXPECT_EQ(all, o.cleaned);
}

INSTANTIATE_TEST_SUITE_P(Table, Cleaning,
	testing::Values(
		Output{"PlainLines", {"camera:/# ls\r\nbin\tdev\r\n"}, "camera:/# ls\nbin\tdev\n"},
		// The shell's cursor query before each prompt.
		Output{"CursorQuery", {"camera:/# \x1b[6necho hi\r\n"}, "camera:/# echo hi\n"},
		Output{"SplitQuery", {"a\x1b", "[", "6", "nb"}, "ab"},
		Output{"ColoursAndMoves", {"\x1b[1;32mgreen\x1b[0m \x1b[2K\x1b[10D\x1b[?25lx"}, "green x"},
		Output{"TitleEndedByBell", {"\x1b]0;camera\x07text"}, "text"},
		Output{"TitleEndedByStringTerminator", {"\x1b]2;ti\x1b", "\\tle"}, "tle"},
		Output{"CharsetAndShortEscapes", {"\x1b(Bx\x1b" "7y\x1b" "8z"}, "xyz"},
		// A control character inside a sequence ends it and still counts.
		Output{"NewlineCutsASequence", {"\x1b[12\nnext"}, "\nnext"},
		Output{"BellBackspaceDelete", {"a\x07\x08\x7f" "b"}, "ab"},
		Output{"Utf8Kept", {"\xe6\x91\x84\xe5\x83\x8f"}, "\xe6\x91\x84\xe5\x83\x8f"}),
	[](const testing::TestParamInfo<Output> &info) { return std::string(info.param.name); });

} // namespace
