// Two or more velactl processes on unit 2 in a private network namespace.
#include "bus.h"

#include <vela/monitor.h>

#include <algorithm>
#include <fcntl.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const std::string velactl = VELACTL_PATH;

// The tests poll this before they send, since a frame sent before the listener has subscribed
// would not reach it.
bool knows(vela_handler *h, uint32_t id, uint32_t event)
{
	auto s = bus::subscriptions(h, id);
	return std::find(s.begin(), s.end(), event) != s.end();
}

TEST(Velactl, TwoProcessesSeeEachOthersEvents)
{
	SKIP_WITHOUT_BUS();
	bus::run([] {
		// An observer, only to know when the listener has announced itself.
		vela_handler *watch = vela_create_handler(7900);
		BUS_CHECK(watch != nullptr);
		if (!watch)
			return;
		// Each of the two sends below accounts for one frame, so --count 2 lets the listener end
		// by itself with status 0. The timeout bounds the run should a frame go missing.
		bus::Child listener({velactl, "listen", "--id", "7001", "--count", "2", "--timeout",
				     "20000", "40", "41"});
		// velactl attaches its events in argument order, so once 41 shows up 40 is attached too.
		BUS_CHECK(bus::pump_until(watch, [&] { return knows(watch, 7001, 41); }));

		// Mixes a space and a colon, both of which parse_hex skips; the three pairs become bytes
		// 61 62 63.
		bus::Child hex({velactl, "send", "--id", "7002", "40", "61 62:63"});
		BUS_CHECK_EQ(hex.next_line(), std::string("sent event 40 (3 bytes) to 1 subscriber"));
		BUS_CHECK_EQ(hex.wait(), 0);
		BUS_CHECK_EQ(listener.next_line(), std::string("from 7002 event 40 len 3: 61 62 63"));

		// /tmp is the sandbox's own.
		std::string big(8192, '\x5a');
		// 8192 bytes is the largest payload velactl accepts; the file with one more byte further
		// down tests the other side of the limit.
		int fd = open("/tmp/velactl-payload", O_WRONLY | O_CREAT | O_TRUNC, 0600);
		BUS_CHECK(fd >= 0 && write(fd, big.data(), big.size()) == ssize_t(big.size()));
		close(fd);
		bus::Child file({velactl, "send", "--id", "7003", "--file", "/tmp/velactl-payload", "41"});
		BUS_CHECK_EQ(file.wait(), 0);
		std::string line = listener.next_line();
		std::string want = "from 7003 event 41 len 8192:";
		for (int i = 0; i < 8192; i++)
			want += " 5a";
		BUS_CHECK(line == want);
		BUS_CHECK_EQ(listener.wait(), 0); // its count is reached

		// 8193 bytes: read_payload_file exits with the usage status before a handler is created,
		// so nothing is sent and the missing --id does not matter.
		big.push_back('x');
		fd = open("/tmp/velactl-payload", O_WRONLY | O_TRUNC);
		BUS_CHECK(fd >= 0 && write(fd, big.data(), big.size()) == ssize_t(big.size()));
		close(fd);
		bus::Child too_big({velactl, "send", "--file", "/tmp/velactl-payload", "41"});
		BUS_CHECK_EQ(too_big.wait(), 2);
		vela_destroy_handler(watch);
	});
}

TEST(Velactl, SubscribersShowsWhoListensToWhat)
{
	SKIP_WITHOUT_BUS();
	bus::run([] {
		vela_handler *watch = vela_create_handler(7900);
		BUS_CHECK(watch != nullptr);
		if (!watch)
			return;
		bus::Child listener({velactl, "listen", "--id", "7010", "--timeout", "20000", "338", "50"});
		BUS_CHECK(bus::pump_until(watch, [&] { return knows(watch, 7010, 338); }));
		vela_destroy_handler(watch); // answers no hello: it has no ids to give

		bus::Child show({velactl, "subscribers", "--id", "7011", "--wait", "500"});
		BUS_CHECK_EQ(show.wait(), 0);
		// The listener was given 338 before 50; the ascending order comes from the sort in
		// cmd_subscribers. The asking process attaches no event and does not appear.
		BUS_CHECK_EQ(show.rest(), std::string("handler 7010: 50 338\n"));
		bus::Child json({velactl, "subscribers", "--id", "7013", "--wait", "500", "--json"});
		BUS_CHECK_EQ(json.wait(), 0);
		BUS_CHECK_EQ(json.rest(), std::string("[{\"handler\":7010,\"events\":[50,338]}]\n"));

		// With --to velactl neither waits for subscriber lists nor counts them, so the line names
		// the target. Without a payload the length is 0 and nothing follows the colon.
		bus::Child direct({velactl, "send", "--id", "7012", "--to", "7010", "338"});
		BUS_CHECK_EQ(direct.next_line(), std::string("sent event 338 (0 bytes) to 7010"));
		BUS_CHECK_EQ(listener.next_line(), std::string("from 7012 event 338 len 0:"));
	});
}

TEST(Velactl, ListenDecodesTheMonitorsEvents)
{
	SKIP_WITHOUT_BUS();
	bus::run([] {
		vela_handler *me = vela_create_handler(7031);
		BUS_CHECK(me != nullptr);
		if (!me)
			return;
		bus::Child fields({velactl, "listen", "--id", "7030", "--count", "2", "--timeout",
				   "20000", "38", "72"});
		bus::Child json({velactl, "listen", "--id", "7032", "--count", "1", "--timeout",
				 "20000", "--json", "61"});
		// Both listeners must be subscribed before the first send; 72 is the last event the first
		// one attaches.
		BUS_CHECK(bus::pump_until(me, [&] { return knows(me, 7030, 72) && knows(me, 7032, 61); }));

		uint8_t action[VELA_PROCESS_ACTION_SIZE];
		// The packed values come back under their names in the decoded line: 42 as pid, 0 as
		// start_timeout, 119 as hang_code, 118 as exit_code.
		BUS_CHECK_EQ(vela_pack_process_action(action, sizeof action, "cam", VELA_PROCESS_START,
						      42, 0, 119, 118, "up"),
			     VELA_PROCESS_ACTION_SIZE);
		BUS_CHECK_EQ(vela_send(me, VELA_EV_PROCESS_ACTION, action, sizeof action), 0);
		BUS_CHECK_EQ(vela_send(me, VELA_EV_EXCEPTION_NOTICE, nullptr, 0), 0);
		BUS_CHECK_EQ(fields.next_line(),
			     std::string("from 7031 event 38 len 148: process-action name=\"cam\" "
					 "action=start pid=42 start_timeout=0 hang_code=119 "
					 "exit_code=118 text=\"up\""));
		BUS_CHECK_EQ(fields.next_line(), std::string("from 7031 event 72 len 0: exception-notice"));
		BUS_CHECK_EQ(fields.wait(), 0);

		// Built, not reported: without a monitor the senders go to 5000.
		uint8_t streams[VELA_STREAM_STATE_SIZE];
		BUS_CHECK_EQ(vela_pack_stream_state(streams, sizeof streams, VELA_STREAM_SUB),
			     VELA_STREAM_STATE_SIZE);
		BUS_CHECK_EQ(vela_send(me, VELA_EV_STREAM_STATE, streams, sizeof streams), 0);
		BUS_CHECK_EQ(json.next_line(), std::string("{\"from\":7031,\"event\":61,\"len\":8,"
							   "\"type\":\"stream-state\",\"mask\":\"sub\"}"));
		BUS_CHECK_EQ(json.wait(), 0);
		vela_destroy_handler(me);
	});
}

TEST(Velactl, SendSaysWhyItFailed)
{
	SKIP_WITHOUT_BUS();
	bus::run([] {
		// next_line reads standard output, so the shell folds the error stream into it to make the
		// message visible here.
		bus::Child nobody({"/bin/sh", "-c", velactl + " send --id 7040 --to 7999 40 aa 2>&1"});
		BUS_CHECK_EQ(nobody.next_line(), std::string("velactl: sending event 40 to 7999 failed: "
							     "no handler 7999 on the bus (Connection "
							     "refused)"));
		BUS_CHECK_EQ(nobody.wait(), 1);
		// Nobody subscribes: sent to none, and said so.
		bus::Child none({"/bin/sh", "-c",
				 velactl + " send --id 7041 --wait 100 40 aa 2>/dev/null; echo $?"});
		// Reaching nobody is no failure: the second line is the shell's echo of status 0.
		BUS_CHECK_EQ(none.next_line(), std::string("sent event 40 (1 bytes) to 0 subscribers"));
		BUS_CHECK_EQ(none.next_line(), std::string("0"));
		// The order of the redirections matters: stderr first takes over the pipe, then stdout
		// goes to /dev/null, so the note is what is left to read.
		bus::Child note({"/bin/sh", "-c", velactl + " send --id 7042 --wait 100 40 aa 2>&1 >/dev/null"});
		BUS_CHECK_EQ(note.next_line(), std::string("velactl: no handler subscribes to event 40"));
	});
}

// A record for the monitor from the shell, and a listen that ends short.
TEST(Velactl, LogSendsARecordTheMonitorTakes)
{
	SKIP_WITHOUT_BUS();
	bus::run([] {
		// Stands in for the monitor: the record goes to 5000.
		bus::Child monitor({velactl, "listen", "--id", "5000", "--count", "1", "--timeout",
				    "20000", "34"});
		vela_handler *watch = vela_create_handler(7900);
		BUS_CHECK(watch != nullptr);
		if (!watch)
			return;
		BUS_CHECK(bus::pump_until(watch, [&] { return knows(watch, 5000, 34); }));
		bus::Child log({velactl, "log", "--id", "7050", "--function", "door", "--line", "12",
				"warning", "left", "open"});
		BUS_CHECK_EQ(log.next_line(), std::string("sent a log record (level 4) to the monitor"));
		BUS_CHECK_EQ(log.wait(), 0);
		std::string line = monitor.next_line();
		// The time differs from run to run, so the text before and after it is matched instead of
		// the whole line. rfind with position 0 tests for a prefix.
		BUS_CHECK(line.rfind("from 7050 event 34 len 204: log level=4 line=12 time=", 0) == 0);
		BUS_CHECK(line.find(" function=\"door\" text=\"left open\"") != std::string::npos);
		BUS_CHECK_EQ(monitor.wait(), 0);

		bus::Child short_listen({"/bin/sh", "-c",
					 velactl + " listen --id 7051 --count 1 --timeout 200 72 2>&1"});
		BUS_CHECK_EQ(short_listen.next_line(), std::string("velactl: listening as handler 7051"));
		BUS_CHECK_EQ(short_listen.next_line(), std::string("velactl: 0 of 1 frames within 200 ms"));
		BUS_CHECK_EQ(short_listen.wait(), 1);
		vela_destroy_handler(watch);
	});
}

// Everything process 1 starts begins with SIGINT ignored; Ctrl-C still ends
// a listen, as a person expects.
TEST(Velactl, ListenStopsOnCtrlCThoughStartedWithItIgnored)
{
	SKIP_WITHOUT_BUS();
	bus::run([] {
		vela_handler *watch = vela_create_handler(7900);
		BUS_CHECK(watch != nullptr);
		if (!watch)
			return;
		// Forks by hand because the signal has to be ignored between fork and exec; an ignored
		// signal stays ignored across exec.
		pid_t pid = fork();
		if (pid == 0) {
			signal(SIGINT, SIG_IGN);
			execl(velactl.c_str(), "velactl", "listen", "--id", "7020", "40", (char *)nullptr);
			// Reached if exec fails; _exit leaves out the exit handlers and stdio buffers copied
			// from the parent.
			_exit(127);
		}
		BUS_CHECK(pid > 0);
		// main installs its signal handler before it creates the bus handler, so a visible
		// subscription proves that SIGINT is no longer ignored.
		BUS_CHECK(bus::pump_until(watch, [&] { return knows(watch, 7020, 40); }));
		kill(pid, SIGINT); // ours, by its pid
		int status = -1;
		pid_t done = 0;
		// At most 1500 polls 20 ms apart, about 30 seconds, so a listener that ignores the signal
		// fails the test instead of hanging it.
		for (int i = 0; i < 1500 && done == 0; i++) {
			done = waitpid(pid, &status, WNOHANG);
			if (done == 0)
				usleep(20000);
		}
		if (done != pid) {
			kill(pid, SIGKILL);
			waitpid(pid, &status, 0);
		}
		BUS_CHECK(done == pid);
		BUS_CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
		vela_destroy_handler(watch);
	});
}

} // namespace
