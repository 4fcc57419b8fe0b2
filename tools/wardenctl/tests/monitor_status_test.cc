// The status query against the real monitor, as process 1 of a sandbox: a
// client process of the same sandbox changes the monitor's state one event
// at a time and reads the field that event changes. It ends with the
// camera's default check 109, whose reboot ends the sandbox.
#include "bus.h"
#include "status.h"
#include "warden.h"

#include <vela/monitor.h>

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Shared by the whole client: ask empties it, on_reply fills it, and find, has_check and the
// predicates read it. Whatever points into it, such as the result of find, shows other data after
// the next ask.
wardenctl_answer answer;
// Goes up by one with each question, so a late reply to an earlier question carries an old number
// and is ignored.
uint32_t cookie;

int on_reply(vela_handler *, const void *data, uint32_t len, uint32_t sender)
{
	if (sender == VELA_MONITOR_ID)
		wardenctl_take_reply(&answer, cookie, data, len);
	return 0;
}

// True only for an answer that is both complete and in order. The old answer is emptied before the
// query goes out, so nothing left from the last question can satisfy a predicate.
bool ask(vela_handler *h, uint32_t what)
{
	answer = wardenctl_answer{};
	msg_status_query q{++cookie, what};
	if (vela_sendto(h, MSG_EVENT_STATUS_QUERY, &q, sizeof q, VELA_MONITOR_ID) != 0)
		return false;
	return bus::pump_until(h, [] { return answer.complete; }, 10000) && !answer.broken;
}

const msg_status_process *find(const char *name)
{
	for (int i = 0; i < answer.processes; i++)
		if (strcmp(answer.process[i].name, name) == 0)
			return &answer.process[i];
	return nullptr;
}

// Code and kind must match in the same record; a check with the right code but another action does
// not count.
bool has_check(int32_t code, int32_t kind)
{
	for (int i = 0; i < answer.checks; i++)
		if (answer.check[i].code == code && answer.check[i].kind == kind)
			return true;
	return false;
}

// Asks until pred holds of the answer: the monitor takes each event in its own time.
bool until(vela_handler *h, const std::function<bool()> &pred)
{
	// At most 100 questions with a pause after each miss. On success the answer that satisfied
	// pred stays in place, so the steps that follow read its other fields without asking again.
	for (int i = 0; i < 100; i++) {
		if (ask(h, MSG_STATUS_WHAT_STATE) && pred())
			return true;
		bus::pump(h, 100);
	}
	return false;
}

// The client is a forked child, so a gtest assertion here would not reach the test. Each line is
// appended to a file and written at once, without stdio buffering, because the reboot leaves no
// chance to flush.
void note(const std::string &line)
{
	int fd = open("/results", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
	std::string l = line + "\n";
	if (fd < 0 || write(fd, l.data(), l.size()) != ssize_t(l.size()))
		std::perror("results");
	close(fd);
}

// A failed step adds a line and the client goes on, so one run shows several failures. The text is
// joined to "FAIL " by the preprocessor, so it must be a string literal.
#define STEP(cond, what)                   \
	do {                               \
		if (!(cond))               \
			note("FAIL " what); \
	} while (0)

void run_client()
{
	vela_handler *h = vela_create_handler(6200);
	if (!h) {
		note("FAIL no handler");
		return;
	}
	vela_attach_event(h, MSG_EVENT_STATUS_REPLY, on_reply);
	// The client is forked before monitor_init runs, so the first questions may find nobody there;
	// until repeats them.
	STEP(until(h, [] { return answer.have_summary; }), "first answer");
	// A reference to the global answer, so s shows the newest one after each ask.
	const msg_status_summary &s = answer.summary;
	STEP(s.watchdog_timeout == -1 && s.since_feed == -1, "no watchdog in the sandbox");
	STEP(s.stream_watch == 1 && s.since_stream[0] == -1 && s.since_stream[1] == -1,
	     "streams watched, none reported");
	STEP(s.processes == 0 && answer.processes == 0, "no process yet");
	STEP(s.refused == 0, "nothing refused from root");
	// Five checks exist before the client registers its own; the step for check 230 below
	// therefore expects six.
	STEP(s.checks == 5 && has_check(109, 1) && has_check(119, 5), "the default checks");

	// The three numbers must come back as start_timeout 30, hang_code 219 and exit_code 218.
	vela_announce_start(h, "cam", 30, 219, 218, "starting");
	STEP(until(h, [] { return find("cam") && find("cam")->state == MSG_PROCESS_STARTING; }),
	     "start: starting");
	const msg_status_process *p = find("cam");
	STEP(p && p->start_timeout == 30 && p->hang_code == 219 && p->exit_code == 218 &&
		     p->since_start >= 0 && p->since_alive == -1,
	     "start: its fields");
	vela_announce_start_done(h, "cam", int32_t(getpid()), 219, 218, "up");
	STEP(until(h, [] { return find("cam") && find("cam")->state == MSG_PROCESS_WATCHED; }),
	     "start done: watched");
	// Looked up again, since each ask rewrites the array that p pointed into.
	p = find("cam");
	STEP(p && p->pid == int32_t(getpid()) && p->since_start == -1, "start done: pid");
	vela_announce_alive(h, "cam", int32_t(getpid()));
	STEP(until(h, [] { return find("cam") && find("cam")->since_alive >= 0; }), "alive");

	vela_register_check(h, 230, VELA_ACTION_REPORT);
	STEP(until(h, [] { return has_check(230, 3) && answer.summary.checks == 6; }), "check");
	vela_register_module(h, 220, 0, 3, "cam", nullptr, nullptr);
	STEP(until(h, [] {
		     return answer.modules == 1 && answer.module[0].code == 220 &&
			    answer.module[0].limit == 3 && strcmp(answer.module[0].owner, "cam") == 0;
	     }),
	     "module");
	// Only the main stream is reported, so index 0 gets a time while index 1 must stay at -1.
	vela_report_stream(h, VELA_STREAM_MAIN);
	STEP(until(h, [] { return answer.summary.since_stream[0] >= 0 &&
				  answer.summary.since_stream[1] == -1; }),
	     "main stream reported");
	vela_announce_no_restart(h, "cam", int32_t(getpid()));
	STEP(until(h, [] { return find("cam") && find("cam")->state == MSG_PROCESS_IGNORED; }),
	     "no restart: ignored");

	// The two steps were recorded by process 1 before the fork. Equal start times are accepted, as
	// both may begin within one tick.
	STEP(ask(h, MSG_STATUS_WHAT_BOOT) && answer.steps == 2 &&
		     strcmp(answer.step[0].name, "first") == 0 &&
		     strcmp(answer.step[1].name, "second") == 0 &&
		     answer.step[1].start_ms >= answer.step[0].start_ms,
	     "boot steps");

	// A query of another size is no query: no answer, the monitor goes on.
	uint32_t junk = 1;
	// Four bytes where a query has eight.
	vela_sendto(h, MSG_EVENT_STATUS_QUERY, &junk, sizeof junk, VELA_MONITOR_ID);
	STEP(until(h, [] { return answer.have_summary; }), "still answers");

	vela_forget_modules(h);
	// Written before the exception is raised, because the reboot may end this process at any
	// moment after it.
	note("raising 109");
	vela_raise_exception(h, 109, nullptr);
	bus::pump(h, 30000);
	// Reached only if no reboot came while pumping; the extra line then makes the comparison in
	// the test fail.
	note("FAIL still running after 109");
}

// A missing file gives an empty string, so the comparison in the test fails with the console text
// shown.
std::string slurp(const std::string &path)
{
	std::ifstream in(path);
	std::stringstream s;
	s << in.rdbuf();
	return s.str();
}

TEST(MonitorStatus, EachFieldFollowsTheEventThatChangesIt)
{
	SKIP_WITHOUT_BUS();
	std::string dir = std::string(STATUS_SCRATCH) + "/run-XXXXXX";
	// mkdtemp creates only the last directory of the path, so its parent must exist first. It then
	// replaces the X's in dir itself.
	fs::create_directories(STATUS_SCRATCH);
	ASSERT_NE(mkdtemp(dir.data()), nullptr);
	fs::create_directories(dir + "/proc");
	fs::create_directories(dir + "/tmp");
	sandbox::Options o;
	o.pid_namespace = true;
	// With dir as the root, /results and /console written inside are dir/results and dir/console
	// out here.
	o.root = dir;
	o.timeout_seconds = 150;
	sandbox::Result r = sandbox::run(o, [&] {
		// Set before the fork, so the monitor and the client use the same netlink unit.
		setenv("VELA_NETLINK_UNIT", "2", 1);
		int out = open("/console", O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
		dup2(out, 1);
		close(out);
		// Stdout is now a file and would be fully buffered; by line, what was printed before the
		// reboot is still in the console file.
		setvbuf(stdout, nullptr, _IOLBF, 0);
		boot_step("first");
		boot_step("second");
		// The parent stays process 1 and becomes the monitor. The child leaves with _exit, so it
		// neither returns from this lambda nor runs the exit handlers copied from the test
		// program.
		pid_t pid = fork();
		if (pid == 0) {
			run_client();
			_exit(0);
		}
		if (monitor_init() != 0)
			return 10;
		monitor_loop();
		return 11;
	});
	std::string console = slurp(dir + "/console");
	EXPECT_EQ(r.end, sandbox::End::rebooted) << r.describe() << "\n" << console;
	// Exactly this one line means that no step failed and that the client got as far as raising
	// 109.
	EXPECT_EQ(slurp(dir + "/results"), "raising 109\n") << console;
	std::error_code ec;
	// The error_code form does not throw, so a failed cleanup does not fail the test.
	fs::remove_all(dir, ec);
}

} // namespace
