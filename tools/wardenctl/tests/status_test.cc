// Collecting the monitor's replies and printing them, without a bus.
#include "status.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Lays out a reply as it travels: the head, then the records back to back with nothing between.
// The count in the head is the number of records given, even when a record has the wrong size,
// which lets a test build a malformed reply.
std::vector<unsigned char> reply(uint32_t cookie, uint16_t seq, bool last, uint16_t type,
				 const std::vector<std::vector<unsigned char>> &records)
{
	msg_status_head h{cookie, seq, uint16_t(last), type, uint16_t(records.size())};
	std::vector<unsigned char> out(sizeof h);
	memcpy(out.data(), &h, sizeof h);
	for (auto &r : records)
		out.insert(out.end(), r.begin(), r.end());
	return out;
}

// Copies the raw memory of t, so T must be a plain struct without pointers to data of its own.
template <typename T> std::vector<unsigned char> bytes(const T &t)
{
	std::vector<unsigned char> b(sizeof t);
	memcpy(b.data(), &t, sizeof t);
	return b;
}

// The fixed values reappear in the expected output below: since_alive 4 and the numbers 120, 119
// and 118 make up the end of the TUVO line. Changing one here means changing that text too.
msg_status_process process(const char *name, int32_t pid, int32_t state)
{
	msg_status_process p{};
	snprintf(p.name, sizeof p.name, "%s", name);
	p.pid = pid;
	p.state = state;
	p.since_start = -1;
	p.since_alive = 4;
	p.start_timeout = 120;
	p.hang_code = 119;
	p.exit_code = 118;
	return p;
}

// Runs a print function on a stream in memory. buf and size are certain to be current only after
// fclose, so the string is made after it; the buffer then belongs to the caller and is freed here.
std::string printed(const std::function<void(FILE *)> &print)
{
	char *buf = nullptr;
	size_t size = 0;
	FILE *f = open_memstream(&buf, &size);
	print(f);
	fclose(f);
	std::string s(buf, size);
	free(buf);
	return s;
}

// Each case feeds its replies to an empty answer that waits for cookie 7. complete and broken are
// separate: with replies 0 and 2 but no 1, the last one still completes the answer, and broken
// tells that something is absent.
TEST(WardenctlAnswer, TakesOnlyItsOwnWellFormedRepliesInOrder)
{
	msg_status_summary sum{};
	sum.uptime = 77;
	sum.processes = 2;
	struct Case {
		const char *what;
		std::vector<std::vector<unsigned char>> replies;
		bool complete, broken;
		int processes;
	};
	auto p1 = bytes(process("TUVO", 12, MSG_PROCESS_WATCHED));
	auto p2 = bytes(process("enc", 0, MSG_PROCESS_KNOWN));
	// One byte less than a process record, while the head still announces one record. The reply is
	// accepted as the last one, but the record is not counted.
	std::vector<unsigned char> short_record(p1.begin(), p1.end() - 1);
	const Case cases[] = {
		{"whole answer",
		 {reply(7, 0, false, MSG_STATUS_SUMMARY, {bytes(sum)}),
		  reply(7, 1, false, MSG_STATUS_PROCESS, {p1, p2}), reply(7, 2, true, 0, {})},
		 true, false, 2},
		{"another query's replies are ignored",
		 {reply(8, 0, true, MSG_STATUS_PROCESS, {p1}), reply(7, 0, true, MSG_STATUS_PROCESS, {p2})},
		 true, false, 1},
		{"a lost reply is noticed",
		 {reply(7, 0, false, MSG_STATUS_SUMMARY, {bytes(sum)}), reply(7, 2, true, 0, {})},
		 true, true, 0},
		{"a record of the wrong size is not taken",
		 {reply(7, 0, true, MSG_STATUS_PROCESS, {short_record})}, true, false, 0},
		{"no last reply: incomplete", {reply(7, 0, false, MSG_STATUS_PROCESS, {p1})}, false,
		 false, 1},
		{"nothing after the last", {reply(7, 0, true, 0, {}), reply(7, 1, true, MSG_STATUS_PROCESS, {p1})},
		 true, false, 0},
	};
	for (const Case &c : cases) {
		// Static, as the answer holds arrays of hundreds of records; it therefore has to be
		// emptied for each case.
		static wardenctl_answer a;
		a = wardenctl_answer{};
		for (auto &r : c.replies)
			wardenctl_take_reply(&a, 7, r.data(), uint32_t(r.size()));
		EXPECT_EQ(a.complete, c.complete) << c.what;
		EXPECT_EQ(a.broken, c.broken) << c.what;
		EXPECT_EQ(a.processes, c.processes) << c.what;
	}
	// A header cut short is no reply at all.
	static wardenctl_answer a;
	a = wardenctl_answer{};
	// This would be a valid last reply, so complete would become true if the shortened copy were
	// taken.
	auto r = reply(7, 0, true, 0, {});
	wardenctl_take_reply(&a, 7, r.data(), uint32_t(r.size() - 1));
	EXPECT_FALSE(a.complete);
}

TEST(WardenctlPrint, StatusShowsEachFieldAndEscapesNames)
{
	static wardenctl_answer a;
	a = wardenctl_answer{};
	// Filled by position, so it depends on the field order of the summary: up 300 s, watchdog 180
	// s, fed 1 s ago, and near the end the streams, main 3 s ago and sub never.
	a.summary = {300, 180, 1, 2, 1, 1, 1, {3, -1}, 0};
	a.processes = 2;
	a.process[0] = process("TUVO", 12, MSG_PROCESS_WATCHED);
	// The name holds a terminal control sequence, from the escape byte to the bell. Printed raw it
	// would act on the terminal of whoever runs the command.
	a.process[1] = process("a\x1b]0;x\x07", 0, MSG_PROCESS_STARTING);
	// The opposite of the first process: a start time and no sign of life, so the columns must
	// read "5 s" and "-" where TUVO has "-" and "4 s".
	a.process[1].since_start = 5;
	a.process[1].since_alive = -1;
	a.checks = 1;
	a.check[0] = {210, 3};
	a.modules = 1;
	// Limit 3, 2 unanswered, and 0 for reported, which the table prints as "no" and the JSON as
	// false.
	a.module[0] = {220, 3, 2, 0, "TUVO"};
	wardenctl_files f;
	// Only the exceptions are filled in; reboots stays 0 and must print as "none" here and as an
	// empty list in the JSON.
	f.exceptions = 1;
	snprintf(f.exception[0], 64, "118,1,0,1799000000");
	std::string text = printed([&](FILE *out) { wardenctl_print_status(out, a, f); });
	for (const char *want :
	     {"monitor: up 300 s; watchdog 180 s, fed 1 s ago\n", "streams: main 3 s ago, sub never\n",
	      "refused frames: 0\n", "processes (2):\n",
	      "  TUVO                  12  watched          -     4 s     120   119   118\n",
	      "  a\\x1b]0;x\\x07", "starting       5 s       -", "checks (1):\n  210    report\n",
	      "  220    TUVO                 3          2 no\n", "  118,1,0,1799000000\n",
	      "reboots in the last 24 hours (code,time):\n  none\n"})
		EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
	// The name must show up only in its escaped form, so the raw byte may not occur anywhere in
	// the text.
	EXPECT_EQ(text.find('\x1b'), std::string::npos);

	std::string json = printed([&](FILE *out) { wardenctl_print_status_json(out, a, f); });
	for (const char *want :
	     {"{\"uptime\":300,\"watchdog\":{\"timeout\":180,\"since_feed\":1},",
	      "\"streams\":{\"watched\":true,\"since_main\":3,\"since_sub\":-1}",
	      "{\"name\":\"TUVO\",\"pid\":12,\"state\":\"watched\",\"since_start\":-1,\"since_alive\":4,",
	      "\"name\":\"a\\u001b]0;x\\u0007\"", "\"checks\":[{\"code\":210,\"action\":\"report\"}]",
	      "\"modules\":[{\"code\":220,\"owner\":\"TUVO\",\"limit\":3,\"unanswered\":2,\"reported\":false}]",
	      "\"exceptions\":[\"118,1,0,1799000000\"],\"reboots\":[]}\n"})
		EXPECT_NE(json.find(want), std::string::npos) << want << "\n" << json;
}

TEST(WardenctlFiles, RebootsOlderThanADayAreLeftOut)
{
	char path[] = "/tmp/wardenctl-test-XXXXXX";
	int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	// A fixed time passed in as the present, so the result does not depend on the clock of the
	// machine.
	const time_t now = 1800000000;
	// A day is 86400 s, so the first line, 90000 s old, is too old, and the second, 600 s old, is
	// kept. The third has no time at all and the last lies 999 s in the future; both are left out.
	std::string lines = "109," + std::to_string(now - 90000) + "\n" + "109," +
			    std::to_string(now - 600) + "\n" + "garbage\n" + "118," +
			    std::to_string(now + 999) + "\n";
	ASSERT_EQ(write(fd, lines.data(), lines.size()), ssize_t(lines.size()));
	close(fd);
	wardenctl_files f;
	// A file that does not exist counts as one without lines, hence 0 exceptions.
	wardenctl_read_files(&f, "/nonexistent/exception_file", path, now);
	unlink(path);
	EXPECT_EQ(f.exceptions, 0);
	ASSERT_EQ(f.reboots, 1);
	// The line is kept as it stood in the file, without its newline.
	EXPECT_EQ(std::string(f.reboot[0]), "109," + std::to_string(now - 600));
}

TEST(WardenctlPrint, BootTableAndTimeline)
{
	static wardenctl_answer a;
	a = wardenctl_answer{};
	a.steps = 3;
	// The numbers are the start and the duration; 1250 must print as 1.25 ms and a start of 31250
	// as 31.2 ms.
	a.step[0] = {"mount file systems", 0, 1250};
	a.step[1] = {"start <main> & co", 1250, 30000};
	// A duration of 0 stands for a step that has not ended: the table says "running" and the
	// drawing has a marker in place of a bar.
	a.step[2] = {"monitor loop", 31250, 0};
	std::string table = printed([&](FILE *out) { wardenctl_print_boot(out, a); });
	EXPECT_NE(table.find("mount file systems                0.00 ms      1.25 ms\n"),
		  std::string::npos)
		<< table;
	EXPECT_NE(table.find("monitor loop                      31.2 ms      running\n"),
		  std::string::npos)
		<< table;
	std::string svg = printed([&](FILE *out) { wardenctl_print_boot_svg(out, a); });
	// rfind with position 0 can match only at the very start, so this tests how the text begins.
	EXPECT_EQ(svg.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\"", 0), 0u);
	EXPECT_NE(svg.find("31.2 ms to the monitor loop"), std::string::npos) << svg;
	// The characters <, > and & of a step name must be escaped, or the SVG would not be
	// well-formed XML.
	EXPECT_NE(svg.find("start &lt;main&gt; &amp; co"), std::string::npos) << svg;
	EXPECT_NE(svg.find(">30.0 ms</text>"), std::string::npos) << svg;
	// Two bars and the marker of the running loop.
	size_t bars = 0;
	// Bars are counted by their fill colour, so a new colour in the drawing has to be changed here
	// too.
	for (size_t at = svg.find("fill=\"#4a7bd0\""); at != std::string::npos;
	     at = svg.find("fill=\"#4a7bd0\"", at + 1))
		bars++;
	EXPECT_EQ(bars, 2u);
	EXPECT_NE(svg.find("<polygon"), std::string::npos);
	EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
}

} // namespace
