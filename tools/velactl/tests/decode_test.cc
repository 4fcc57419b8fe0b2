// The lines velactl prints for frames: the monitor's events as fields, any
// other payload in hex, and the JSON form of both.
#include "decode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// A payload built field by field, in host byte order as the monitor reads it.
struct Payload {
	// Its size becomes the frame's len, so the size given to the constructor decides whether a
	// payload counts as one of the monitor's events or ends up as hex.
	std::vector<uint8_t> bytes;

	// Zero-filled, so a field that a case leaves out reads as 0 or an empty string: "module
	// exception" sets no name and expects name="".
	explicit Payload(size_t size) : bytes(size, 0) {}
	// at is a byte offset and is not checked: at + 4 must lie within the size given to the
	// constructor. Returning *this lets the table build a whole payload in one expression.
	Payload &i32(size_t at, int32_t v)
	{
		// memcpy, because bytes has no int32_t objects to assign to and the offset need not be
		// aligned.
		memcpy(bytes.data() + at, &v, sizeof v);
		return *this;
	}
	// Copies s without its NUL: a field filled to the brim has none.
	Payload &text(size_t at, const std::string &s)
	{
		// Unchecked like i32(): at + s.size() must fit. A text at 84 of a 148 byte payload may
		// have 64 bytes at most.
		memcpy(bytes.data() + at, s.data(), s.size());
		return *this;
	}
};

// Runs the printer into memory and returns just what it wrote, newline included, so tests can
// compare whole lines.
std::string print(velactl_format format, uint32_t sender, uint16_t event, const Payload &p)
{
	char *buf = nullptr;
	size_t size = 0;
	FILE *out = open_memstream(&buf, &size);
	velactl_print_frame(out, format, sender, event, p.bytes.data(), uint32_t(p.bytes.size()));
	// open_memstream() brings buf and size up to date at a flush or close, so the string can be
	// built only after this. The buffer then belongs to the caller, hence the free().
	fclose(out);
	std::string s(buf, size);
	free(buf);
	return s;
}

class Decode : public ::testing::Test {
protected:
	// The log case expects 1797822294 as "2026-12-21 03:04:54", which is its UTC time. Without a
	// fixed zone the result would depend on the machine; tzset() makes the C library take up the
	// new TZ.
	void SetUp() override
	{
		setenv("TZ", "UTC0", 1);
		tzset();
	}
};

// One frame and its expected lines. A nullptr in decoded or json means the table test skips that
// form; cases with both null exist for the tests that fetch them through named().
struct Case {
	const char *what;
	uint16_t event;
	Payload payload;
	const char *decoded;
	const char *json;
};

const Case cases[] = {
	{"log record", 34,
	 Payload(204).i32(0, 6).i32(4, 254).i32(8, 1797822294).text(12, "camsim").text(44,
										     "camsim: started"),
	 "from 6100 event 34 len 204: log level=6 line=254 time=\"2026-12-21 03:04:54\" "
	 "function=\"camsim\" text=\"camsim: started\"\n",
	 "{\"from\":6100,\"event\":34,\"len\":204,\"type\":\"log\",\"level\":6,\"line\":254,"
	 "\"time\":1797822294,\"function\":\"camsim\",\"text\":\"camsim: started\"}\n"},
	{"process action", 38,
	 Payload(148).text(0, "TUVO").i32(64, 2).i32(68, 123).i32(72, -1).i32(76, 119).i32(80, 118)
		 .text(84, "up"),
	 "from 6100 event 38 len 148: process-action name=\"TUVO\" action=start-done pid=123 "
	 "start_timeout=4294967295 hang_code=119 exit_code=118 text=\"up\"\n",
	 "{\"from\":6100,\"event\":38,\"len\":148,\"type\":\"process-action\",\"name\":\"TUVO\","
	 "\"action\":\"start-done\",\"pid\":123,\"start_timeout\":4294967295,\"hang_code\":119,"
	 "\"exit_code\":118,\"text\":\"up\"}\n"},
	{"unknown process action", 38, Payload(148).text(0, "cam").i32(64, 9),
	 "from 6100 event 38 len 148: process-action name=\"cam\" action=9 pid=0 start_timeout=0 "
	 "hang_code=0 exit_code=0 text=\"\"\n",
	 nullptr},
	// Fields filled to the brim: nothing of the next field is read as theirs.
	{"names without their NUL", 38,
	 Payload(148).text(0, std::string(64, 'n')).i32(64, 3).text(84, std::string(64, 't')),
	 nullptr, nullptr},
	{"both streams", 61, Payload(8).i32(0, 3).i32(4, 77),
	 "from 6100 event 61 len 8: stream-state mask=main+sub\n",
	 "{\"from\":6100,\"event\":61,\"len\":8,\"type\":\"stream-state\",\"mask\":\"main+sub\"}\n"},
	{"stream watch stopped", 61, Payload(8).i32(0, -1),
	 "from 6100 event 61 len 8: stream-state mask=stop-watch\n", nullptr},
	{"no such stream mask", 61, Payload(8).i32(0, 7),
	 "from 6100 event 61 len 8: stream-state mask=7\n", nullptr},
	{"heartbeat query", 68, Payload(0), "from 6100 event 68 len 0: heartbeat-query\n",
	 "{\"from\":6100,\"event\":68,\"len\":0,\"type\":\"heartbeat-query\"}\n"},
	{"heartbeat reply", 69, Payload(72).i32(0, 220).text(8, "cam"),
	 "from 6100 event 69 len 72: heartbeat-reply code=220 name=\"cam\"\n",
	 "{\"from\":6100,\"event\":69,\"len\":72,\"type\":\"heartbeat-reply\",\"code\":220,"
	 "\"name\":\"cam\"}\n"},
	{"module exception", 69, Payload(72).i32(0, 220).i32(4, 1),
	 "from 6100 event 69 len 72: exception code=220 raise=1 name=\"\"\n", nullptr},
	{"exception", 71, Payload(72).i32(0, 210).i32(4, 1).text(8, "TUVO"),
	 "from 6100 event 71 len 72: exception code=210 raise=1 name=\"TUVO\"\n",
	 "{\"from\":6100,\"event\":71,\"len\":72,\"type\":\"exception\",\"code\":210,\"raise\":1,"
	 "\"name\":\"TUVO\"}\n"},
	{"registration", 70, Payload(84).i32(0, 230).i32(4, 3).i32(8, 1).i32(12, 3),
	 "from 6100 event 70 len 84: registration code=230 kind=report module=1 limit=3 "
	 "operation=register owner=\"\"\n",
	 "{\"from\":6100,\"event\":70,\"len\":84,\"type\":\"registration\",\"code\":230,"
	 "\"kind\":\"report\",\"module\":1,\"limit\":3,\"operation\":\"register\",\"owner\":\"\"}\n"},
	{"unregistration of a kind without a name", 70,
	 Payload(84).i32(0, 230).i32(4, 4).i32(16, 1).text(20, "enc"),
	 "from 6100 event 70 len 84: registration code=230 kind=4 module=0 limit=0 "
	 "operation=unregister owner=\"enc\"\n",
	 nullptr},
	{"exception notice", 72, Payload(0), "from 5000 event 72 len 0: exception-notice\n",
	 "{\"from\":5000,\"event\":72,\"len\":0,\"type\":\"exception-notice\"}\n"},
	// A monitor's event of the wrong size is not taken apart.
	{"process action a byte short", 38, Payload(147).text(0, "ab"),
	 nullptr, nullptr},
	{"notice with a payload", 72, Payload(2).text(0, "\x01\xfe"),
	 "from 5000 event 72 len 2: 01 fe\n",
	 "{\"from\":5000,\"event\":72,\"len\":2,\"hex\":\"01fe\"}\n"},
	{"other event", 40, Payload(3).text(0, "abc"), "from 6100 event 40 len 3: 61 62 63\n",
	 "{\"from\":6100,\"event\":40,\"len\":3,\"hex\":\"616263\"}\n"},
	{"other event without payload", 40, Payload(0), "from 6100 event 40 len 0:\n",
	 "{\"from\":6100,\"event\":40,\"len\":0,\"hex\":\"\"}\n"},
};

// Finds a case by its exact what text, so renaming a case means changing the tests that ask for
// it.
const Case &named(const char *what)
{
	for (const Case &c : cases)
		if (!strcmp(c.what, what))
			return c;
	// There is no Case to return for an unknown name, so a misspelt one ends the whole test
	// program.
	abort();
}

TEST_F(Decode, PrintsTheMonitorsEventsAsFieldsAndOthersAsHex)
{
	for (const Case &c : cases) {
		// The expected lines of event 72 are written with sender 5000, all others with 6100.
		uint32_t sender = c.event == 72 ? 5000 : 6100;
		if (c.decoded) {
			EXPECT_EQ(print(velactl_format::decoded, sender, c.event, c.payload), c.decoded)
				<< c.what;
		}
		if (c.json) {
			EXPECT_EQ(print(velactl_format::json, sender, c.event, c.payload), c.json)
				<< c.what;
		}
	}
}

TEST_F(Decode, ReadsNoFieldPastItsEnd)
{
	const Case &c = named("names without their NUL");
	std::string line = print(velactl_format::decoded, 6100, c.event, c.payload);
	// The name fills bytes 0 to 63 and the action, 3, starts at 64. A reader looking for a NUL
	// would take the action's first byte, 0x03, into the name; the closing quote right after 64
	// letters rules that out.
	EXPECT_NE(line.find(" name=\"" + std::string(64, 'n') + "\" action=alive "), std::string::npos)
		<< line;
	// The text covers bytes 84 to 147, the end of the payload, so reading on from here would leave
	// the buffer.
	EXPECT_NE(line.find(" text=\"" + std::string(64, 't') + "\"\n"), std::string::npos) << line;
}

TEST_F(Decode, WrongSizeOfAKnownEventIsHex)
{
	// 147 bytes instead of 148: the decoded format must fall back to hex and not print the fields
	// that are still complete.
	std::string line = print(velactl_format::decoded, 6100, 38, named("process action a byte short").payload);
	// rfind() with position 0 can match only at the start, which makes it a prefix test.
	EXPECT_EQ(line.rfind("from 6100 event 38 len 147: 61 62 00 00", 0), 0u) << line;
	// Each byte takes a space and two digits, so 147 bytes add 441 characters to the header and
	// its newline.
	EXPECT_EQ(line.size(), std::string("from 6100 event 38 len 147:\n").size() + 147 * 3);
}

TEST_F(Decode, HexFormsKeepEveryPayloadAsItCame)
{
	const Case &c = named("exception");
	std::string hex = print(velactl_format::hex, 6100, c.event, c.payload);
	// The code 210 is 0xd2 and comes first in its four bytes, so the expected text is that of a
	// little-endian host. 54 55 56 4f is "TUVO".
	EXPECT_EQ(hex.rfind("from 6100 event 71 len 72: d2 00 00 00 01 00 00 00 54 55 56 4f 00", 0),
		  0u)
		<< hex;
	// The same payload that json would split into fields; json_hex keeps it as one run of digits
	// without spaces.
	std::string json = print(velactl_format::json_hex, 6100, c.event, c.payload);
	EXPECT_EQ(json.rfind("{\"from\":6100,\"event\":71,\"len\":72,\"hex\":\"d200000001000000545556"
			     "4f00",
			     0),
		  0u)
		<< json;
}

TEST_F(Decode, StringsAreQuotedAndEscaped)
{
	struct {
		const char *raw;
		const char *c_form;
		const char *json_form;
	} const strings[] = {
		{"plain", "\"plain\"", "\"plain\""},
		{"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\"", "\"say \\\"hi\\\"\\\\\""},
		{"a\nb\tc\x01", "\"a\\nb\\tc\\x01\"", "\"a\\nb\\tc\\u0001\""},
		// UTF-8 as it is; anything else is not text.
		{"caf\xc3\xa9 \xe6\x91\x84", "\"caf\xc3\xa9 \xe6\x91\x84\"", "\"caf\xc3\xa9 \xe6\x91\x84\""},
		{"\xff\xc3", "\"\\xff\\xc3\"", "\"\\ufffd\\ufffd\""},
		{"\xc0\xaf\xed\xa0\x80", "\"\\xc0\\xaf\\xed\\xa0\\x80\"",
		 "\"\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\""},
	};
	for (const auto &s : strings) {
		for (bool json : {false, true}) {
			char *buf = nullptr;
			size_t size = 0;
			FILE *out = open_memstream(&buf, &size);
			// max is the exact length without the NUL, so the bound ends the string here, not the
			// terminator.
			velactl_print_string(out, s.raw, strlen(s.raw), json);
			fclose(out);
			EXPECT_EQ(std::string(buf, size), json ? s.json_form : s.c_form) << s.raw;
			free(buf);
		}
	}
}

} // namespace
