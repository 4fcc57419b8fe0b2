// camsim's command lines: exactly the commands, nothing near them.
#include "control.h"

#include <gtest/gtest.h>

namespace {

using camsim::Verb;

// The table rows stand for the accepted spellings. The stream row with leading spaces, a tab and a
// trailing space shows that blanks around words don't matter, and 2147483647 is the largest code
// an int32_t holds.
TEST(CamsimControl, CommandsParseToTheirVerbAndArguments)
{
	struct Case {
		const char *line;
		Verb verb;
		int32_t arg, kind;
	};
	const Case cases[] = {
		{"alive stop", Verb::alive_stop, 0, 0},
		{"alive start", Verb::alive_start, 0, 0},
		{"  stream\tnone ", Verb::stream, 0, 0},
		{"stream main", Verb::stream, 1, 0},
		{"stream sub", Verb::stream, 2, 0},
		{"stream both", Verb::stream, 3, 0},
		{"heartbeat stop", Verb::heartbeat_stop, 0, 0},
		{"heartbeat start", Verb::heartbeat_start, 0, 0},
		{"raise 210", Verb::raise, 210, 0},
		{"raise -7", Verb::raise, -7, 0},
		{"raise 2147483647", Verb::raise, 2147483647, 0},
		{"check 230 5", Verb::check, 230, 5},
		{"check 109 1", Verb::check, 109, 1},
		{"no-restart", Verb::no_restart, 0, 0},
		{"exit", Verb::exit, 0, 0},
	};
	for (const Case &c : cases) {
		// Starts with 99 in both numbers, so a row expecting 0 passes only if the parser
		// overwrites the whole Command.
		camsim::Command got{Verb::exit, 99, 99};
		ASSERT_TRUE(camsim::parse_command(c.line, &got)) << c.line;
		EXPECT_EQ(got.verb, c.verb) << c.line;
		EXPECT_EQ(got.arg, c.arg) << c.line;
		EXPECT_EQ(got.kind, c.kind) << c.line;
	}
}

TEST(CamsimControl, AnythingElseIsRefused)
{
	// Near misses: 2147483648 is one past INT32_MAX, the 20-digit number is too long for the
	// parser's 16-byte buffer, and a lone minus has no digit to sign.
	for (const char *line : {"", " ", "alive", "alive stop now", "alive pause", "Alive stop",
				 "stream", "stream all", "stream main sub", "heartbeat", "raise",
				 "raise 0", "raise 12x", "raise -", "raise 2147483648",
				 "raise 99999999999999999999", "raise 1 2", "check 230",
				 "check 0 3", "check 230 4", "check 230 0", "check 230 7",
				 "check 230 3 1", "no-restart now", "exit 1", "reboot", "exit;reboot"}) {
		// Not Verb::exit, which the parser starts from, so a refusal that still wrote its result
		// would show here.
		camsim::Command got{Verb::alive_stop, 5, 6};
		EXPECT_FALSE(camsim::parse_command(line, &got)) << line;
		EXPECT_EQ(got.verb, Verb::alive_stop) << "changed by '" << line << "'";
	}
}

// What camsimctl says back: the word at fault, or nothing for a line that
// is no command (it then prints the list of commands).
TEST(CamsimControl, ARefusedCommandSaysWhy)
{
	struct Case {
		const char *line;
		const char *why;
	};
	const Case cases[] = {
		{"raise abc", "bad CODE (a number other than 0) 'abc'"},
		{"raise 0", "bad CODE (a number other than 0) '0'"},
		{"raise 1 2", "unexpected argument '2'"},
		{"check abc 3", "bad CODE (a number other than 0) 'abc'"},
		{"check 230 4", "bad KIND (1, 2, 3, 5 or 6) '4'"},
		{"check 230", "bad KIND (1, 2, 3, 5 or 6) ''"},
		{"stream all", "bad stream (none, main, sub or both) 'all'"},
		{"alive pause", "expected start or stop, not 'pause'"},
		{"exit 1", "unexpected argument '1'"},
		{"reboot", ""},
		{"", ""},
	};
	for (const Case &c : cases) {
		camsim::Command got{};
		char why[96] = "untouched";
		EXPECT_FALSE(camsim::parse_command(c.line, &got, why, sizeof why)) << c.line;
		EXPECT_STREQ(why, c.why) << c.line;
	}
}

} // namespace
