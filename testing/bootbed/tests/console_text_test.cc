#include "console_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using bootbed::ConsoleFilter;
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

struct Passage {
	const char *name;
	std::vector<std::string> chunks; // as the console prints them
	std::string to_terminal;
};

void PrintTo(const Passage &p, std::ostream *os)
{
	*os << p.name;
}

class Filter : public testing::TestWithParam<Passage> {};

TEST_P(Filter, PassesTheScreenAndDropsWhatActsBeyondIt)
{
	const Passage &p = GetParam();
	ConsoleFilter f;
	std::string all;
	for (const std::string &c : p.chunks)
		all += f.pass(c);
	EXPECT_EQ(all, p.to_terminal);
}

// What a serial console needs is kept as it came.
INSTANTIATE_TEST_SUITE_P(Kept, Filter,
	testing::Values(
		Passage{"Text", {"camera:/# ls\r\nbin\tdev\r\n"}, "camera:/# ls\r\nbin\tdev\r\n"},
		Passage{"Utf8", {"\xe6\x91\x84\xe5\x83\x8f \xe2\x9c\x93 \xf0\x9f\x93\xb7"},
			"\xe6\x91\x84\xe5\x83\x8f \xe2\x9c\x93 \xf0\x9f\x93\xb7"},
		Passage{"Utf8SplitAcrossReads", {"\xe6", "\x91", "\x84!"}, "\xe6\x91\x84!"},
		Passage{"Colours", {"\x1b[1;32mok\x1b[0m \x1b[38;5;196mred\x1b[m"},
			"\x1b[1;32mok\x1b[0m \x1b[38;5;196mred\x1b[m"},
		Passage{"CursorMovesAndErase", {"\x1b[2J\x1b[H\x1b[10;5H\x1b[3A\x1b[2K\x1b[K\x1b[5G"},
			"\x1b[2J\x1b[H\x1b[10;5H\x1b[3A\x1b[2K\x1b[K\x1b[5G"},
		Passage{"CursorQueryAndScrollRegion", {"\x1b[6n\x1b[1;24r\x1b[?25l\x1b[?25h"},
			"\x1b[6n\x1b[1;24r\x1b[?25l\x1b[?25h"},
		Passage{"SplitCsi", {"a\x1b", "[", "3", "1mb"}, "a\x1b[31mb"},
		Passage{"ShortEscapesAndCharsets", {"\x1b" "7\x1b" "8\x1b(0q\x1b(B\x1b" "M\x1b" "c"},
			"\x1b" "7\x1b" "8\x1b(0q\x1b(B\x1b" "M\x1b" "c"},
		Passage{"BellBackspaceShifts", {"a\x07\x08\x0e\x0f" "b"}, "a\x07\x08\x0e\x0f" "b"},
		// An 8-bit CSI of the screen goes out in the 7-bit form.
		Passage{"EightBitCsi", {"\x9b" "1mx"}, "\x1b[1mx"},
		Passage{"EightBitCsiInUtf8", {"\xc2\x9b" "2Jx"}, "\x1b[2Jx"},
		// A line feed inside a sequence is carried out.
		Passage{"ControlInsideCsi", {"\x1b[1\n2mx"}, "\n\x1b[12mx"}),
	[](const testing::TestParamInfo<Passage> &info) { return std::string(info.param.name); });

// What acts on the terminal or the PC beyond the screen is dropped whole,
// and the text around it stays.
INSTANTIATE_TEST_SUITE_P(Dropped, Filter,
	testing::Values(
		Passage{"TitleByBell", {"a\x1b]0;owned\x07" "b"}, "ab"},
		Passage{"TitleByStringTerminator", {"a\x1b]2;owned\x1b\\b"}, "ab"},
		Passage{"ClipboardWrite", {"a\x1b]52;c;ZWNobyBvd25lZA==\x07" "b"}, "ab"},
		Passage{"ClipboardSplitAcrossReads", {"a\x1b]5", "2;c;ZWNo", "bw==\x1b", "\\b"}, "ab"},
		Passage{"PaletteAndLink", {"\x1b]4;1;rgb:ff/00/00\x07\x1b]8;;http://x\x1b\\l"}, "l"},
		Passage{"DeviceControlString", {"a\x1bP$q\"p\x1b\\b"}, "ab"},
		Passage{"ApplicationProgramCommand", {"a\x1b_cmd\x1b\\b"}, "ab"},
		Passage{"PrivacyMessageAndStartOfString", {"a\x1b^pm\x1b\\\x1bXsos\x1b\\b"}, "ab"},
		Passage{"EightBitOsc", {"a\x9d" "0;owned\x9c" "b"}, "ab"},
		Passage{"EightBitDcs", {"a\x90q\x9c" "b"}, "ab"},
		Passage{"Utf8EncodedOsc", {"a\xc2\x9d" "52;c;eA==\x07" "b"}, "ab"},
		Passage{"Utf8EncodedApcSplit", {"a\xc2", "\x9f" "x\x1b\\b"}, "ab"},
		Passage{"OtherC1", {"a\x85\x8e\xc2\x84" "b"}, "ab"},
		Passage{"WindowOpsAndTitleReport", {"a\x1b[21t\x1b[8;100;200t\x1b[2tb"}, "ab"},
		Passage{"PrinterAndLeds", {"a\x1b[5i\x1b[1q\x1b[2 qb"}, "ab"},
		Passage{"Answerback", {"a\x05" "b"}, "ab"},
		Passage{"OverlongCsi", {"a\x1b[" + std::string(200, '1') + "mb"}, "ab"},
		// A cancel ends a string or sequence without carrying it out.
		Passage{"CancelledSequences", {"a\x1b]0;x\x18" "b\x1b[1\x1a" "c"}, "abc"},
		// A new sequence cuts a string short; what follows counts.
		Passage{"StringCutByEscape", {"\x1b]0;x\x1b[1mb"}, "\x1b[1mb"},
		Passage{"BrokenUtf8", {"a\xe6\x91" "b\xff\xc0" "c"}, "abc"}),
	[](const testing::TestParamInfo<Passage> &info) { return std::string(info.param.name); });

} // namespace
