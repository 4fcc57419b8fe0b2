// velactl: listen to, send and inspect events on the message network.
#include "decode.h"

#include <plinth/misc.h>
#include <vela/monitor.h>
#include <vela/vela.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <string_view>
#include <unistd.h>

namespace {

constexpr int exit_failure = 1;
constexpr int exit_usage = 2;

// One line per command: the hint after a usage error.
const char listen_usage[] =
	"velactl listen [--id ID] [--count N] [--timeout MS] [--hex | --json] EVENT...";
const char send_usage[] = "velactl send [--id ID] [--to ID] [--wait MS] EVENT [HEX | --file PATH]";
const char subscribers_usage[] = "velactl subscribers [--id ID] [--wait MS] [--json]";
const char log_usage[] =
	"velactl log [--id ID] [--function NAME] [--line N] LEVEL TEXT...";

const char usage_text[] =
	"usage: velactl COMMAND [OPTIONS] ...\n"
	"  listen [--id ID] [--count N] [--timeout MS] [--hex | --json] EVENT...\n"
	"      print every frame of the events: sender, event, length, then the\n"
	"      monitor's own events as fields and any other payload in hex;\n"
	"      --hex: every payload in hex; --json: one JSON object a line\n"
	"  send [--id ID] [--to ID] [--wait MS] EVENT [HEX | --file PATH]\n"
	"      send to the handlers that subscribe to EVENT (after listening MS\n"
	"      milliseconds for their lists, default 300), or to one with --to\n"
	"  subscribers [--id ID] [--wait MS] [--json]\n"
	"      say hello, listen MS milliseconds (default 500), print who subscribes\n"
	"      to what: one line a handler, its id and its events\n"
	"  log [--id ID] [--function NAME] [--line N] LEVEL TEXT...\n"
	"      send one record to the monitor's log buffer (event 34): LEVEL is\n"
	"      0..7 or emerg alert crit err warning notice info debug; the words\n"
	"      of TEXT are joined by spaces (at most 159 bytes, the function 31)\n"
	"  --help, --version\n"
	"Events are 33 to 12288 or above 20480. The handler id defaults to the process id.\n"
	"The netlink unit is 30, or VELA_NETLINK_UNIT (2 on a PC without the kernel module).\n"
	"Exit status: 0 done, 1 failed (or fewer frames than --count), 2 usage error.\n";

// Written by the signal handler and read by pump; volatile sig_atomic_t is a type that a handler
// may write.
volatile sig_atomic_t stop_requested = 0;
unsigned long frames_seen = 0;
// print_frame gets no user pointer, so its format and its frame count live at file scope;
// cmd_listen sets the format before it receives.
velactl_format frame_format = velactl_format::decoded;
// The synopsis of the command being parsed, for the hint after a usage error.
const char *synopsis = nullptr;

// Does nothing but raise the flag: a waiting poll returns with EINTR and pump then leaves its
// loop.
void on_signal(int)
{
	stop_requested = 1;
}

// fmt must hold one string conversion, which arg fills. The commands check their arguments before
// they call create(), so no handler is open when this exits.
[[noreturn]] void usage_error(const char *fmt, const char *arg)
{
	fprintf(stderr, "velactl: ");
	fprintf(stderr, fmt, arg);
	if (synopsis)
		fprintf(stderr, "\nusage: %s\n", synopsis);
	else
		fputs("\nTry 'velactl --help' for more information.\n", stderr);
	exit(exit_usage);
}

bool parse_u32(const char *text, unsigned long max, uint32_t *out)
{
	// strtoull would take a minus sign and wrap the value round, so a leading sign is refused
	// here.
	if (!text || !*text || *text == '-' || *text == '+')
		return false;
	char *end = nullptr;
	errno = 0;
	unsigned long long v = strtoull(text, &end, 10);
	// errno catches overflow in strtoull itself, *end trailing characters such as the x in 0x10.
	// *out stays unwritten on failure.
	if (errno || *end || v > max)
		return false;
	*out = uint32_t(v);
	return true;
}

uint16_t parse_event(const char *text)
{
	uint32_t v = 0;
	if (!parse_u32(text, 65535, &v))
		usage_error("bad event id '%s': ids are numbers up to 65535", text);
	if (v <= 32 || (v >= 12289 && v <= 20480))
		usage_error("event %s is reserved: ids 0 to 32 and 12289 to 20480 are refused", text);
	return uint16_t(v);
}

uint32_t parse_id(const char *text, const char *what)
{
	uint32_t v = 0;
	if (!parse_u32(text, 0xFFFFFFFFul, &v))
		usage_error(what, text);
	return v;
}

// The limit of one hour fits an int, which makes the cast below lossless. 0 is accepted, and pump
// then returns without polling.
int parse_ms(const char *text)
{
	uint32_t v = 0;
	if (!parse_u32(text, 3600000, &v))
		usage_error("bad time '%s': milliseconds, at most 3600000", text);
	return int(v);
}

// Hex digits in pairs; spaces and colons may separate the bytes.
size_t parse_hex(const char *text, uint8_t *out, size_t max)
{
	size_t n = 0;
	for (const char *p = text; *p;) {
		// Separators are skipped just ahead of a pair, so '6 1' reaches the converter as '6 ' and
		// not as 61.
		if (*p == ' ' || *p == ':' || *p == '\t') {
			p++;
			continue;
		}
		unsigned char byte;
		if (hex_str_to_bytes(&byte, p, 1) != 0)
			usage_error("bad hex payload '%s': give pairs of hex digits", text);
		// Tested before the store, so out never gets more than max bytes, and after the
		// separators, so a trailing space behind a full payload does not count.
		if (n == max)
			usage_error("payload '%.40s...' is longer than 8192 bytes", text);
		out[n++] = byte;
		p += 2;
	}
	return n;
}

// out needs room for max + 1 bytes, since the extra byte may be written before the size is
// refused.
size_t read_payload_file(const char *path, uint8_t *out, size_t max)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		fprintf(stderr, "velactl: cannot open %s: %s\n", path, strerror(errno));
		exit(exit_failure);
	}
	size_t n = 0;
	// A read may return less than asked, so the loop runs until end of file. n is at most max
	// here, so each request is for at least one byte and a result of 0 means the end. A file of
	// 8192 bytes ends with a one-byte request that returns 0; with 8193 bytes n passes max.
	for (;;) {
		// One byte more than allowed, to tell a full payload from a too long one.
		ssize_t r = read(fd, out + n, max + 1 - n);
		if (r < 0 && errno == EINTR)
			continue;
		if (r < 0) {
			fprintf(stderr, "velactl: cannot read %s: %s\n", path, strerror(errno));
			exit(exit_failure);
		}
		if (r == 0)
			break;
		n += size_t(r);
		if (n > max) {
			fprintf(stderr, "velactl: %s is larger than %u bytes\n", path,
				unsigned(VELA_MAX_PAYLOAD));
			exit(exit_usage);
		}
	}
	close(fd);
	return n;
}

// Returns a handler or ends the program, so callers need no null check; they own the result and
// destroy it.
vela_handler *create(uint32_t id)
{
	vela_handler *h = vela_create_handler(id);
	if (h)
		return h;
	// Saved at once, because getenv and fprintf may change errno.
	int err = errno;
	const char *unit = getenv("VELA_NETLINK_UNIT");
	fprintf(stderr, "velactl: cannot create handler %u on netlink unit %s: %s\n", unsigned(id),
		unit && *unit ? unit : "30", strerror(err));
	if (err == EADDRINUSE)
		fprintf(stderr, "velactl: another handler has id %u; choose one with --id\n", unsigned(id));
	else if (err == EPROTONOSUPPORT)
		fprintf(stderr, "velactl: is the kernel module loaded? On a PC set VELA_NETLINK_UNIT=2\n");
	exit(exit_failure);
}

long long now_ms()
{
	timespec ts{};
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Receives for up to ms milliseconds (forever for ms < 0) or until done() holds.
template <typename Done>
void pump(vela_handler *h, int ms, Done done)
{
	long long end = now_ms() + ms;
	while (!stop_requested && !done()) {
		// A signal that lands between the loop test and poll interrupts nothing; the 1000 ms cap
		// limits the delay until the flag is seen. With ms 2500 and no traffic the waits are about
		// 1000, 1000 and 500.
		int wait = 1000;
		if (ms >= 0) {
			long long left = end - now_ms();
			if (left <= 0)
				break;
			wait = int(std::min<long long>(left, 1000));
		}
		pollfd p{vela_get_sockfd(h), POLLIN, 0};
		// EINTR leads back to the loop test, where stop_requested ends the wait. Another poll
		// error ends it as if the time were up.
		int r = poll(&p, 1, wait);
		if (r > 0)
			vela_receive(h);
		else if (r < 0 && errno != EINTR)
			break;
	}
}

int print_frame(vela_handler *h, const void *data, uint32_t len, uint32_t sender)
{
	velactl_print_frame(stdout, frame_format, sender, vela_current_event(h), data, len);
	// Into a pipe stdout is block buffered, and without the flush a reader would see the frame
	// much later.
	fflush(stdout);
	frames_seen++;
	return 0;
}

struct Options {
	uint32_t id;
	// A flag of its own, since 0 passes parse_id as a target.
	bool have_to = false;
	uint32_t to = 0;
	// -1 stands for not given: no frame limit here, no time limit in timeout_ms, and the command's
	// own default for wait_ms.
	long count = -1;
	int timeout_ms = -1;
	int wait_ms = -1;
	const char *file = nullptr;
	const char *function = "velactl";
	int32_t line = 0;
	bool hex = false;
	bool json = false;
};

// allowed: option names separated by single spaces.
bool allows(std::string_view allowed, std::string_view name)
{
	// Compares whole words: for "to" in "id to wait file" the first turn tests "id" and drops
	// three characters, the second finds "to".
	while (!allowed.empty()) {
		size_t sp = allowed.find(' ');
		// Not substr(): it may throw, and nothing here may need the C++ runtime.
		if (std::string_view(allowed.data(), sp == std::string_view::npos ? allowed.size() : sp) ==
		    name)
			return true;
		if (sp == std::string_view::npos)
			break;
		allowed.remove_prefix(sp + 1);
	}
	return false;
}

int parse_options(int argc, char **argv, Options &o, std::string_view allowed)
{
	// The values index names[] below, so both orders must agree. They start at 1 and stay clear of
	// '?' and 'h', which getopt_long also returns here.
	enum {
		opt_id = 1, opt_to, opt_count, opt_timeout, opt_wait, opt_file, opt_hex, opt_json,
		opt_function, opt_line
	};
	static const option longs[] = {
		{"id", required_argument, nullptr, opt_id},
		{"to", required_argument, nullptr, opt_to},
		{"count", required_argument, nullptr, opt_count},
		{"timeout", required_argument, nullptr, opt_timeout},
		{"wait", required_argument, nullptr, opt_wait},
		{"file", required_argument, nullptr, opt_file},
		{"hex", no_argument, nullptr, opt_hex},
		{"json", no_argument, nullptr, opt_json},
		{"function", required_argument, nullptr, opt_function},
		{"line", required_argument, nullptr, opt_line},
		{"help", no_argument, nullptr, 'h'},
		{nullptr, 0, nullptr, 0},
	};
	static const char *names[] = {"",    "id",  "to",   "count",    "timeout", "wait",
				      "file", "hex", "json", "function", "line"};
	opterr = 0;
	optind = 1;
	int c;
	while ((c = getopt_long(argc, argv, "h", longs, nullptr)) != -1) {
		if (c == 'h') {
			fputs(usage_text, stdout);
			exit(0);
		}
		// getopt_long leaves the option's val in optopt when the value is missing and 0 for an
		// unknown long option, so the search finds a name in the first case and is skipped in the
		// second.
		if (c == '?') {
			// A known option without its value, or an unknown one.
			for (const option *l = longs; optopt && l->name; l++)
				if (l->val == optopt && l->has_arg == required_argument)
					usage_error("option --%s needs a value", l->name);
			usage_error("bad option '%s'", argv[optind - 1]);
		}
		// c is 1 to 10 here, as 'h' and '?' have left above. The test comes before the value is
		// parsed, so a misplaced option is named as such even with a bad value.
		if (!allows(allowed, names[c]))
			usage_error("option --%s does not go with this command", names[c]);
		switch (c) {
		case opt_id:
			o.id = parse_id(optarg, "bad handler id '%s'");
			break;
		case opt_to:
			o.have_to = true;
			o.to = parse_id(optarg, "bad target id '%s'");
			break;
		case opt_count: {
			uint32_t v = 0;
			// 0 is refused because cmd_listen takes count > 0 as the sign that a limit was given.
			if (!parse_u32(optarg, 1000000000, &v) || v == 0)
				usage_error("bad count '%s': a number from 1", optarg);
			o.count = long(v);
			break;
		}
		case opt_timeout:
			o.timeout_ms = parse_ms(optarg);
			break;
		case opt_wait:
			o.wait_ms = parse_ms(optarg);
			break;
		case opt_file:
			o.file = optarg;
			break;
		case opt_hex:
			o.hex = true;
			break;
		case opt_json:
			o.json = true;
			break;
		case opt_function:
			o.function = optarg;
			break;
		case opt_line: {
			uint32_t v = 0;
			if (!parse_u32(optarg, 0x7FFFFFFF, &v))
				usage_error("bad line '%s': a number from 0", optarg);
			o.line = int32_t(v);
			break;
		}
		}
	}
	// GNU getopt_long by default moves the operands behind the options, so this is the index of
	// the first operand wherever the options stood.
	return optind;
}

int cmd_listen(int argc, char **argv, Options &o)
{
	synopsis = listen_usage;
	int first = parse_options(argc, argv, o, "id count timeout hex json");
	if (first >= argc)
		usage_error("%s needs at least one event", "listen");
	std::array<uint16_t, 64> events{};
	size_t n = 0;
	for (int i = first; i < argc; i++) {
		if (n == events.size())
			usage_error("listen takes at most 64 events, not '%s' more", argv[i]);
		events[n++] = parse_event(argv[i]);
	}
	if (o.json)
		frame_format = o.hex ? velactl_format::json_hex : velactl_format::json;
	else if (o.hex)
		frame_format = velactl_format::hex;
	vela_handler *h = create(o.id);
	for (size_t i = 0; i < n; i++) {
		// A result of -3 does not stop the command. -4 is reported as lack of memory, other codes
		// as too many events.
		int rc = vela_attach_event(h, events[i], print_frame);
		if (rc && rc != -3) {
			fprintf(stderr, "velactl: cannot attach event %u: %s\n", unsigned(events[i]),
				rc == -4 ? strerror(ENOMEM) : "too many events for one handler");
			vela_destroy_handler(h);
			return exit_failure;
		}
	}
	fprintf(stderr, "velactl: listening as handler %u\n", unsigned(o.id));
	pump(h, o.timeout_ms, [&] { return o.count > 0 && frames_seen >= (unsigned long)o.count; });
	vela_destroy_handler(h);
	// Falling short matters just when --count was given; a plain listen ended by its timeout or a
	// signal returns 0.
	if (o.count > 0 && frames_seen < (unsigned long)o.count) {
		if (stop_requested)
			fprintf(stderr, "velactl: stopped after %lu of %ld frames\n", frames_seen,
				o.count);
		else
			fprintf(stderr, "velactl: %lu of %ld frames within %d ms\n", frames_seen,
				o.count, o.timeout_ms);
		return exit_failure;
	}
	return 0;
}

// Works on the lists h has gathered so far, so pump must run first. A handler counts once, however
// often its list holds the event.
uint32_t subscriber_count(vela_handler *h, uint16_t event)
{
	static uint32_t ids[1024];
	static uint32_t events[2048];
	uint32_t n = std::min<uint32_t>(vela_subscriber_ids(h, ids, 1024), 1024);
	uint32_t count = 0;
	for (uint32_t i = 0; i < n; i++) {
		int m = vela_subscriber_events(h, ids[i], events, 2048);
		if (m > 0 && std::find(events, events + std::min(m, 2048), uint32_t(event)) !=
				     events + std::min(m, 2048))
			count++;
	}
	return count;
}

// Why a send failed, in the words of the system and of the bus.
void send_failed(int rc, int err, uint16_t event, const Options &o)
{
	char target[40] = "";
	if (o.have_to)
		snprintf(target, sizeof target, " to %u", unsigned(o.to));
	fprintf(stderr, "velactl: sending event %u%s failed: ", unsigned(event), target);
	// -7 is tested first, whatever errno holds. An errno of 0 means there is no system reason to
	// give, and the bare code is printed.
	if (rc == -7)
		fprintf(stderr, "the payload is larger than %u bytes\n", unsigned(VELA_MAX_PAYLOAD));
	else if (err == ECONNREFUSED && o.have_to)
		fprintf(stderr, "no handler %u on the bus (%s)\n", unsigned(o.to), strerror(err));
	else if (err == ECONNREFUSED)
		fprintf(stderr, "a subscriber has left the bus (%s)\n", strerror(err));
	else if (err == EAGAIN || err == ENOBUFS)
		fprintf(stderr, "the receiver's queue is full (%s)\n", strerror(err));
	else if (err)
		fprintf(stderr, "%s\n", strerror(err));
	else
		fprintf(stderr, "error %d\n", rc);
}

int cmd_send(int argc, char **argv, Options &o)
{
	static uint8_t payload[VELA_MAX_PAYLOAD + 1];
	synopsis = send_usage;
	int first = parse_options(argc, argv, o, "id to wait file");
	if (first >= argc)
		usage_error("%s needs an event", "send");
	uint16_t event = parse_event(argv[first]);
	size_t len = 0;
	// argv[first] is the event and argv[first + 1] the hex payload; with neither hex nor --file
	// the event goes out with length 0.
	if (o.file && first + 1 < argc)
		usage_error("give the payload as hex or with --file, not both ('%s')", argv[first + 1]);
	if (first + 2 < argc)
		usage_error("unexpected argument '%s'", argv[first + 2]);
	if (o.file)
		len = read_payload_file(o.file, payload, VELA_MAX_PAYLOAD);
	else if (first + 1 < argc)
		len = parse_hex(argv[first + 1], payload, VELA_MAX_PAYLOAD);

	vela_handler *h = create(o.id);
	int rc;
	// The library leaves the reason of a failed send in errno.
	if (o.have_to) {
		// Cleared so that send_failed does not blame an older error.
		errno = 0;
		rc = vela_sendto(h, event, payload, uint32_t(len), o.to);
		if (rc == 0)
			printf("sent event %u (%zu bytes) to %u\n", unsigned(event), len, unsigned(o.to));
	} else {
		// The others answer our hello with their lists; give them time.
		pump(h, o.wait_ms < 0 ? 300 : o.wait_ms, [] { return false; });
		// Counted from the lists before the send, so it tells how many handlers were known to
		// subscribe, not how many took the frame.
		uint32_t reach = subscriber_count(h, event);
		errno = 0;
		rc = vela_send(h, event, payload, uint32_t(len));
		if (rc == 0)
			printf("sent event %u (%zu bytes) to %u subscriber%s\n", unsigned(event), len,
			       unsigned(reach), reach == 1 ? "" : "s");
		if (rc == 0 && reach == 0)
			fprintf(stderr, "velactl: no handler subscribes to event %u\n", unsigned(event));
	}
	// The printf calls run just on success, so errno is still the one the send left.
	if (rc)
		send_failed(rc, errno, event, o);
	vela_destroy_handler(h);
	return rc ? exit_failure : 0;
}

int cmd_subscribers(int argc, char **argv, Options &o)
{
	static uint32_t ids[1024];
	static uint32_t events[2048];
	char label[32];
	synopsis = subscribers_usage;
	int first = parse_options(argc, argv, o, "id wait json");
	if (first < argc)
		usage_error("unexpected argument '%s'", argv[first]);
	vela_handler *h = create(o.id);
	// The condition is never true, so the whole time is used unless a signal cuts it short; the
	// loop has no sign by which to tell the last answer.
	pump(h, o.wait_ms < 0 ? 500 : o.wait_ms, [] { return false; });
	uint32_t n = std::min<uint32_t>(vela_subscriber_ids(h, ids, 1024), 1024);
	std::sort(ids, ids + n);
	// Columns: "handler ID:" padded to the widest, then the events in
	// ascending order, each once (several callbacks may share one).
	int width = 0;
	// snprintf returns the label's length: ids 42 and 7010 give 11 and 13, so the shorter label is
	// padded by two spaces. The longest, for 4294967295, takes 19 characters and fits label.
	for (uint32_t i = 0; i < n; i++)
		width = std::max(width, snprintf(label, sizeof label, "handler %u:", unsigned(ids[i])));
	if (o.json)
		putchar('[');
	for (uint32_t i = 0; i < n; i++) {
		int m = std::min(vela_subscriber_events(h, ids[i], events, 2048), 2048);
		m = std::max(m, 0);
		std::sort(events, events + m);
		// unique drops adjacent repeats, which is why the sort comes first: 50 50 338 becomes 50
		// 338.
		m = int(std::unique(events, events + m) - events);
		if (o.json) {
			printf("%s{\"handler\":%u,\"events\":[", i ? "," : "", unsigned(ids[i]));
		} else {
			snprintf(label, sizeof label, "handler %u:", unsigned(ids[i]));
			printf("%-*s", width, label);
		}
		for (int k = 0; k < m; k++)
			printf(o.json ? (k ? ",%u" : "%u") : " %u", unsigned(events[k]));
		fputs(o.json ? "]}" : "\n", stdout);
	}
	if (o.json)
		puts("]");
	if (n == 0)
		fprintf(stderr, "velactl: no handler answered\n");
	vela_destroy_handler(h);
	return 0;
}

int parse_level(const char *text)
{
	static const char *const names[] = {"emerg",   "alert",  "crit", "err",
					    "warning", "notice", "info", "debug"};
	for (int i = 0; i < 8; i++)
		if (strcmp(text, names[i]) == 0)
			return i;
	uint32_t v = 0;
	if (!parse_u32(text, 7, &v))
		usage_error("bad level '%s': 0 to 7, or emerg alert crit err warning notice info debug",
			    text);
	return int(v);
}

int cmd_log(int argc, char **argv, Options &o)
{
	synopsis = log_usage;
	int first = parse_options(argc, argv, o, "id function line");
	if (first + 1 >= argc)
		usage_error("%s needs a level and a text", "log");
	int level = parse_level(argv[first]);
	char text[VELA_LOG_RECORD_SIZE];
	size_t len = 0;
	// Text that is too long is cut, not refused. The loop test leaves room for one more byte
	// besides the final 0, so the space always fits; the word is then cut to what remains.
	for (int i = first + 1; i < argc && len < sizeof text - 1; i++) {
		if (i > first + 1)
			text[len++] = ' ';
		size_t n = std::min(strlen(argv[i]), sizeof text - 1 - len);
		memcpy(text + len, argv[i], n);
		len += n;
	}
	text[len] = 0;
	vela_handler *h = create(o.id);
	errno = 0;
	int rc = vela_send_log(h, level, o.function, o.line, text);
	if (rc == 0)
		printf("sent a log record (level %d) to the monitor\n", level);
	else
		send_failed(rc, errno, VELA_EV_LOG_RECORD, o);
	vela_destroy_handler(h);
	return rc ? exit_failure : 0;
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
		puts("velactl " PLINTH_VERSION);
		return 0;
	}
	// Set up before a command creates its handler, and in place of an inherited disposition, so
	// SIGINT works even if the parent had it ignored. sa_flags is 0, so an interrupted read
	// returns EINTR.
	struct sigaction sa {};
	sa.sa_handler = on_signal;
	sigaction(SIGINT, &sa, nullptr);
	sigaction(SIGTERM, &sa, nullptr);

	Options o;
	o.id = uint32_t(getpid());
	// Options start after the command word.
	argc -= 1;
	argv += 1;
	if (cmd == "listen")
		return cmd_listen(argc, argv, o);
	if (cmd == "send")
		return cmd_send(argc, argv, o);
	if (cmd == "subscribers")
		return cmd_subscribers(argc, argv, o);
	if (cmd == "log")
		return cmd_log(argc, argv, o);
	usage_error("unknown command '%s'", argv[0]);
}
