// How logview splits, shows and filters the stored lines of the log buffer.
#include "record.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// Checks the splitting, printing and filtering of stored lines by direct calls on literal lines,
// without a log buffer or a child process. Each test walks a table of cases, and most lines go
// through logview_parse before they are printed or filtered. The fixture sets the time zone to UTC
// before each test, because the printed dates are in local time.
class Record : public ::testing::Test {
protected:
	void SetUp() override
	{
		setenv("TZ", "UTC0", 1);
		// Makes the C library take up the new TZ now; not every local time conversion has to look
		// at it again.
		tzset();
	}
};

// What logview_print writes for a line, caught in a memory stream.
std::string shown(const char *line)
{
	char *buf = nullptr;
	size_t size = 0;
	FILE *out = open_memstream(&buf, &size);
	EXPECT_EQ(logview_print(out, logview_parse(line), line), 0);
	// buf and size are settled only once the stream is flushed or closed, so the string is made
	// after this. The buffer is then ours to free.
	fclose(out);
	std::string s(buf, size);
	free(buf);
	return s;
}

TEST_F(Record, ShowsDateLevelAndText)
{
	// A level outside 0 to 7 is shown as its number in angle brackets, padded to the same eight
	// columns as a name: "<12>" and four spaces.
	struct Case {
		const char *line;
		const char *shown;
	} const cases[] = {
		{"<6>1797822294camsim: started", "[2026-12-21 03:04:54] info    camsim: started\n"},
		{"<3>1700000000x", "[2023-11-14 22:13:20] err     x\n"},
		{"<4>1700000000", "[2023-11-14 22:13:20] warning \n"},
		{"<0>0boot", "[1970-01-01 00:00:00] emerg   boot\n"},
		// Ten digits are the time, whatever digits the text begins with.
		{"<7>17978222941 frame late", "[2026-12-21 03:04:54] debug   1 frame late\n"},
		// A ten-digit run above 32 bits cannot be a time: nine are.
		{"<6>21474836489 x", "[1976-10-21 12:19:24] info    89 x\n"},
		{"<6>-1before", "[1969-12-31 23:59:59] info    before\n"},
		{"<12>1700000000odd level", "[2023-11-14 22:13:20] <12>    odd level\n"},
		{"<-1>1700000000negative level", "[2023-11-14 22:13:20] <-1>    negative level\n"},
		// Not a stored record: shown as it is.
		{"plain text", "plain text\n"},
		{"<6>no time", "<6>no time\n"},
		{"<x>1700000000y", "<x>1700000000y\n"},
		{"<6", "<6\n"},
		{"", "\n"},
	};
	for (const Case &c : cases)
		EXPECT_EQ(shown(c.line), c.shown) << c.line;
}

// Records come from other programs: what a terminal would obey is shown as
// \xNN, as the monitor's console shows it; UTF-8 text stays as it is.
TEST_F(Record, ShowsControlCharactersEscaped)
{
	struct Case {
		const char *line;
		const char *shown;
	} const cases[] = {
		{"<6>1700000000\x1b]0;owned\x07", "[2023-11-14 22:13:20] info    \\x1b]0;owned\\x07\n"},
		{"<6>1700000000\x1b]52;c;aGk=\x07", "[2023-11-14 22:13:20] info    \\x1b]52;c;aGk=\\x07\n"},
		{"<6>1700000000\x1b[2Jx", "[2023-11-14 22:13:20] info    \\x1b[2Jx\n"},
		{"<6>1700000000\x9b" "2J\xc2\x9b" "2J", "[2023-11-14 22:13:20] info    \\x9b2J\\xc2\\x9b2J\n"},
		{"<6>1700000000a\tb\rc\x7f", "[2023-11-14 22:13:20] info    a\tb\\x0dc\\x7f\n"},
		{"<6>1700000000\xc2\xb0" "C \xe6\x97\xa5", "[2023-11-14 22:13:20] info    \xc2\xb0" "C \xe6\x97\xa5\n"},
		{"<6>1700000000\xff\xc0\xaf", "[2023-11-14 22:13:20] info    \\xff\\xc0\\xaf\n"},
		// Not a record: the whole line.
		{"\x1b]0;t\x07plain", "\\x1b]0;t\\x07plain\n"},
	};
	for (const Case &c : cases)
		EXPECT_EQ(shown(c.line), c.shown) << ::testing::PrintToString(std::string(c.line));
}

TEST_F(Record, LevelsByNumberOrName)
{
	// One digit or an exact lower-case name: "03", "INFO" and "warn" are refused.
	struct Case {
		const char *text;
		int level;
	} const cases[] = {
		{"0", 0},     {"7", 7},         {"emerg", 0},  {"alert", 1}, {"crit", 2},
		{"err", 3},   {"warning", 4},   {"notice", 5}, {"info", 6},  {"debug", 7},
		{"8", -1},    {"-1", -1},       {"03", -1},    {"", -1},     {"error", -1},
		{"INFO", -1}, {"warn", -1},
	};
	for (const Case &c : cases)
		EXPECT_EQ(logview_level(c.text), c.level) << c.text;
}

TEST_F(Record, FiltersByLevelAndText)
{
	// A lower number is more urgent, so limit 3 passes 2 and 3. With a limit set, lines without a
	// valid level fail too: -1 does not count as more urgent than 0. For an unparsed line the
	// whole line is the text searched.
	struct Case {
		int max_level;
		const char *match;
		const char *line;
		bool wanted;
	} const cases[] = {
		{-1, nullptr, "<7>1debug", true},
		{-1, nullptr, "plain", true},
		{3, nullptr, "<3>1err", true},
		{3, nullptr, "<2>1crit", true},
		{3, nullptr, "<4>1warning", false},
		{3, nullptr, "<12>1odd", false},
		{3, nullptr, "<-1>1negative", false},
		{3, nullptr, "plain", false},
		{-1, "started", "<6>1camsim: started", true},
		{-1, "camsim", "<6>1camsim: started", true},
		// The text only: not the level or the time.
		{-1, "17", "<6>1700000000x", false},
		{-1, "<6>", "<6>1x", false},
		{-1, "lain", "plain", true},
		{6, "started", "<7>1started", false},
		{6, "started", "<6>1started", true},
	};
	for (const Case &c : cases) {
		logview_filter f;
		f.max_level = c.max_level;
		f.match = c.match;
		EXPECT_EQ(logview_wanted(f, logview_parse(c.line), c.line), c.wanted)
			<< c.line << " level " << c.max_level << " match " << (c.match ? c.match : "-");
	}
}

} // namespace
