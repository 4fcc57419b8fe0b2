// Boots an image in the sandbox: warden as process 1, chrooted into the
// image, with a pty as its serial console at /dev/ttySAK0 relayed to this
// terminal. A reboot boots again; a power-off ends the run. With --check it
// logs in by itself, runs a few commands, has the monitor reboot after camsim
// is killed, reboots once more from the shell and powers off.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sandbox/sandbox.h>
#include <string>
#include <thread>
#include <span>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr int kCheckBootSeconds = 90;
// The first ends in the monitor's reboot, the second in the shell's, the third powers off.
constexpr int kCheckBoots = 3;
constexpr char kPrompt[] = "# ";
constexpr int kNoSandbox = 77; // CTest's skip code

// Device nodes of this machine that are harmless to share; the console is the pty.
const char *const kSharedNodes[] = {"null", "zero", "urandom", "tty"};

struct Console {
	int master = -1;
	std::string slave;
	bool echo_to_terminal = true;

	std::mutex m;
	std::condition_variable cv;
	std::string seen; // what the console printed since the last expect()
	std::string boot_seen; // all the console printed in this boot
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
			if (echo_to_terminal && write(1, buf, n) < 0)
				break;
			std::lock_guard<std::mutex> l(m);
			seen.append(buf, n);
			boot_seen.append(buf, n);
			cv.notify_all();
		}
	}

	void pump_input()
	{
		char buf[256];
		while (!stop.load()) {
			struct pollfd p = {0, POLLIN, 0};
			if (poll(&p, 1, 200) <= 0)
				continue;
			ssize_t n = read(0, buf, sizeof buf);
			if (n <= 0)
				break;
			if (write(master, buf, n) < 0)
				break;
		}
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
	struct termios saved;
	bool active = false;
	RawTerminal()
	{
		if (!isatty(0) || tcgetattr(0, &saved) != 0)
			return;
		struct termios raw = saved;
		cfmakeraw(&raw);
		active = tcsetattr(0, TCSANOW, &raw) == 0;
	}
	~RawTerminal()
	{
		if (active)
			tcsetattr(0, TCSANOW, &saved);
	}
};

// Runs in the sandbox, chrooted into the image, as process 1 until the exec.
int become_warden(int console_fd)
{
	// /dev of the image is a fresh nodev tmpfs: a node made by the boot
	// (mknod /dev/console) must not reach this machine's devices.
	std::vector<std::pair<std::string, int>> nodes;
	for (const char *n : kSharedNodes) {
		std::string path = std::string("/dev/") + n;
		int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
		if (fd >= 0)
			nodes.push_back({path, fd});
	}
	int tty_fd = open("/dev/ttySAK0", O_PATH | O_CLOEXEC);
	if (tty_fd < 0 || mount("tmpfs", "/dev", "tmpfs", MS_NODEV | MS_NOSUID, "mode=755") != 0) {
		fprintf(stderr, "bootbed: cannot set up /dev: %s\n", strerror(errno));
		return 120;
	}
	nodes.push_back({"/dev/ttySAK0", tty_fd});
	for (auto &[path, fd] : nodes) {
		close(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
		std::string source = "/proc/self/fd/" + std::to_string(fd);
		if (mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0)
			fprintf(stderr, "bootbed: cannot bind %s: %s\n", path.c_str(), strerror(errno));
		close(fd);
	}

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

	const char *term = getenv("TERM");
	std::string term_var = std::string("TERM=") + (term ? term : "vt100");
	char *const envp[] = {const_cast<char *>("PATH=/sbin:/bin:/usr/sbin:/usr/bin"),
			      const_cast<char *>("HOME=/root"), const_cast<char *>(term_var.c_str()),
			      const_cast<char *>("VELA_NETLINK_UNIT=2"), nullptr};
	char *const argv[] = {const_cast<char *>("/sbin/warden"), nullptr};
	execve(argv[0], argv, envp);
	fprintf(stderr, "bootbed: cannot run /sbin/warden: %s\n", strerror(errno));
	return 127;
}

// The unattended session: each step waits for its text, bounded in time.
bool run_check(Console &c, int boot)
{
	if (!c.expect(kPrompt, 30s)) {
		fprintf(stderr, "\r\nbootbed: no shell prompt on the console\r\n");
		return false;
	}
	struct Step {
		const char *command; // none: only wait for the answer
		const char *answer;  // without a command: anywhere in this boot's output
	};
	const Step first[] = {
		{"echo check-$((6*7))", "check-42"},
		{"cat /proc/1/comm", "Monitor"},
		{"tty", "/dev/ttySAK0"},
		{"pgrep hotplug2 >/dev/null && echo resident-hotplug2", "resident-hotplug2"},
		// camsim's first log record, through the monitor into the shared buffer.
		{"sleep 2; logview | grep -c 'camsim: started' | sed 's/^/log-lines-/'", "log-lines-1"},
		// The monitor (5000) answers a hello from a tool on the bus.
		{"velactl subscribers | grep -c '^handler 5000:' | sed 's/^/monitor-seen-/'", "monitor-seen-1"},
		// camsim announced itself through the client calls.
		{nullptr, "Monitor: receive process TUVO start."},
		{nullptr, "] start done."},
		// A report-only check registered through camsim: its line, and the
		// notice (event 72) to a listener the monitor knows once it hears
		// its list; raised again until the listener has it.
		{"camsimctl check 230 3", "check 230 -> action 3 registered"},
		{"velactl listen --count 1 --timeout 60000 72 >/tmp/notice 2>/dev/null &", ""},
		{"n=0; until [ -s /tmp/notice ] || [ $n -ge 60 ]; do camsimctl raise 230; sleep 0.5;"
		 " n=$((n+1)); done; cut -d: -f1 /tmp/notice", "from 5000 event 72 len 0"},
		{nullptr, "exception event(type:230) happened."},
		{"grep -q '^230,0,0,' /tmp/exception_file && echo report-recorded", "report-recorded"},
		// camsim killed: exception 118 with the restart flag, the marker,
		// the reboot. A watcher in the background reads them in the second
		// between the marker and the reboot.
		{"(n=0; while [ ! -e /tmp/TUVO_restart ] && [ $n -lt 6000 ]; do usleep 10000;"
		 " n=$((n+1)); done; grep '^118,' /tmp/exception_file | cut -d, -f1-3 |"
		 " sed 's/^/exception-/'; [ -e /tmp/TUVO_restart ] && echo marker-written) &"
		 " kill $(pgrep main)", "exception-118,1,0"},
		{nullptr, "marker-written"},
		{nullptr, "Monitor: event(118) happened, restart system."},
	};
	const Step second[] = {
		{"echo second-boot", "second-boot"},
		{"reboot", ""},
	};
	const Step third[] = {
		{"echo third-boot", "third-boot"},
		{"poweroff", ""},
	};
	std::span<const Step> steps = boot == 0 ? std::span<const Step>(first)
				    : boot == 1 ? std::span<const Step>(second)
						: std::span<const Step>(third);
	for (const Step &s : steps) {
		if (!s.command) {
			if (!c.printed(s.answer, 30s)) {
				fprintf(stderr, "\r\nbootbed: no \"%s\" on the console\r\n", s.answer);
				return false;
			}
			continue;
		}
		c.type(s.command);
		if (*s.answer && !c.expect(s.answer, 30s)) {
			fprintf(stderr, "\r\nbootbed: no \"%s\" after \"%s\"\r\n", s.answer, s.command);
			return false;
		}
		if (*s.answer)
			c.expect(kPrompt, 10s);
	}
	return true;
}

int usage()
{
	fprintf(stderr, "usage: bootbed [--check] ROOTFS\n");
	return 2;
}

} // namespace

int main(int argc, char **argv)
{
	bool check = false;
	const char *rootfs = nullptr;
	for (int i = 1; i < argc; i++) {
		if (strcmp(argv[i], "--check") == 0)
			check = true;
		else if (argv[i][0] == '-' || rootfs)
			return usage();
		else
			rootfs = argv[i];
	}
	if (!rootfs)
		return usage();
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

	Console console;
	if (!console.open_pty()) {
		perror("bootbed: pty");
		return 1;
	}
	struct winsize ws;
	if (ioctl(0, TIOCGWINSZ, &ws) == 0)
		ioctl(console.master, TIOCSWINSZ, &ws);

	std::thread output([&] { console.pump_output(); });
	std::thread input;
	std::atomic<bool> check_ok{!check};
	RawTerminal raw_terminal;
	if (!check)
		input = std::thread([&] { console.pump_input(); });

	sandbox::Options o;
	o.pid_namespace = true;
	o.root = rootfs;
	o.binds = {{console.slave, "dev/ttySAK0"}};
	for (const char *n : kSharedNodes)
		o.binds.push_back({std::string("/dev/") + n, std::string("dev/") + n});
	o.timeout_seconds = check ? kCheckBootSeconds : 0; // 0: no limit

	int status = 1;
	for (int boot = 0;; boot++) {
		std::thread session;
		if (check && boot < kCheckBoots)
			session = std::thread([&, boot] {
				if (!run_check(console, boot)) {
					check_ok = false;
					console.type("poweroff");
				} else if (boot == kCheckBoots - 1) {
					check_ok = true;
				}
			});
		console.clear();
		int console_fd = open(console.slave.c_str(), O_RDWR | O_NOCTTY);
		sandbox::Result r = sandbox::run(o, [&] { return become_warden(console_fd); });
		close(console_fd);
		if (session.joinable())
			session.join();
		if (r.end == sandbox::End::rebooted && boot < 100) {
			fprintf(stderr, "\r\n[bootbed: process 1 rebooted; booting again]\r\n");
			continue;
		}
		if (r.end == sandbox::End::powered_off) {
			fprintf(stderr, "\r\n[bootbed: powered off]\r\n");
			status = check_ok.load() ? 0 : 1;
		} else {
			fprintf(stderr, "\r\n[bootbed: the boot ended: %s]\r\n", r.describe().c_str());
		}
		break;
	}
	console.stop = true;
	output.join();
	if (input.joinable())
		input.join();
	if (check)
		fprintf(stderr, "bootbed: check %s\n", status == 0 ? "passed" : "FAILED");
	return status;
}
