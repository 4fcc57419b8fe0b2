// The process registry: event 38 for new and existing records, names, and the
// alive check tick by tick. Each test runs in a fresh sandbox, so it starts
// with an empty registry.
#include "supervision_fixture.h"

namespace {

using namespace sup;

// The line with "%s" for the name and "%u" for an uptime between the two.
bool line_matches(const std::string &text, std::string fmt, const std::string &name, int from,
		  int to)
{
	if (size_t at = fmt.find("%s"); at != std::string::npos)
		fmt.replace(at, 2, name);
	size_t at = fmt.find("%u");
	if (at == std::string::npos)
		return text == fmt;
	// The uptime in the line was taken somewhere between the caller's two samples, so each value
	// in that range is tried: samples 41 and 42 accept a line with 41 or with 42.
	for (int u = from; u <= to; u++)
		if (text == std::string(fmt).replace(at, 2, std::to_string(u)))
			return true;
	return false;
}

TEST(ProcessAction, RefusesPayloadsOfAnyOtherLength)
{
	SKIP_WITHOUT_SANDBOX();
	contained([] {
		auto good = payload(Action{.name = "cam", .action = kStartDone, .pid = 7});
		// A valid payload with one byte added. The 149 byte case thus points at 149 real bytes
		// whose first 148 would be accepted, so the length alone gets it refused.
		std::vector<unsigned char> big(good.begin(), good.end());
		big.push_back(0);
		const struct {
			const void *data;
			uint32_t len;
		} bad[] = {{nullptr, 148}, {good.data(), 0}, {good.data(), 147}, {big.data(), 149}};
		for (const auto &c : bad) {
			Capture cap;
			cap.start();
			int r = process_action_handler(nullptr, c.data, c.len, 0);
			std::string text = cap.text();
			EXPECT_EQ(r, -1) << c.len;
			EXPECT_EQ(text, "Monitor: receive invalid msg.\n") << c.len;
			EXPECT_EQ(find_process_record("cam"), nullptr) << c.len;
		}
		// The bytes refused at lengths 0 and 147 are accepted at 148, which shows that the length
		// caused the refusals and that they left nothing behind to block a later message.
		EXPECT_EQ(send38(good), 0);
		EXPECT_NE(find_process_record("cam"), nullptr);
	});
}

// What a case's record is before its message: none; confirmed as pid 100
// (codes 21 and 22) and not yet alive; or started with timeout 30, then
// confirmed as pid 100, alive, with 10 s of silence.
enum class Before { none, confirmed, watched };

void prepare(Before before, const std::string &name)
{
	if (before == Before::confirmed)
		announce({.name = name, .action = kStartDone, .pid = 100, .hang = 21, .exit = 22});
	if (before != Before::watched)
		return;
	// The start carries codes 11 and 12, the confirmation 21 and 22. Rows that expect 21 and 22
	// afterwards show that start done replaced the codes, while the timeout of 30 outlives it.
	announce({.name = name, .action = kStart, .timeout = 30, .hang = 11, .exit = 12,
		  .text = "booting"});
	// The record found is dereferenced at once, so the name must not be empty, as an empty one
	// gets no record. Silence counts microseconds: 10000000 stands for two ticks of 5 s.
	confirmed(name, 100, 21, 22)->silence = 10000000;
}

// Runs the table row by row: bring a record into the state the row names, send one message, then
// compare the return value, the console line and the record. The rows share one sandbox and so one
// registry.
TEST(ProcessAction, EachActionOnNewAndExistingRecords)
{
	SKIP_WITHOUT_SANDBOX();
	struct Expect {
		// When false, the fields below are not compared and the row can leave them out.
		bool exists;
		int32_t pid;
		// Stands for a start_time other than -1. The time itself can't be put in a table, so it is
		// checked against the two uptime samples.
		bool start_pending;
		// The value kept in the record, not the one sent: a new name started with timeout 0 gets
		// 120.
		uint32_t timeout;
		int alive;
		uint64_t silence;
		int32_t hang, exit;
		const char *text;
	};
	struct Case {
		const char *what;
		Before before;
		Action msg;
		int result;
		const char *line; // "%s" stands for the name, "%u" for the uptime
		Expect after;
	} cases[] = {
		{"start of a new name, default timeout", Before::none,
		 {.action = kStart, .pid = 55, .hang = 1, .exit = 2, .text = "hello"}, 0,
		 "Monitor: receive process %s start. (uptime:%u)\n",
		 {true, 0, true, 120, 0, 0, 1, 2, "hello"}},
		{"start again", Before::watched, {.action = kStart, .timeout = 45, .hang = 3, .exit = 4}, 0,
		 "Monitor: receive process %s start. (uptime:%u)\n",
		 {true, 0, true, 45, 0, 0, 3, 4, ""}},
		{"start done of a new name", Before::none,
		 {.action = kStartDone, .pid = 200, .hang = 5, .exit = 6, .text = "up"}, 0,
		 "Monitor: receive %s[200] start done.\n", {true, 200, false, 0, 0, 0, 5, 6, "up"}},
		{"start done keeps the start timeout", Before::watched,
		 {.action = kStartDone, .pid = 300, .hang = 7, .exit = 8}, 0,
		 "Monitor: receive %s[300] start done.\n", {true, 300, false, 30, 0, 0, 7, 8, ""}},
		{"alive of a new name", Before::none, {.action = kAlive, .pid = 5}, -1,
		 "Monitor: receive unknown process %s[5] alive. \n", {false}},
		{"alive from the confirmed pid", Before::confirmed, {.action = kAlive, .pid = 100}, 0,
		 "", {true, 100, false, 0, 1, 0, 21, 22, ""}},
		{"alive from another pid sets no alive", Before::confirmed,
		 {.action = kAlive, .pid = 101}, 0, "", {true, 100, false, 0, 0, 0, 21, 22, ""}},
		{"alive from another pid still clears the silence", Before::watched,
		 {.action = kAlive, .pid = 101}, 0, "", {true, 100, false, 30, 1, 0, 21, 22, ""}},
		{"no restart of a new name", Before::none, {.action = kNoRestart, .pid = 9}, 0,
		 "Monitor: receive %s[9] no restart. (uptime:%u)\n", {true, -1, false, 0, 0, 0, 0, 0, ""}},
		{"no restart", Before::watched, {.action = kNoRestart, .pid = 100}, 0,
		 "Monitor: receive %s[100] no restart. (uptime:%u)\n",
		 {true, -1, false, 30, 1, 10000000, 21, 22, ""}},
		{"unknown action of a new name", Before::none, {.action = 9, .pid = 7}, 0,
		 "Monitor: receive unknown process action 9 from %s[7]\n", {false}},
		{"unknown action", Before::watched, {.action = 0, .pid = 7}, 0,
		 "Monitor: receive unknown process action 0 from %s[7]\n",
		 {true, 100, false, 30, 1, 10000000, 21, 22, ""}},
	};
	contained([&] {
		int n = 0;
		// Taken by copy because the row's message gets its name here. Names proc0, proc1 and so on
		// keep a row from finding the record of an earlier one.
		for (Case c : cases) {
			std::string name = "proc" + std::to_string(n++);
			// Preparation sends messages that print lines of their own, so it has to come before
			// the capture starts.
			prepare(c.before, name);
			c.msg.name = name;
			Capture cap;
			cap.start();
			int before = get_sys_uptime();
			int r = announce(c.msg);
			int after = get_sys_uptime();
			std::string text = cap.text();

			EXPECT_EQ(r, c.result) << c.what;
			EXPECT_TRUE(line_matches(text, c.line, name, before, after))
				<< c.what << ": " << text;
			process_record *rec = find_process_record(name.c_str());
			ASSERT_EQ(rec != nullptr, c.after.exists) << c.what;
			if (!rec)
				continue;
			EXPECT_EQ(rec->pid, c.after.pid) << c.what;
			EXPECT_EQ(rec->start_time != -1, c.after.start_pending) << c.what;
			if (c.after.start_pending) {
				EXPECT_TRUE(rec->start_time >= before && rec->start_time <= after)
					<< c.what;
			}
			EXPECT_EQ(rec->start_timeout, c.after.timeout) << c.what;
			EXPECT_EQ(rec->alive, c.after.alive) << c.what;
			EXPECT_EQ(rec->silence, c.after.silence) << c.what;
			EXPECT_EQ(rec->hang_code, c.after.hang) << c.what;
			EXPECT_EQ(rec->exit_code, c.after.exit) << c.what;
			// The text column is compared after a start or start done; in the other rows it is
			// filler.
			if (c.msg.action == kStart || c.msg.action == kStartDone) {
				EXPECT_STREQ(rec->text, c.after.text) << c.what;
			}
		}
	});
}

// No restart is final for a name: pid -1 marks the record, and whatever comes later is answered
// with 0 and changes neither pid nor start_time.
TEST(ProcessAction, NoRestartIgnoresEveryLaterMessage)
{
	SKIP_WITHOUT_SANDBOX();
	contained([] {
		confirmed("cam", 100);
		announce({.name = "cam", .action = kNoRestart, .pid = 100});
		process_record *r = find_process_record("cam");
		// Action 9 is unknown and prints a line for other records; here even that stays silent.
		// Without the mark, start would set start_time and start done would put pid 100 back.
		for (int32_t action : {kStart, kStartDone, kAlive, kNoRestart, 9}) {
			Capture cap;
			cap.start();
			int result = announce({.name = "cam", .action = action, .pid = 100, .timeout = 5});
			EXPECT_EQ(cap.text(), "") << action;
			EXPECT_EQ(result, 0) << action;
			EXPECT_EQ(r->pid, -1) << action;
			EXPECT_EQ(r->start_time, -1) << action;
		}
	});
}

TEST(ProcessAction, NamesAreWholeKeysReadWithinTheirField)
{
	SKIP_WITHOUT_SANDBOX();
	contained([] {
		// One a prefix of the other: two records.
		announce({.name = "cam", .action = kStartDone, .pid = 1});
		announce({.name = "camera", .action = kStartDone, .pid = 2});
		ASSERT_NE(find_process_record("cam"), nullptr);
		ASSERT_NE(find_process_record("camera"), nullptr);
		EXPECT_EQ(find_process_record("cam")->pid, 1);
		EXPECT_EQ(find_process_record("camera")->pid, 2);
		EXPECT_EQ(find_process_record("ca"), nullptr);
		EXPECT_EQ(find_process_record(""), nullptr);
		EXPECT_EQ(find_process_record(nullptr), nullptr);

		// 64 bytes without a NUL, text too: both end inside their field.
		std::string long_name(64, 'n'), long_text(64, 't');
		// With 64 bytes copied, no NUL separates the name from the action at offset 64, and the
		// text at offsets 84 to 147 ends with the payload itself. A reader waiting for a NUL would
		// run into the next field or past the end, so 63 characters of either are kept.
		auto p = payload(Action{.name = long_name, .action = kStartDone, .pid = 3,
					.text = long_text});
		Capture cap;
		cap.start();
		EXPECT_EQ(send38(p), 0);
		EXPECT_EQ(cap.text(), "Monitor: receive " + long_name.substr(0, 63) +
					      "[3] start done.\n");
		process_record *r = find_process_record(long_name.substr(0, 63).c_str());
		ASSERT_NE(r, nullptr);
		EXPECT_EQ(r->pid, 3);
		EXPECT_EQ(std::string(r->text), long_text.substr(0, 63));

		// An empty name gets no record.
		for (int32_t action : {kStart, kStartDone, kNoRestart}) {
			// These are the actions that create a record for a new name. With an empty name the
			// creation fails, and the out of memory line and -1 report it.
			cap.start();
			EXPECT_EQ(announce({.name = "", .action = action, .pid = 4}), -1);
			EXPECT_EQ(cap.text(), "Monitor: out of memory.\n");
		}
	});
}

TEST(ProcessAction, CameraApplicationPidFollowsItsRecord)
{
	SKIP_WITHOUT_SANDBOX();
	contained([] {
		EXPECT_EQ(camera_app_pid(), 0);
		announce({.name = "TUVOX", .action = kStartDone, .pid = 40});
		// A longer and a shorter name around TUVO: neither sets the pid, so the whole name is
		// compared.
		announce({.name = "TUV", .action = kStartDone, .pid = 41});
		EXPECT_EQ(camera_app_pid(), 0);
		announce({.name = "TUVO", .action = kStartDone, .pid = 42});
		EXPECT_EQ(camera_app_pid(), 42);
		// A start sets the record's own pid to 0, so a value still at 42 shows that the camera pid
		// is kept apart from the record's.
		announce({.name = "TUVO", .action = kStart});
		EXPECT_EQ(camera_app_pid(), 42) << "a start leaves it";
		announce({.name = "TUVO", .action = kStartDone, .pid = 43});
		EXPECT_EQ(camera_app_pid(), 43);
		announce({.name = "TUVO", .action = kNoRestart, .pid = 43});
		EXPECT_EQ(camera_app_pid(), 0);
		announce({.name = "TUVO", .action = kStartDone, .pid = 44});
		EXPECT_EQ(camera_app_pid(), 0) << "ignored after no restart";
	});
}

TEST(AliveCheck, SilenceBecomesHangAfterThe37thTick)
{
	SKIP_WITHOUT_SANDBOX();
	contained([] {
		const char *slot = nullptr;
		// Not watched: start pending, confirmed but never alive, alive but pid 0.
		announce({.name = "pending", .action = kStart});
		announce({.name = "quiet", .action = kStartDone, .pid = 10});
		process_record *cam = confirmed("cam", 11);
		// A tick adds 5000000 microseconds to a watched record. After 36 ticks that is 180000000,
		// which equals the limit and is no hang yet; the 37th makes it 185000000.
		for (int tick = 1; tick <= 36; tick++)
			ASSERT_EQ(check_process_alive(&slot), 0) << "tick " << tick;
		EXPECT_EQ(slot, nullptr);
		EXPECT_EQ(cam->silence, 180000000u) << "180 s is not yet more than 180 s";
		EXPECT_EQ(check_process_alive(&slot), PROCESS_HANG_EXCEPTION);
		EXPECT_STREQ(slot, "cam");
		// Again on every tick until an alive message.
		slot = nullptr;
		EXPECT_EQ(check_process_alive(&slot), PROCESS_HANG_EXCEPTION);
		EXPECT_STREQ(slot, "cam");
		announce({.name = "cam", .action = kAlive, .pid = 11});
		EXPECT_EQ(cam->silence, 0u);
		// Cleared first, so a name left from the tick before can't be mistaken for one written
		// now.
		slot = nullptr;
		EXPECT_EQ(check_process_alive(&slot), 0);
		EXPECT_EQ(slot, nullptr);
		EXPECT_EQ(find_process_record("pending")->silence, 0u);
		EXPECT_EQ(find_process_record("quiet")->silence, 0u);
	});
}

TEST(AliveCheck, FirstSilentRecordEndsTheTick)
{
	SKIP_WITHOUT_SANDBOX();
	contained([] {
		process_record *older = confirmed("older", 20); // later in the list
		process_record *newer = confirmed("newer", 21); // first in the list
		newer->silence = 180000000;
		older->silence = 180000000;
		const char *slot = nullptr;
		EXPECT_EQ(check_process_alive(&slot), PROCESS_HANG_EXCEPTION);
		EXPECT_STREQ(slot, "newer");
		// The scan stopped at newer before it added the tick to older, so a hang holds up the
		// counting for the records behind it.
		EXPECT_EQ(older->silence, 180000000u) << "waits for the next tick";
		announce({.name = "newer", .action = kAlive, .pid = 21});
		// The alive message cleared newer, which this tick brings to 5000000, so the scan goes on
		// and takes older to 185000000.
		EXPECT_EQ(check_process_alive(&slot), PROCESS_HANG_EXCEPTION);
		EXPECT_STREQ(slot, "older");
	});
}

} // namespace

namespace {

// The console text with every byte a terminal could act on shown as <xx>,
// so a failure message does not itself reach a terminal.
std::string visible(const std::string &text)
{
	std::string out;
	char hex[8];
	for (unsigned char c : text) {
		bool control = (c < 0x20 && c != '\n') || c >= 0x7f;
		snprintf(hex, sizeof hex, "<%02x>", c);
		out += control ? std::string(hex) : std::string(1, char(c));
	}
	return out;
}

TEST(ProcessAction, NamesFromOtherProcessesReachTheConsoleEscaped)
{
	SKIP_WITHOUT_SANDBOX();
	const struct {
		std::string sent, shown;
	} names[] = {
		{"\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
		{"\x1b]52;c;cm0gLXJmIH4K\x07", "\\x1b]52;c;cm0gLXJmIH4K\\x07"},
		{"\x1b[2J\x1b[H\x1b[6n", "\\x1b[2J\\x1b[H\\x1b[6n"},
		{"\x9b" "6n\x9d" "0;t\x9c", "\\x9b6n\\x9d0;t\\x9c"},
		{"\xc2\x9d" "0;t\x07", "\\xc2\\x9d0;t\\x07"},
		{"cam\r\x08\x7f", "cam\\x0d\\x08\\x7f"},
		{"caf\xc3\xa9", "caf\xc3\xa9"},
		// A line of its own that would read like the monitor's.
		{"x\nMonitor: receive TUVO[1] start done.",
		 "x\\x0aMonitor: receive TUVO[1] start done."},
		// A whole field of escapes: four bytes shown for each of the 63 taken.
		{std::string(64, '\x1b'), [] {
			 std::string s;
			 for (int i = 0; i < 63; i++)
				 s += "\\x1b";
			 return s;
		 }()},
	};
	// On one name in turn: two messages that make no record, then its life.
	const struct {
		int32_t action;
		const char *line;
	} steps[] = {
		{kAlive, "Monitor: receive unknown process %s[5] alive. \n"},
		{9, "Monitor: receive unknown process action 9 from %s[5]\n"},
		{kStart, "Monitor: receive process %s start. (uptime:%u)\n"},
		{9, "Monitor: receive unknown process action 9 from %s[5]\n"},
		{kStartDone, "Monitor: receive %s[5] start done.\n"},
		{kNoRestart, "Monitor: receive %s[5] no restart. (uptime:%u)\n"},
	};
	contained([&] {
		for (const auto &n : names) {
			for (const auto &s : steps) {
				Capture cap;
				int from = int(get_sys_uptime());
				cap.start();
				announce({.name = n.sent, .action = s.action, .pid = 5});
				std::string text = cap.text();
				int to = int(get_sys_uptime());
				EXPECT_TRUE(line_matches(text, s.line, n.shown, from, to))
					<< "action " << s.action << " shown as: " << visible(text);
			}
			process_record *r = find_process_record(n.sent.substr(0, 63).c_str());
			ASSERT_NE(r, nullptr) << visible(n.shown);
			EXPECT_EQ(std::string(r->name), n.sent.substr(0, 63)) << "kept as sent";
		}
	});
}

} // namespace
