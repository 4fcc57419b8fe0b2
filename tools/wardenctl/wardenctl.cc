// wardenctl: what the process monitor knows, asked over the message network.
#include "status.h"

#include <kvela/frame.h>
#include <vela/vela.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <string_view>
#include <unistd.h>

namespace {

// These values are promised to scripts by the last line of usage_text; change both together.
constexpr int exit_failure = 1;
constexpr int exit_usage = 2;

const char usage_text[] =
	"usage: wardenctl COMMAND [OPTIONS]\n"
	"  status [--json] [--watch [SECONDS]] [--timeout MS]\n"
	"      the processes the monitor watches, its checks and recovery modules,\n"
	"      the streams, the watchdog, the last exceptions and the reboots of the\n"
	"      last 24 hours; --watch shows it anew every SECONDS (default 2)\n"
	"  boot [--json] [--svg FILE] [--timeout MS]\n"
	"      the boot steps: when each began and how long it took; --svg draws\n"
	"      them as a timeline into FILE\n"
	"  --help, --version\n"
	"The monitor answers within --timeout milliseconds (default 2000).\n"
	"The netlink unit is 30, or VELA_NETLINK_UNIT (2 on a PC without the kernel module).\n"
	"Exit status: 0 done, 1 no answer or a failure, 2 usage error.\n";

// The handler only sets this flag; the waiting loops look at it and leave in the normal way. A
// volatile sig_atomic_t is a type that a signal handler may write.
volatile sig_atomic_t stop_requested = 0;

void on_signal(int)
{
	stop_requested = 1;
}

// fmt is used as a printf format with arg as its one argument, so it must hold exactly one %s and
// come from this program, not from the command line.
[[noreturn]] void usage_error(const char *fmt, const char *arg)
{
	fprintf(stderr, "wardenctl: ");
	fprintf(stderr, fmt, arg);
	fputs("\nTry 'wardenctl --help' for more information.\n", stderr);
	exit(exit_usage);
}

// Takes a whole decimal number from min to max and ends the program otherwise. "5s" fails because
// end stops at the "s"; an empty text is caught first, since strtol would give 0 for it without an
// error.
long parse_number(const char *text, long min, long max, const char *what)
{
	if (!text || !*text)
		usage_error(what, text ? text : "");
	char *end = nullptr;
	// strtol sets errno on overflow but does not clear it on success, so an older error would look
	// like a bad number.
	errno = 0;
	long v = strtol(text, &end, 10);
	if (errno || *end || v < min || v > max)
		usage_error(what, text);
	return v;
}

// The monotonic clock does not jump when the time of day is set, so a timeout keeps its length.
long long now_ms()
{
	timespec ts{};
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// The answer being collected; the callback has no argument of its own.
wardenctl_answer *collecting;
// Set by ask before the query is sent, so that replies are compared with the cookie of the current
// question.
uint32_t collecting_cookie;

int on_reply(vela_handler *, const void *data, uint32_t len, uint32_t sender)
{
	// Replies from another sender are dropped, and so is whatever arrives while no question is
	// open.
	if (collecting && sender == MSG_MONITOR_ID)
		wardenctl_take_reply(collecting, collecting_cookie, data, len);
	return 0;
}

// Asks the monitor and waits for the whole answer.
bool ask(vela_handler *h, uint32_t what, int timeout_ms, wardenctl_answer &a)
{
	static uint32_t serial;
	a = wardenctl_answer{};
	collecting = &a;
	// The pid separates two programs asking at once, and the serial separates the questions of one
	// program: with pid 5 the first cookie is 5 * 4096 xor 1, or 20481. A late reply to the last
	// question of --watch is thus not mixed into the next.
	collecting_cookie = (uint32_t(getpid()) << 12) ^ ++serial;
	msg_status_query q{collecting_cookie, what};
	if (vela_sendto(h, MSG_EVENT_STATUS_QUERY, &q, sizeof q, MSG_MONITOR_ID) != 0) {
		// Saved at once, because later library calls may change errno.
		int err = errno;
		fprintf(stderr, "wardenctl: cannot reach the monitor (handler %u): %s\n",
			unsigned(MSG_MONITOR_ID), err == ECONNREFUSED ? "it is not running" : strerror(err));
		collecting = nullptr;
		return false;
	}
	// One deadline for the whole answer: each poll gets only the time that is left, so many small
	// replies cannot stretch the wait.
	long long end = now_ms() + timeout_ms;
	while (!a.complete && !stop_requested) {
		long long left = end - now_ms();
		if (left <= 0)
			break;
		pollfd p{vela_get_sockfd(h), POLLIN, 0};
		// A signal makes poll fail with EINTR; the loop then goes round and sees stop_requested.
		int r = poll(&p, 1, int(left));
		if (r > 0)
			vela_receive(h);
		else if (r < 0 && errno != EINTR)
			break;
	}
	// From here on a stray reply can no longer write into the caller's answer.
	collecting = nullptr;
	if (!a.complete && !stop_requested)
		fprintf(stderr, "wardenctl: the monitor did not answer within %d ms\n", timeout_ms);
	// An answer with a lost reply also counts as complete here; its broken flag goes on to the
	// print functions with it.
	return a.complete;
}

// Does not return on failure, so the callers need no check for null.
vela_handler *join()
{
	// Any id but the monitor's; the pid keeps two of us apart.
	uint32_t id = 0x10000u + uint32_t(getpid());
	vela_handler *h = vela_create_handler(id);
	if (!h) {
		int err = errno;
		const char *unit = getenv("VELA_NETLINK_UNIT");
		fprintf(stderr, "wardenctl: cannot join the message network on netlink unit %s: %s\n",
			unit && *unit ? unit : "30", strerror(err));
		if (err == EPROTONOSUPPORT)
			fputs("wardenctl: is the kernel module loaded? On a PC set VELA_NETLINK_UNIT=2\n",
			      stderr);
		exit(exit_failure);
	}
	vela_attach_event(h, MSG_EVENT_STATUS_REPLY, on_reply);
	return h;
}

struct Options {
	bool json = false;
	bool watch = false;
	long every = 2;
	int timeout_ms = 2000;
	const char *svg = nullptr;
};

// Gets only the arguments after the command; status tells which command it is and so which options
// exist. Errors end the program here, before the network is joined.
Options parse(int argc, char **argv, bool status)
{
	Options o;
	for (int i = 0; i < argc; i++) {
		std::string_view a = argv[i];
		if (a == "--help" || a == "-h") {
			fputs(usage_text, stdout);
			exit(0);
		} else if (a == "--json") {
			o.json = true;
		} else if (a == "--timeout") {
			if (i + 1 >= argc)
				usage_error("option %s needs a value", "--timeout");
			o.timeout_ms = int(parse_number(argv[++i], 1, 600000,
							"bad time '%s': milliseconds, 1 to 600000"));
		} else if (status && a == "--watch") {
			o.watch = true;
			// The interval is optional: "--watch 5" takes the 5, while "--watch --timeout 100"
			// leaves the default of 2 seconds.
			if (i + 1 < argc && argv[i + 1][0] != '-')
				o.every = parse_number(argv[++i], 1, 3600, "bad interval '%s': seconds, 1 to 3600");
		} else if (!status && a == "--svg") {
			if (i + 1 >= argc)
				usage_error("option %s needs a value", "--svg");
			o.svg = argv[++i];
		} else if (a.size() > 1 && a[0] == '-') {
			usage_error("bad option '%s'", argv[i]);
		} else {
			usage_error("unexpected argument '%s'", argv[i]);
		}
	}
	// Tested after the loop, so the order of the two options does not matter.
	if (o.watch && o.json)
		usage_error("%s: --watch and --json do not go together", "status");
	return o;
}

int cmd_status(int argc, char **argv)
{
	Options o = parse(argc, argv, true);
	vela_handler *h = join();
	int rc = 0;
	for (;;) {
		// Static because of its size; ask empties it for each round.
		static wardenctl_answer a;
		if (!ask(h, MSG_STATUS_WHAT_STATE, o.timeout_ms, a)) {
			rc = exit_failure;
			break;
		}
		wardenctl_files files;
		wardenctl_read_files(&files, "/tmp/exception_file", "/tmp/exception_reboot",
				     time(nullptr));
		if (o.watch)
			fputs("\033[H\033[2J", stdout);
		if (o.json)
			wardenctl_print_status_json(stdout, a, files);
		else
			wardenctl_print_status(stdout, a, files);
		// Into a pipe, stdout is buffered in full, and the table would otherwise be held back
		// during the pause.
		fflush(stdout);
		if (!o.watch)
			break;
		// Sleeps in slices of a tenth of a second, 20 of them for the default of 2 seconds, so a
		// signal ends the pause soon.
		for (long s = 0; s < o.every * 10 && !stop_requested; s++)
			usleep(100000);
		if (stop_requested)
			break;
	}
	vela_destroy_handler(h);
	return rc;
}

int cmd_boot(int argc, char **argv)
{
	Options o = parse(argc, argv, false);
	vela_handler *h = join();
	static wardenctl_answer a;
	bool ok = ask(h, MSG_STATUS_WHAT_BOOT, o.timeout_ms, a);
	// The answer lies in a, so the network is no longer needed for printing.
	vela_destroy_handler(h);
	if (!ok)
		return exit_failure;
	if (o.json)
		wardenctl_print_boot_json(stdout, a);
	else
		wardenctl_print_boot(stdout, a);
	if (o.svg) {
		// Opened only once the answer is there, since "w" empties an existing file; a failed query
		// leaves the old drawing alone.
		FILE *f = fopen(o.svg, "we");
		if (!f) {
			fprintf(stderr, "wardenctl: cannot write %s: %s\n", o.svg, strerror(errno));
			return exit_failure;
		}
		wardenctl_print_boot_svg(f, a);
		// Buffered output may reach the disk only at fclose, so a full disk may show up first
		// here.
		if (fclose(f) != 0) {
			fprintf(stderr, "wardenctl: cannot write %s: %s\n", o.svg, strerror(errno));
			return exit_failure;
		}
	}
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 2)
		usage_error("%s", "no command given");
	std::string_view cmd = argv[1];
	if (cmd == "-h" || cmd == "--help" || cmd == "help") {
		fputs(usage_text, stdout);
		return 0;
	}
	if (cmd == "--version") {
		puts("wardenctl " PLINTH_VERSION);
		return 0;
	}
	// No SA_RESTART is set, so a signal also cuts short the sleep between two rounds of --watch.
	struct sigaction sa {};
	sa.sa_handler = on_signal;
	sigaction(SIGINT, &sa, nullptr);
	sigaction(SIGTERM, &sa, nullptr);
	if (cmd == "status")
		return cmd_status(argc - 2, argv + 2);
	if (cmd == "boot")
		return cmd_boot(argc - 2, argv + 2);
	usage_error("unknown command '%s'", argv[1]);
}
