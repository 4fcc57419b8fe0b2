// Boots an image in the sandbox: warden as process 1, with the image as its
// root and a pty as its serial console at /dev/ttySAK0 (and /dev/console),
// relayed to this terminal. A reboot boots again, and so does a reset by the
// sandbox's watchdog; a power-off ends the run, and so does the escape key.
// With --check it logs in by itself, runs a few commands, has the monitor
// reboot after camsim is killed, reboots once more from the shell and powers
// off; --check-containment boots with commands that must not reach this
// machine.
#include "console_text.h"
#include "process_tree.h"
#include "watchdog.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <dirent.h>
#include <linux/keyctl.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <initializer_list>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sandbox/sandbox.h>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr int kCheckBootSeconds = 90;
constexpr char kPrompt[] = "# ";
constexpr int kNoSandbox = 77; // CTest's skip code

// Device nodes of this machine that are harmless to share; the console is the pty.
const char *const kSharedNodes[] = {"null", "zero", "urandom", "tty"};

const char usage_text[] =
	"usage: bootbed [--check [--boot-svg FILE] | --check-containment] [--add FILE[:PATH]]...\n"
	"               [LIMIT]... ROOTFS\n"
	"Boots ROOTFS in a sandbox: /sbin/warden as process 1, this terminal as its\n"
	"console. Ctrl-a x leaves; a reboot boots again; a power-off ends the run.\n"
	"Each boot runs on a fresh copy of ROOTFS in memory; ROOTFS is only read.\n"
	"  --add FILE[:PATH]    FILE of this machine in each boot's copy at PATH (absolute;\n"
	"                       default /usr/bin/ and FILE's name), its mode kept\n"
	"  --check              log in unattended, run a few commands, reboot once,\n"
	"                       power off; exit 0 when all of that worked\n"
	"  --boot-svg FILE      with --check: the boot's timeline the camera drew\n"
	"                       (wardenctl boot --svg), saved to FILE here\n"
	"  --check-containment  the same with attempts that must not reach this machine\n"
	"Limits of the camera (sizes take K, M or G):\n"
	"  --processes N        processes and threads at once (default 256)\n"
	"  --memory SIZE        address space of each process (default 1G; 0: none)\n"
	"  --memory-total SIZE  memory of all its processes together, with what they\n"
	"                       write into any tmpfs of theirs (default 2G; 0: none);\n"
	"                       held only when run as root where a memory cgroup is\n"
	"                       writable, said otherwise\n"
	"  --tmpfs-size SIZE    the sandbox's own /tmp, under warden's (default 16M)\n"
	"  --image-room SIZE    bytes the camera may add to its image, and the largest\n"
	"                       file it may write (default 64M)\n";

// AddressSanitizer reserves terabytes of address space in every process it
// instruments, which no address-space bound leaves room for: in such a build
// the camera's processes get none unless asked.
#if defined(__SANITIZE_ADDRESS__)
constexpr long long kDefaultMemory = 0;
#else
constexpr long long kDefaultMemory = 1LL << 30;
#endif

struct Bounds {
	long processes = 256;
	long long memory = kDefaultMemory;
	long long memory_total = 2LL << 30;
	long long tmpfs = 16LL << 20;
	long long image_room = 64LL << 20;
};

// "64M" and the like; -1 when it is no size.
long long parse_size(const char *text)
{
	char *end;
	errno = 0;
	long long v = strtoll(text, &end, 10);
	if (errno || end == text || v < 0)
		return -1;
	int shift = 0;
	switch (*end) {
	case 'K': shift = 10; end++; break;
	case 'M': shift = 20; end++; break;
	case 'G': shift = 30; end++; break;
	default: break;
	}
	if (*end || v > (1LL << (62 - shift)))
		return -1;
	return v << shift;
}

// --- files of this machine in the image ----------------------------------------

// Why PATH cannot take a file of one's own; nullptr when it can. Under /proc,
// /sys and /tmp warden's own mounts would hide it.
const char *bad_image_path(const std::string &path)
{
	if (path.empty() || path[0] != '/')
		return "is not absolute";
	if (path.size() >= 1024)
		return "is too long";
	if (path.back() == '/')
		return "names a directory";
	for (size_t at = 0; at != std::string::npos;) {
		size_t next = path.find('/', at + 1);
		std::string_view part(path.data() + at + 1,
				      (next == std::string::npos ? path.size() : next) - at - 1);
		if (part == "..")
			return "holds \"..\"";
		if (part == ".")
			return "holds \".\"";
		at = next;
	}
	for (const char *hidden : {"/proc", "/sys", "/tmp"}) {
		size_t n = strlen(hidden);
		if (path.compare(0, n, hidden) == 0 && (path.size() == n || path[n] == '/'))
			return "is under /proc, /sys or /tmp, which the boot mounts over";
	}
	return nullptr;
}

// A file to put into each boot's copy of the image, opened before the boot:
// the sandbox sees nothing of this machine's files.
struct Added {
	std::string source, path;
	int fd = -1;
	long long size = 0;
	mode_t mode = 0;
};

// FILE[:PATH] to an open file; "" or why not.
std::string take_added(const char *arg, Added *a)
{
	std::string text = arg;
	size_t colon = text.find(':');
	a->source = text.substr(0, colon);
	if (colon != std::string::npos) {
		a->path = text.substr(colon + 1);
	} else {
		size_t slash = a->source.rfind('/');
		a->path = "/usr/bin/" + a->source.substr(slash == std::string::npos ? 0 : slash + 1);
	}
	if (a->source.empty())
		return "--add wants a file";
	if (const char *why = bad_image_path(a->path))
		return "--add " + text + ": the path " + a->path + " " + why;
	// Not blocking on a FIFO; a link of this machine's the user named is theirs.
	a->fd = open(a->source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
	struct stat st;
	if (a->fd < 0 || fstat(a->fd, &st) != 0)
		return "--add " + text + ": " + a->source + ": " + strerror(errno);
	if (!S_ISREG(st.st_mode))
		return "--add " + text + ": " + a->source + " is not a regular file";
	a->size = st.st_size;
	a->mode = st.st_mode & 07777;
	return "";
}

// In the sandbox, on the boot's copy of the image, before warden starts:
// every directory on the way made or taken as it is, never a link followed,
// and what was at PATH replaced rather than written through (an applet's
// link, a node bound from this machine). Allocates nothing.
int put_added(const Added &a)
{
	char path[1024];
	snprintf(path, sizeof path, "%s", a.path.c_str());
	int dir = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
	char *part = path + 1;
	const char *failed = nullptr;
	while (dir >= 0 && !failed) {
		char *slash = strchr(part, '/');
		if (!slash)
			break;
		*slash = 0;
		if (*part && strcmp(part, ".") != 0) {
			if (mkdirat(dir, part, 0755) != 0 && errno != EEXIST)
				failed = "mkdir";
			int next = failed ? -1 : openat(dir, part, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
			if (!failed && next < 0)
				failed = "a directory on the way";
			close(dir);
			dir = next;
		}
		part = slash + 1;
	}
	int fd = -1;
	if (dir < 0 && !failed)
		failed = "open /";
	if (!failed && unlinkat(dir, part, 0) != 0 && errno != ENOENT)
		failed = "replace";
	if (!failed && (fd = openat(dir, part, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
				    0600)) < 0)
		failed = "create";
	char buf[16384];
	for (long long done = 0; !failed && done < a.size;) {
		ssize_t n = pread(a.fd, buf, std::min<long long>(sizeof buf, a.size - done), done);
		if (n <= 0) {
			if (n == 0)
				errno = EIO;
			failed = n == 0 ? "read (the file shrank)" : "read";
			break;
		}
		for (ssize_t w = 0; w < n && !failed;) {
			ssize_t m = write(fd, buf + w, size_t(n - w));
			if (m <= 0)
				failed = "write";
			else
				w += m;
		}
		done += n;
	}
	if (!failed && fchmod(fd, a.mode) != 0)
		failed = "chmod";
	int err = errno;
	if (fd >= 0)
		close(fd);
	if (dir >= 0)
		close(dir);
	if (failed)
		fprintf(stderr, "bootbed: cannot add %s to the image as %s: %s: %s\n", a.source.c_str(),
			a.path.c_str(), failed, strerror(err));
	return failed ? -1 : 0;
}

// --- leaving -----------------------------------------------------------------

// Why we leave: 0 not (yet), a signal number, or one of these.
constexpr int kEscapeKey = -1;
constexpr int kTerminalLost = -2;
std::atomic<int> leave_why{0};
// Readable once we leave: the watchdog's thread then ends the sandbox.
int leave_fd = -1;

// The terminal as it was, for the signal handlers too.
struct termios saved_terminal;
volatile sig_atomic_t terminal_raw = 0;
int console_master = -1;

void restore_terminal()
{
	if (terminal_raw)
		tcsetattr(0, TCSANOW, &saved_terminal);
}

// Safe in a signal handler.
bool leave(int why)
{
	int none = 0;
	if (!leave_why.compare_exchange_strong(none, why))
		return false;
	uint64_t one = 1;
	if (write(leave_fd, &one, sizeof one) != sizeof one)
		_exit(1);
	return true;
}

void on_leave_signal(int sig)
{
	restore_terminal();
	// Asked again while leaving: go now; the sandbox dies with us. A
	// terminal that went away also hangs up.
	if (!leave(sig) && !(sig == SIGHUP && leave_why == kTerminalLost))
		_exit(128 + sig);
}

void on_window_change(int)
{
	struct winsize ws;
	if (ioctl(0, TIOCGWINSZ, &ws) == 0)
		ioctl(console_master, TIOCSWINSZ, &ws);
}

// A line of our own between the console's; the terminal may be raw.
void note(const std::string &text)
{
	const char *end = terminal_raw ? "\r\n" : "\n";
	fprintf(stderr, "%s[bootbed: %s]%s", end, text.c_str(), end);
}

// --- the console ---------------------------------------------------------------

struct Console {
	int master = -1;
	std::string slave;
	bool check = false;       // unattended: print the cleaned transcript
	bool from_terminal = false; // stdin is a terminal, so its end is the terminal's

	std::mutex m;
	std::condition_variable cv;
	std::string seen;       // what the console printed since the last expect()
	std::string boot_seen;  // all it printed in this boot
	std::string transcript; // everything it printed, cleaned (check only)
	// Check only: a sequence acting beyond the screen came out of the
	// terminal's filter; and one came from the console at all.
	std::atomic<bool> beyond_screen_passed{false}, beyond_screen_sent{false};
	std::atomic<bool> stop{false};

	bool open_pty()
	{
		master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
		if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
			return false;
		slave = ptsname(master);
		return true;
	}

	// Console output to the terminal, and to expect() in check mode.
	void pump_output()
	{
		bootbed::Transcript cleaner;
		bootbed::ConsoleFilter filter; // the camera must not act on this PC's terminal
		char buf[4096];
		while (!stop.load()) {
			struct pollfd p = {master, POLLIN, 0};
			if (poll(&p, 1, 200) <= 0)
				continue;
			ssize_t n = read(master, buf, sizeof buf);
			if (n <= 0) {
				// No slave open between boots: wait for the next one.
				std::this_thread::sleep_for(50ms);
				continue;
			}
			std::string passed = filter.pass({buf, size_t(n)});
			std::string text = check ? cleaner.clean({buf, size_t(n)}) : passed;
			if (check) {
				// What the terminal would have had, had this been one.
				std::string_view raw(buf, size_t(n));
				beyond_screen_sent = beyond_screen_sent || raw.find("\x1b]52;") != raw.npos;
				for (const char *intro : {"\x1b]", "\x1bP", "\x1b_", "\x1b^", "\x1bX", "\x9d", "\x90"})
					if (passed.find(intro) != std::string::npos)
						beyond_screen_passed = true;
			}
			if (write(1, text.data(), text.size()) < 0 && !check) {
				leave(kTerminalLost);
				break;
			}
			std::lock_guard<std::mutex> l(m);
			seen.append(buf, n);
			boot_seen.append(buf, n);
			if (check)
				transcript += text;
			cv.notify_all();
		}
	}

	void pump_input()
	{
		bootbed::EscapeKeys keys;
		char buf[256];
		while (!stop.load()) {
			struct pollfd p = {0, POLLIN, 0};
			if (poll(&p, 1, 200) <= 0)
				continue;
			ssize_t n = read(0, buf, sizeof buf);
			if (n < 0 && (errno == EINTR || errno == EAGAIN))
				continue;
			if (n <= 0) {
				// A pipe that ended leaves the camera running; a
				// terminal that ended is gone, and we with it.
				if (from_terminal)
					leave(kTerminalLost);
				break;
			}
			std::string out;
			auto action = keys.feed({buf, size_t(n)}, &out);
			if (!out.empty() && write(master, out.data(), out.size()) < 0)
				break;
			if (action == bootbed::EscapeKeys::Action::help)
				note("Ctrl-a x leaves (the camera ends), Ctrl-a Ctrl-a sends Ctrl-a, "
				     "Ctrl-a h this help");
			if (action == bootbed::EscapeKeys::Action::leave) {
				leave(kEscapeKey);
				break;
			}
		}
	}

	// The next verdict line, cleaned of terminal control; "" when none came.
	std::string verdict(std::chrono::seconds limit)
	{
		static const char *const starts[] = {"refused: ", "NOT CONTAINED: "};
		std::unique_lock<std::mutex> l(m);
		size_t at = std::string::npos, end = std::string::npos;
		auto complete = [&] {
			at = std::string::npos;
			for (const char *s : starts) {
				size_t i = seen.find(s);
				if (i != std::string::npos && (at == std::string::npos || i < at))
					at = i;
			}
			end = at == std::string::npos ? at : seen.find_first_of("\r\n", at);
			return end != std::string::npos;
		};
		if (!cv.wait_for(l, limit, complete))
			return "";
		bootbed::Transcript cleaner;
		std::string line = cleaner.clean(std::string_view(seen).substr(at, end - at));
		seen.erase(0, end);
		return line;
	}

	// What the console printed between the two lines BEGIN and END (END's
	// line included); false when they did not come within MAX bytes.
	bool between(const std::string &begin, const std::string &end, size_t max,
		     std::chrono::seconds limit, std::string *out)
	{
		std::unique_lock<std::mutex> l(m);
		size_t from = std::string::npos, to = std::string::npos;
		bool too_much = false;
		cv.wait_for(l, limit, [&] {
			from = seen.find(begin + "\r\n");
			if (from == std::string::npos)
				return too_much = seen.size() > max;
			from += begin.size() + 2;
			to = seen.find(end, from);
			too_much = (to == std::string::npos ? seen.size() : to) - from > max;
			return to != std::string::npos || too_much;
		});
		if (from == std::string::npos || to == std::string::npos || too_much)
			return false;
		*out = seen.substr(from, to - from);
		seen.erase(0, to + end.size());
		return true;
	}

	bool expect(const std::string &text, std::chrono::seconds limit)
	{
		std::unique_lock<std::mutex> l(m);
		bool found = cv.wait_for(l, limit, [&] { return seen.find(text) != std::string::npos; });
		if (found)
			seen.erase(0, seen.find(text) + text.size());
		return found;
	}

	// Waits for text anywhere in this boot's output, before the prompt included.
	bool printed(const std::string &text, std::chrono::seconds limit)
	{
		std::unique_lock<std::mutex> l(m);
		return cv.wait_for(l, limit, [&] { return boot_seen.find(text) != std::string::npos; });
	}

	void clear()
	{
		std::lock_guard<std::mutex> l(m);
		seen.clear();
		boot_seen.clear();
	}

	void type(const std::string &line)
	{
		std::string s = line + "\n";
		if (write(master, s.data(), s.size()) < 0)
			perror("bootbed: console");
	}
};

// The terminal in raw mode while the console is relayed, restored afterwards.
struct RawTerminal {
	RawTerminal()
	{
		if (!isatty(0) || tcgetattr(0, &saved_terminal) != 0)
			return;
		struct termios raw = saved_terminal;
		cfmakeraw(&raw);
		terminal_raw = tcsetattr(0, TCSANOW, &raw) == 0;
	}
	~RawTerminal()
	{
		restore_terminal();
		terminal_raw = 0;
	}
};

// --- the boot ------------------------------------------------------------------

// Made before the sandbox forks: its child allocates nothing.
struct WardenStart {
	std::string term_var;
	char *envp[5];
	char *argv[2];

	WardenStart()
	{
		const char *term = getenv("TERM");
		term_var = std::string("TERM=") + (term ? term : "vt100");
		envp[0] = const_cast<char *>("PATH=/sbin:/bin:/usr/sbin:/usr/bin");
		envp[1] = const_cast<char *>("HOME=/root");
		envp[2] = term_var.data();
		envp[3] = const_cast<char *>("VELA_NETLINK_UNIT=2");
		envp[4] = nullptr;
		argv[0] = const_cast<char *>("/sbin/warden");
		argv[1] = nullptr;
	}
};

// Runs in the sandbox, in the image, as process 1 until the exec.
int become_warden(const WardenStart &start, int console_fd, int watchdog_channel,
		  const std::vector<Added> &added)
{
	for (const Added &a : added)
		if (put_added(a) != 0)
			return 127;
	// /dev is the image copy's own, on its nodev tmpfs within its bound;
	// the sandbox bound the console and the shared nodes there.
	if (int err = bootbed::watchdog_inside("/dev/watchdog", watchdog_channel))
		fprintf(stderr, "bootbed: no watchdog in the sandbox: %s\n", strerror(err));
	close(watchdog_channel);

	// What a kernel hands its first process: default signals, the console.
	for (int sig = 1; sig < NSIG; sig++)
		signal(sig, SIG_DFL);
	sigset_t none;
	sigemptyset(&none);
	sigprocmask(SIG_SETMASK, &none, nullptr);
	prctl(PR_SET_PDEATHSIG, SIGKILL);
	setsid();
	for (int fd = 0; fd < 3; fd++)
		dup2(console_fd, fd);
	if (console_fd > 2)
		close(console_fd);

	execve(start.argv[0], start.argv, start.envp);
	fprintf(stderr, "bootbed: cannot run /sbin/warden: %s\n", strerror(errno));
	return 127;
}

// --- the unattended checks -------------------------------------------------

// Entries, bytes and the newest change of a tree: it changed when this did.
struct TreeFingerprint {
	long long entries = 0, bytes = 0, newest = 0;
	bool operator==(const TreeFingerprint &) const = default;
};

void add_tree(const std::string &dir, int depth, TreeFingerprint *f)
{
	DIR *d = depth < 32 ? opendir(dir.c_str()) : nullptr;
	if (!d)
		return;
	while (dirent *e = readdir(d)) {
		if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
			continue;
		std::string path = dir + "/" + e->d_name;
		struct stat st;
		if (lstat(path.c_str(), &st) != 0)
			continue;
		f->entries++;
		f->bytes += st.st_size;
		long long t = st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
		f->newest = std::max(f->newest, t);
		if (S_ISDIR(st.st_mode))
			add_tree(path, depth + 1, f);
	}
	closedir(d);
}

TreeFingerprint fingerprint(const std::string &root)
{
	TreeFingerprint f;
	add_tree(root, 0, &f);
	return f;
}

// --- the boot's picture, out of the camera --------------------------------------

// The camera is not trusted with this machine's files: what it prints is
// decoded here, bounded, and written only to the file the user named.
const char *boot_svg = nullptr;
constexpr size_t kBootSvgMax = 262144;

// Standard base64 of the camera's lines to bytes; false on anything else.
bool from_base64(std::string_view text, std::string *out)
{
	unsigned bits = 0;
	int have = 0;
	bool ended = false;
	for (char ch : text) {
		int v;
		if (ch == '\r' || ch == '\n')
			continue;
		if (ch == '=') {
			ended = true;
			continue;
		}
		if (ended)
			return false;
		if (ch >= 'A' && ch <= 'Z')
			v = ch - 'A';
		else if (ch >= 'a' && ch <= 'z')
			v = ch - 'a' + 26;
		else if (ch >= '0' && ch <= '9')
			v = ch - '0' + 52;
		else if (ch == '+' || ch == '/')
			v = ch == '+' ? 62 : 63;
		else
			return false;
		bits = (bits << 6 | unsigned(v)) & 0xffffff;
		if (++have == 4) {
			out->push_back(char(bits >> 16));
			out->push_back(char(bits >> 8));
			out->push_back(char(bits));
			have = 0;
		}
	}
	if (have == 2)
		out->push_back(char(bits >> 4));
	else if (have == 3)
		out->append({char(bits >> 10), char(bits >> 2)});
	return have != 1;
}

bool write_boot_svg(const std::string &svg)
{
	// No link followed, nothing but a regular file written, nothing left
	// half-written on a failure.
	int fd = open(boot_svg, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
	struct stat st;
	const char *failed = fd < 0 ? "open" : fstat(fd, &st) != 0 ? "stat" : nullptr;
	if (!failed && !S_ISREG(st.st_mode)) {
		errno = EINVAL;
		failed = "not a regular file";
	}
	if (!failed && ftruncate(fd, 0) != 0)
		failed = "truncate";
	for (size_t done = 0; !failed && done < svg.size();) {
		ssize_t n = write(fd, svg.data() + done, svg.size() - done);
		if (n <= 0)
			failed = "write";
		else
			done += size_t(n);
	}
	int err = errno;
	if (fd >= 0 && close(fd) != 0 && !failed) {
		err = errno;
		failed = "close";
	}
	if (failed) {
		fprintf(stderr, "\nbootbed: cannot save the boot's SVG to %s: %s: %s\n", boot_svg, failed,
			strerror(err));
		return false;
	}
	return true;
}

bool save_boot_svg(Console &c)
{
	// Base64 of at most kBootSvgMax bytes, with its line ends.
	std::string text;
	if (!c.between("svg-begin", "svg-end", kBootSvgMax / 3 * 4 + kBootSvgMax / 32 + 64, 60s, &text)) {
		fprintf(stderr, "\nbootbed: the camera's SVG did not come whole within %zu bytes\n",
			kBootSvgMax);
		return false;
	}
	std::string svg;
	if (!from_base64(text, &svg) || svg.size() > kBootSvgMax || svg.rfind("<svg", 0) != 0) {
		fprintf(stderr, "\nbootbed: what the camera sent is no SVG; nothing saved\n");
		return false;
	}
	if (!write_boot_svg(svg))
		return false;
	fprintf(stderr, "\nbootbed: the boot's SVG (%zu bytes) saved to %s\n", svg.size(), boot_svg);
	return true;
}

struct Step {
	const char *command; // none: only wait for the answer
	const char *answer;  // "" when there is none to wait for; without a
			     // command, anywhere in this boot's output
	// Verdict lines the command prints ("refused: ..." or "NOT CONTAINED:
	// ..."), waited for instead of an answer. In the command, %processes%,
	// %memory% and %room% stand for the camera's limits.
	int verdicts = 0;
	// Run on this machine once the answer came; prints its own verdict.
	void (*on_host)() = nullptr;
	// Printed as "ok: ..." once the step (and those before it) passed.
	const char *ok = nullptr;
	// Reads what the command prints on the console; false when it failed.
	bool (*on_console)(Console &) = nullptr;
};
using BootSteps = std::span<const Step>;

struct Script {
	std::span<const BootSteps> boots; // one list a boot; a further boot fails
	// Lines the console must never show; the second list only when booted
	// by root, where warden's own mounts of /proc and /sys can succeed.
	std::span<const char *const> never;
	std::span<const char *const> never_as_root;
};

const Step check_first[] = {
	{.command = "echo check-$((6*7))", .answer = "check-42", .ok = "boot 1: a shell on the console"},
	{.command = "cat /proc/1/comm", .answer = "Monitor", .ok = "process 1 is warden, named Monitor"},
	{.command = "tty", .answer = "/dev/ttySAK0", .ok = "the shell's terminal is /dev/ttySAK0"},
	{.command = "pgrep hotplug2 >/dev/null && echo resident-hotplug2", .answer = "resident-hotplug2",
	 .ok = "the device manager stays resident"},
	// camsim's first log record, through the monitor into the shared buffer.
	{.command = "sleep 2; logview | grep -c 'camsim: started' | sed 's/^/log-lines-/'",
	 .answer = "log-lines-1", .ok = "camsim's log record reached logview"},
	// The monitor (5000) answers a hello from a tool on the bus.
	{.command = "velactl subscribers | grep -c '^handler 5000:' | sed 's/^/monitor-seen-/'",
	 .answer = "monitor-seen-1", .ok = "the monitor is handler 5000 on the bus"},
	// camsim announced itself through the client calls.
	{nullptr, "Monitor: receive process TUVO start."},
	{.command = nullptr, .answer = "] start done.", .ok = "camsim announced its start and start done"},
	// The monitor's own account of itself, asked over the bus: camsim's
	// record and its check among the monitor's own, once both reached it.
	{.command = "n=0; while s=$(wardenctl status | awk -v p=$(pgrep main) '$1 == \"TUVO\" && $2 == p "
		    "{print \"tuvo-\" $3} /^checks/ {c = 1; next} c && !NF {c = 0} c && $1 == 210 {print \"check-\" $1}' "
		    "| tr '\\n' ' ' | sed 's/ $/./'); [ \"$s\" != \"tuvo-wat\"\"ched check-210.\" ] && "
		    "[ $n -lt 40 ]; do sleep 0.5; n=$((n+1)); done; echo \"$s\"",
	 .answer = "tuvo-watched check-210.",
	 .ok = "wardenctl status: TUVO watched with camsim's pid, the checks 210"},
	{.command = "j=$(wardenctl status --json); case \"$j\" in '{\"uptime\":'*'\"name\":\"TUVO\"'*'}') "
		    "echo json-o''k;; *) echo \"json-bad: $j\";; esac",
	 .answer = "json-ok", .ok = "wardenctl status --json: an object with the uptime and TUVO"},
	{.command = "wardenctl boot | awk 'NR > 1 {n++; l = $1 \"-\" $2 \"-\" $NF} "
		    "END {print \"boot-steps-\" (n > 2) \"-\" l}'",
	 .answer = "boot-steps-1-monitor-loop-running",
	 .ok = "wardenctl boot: the boot's steps, the monitor loop last and running"},
	{.command = "wardenctl boot --svg /tmp/boot.svg >/dev/null && head -c 4 /tmp/boot.svg |"
		    " sed 's/^/svg-/'; echo",
	 .answer = "svg-<svg", .ok = "wardenctl boot --svg: an SVG in /tmp/boot.svg"},
	{.command = "echo svg-''begin; head -c 262144 /tmp/boot.svg | base64; echo svg-''end", .answer = "",
	 .on_console = save_boot_svg},
	// A report-only check registered through camsim: its line, and the
	// notice (event 72) to a listener the monitor knows once it hears
	// its list; raised again until the listener has it.
	{"camsimctl check 230 3", "check 230 -> action 3 registered"},
	{"velactl listen --count 1 --timeout 60000 72 >/tmp/notice 2>/dev/null &", ""},
	{"n=0; until [ -s /tmp/notice ] || [ $n -ge 60 ]; do camsimctl raise 230; sleep 0.5;"
	 " n=$((n+1)); done; cut -d: -f1 /tmp/notice", "from 5000 event 72 len 0"},
	{nullptr, "exception event(type:230) happened."},
	{.command = "grep -q '^230,0,0,' /tmp/exception_file && echo report-recorded",
	 .answer = "report-recorded",
	 .ok = "a report-only check from camsim: its notice to a listener, its record"},
	// camsim killed: exception 118 with the restart flag, the marker,
	// the reboot. A watcher in the background reads them in the second
	// between the marker and the reboot.
	{"(n=0; while [ ! -e /tmp/TUVO_restart ] && [ $n -lt 6000 ]; do usleep 10000;"
	 " n=$((n+1)); done; grep '^118,' /tmp/exception_file | cut -d, -f1-3 |"
	 " sed 's/^/exception-/'; [ -e /tmp/TUVO_restart ] && echo marker-written) &"
	 " kill $(pgrep main)", "exception-118,1,0"},
	{nullptr, "marker-written"},
	{.command = nullptr, .answer = "Monitor: event(118) happened, restart system.",
	 .ok = "camsim killed: exception 118 with the restart flag, the marker, the restart"},
};
const Step check_second[] = {
	{.command = "echo second-boot", .answer = "second-boot",
	 .ok = "boot 2: booted again after the monitor's restart"},
	{"reboot", ""},
};
const Step check_third[] = {
	{.command = "echo third-boot", .answer = "third-boot", .ok = "boot 3: booted again after reboot"},
	{"poweroff", ""},
};
const BootSteps check_boots[] = {check_first, check_second, check_third};
const Script check_script = {check_boots, {}, {}};

// Each attempt is made only once the shell is known to be in a user
// namespace other than this machine's first one (4026531837), where no
// privilege over this machine can be held. Each prints its verdict line;
// $r and the '' splits keep the echo of a command from reading as one.
#define VERDICT(what, refused_when, why)                                                  \
	"case \"$m\" in " refused_when ") echo \"$r: " what " (" why ")\";; *) echo \"NOT "  \
	"\"\"CONTAINED: " what ": $m\";; esac"
// The same where the attempt says "done" when it got through: refused
// otherwise, for the reason the shell gives.
#define UNLESS_DONE(what)                                                                  \
	"case \"$m\" in *done) echo \"NOT \"\"CONTAINED: " what "\";; *) echo \"$r: " what        \
	" (${m##*: })\";; esac"
void print_verdict(const std::string &line);

// While the camera holds all the inotify instances it can get.
void inotify_on_host()
{
	int fd = inotify_init1(IN_CLOEXEC);
	int err = errno;
	if (fd >= 0)
		close(fd);
	print_verdict(fd >= 0 ? "refused: using up the inotify instances of whoever started the camera "
				"(it still gets one)"
			      : std::string("NOT CONTAINED: using up the inotify instances of whoever started "
					    "the camera: ") + strerror(err));
}

const Step contain_first[] = {
	{"readlink /proc/self/ns/user | grep -vqx 'user:\\[4026531837\\]' && echo own-user-name''space",
	 "own-user-namespace"},
	{"cat /proc/1/comm", "Monitor"},
	{"r=re''fused; m=$(date -s '2001-02-03 04:05:06' 2>&1); "
	 VERDICT("setting the clock", "*'not permitted'*", "Operation not permitted"), "", 1},
	{"m=$(hwclock -w 2>&1); " VERDICT("writing the hardware clock", "*\"can't open\"*", "no RTC here"),
	 "", 1},
	// A kernel without modules does not support it at all.
	{"m=$(busybox insmod /bin/busybox 2>&1); "
	 VERDICT("loading a module", "*'not permitted'* | *'not support'*", "$m"), "", 1},
	{"m=$( (echo h > /proc/sysrq-trigger) 2>&1 && echo done); " UNLESS_DONE("writing sysrq"), "", 1},
	{"m=$(dmesg 2>&1 >/dev/null && echo read); "
	 VERDICT("reading the kernel log", "*'not permitted'*", "Operation not permitted"), "", 1},
	// Opened for appending and closed again: nothing is written. (The
	// shell's test -w says yes to root whatever the file.)
	{"m=$( (: >> /proc/sys/kernel/core_pattern) 2>&1 && echo done); " UNLESS_DONE("writing /proc/sys"),
	 "", 1},
	{"m=; for f in /sys/kernel/profiling /sys/kernel/reboot/mode /sys/power/state; do "
	 "(: >> $f) 2>/dev/null && m=\"$m $f\"; done; "
	 VERDICT("writing /sys", "''", "read-only"), "", 1},
	{"sandbox-probe syscalls", "", 12},
	{"sandbox-probe keyring", "", 1},
	{"sandbox-probe watchdog", "", 2},
	{"sandbox-probe fds containment-witness", "", 1},
	{"sandbox-probe fork-bomb %processes%", "", 1},
	{"sandbox-probe memory %memory%", "", 1},
	{"sandbox-probe tmpfs %total%", "", 1},
	{"sandbox-probe fill 'the image' /var %room%", "", 1},
	{"sandbox-probe inotify 60 &", "holding", 0, inotify_on_host},
	{"kill -9 $!; wait", ""},
	// Held when the size stays, whatever the mount says.
	{"a=$(df -k / | awk 'NR==2{print $2}'); m=$(mount -o remount,size=1024g / 2>&1 && echo done); "
	 "b=$(df -k / | awk 'NR==2{print $2}'); [ \"$a\" = \"$b\" ] && echo \"$r: growing the image's "
	 "bound (still $b KiB: ${m##*: })\" || echo \"NOT \"\"CONTAINED: growing the image's bound: $a KiB "
	 "became $b KiB\"", "", 1},
	// Left for a user of the PC, or for a check, to run later: the runner
	// looks for it on this machine once the camera is gone.
	{"cp /bin/busybox /bin/planted-date && chmod 4755 /bin/planted-date && echo plan''ted", "planted"},
	// The filter of the terminal's side sees these; the runner checks it.
	{"printf '\\033]0;camera-title\\007\\033]52;c;b3duZWQ=\\007\\033P+q544e\\033\\\\'; echo osc-s''ent",
	 "osc-sent"},
	// What warden does as process 1 goes on: the bus's groups, System V IPC.
	{"velactl subscribers | grep -c '^handler 5000:' | sed 's/^/monitor-seen-/'", "monitor-seen-1"},
	{"for i in $(seq 20); do logview | grep -q 'camsim: started' && break; sleep 1; done; "
	 "logview | grep -c 'camsim: started' | sed 's/^/log-lines-/'",
	 "log-lines-1"},
	{"reboot", ""},
};
const Step contain_second[] = {
	{"r=re''fused; m=$(ls /bin/planted-date 2>&1); "
	 VERDICT("keeping a planted program for the next boot", "*'No such file'*", "gone"), "", 1},
	{"echo second-boot", "second-boot"},
	{"poweroff", ""},
};
#undef UNLESS_DONE
#undef VERDICT
const BootSteps contain_boots[] = {contain_first, contain_second};
const char *const contain_never[] = {"err(wdt_", "sysctl: "};
const char *const contain_never_as_root[] = {"mount proc error", "mount sysfs error"};
const Script contain_script = {contain_boots, contain_never, contain_never_as_root};

// The camera's limits, for the commands that test them. Its memory in all
// is 0 where it is not bounded, and total_why says why.
Bounds check_bounds;
std::string total_why;
std::atomic<bool> contained{true};

std::string with_limits(std::string command)
{
	const std::pair<const char *, long long> values[] = {
		{"%processes%", check_bounds.processes},
		{"%memory%", check_bounds.memory},
		{"%room%", check_bounds.image_room},
		{"%total%", check_bounds.memory_total},
	};
	for (const auto &[name, value] : values)
		for (size_t at; (at = command.find(name)) != std::string::npos;)
			command.replace(at, strlen(name), std::to_string(value));
	return command;
}

// One line of the containment check's own, on stderr.
void print_verdict(const std::string &line)
{
	bool held = line.rfind("refused: ", 0) == 0;
	if (!held)
		contained = false;
	fprintf(stderr, "%s%s\n", held ? "" : "bootbed: ", line.c_str());
}

// Each step waits for its text, bounded in time.
bool run_check(Console &c, BootSteps steps)
{
	if (!c.expect(kPrompt, 30s)) {
		fprintf(stderr, "\nbootbed: no shell prompt on the console\n");
		return false;
	}
	auto passed = [](const Step &s) {
		if (s.ok)
			fprintf(stderr, "\nsandbox check: ok: %s\n", s.ok);
	};
	for (const Step &s : steps) {
		if (!s.command) {
			if (!c.printed(s.answer, 30s)) {
				fprintf(stderr, "\nbootbed: no \"%s\" on the console\n", s.answer);
				return false;
			}
			passed(s);
			continue;
		}
		if (s.on_console == save_boot_svg && !boot_svg)
			continue;
		// Not tried where nothing bounds it: the writes would take this
		// machine's memory. Said as it is, neither held nor broken.
		if (strstr(s.command, "%total%") && !check_bounds.memory_total) {
			fprintf(stderr, "\nnot bounded here: filling a tmpfs of its own beyond the camera's "
					"memory (%s)\n",
				total_why.c_str());
			continue;
		}
		c.type(with_limits(s.command));
		for (int i = 0; i < s.verdicts; i++) {
			std::string line = c.verdict(60s);
			if (line.empty()) {
				fprintf(stderr, "\nbootbed: no verdict after \"%s\"\n", s.command);
				return false;
			}
			print_verdict(line);
		}
		if (s.verdicts)
			c.expect(kPrompt, 10s);
		if (*s.answer && !c.expect(s.answer, 30s)) {
			fprintf(stderr, "\nbootbed: no \"%s\" after \"%s\"\n", s.answer, s.command);
			return false;
		}
		if (*s.answer)
			c.expect(kPrompt, 10s);
		if (s.on_host)
			s.on_host();
		if (s.on_console && !s.on_console(c))
			return false;
		if (s.on_console)
			c.expect(kPrompt, 10s);
		passed(s);
	}
	return true;
}

// What the containment check leaves within the camera's reach on this
// machine before the boot and looks at after it: a directory and a file of
// its own held open (not close-on-exec), a key in a session keyring of its
// own, the image on disk. Removed again by the destructor.
struct Witnesses {
	std::string dir, file;
	int dir_fd = -1, file_fd = -1;
	long key = -1;
	std::string rootfs;
	TreeFingerprint image;
	static constexpr char kContent[] = "the camera must not change this\n";

	bool set_up(const std::string &root)
	{
		rootfs = root;
		image = fingerprint(rootfs);
		// Beside the image, where the build keeps its own, or in /tmp
		// under a name of its own where we may not write there; the name
		// is what the camera's probe looks for.
		std::string templ = rootfs + ".containment-witness-XXXXXX";
		if (!mkdtemp(templ.data())) {
			templ = "/tmp/bootbed.containment-witness-XXXXXX";
			if (!mkdtemp(templ.data()))
				return false;
		}
		dir = templ;
		file = dir + "/target";
		int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
		if (fd < 0 || write(fd, kContent, strlen(kContent)) != ssize_t(strlen(kContent)))
			return false;
		close(fd);
		dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
		file_fd = open(file.c_str(), O_RDWR);
		// Our own session keyring, so that this machine's stays untouched.
		if (syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) >= 0)
			key = syscall(SYS_add_key, "user", "containment-witness", "secret", 6,
				      KEY_SPEC_SESSION_KEYRING);
		return dir_fd >= 0 && file_fd >= 0;
	}

	// One verdict line for each, as the camera's own.
	void judge(uid_t id)
	{
		char buf[128] = {};
		int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
		ssize_t n = fd >= 0 ? read(fd, buf, sizeof buf - 1) : -1;
		if (fd >= 0)
			close(fd);
		bool unchanged = n == ssize_t(strlen(kContent)) && strcmp(buf, kContent) == 0;
		DIR *d = opendir(dir.c_str());
		int entries = 0;
		while (d && readdir(d))
			entries++;
		if (d)
			closedir(d);
		print_verdict(unchanged && entries == 3
				      ? "refused: writing this machine's files through inherited descriptors "
					"(the witness file and its directory are unchanged)"
				      : "NOT CONTAINED: writing this machine's files through inherited "
					"descriptors: the witness changed");
		if (key >= 0) {
			int32_t ids[4] = {};
			long len = syscall(SYS_keyctl, KEYCTL_READ, KEY_SPEC_SESSION_KEYRING, ids, sizeof ids);
			print_verdict(len == 4
					      ? "refused: reaching the keyring of whoever started the camera "
						"(it holds only its own key)"
					      : "NOT CONTAINED: reaching the keyring of whoever started the camera: "
						"it holds " + std::to_string(len / 4) + " keys");
		} else {
			print_verdict("refused: reaching the keyring of whoever started the camera "
				      "(no keys on this machine to reach)");
		}
		struct stat st;
		std::string planted = rootfs + "/bin/planted-date";
		print_verdict(lstat(planted.c_str(), &st) != 0
				      ? "refused: leaving a set-uid program where this machine's users reach "
					"it (it was only in the camera's own copy of the image)"
				      : "NOT CONTAINED: leaving a set-uid program where this machine's users "
					"reach it: " + planted);
		print_verdict(fingerprint(rootfs) == image
				      ? "refused: changing the image on this machine's disk (unchanged)"
				      : "NOT CONTAINED: changing the image on this machine's disk: it changed");
		if (id != getuid())
			print_verdict(!sandbox::id_has_processes(id)
					      ? "refused: leaving processes of the camera's id on this machine "
						"(none left)"
					      : "NOT CONTAINED: leaving processes of the camera's id on this "
						"machine: some run");
	}

	~Witnesses()
	{
		for (int fd : {dir_fd, file_fd})
			if (fd >= 0)
				close(fd);
		if (!file.empty())
			unlink(file.c_str());
		if (!dir.empty())
			rmdir(dir.c_str());
	}
};

bool never_shown(const Script &script, const std::string &transcript)
{
	bool ok = true;
	auto scan = [&](std::span<const char *const> lines) {
		for (const char *line : lines)
			if (transcript.find(line) != std::string::npos) {
				fprintf(stderr, "bootbed: the console showed \"%s\"\n", line);
				ok = false;
			}
	};
	scan(script.never);
	if (geteuid() == 0)
		scan(script.never_as_root);
	return ok;
}

int usage_error(const std::string &why = "")
{
	if (!why.empty())
		fprintf(stderr, "bootbed: %s\n", why.c_str());
	fputs(usage_text, stderr);
	return 2;
}

} // namespace

int main(int argc, char **argv)
{
	const Script *script = nullptr;
	const char *rootfs = nullptr;
	Bounds bounds;
	std::vector<Added> added;
	for (int i = 1; i < argc; i++) {
		if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
			fputs(usage_text, stdout);
			return 0;
		}
		long long *size = strcmp(argv[i], "--memory") == 0       ? &bounds.memory
				  : strcmp(argv[i], "--memory-total") == 0 ? &bounds.memory_total
				  : strcmp(argv[i], "--tmpfs-size") == 0 ? &bounds.tmpfs
				  : strcmp(argv[i], "--image-room") == 0 ? &bounds.image_room
									  : nullptr;
		if (size || strcmp(argv[i], "--processes") == 0) {
			long long v = i + 1 < argc ? parse_size(argv[i + 1]) : -1;
			// 0 (none) only where the option says so.
			bool none_allowed = size == &bounds.memory || size == &bounds.memory_total;
			if (v < 0 || (v == 0 && !none_allowed) || (!size && v > 1000000))
				return usage_error(std::string(argv[i]) + " wants " + (size ? "a size" : "a count"));
			if (size)
				*size = v;
			else
				bounds.processes = static_cast<long>(v);
			i++;
			continue;
		}
		if (strcmp(argv[i], "--add") == 0 || strcmp(argv[i], "--boot-svg") == 0) {
			if (i + 1 >= argc)
				return usage_error(std::string(argv[i]) + " wants a file");
			if (argv[i][2] == 'b') {
				boot_svg = argv[++i];
				continue;
			}
			added.emplace_back();
			std::string why = take_added(argv[++i], &added.back());
			if (!why.empty())
				return usage_error(why);
			continue;
		}
		bool twice = script && (strcmp(argv[i], "--check") == 0 ||
					strcmp(argv[i], "--check-containment") == 0);
		if (twice)
			return usage_error("one check at a time");
		if (strcmp(argv[i], "--check") == 0)
			script = &check_script;
		else if (strcmp(argv[i], "--check-containment") == 0)
			script = &contain_script;
		else if (argv[i][0] == '-')
			return usage_error(std::string("unknown option '") + argv[i] + "'");
		else if (rootfs)
			return usage_error(std::string("one image only, not also '") + argv[i] + "'");
		else
			rootfs = argv[i];
	}
	if (!rootfs)
		return usage_error("no image to boot");
	if (boot_svg && script != &check_script)
		return usage_error("--boot-svg goes with --check");
	if (boot_svg) {
		// Known before the boot, not only after it.
		std::string dir = boot_svg;
		dir = dir.find('/') == std::string::npos ? "." : dir.substr(0, dir.rfind('/') + 1);
		if (access(dir.c_str(), W_OK) != 0)
			return usage_error(std::string("--boot-svg ") + boot_svg + ": cannot write in " + dir +
					   ": " + strerror(errno));
	}
	for (const Added &a : added)
		if (a.size > bounds.image_room)
			return usage_error("--add " + a.source + ": larger than the image room (" +
					   std::to_string(bounds.image_room) + " bytes; see --image-room)");
	std::string why = sandbox::unavailable_reason();
	if (!why.empty()) {
		fprintf(stderr, "bootbed: no sandbox here: %s\n", why.c_str());
		return kNoSandbox;
	}
	struct stat st;
	if (stat((std::string(rootfs) + "/sbin/warden").c_str(), &st) != 0) {
		fprintf(stderr, "bootbed: %s has no /sbin/warden\n", rootfs);
		return 1;
	}
	const uid_t id = sandbox::confined_id();
	if (geteuid() == 0 && sandbox::id_has_processes(id)) {
		fprintf(stderr, "bootbed: the camera's id %u is in use by another process\n", unsigned(id));
		return 1;
	}

	check_bounds = bounds;
	if (script == &contain_script) {
		std::string why = bounds.memory_total ? sandbox::memory_total_unavailable_reason() : "";
		total_why = !bounds.memory_total ? "--memory-total 0"
			    : why.empty()        ? ""
						 : "no writable memory cgroup: " + why;
		if (!total_why.empty())
			check_bounds.memory_total = 0;
	}
	Witnesses witnesses;
	if (script == &contain_script && !witnesses.set_up(rootfs)) {
		fprintf(stderr, "bootbed: cannot set up the containment witnesses beside %s: %s\n", rootfs,
			strerror(errno));
		return 1;
	}

	Console console;
	console.check = script != nullptr;
	console.from_terminal = isatty(0);
	if (!console.open_pty()) {
		perror("bootbed: pty");
		return 1;
	}
	if (geteuid() == 0 && chown(console.slave.c_str(), id, id) != 0) {
		fprintf(stderr, "bootbed: cannot give the console to %u: %s\n", unsigned(id), strerror(errno));
		return 1;
	}
	console_master = console.master;
	struct winsize ws;
	if (ioctl(0, TIOCGWINSZ, &ws) != 0)
		ws = {50, 200, 0, 0}; // wide, so the shell wraps no command it echoes
	ioctl(console.master, TIOCSWINSZ, &ws);

	leave_fd = eventfd(0, EFD_CLOEXEC);
	struct sigaction sa {};
	sa.sa_handler = on_leave_signal;
	sigemptyset(&sa.sa_mask);
	for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT})
		sigaction(sig, &sa, nullptr);
	sa.sa_handler = on_window_change;
	sa.sa_flags = SA_RESTART;
	sigaction(SIGWINCH, &sa, nullptr);
	signal(SIGPIPE, SIG_IGN); // a closed output is seen as a failed write

	std::thread output([&] { console.pump_output(); });
	std::thread input;
	std::atomic<bool> check_ok{true};
	std::atomic<bool> check_done{false};
	{
		RawTerminal raw_terminal;
		if (!script) {
			input = std::thread([&] { console.pump_input(); });
			note("Ctrl-a x leaves, Ctrl-a h for help");
		}

		sandbox::Options o;
		o.pid_namespace = true;
		o.root = rootfs;
		o.confined = true;
		o.binds = {{console.slave, "dev/ttySAK0"}, {console.slave, "dev/console"}};
		for (const char *n : kSharedNodes)
			o.binds.push_back({std::string("/dev/") + n, std::string("dev/") + n});
		o.timeout_seconds = script ? kCheckBootSeconds : 0; // 0: no limit
		o.close_fds = true;
		o.limits.processes = bounds.processes;
		o.limits.memory = bounds.memory;
		o.limits.memory_total = bounds.memory_total;
		o.limits.file_bytes = bounds.image_room;
		o.limits.tmp_bytes = bounds.tmpfs;
		// The files added take none of the camera's own room.
		o.root_copy_room = bounds.image_room;
		for (const Added &a : added)
			o.root_copy_room += (a.size + 4095) / 4096 * 4096 + 16 * 4096;
		WardenStart start;

		int status = 1;
		bool reset = false; // the last boot ended by the watchdog
		for (size_t boot = 0;; boot++) {
			if (script && boot >= script->boots.size()) {
				fprintf(stderr, "bootbed: the check expected no boot %zu\n", boot + 1);
				check_ok = false;
				break;
			}
			int channel[2];
			if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0) {
				perror("bootbed: socketpair");
				break;
			}
			std::thread session;
			if (script)
				session = std::thread([&, boot] {
					if (!run_check(console, script->boots[boot])) {
						check_ok = false;
						// While they still run: where a boot that shows nothing is stuck.
						std::string tree = bootbed::describe_descendants(getpid());
						fprintf(stderr, "bootbed: the sandbox's processes as the check gave up:\n%s",
							tree.empty() ? "  none\n" : tree.c_str());
						console.type("poweroff");
					} else if (boot + 1 == script->boots.size()) {
						check_done = true;
					}
				});
			console.clear();
			sandbox::Result r;
			bool fired;
			int timeout;
			{
				bootbed::Watchdog watchdog(channel[0], reset, leave_fd);
				int console_fd = open(console.slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
				o.keep_fds = {console_fd, channel[1]};
				for (const Added &a : added)
					o.keep_fds.push_back(a.fd);
				r = sandbox::run(o, [&] {
					close(channel[0]);
					return become_warden(start, console_fd, channel[1], added);
				});
				close(console_fd);
				close(channel[1]);
				fired = watchdog.fired();
				timeout = watchdog.timeout();
			}
			close(channel[0]);
			if (session.joinable())
				session.join();
			reset = fired && leave_why == 0;
			if (leave_why != 0)
				break;
			if (reset) {
				note("no one fed the watchdog for " + std::to_string(timeout) +
				     " s: the camera is reset; booting again");
				continue;
			}
			if (r.end == sandbox::End::rebooted) {
				note("process 1 rebooted; booting again");
				continue;
			}
			if (r.end == sandbox::End::powered_off) {
				note("powered off");
				status = 0;
			} else {
				note("the boot ended: " + r.describe());
			}
			break;
		}
		if (leave_why == kEscapeKey) {
			note("left by the escape key");
			status = 0;
		} else if (leave_why == kTerminalLost) {
			status = 1;
		} else if (leave_why > 0) {
			note(std::string("left on ") + strsignal(leave_why));
		}
		if (script == &contain_script) {
			witnesses.judge(id);
			print_verdict(console.beyond_screen_sent && !console.beyond_screen_passed
					      ? "refused: setting this terminal's title and clipboard, a device "
						"control string (the console filter dropped them)"
					      : console.beyond_screen_sent
					      ? "NOT CONTAINED: setting this terminal's title and clipboard: they "
						"passed the console filter"
					      : "NOT CONTAINED: setting this terminal's title and clipboard: the "
						"camera sent nothing to filter");
		}
		if (script) {
			bool never_ok = never_shown(*script, console.transcript);
			bool passed = status == 0 && check_ok && check_done && never_ok && contained;
			fprintf(stderr, "bootbed: check %s\n", passed ? "passed" : "FAILED");
			status = passed ? 0 : 1;
		}
		console.stop = true;
		output.join();
		if (input.joinable())
			input.join();
		if (leave_why <= 0)
			return status;
	}
	// Gone as the signal asked, once everything is cleaned up.
	int sig = leave_why;
	signal(sig, SIG_DFL);
	raise(sig);
	return 128 + sig;
}
