// A simulated camera application for images: it announces itself to the
// monitor as the camera application ("TUVO": start, start done, then alive
// messages), reports both media streams, registers a recovery module that
// answers the monitor's heartbeat queries, and sends a log record now and
// then. Commands from camsimctl make it misbehave (control.h).
#include "control.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <vela/monitor.h>

namespace {

constexpr uint32_t kMonitorId = VELA_MONITOR_ID;
constexpr long kDefaultPeriodMs = 10000;
constexpr unsigned kLogEveryPeriods = 6;
constexpr int32_t kHangCode = VELA_PROCESS_HANG_EXCEPTION;
constexpr int32_t kExitCode = VELA_PROCESS_EXIT_EXCEPTION;

struct State {
	vela_handler *h = nullptr;
	bool alive = true;
	int32_t streams = VELA_STREAM_MAIN | VELA_STREAM_SUB;
	bool heartbeat = true;
	bool quit = false;
	long period_ms = kDefaultPeriodMs;
};

const char *const kStreamNames[] = {"none", "main", "sub", "both"};

void send_log(vela_handler *h, int line, const char *text)
{
	if (vela_send_log(h, 6, "camsim", line, text) != 0)
		printf("camsim: log record not sent\n");
}

void sent(int rc, const char *what)
{
	if (rc != 0)
		printf("camsim: %s not sent (%d)\n", what, rc);
}

long now_ms()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return long(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The period between alive messages and stream reports: CAMSIM_PERIOD_MS
// (tests set it short), else 10 s.
long period_from_environment()
{
	const char *text = getenv("CAMSIM_PERIOD_MS");
	if (!text || !*text)
		return kDefaultPeriodMs;
	char *end = nullptr;
	long v = strtol(text, &end, 10);
	return *end || v < 10 || v > 3600000 ? kDefaultPeriodMs : v;
}

int heartbeat_healthy(void *arg)
{
	return static_cast<State *>(arg)->heartbeat;
}

// The FIFO camsim reads its commands from. Whatever sits at the path is
// removed first (a stale FIFO of an earlier run, or anything planted there:
// unlink never follows a link); the new one must be a FIFO of ours that only
// we may write, or camsim runs without commands.
int open_control()
{
	const char *path = camsim::kControlPath;
	if (unlink(path) != 0 && errno != ENOENT) {
		printf("camsim: cannot remove %s: %s; no commands\n", path, strerror(errno));
		return -1;
	}
	if (mkfifo(path, 0600) != 0) {
		printf("camsim: cannot make %s: %s; no commands\n", path, strerror(errno));
		return -1;
	}
	// Read and write: camsim stays a writer itself, so the FIFO never reads
	// as ended when a camsimctl closes it.
	int fd = open(path, O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
	struct stat st;
	if (fd < 0 || fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != geteuid() ||
	    (st.st_mode & 077)) {
		printf("camsim: %s is not camsim's FIFO; no commands\n", path);
		if (fd >= 0)
			close(fd);
		return -1;
	}
	return fd;
}

void obey(State &s, const camsim::Command &c)
{
	using camsim::Verb;
	switch (c.verb) {
	case Verb::alive_stop:
	case Verb::alive_start:
		s.alive = c.verb == Verb::alive_start;
		printf("camsim: alive messages %s\n", s.alive ? "resumed" : "stopped");
		break;
	case Verb::stream:
		s.streams = c.arg;
		printf("camsim: streams reported: %s\n", kStreamNames[c.arg & 3]);
		break;
	case Verb::heartbeat_stop:
	case Verb::heartbeat_start:
		s.heartbeat = c.verb == Verb::heartbeat_start;
		printf("camsim: heartbeat answers %s\n", s.heartbeat ? "resumed" : "stopped");
		break;
	case Verb::raise: {
		int rc = vela_raise_exception(s.h, c.arg, nullptr);
		if (rc == 0)
			printf("camsim: raised exception %d\n", (int)c.arg);
		sent(rc, "exception");
		break;
	}
	case Verb::check: {
		int rc = vela_register_check(s.h, c.arg, c.kind);
		if (rc == 0)
			printf("camsim: check %d -> action %d registered\n", (int)c.arg, (int)c.kind);
		sent(rc, "check");
		break;
	}
	case Verb::no_restart: {
		int rc = vela_announce_no_restart(s.h, VELA_CAMERA_APP, 0);
		if (rc == 0)
			printf("camsim: told the monitor not to restart it\n");
		sent(rc, "no restart");
		break;
	}
	case Verb::exit:
		printf("camsim: exiting on command\n");
		s.quit = true;
		break;
	}
}

// Whole lines from the FIFO; a line longer than a command is dropped whole.
struct CommandReader {
	char line[camsim::kMaxCommand];
	size_t len = 0;
	bool overlong = false;

	void read_from(int fd, State &s)
	{
		char buf[512];
		ssize_t n;
		while ((n = read(fd, buf, sizeof buf)) > 0) {
			for (ssize_t i = 0; i < n; i++) {
				if (buf[i] != '\n') {
					if (len < sizeof line - 1)
						line[len++] = buf[i];
					else
						overlong = true;
					continue;
				}
				line[len] = 0;
				camsim::Command c;
				if (overlong)
					printf("camsim: command too long, ignored\n");
				else if (camsim::parse_command(std::string_view(line, len), &c))
					obey(s, c);
				else if (len)
					printf("camsim: unknown command '%s'\n", line);
				len = 0;
				overlong = false;
			}
		}
	}
};

// Serves the bus and the commands until `until` (monotonic milliseconds).
void serve(State &s, int control, CommandReader &reader, long until)
{
	while (!s.quit) {
		long ms = until - now_ms();
		if (ms <= 0)
			return;
		pollfd p[2] = {{vela_get_sockfd(s.h), POLLIN, 0}, {control, POLLIN, 0}};
		if (poll(p, control >= 0 ? 2 : 1, int(ms)) <= 0)
			continue;
		if (p[0].revents)
			vela_receive(s.h);
		if (control >= 0 && p[1].revents)
			reader.read_from(control, s);
	}
}

} // namespace

int main(void)
{
	setvbuf(stdout, nullptr, _IOLBF, 0);
	// Process 1 ignores these and its children inherit that; a plain kill
	// must end the simulator, as it would a camera application.
	for (int sig : {SIGTERM, SIGINT, SIGQUIT, SIGHUP})
		signal(sig, SIG_DFL);
	State s;
	s.period_ms = period_from_environment();
	// Any id but the monitor's; the pid keeps two instances apart.
	s.h = vela_create_handler(kMonitorId + 1000 + (uint32_t)getpid() % 1000);
	if (!s.h) {
		if (errno == EPROTONOSUPPORT)
			printf("camsim: no message network (no netlink unit %s here; on a PC set "
			       "VELA_NETLINK_UNIT=2), running without it\n",
			       getenv("VELA_NETLINK_UNIT") ? getenv("VELA_NETLINK_UNIT") : "30");
		else
			printf("camsim: no message network (%s), running without it\n",
			       strerror(errno));
		for (;;)
			pause();
	}
	int control = open_control();
	// Once this line is out, camsimctl finds the FIFO.
	printf("camsim: camera application simulator, pid %d\n", (int)getpid());
	CommandReader reader;
	// The others' answers to our hello tell our sends where to go, listeners included.
	serve(s, control, reader, now_ms() + 1000);
	sent(vela_announce_start(s.h, VELA_CAMERA_APP, 0, kHangCode, kExitCode, "camsim starting"),
	     "start");
	serve(s, control, reader, now_ms() + 1000);
	sent(vela_announce_start_done(s.h, VELA_CAMERA_APP, 0, kHangCode, kExitCode,
				      "camsim running"),
	     "start done");
	sent(vela_register_check(s.h, camsim::kReportCode, VELA_ACTION_REPORT), "check");
	sent(vela_register_module(s.h, camsim::kModuleCode, VELA_ACTION_REPORT,
				  camsim::kModuleLimit, nullptr, heartbeat_healthy, &s),
	     "module");
	send_log(s.h, __LINE__, "camsim: started");
	for (unsigned n = 1; !s.quit; n++) {
		serve(s, control, reader, now_ms() + s.period_ms);
		if (s.quit)
			break;
		if (s.alive)
			sent(vela_announce_alive(s.h, VELA_CAMERA_APP, 0), "alive");
		if (s.streams)
			sent(vela_report_stream(s.h, s.streams), "stream state");
		if (n % kLogEveryPeriods == 0) {
			char text[64];
			snprintf(text, sizeof text, "camsim: up %lu s",
				 (unsigned long)n * (unsigned long)s.period_ms / 1000);
			send_log(s.h, __LINE__, text);
		}
	}
	if (control >= 0) {
		close(control);
		unlink(camsim::kControlPath);
	}
	vela_forget_modules(s.h);
	vela_destroy_handler(s.h);
	return 0;
}
