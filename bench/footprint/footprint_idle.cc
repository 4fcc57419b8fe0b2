// Boots a process 1 in the sandbox (warden in the sandbox image, or busybox
// init in a root of its own), lets it settle, and prints its resident memory
// and how often its threads woke over ten seconds (the growth of their
// voluntary switches, from /proc/PID/task/*/sched).
//   footprint_idle warden ROOTFS
//   footprint_idle busybox-init BUSYBOX WORKDIR
#include <sandbox/sandbox.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Device nodes of this machine that are harmless to share; the console is a pty.
const char *const kSharedNodes[] = {"null", "zero", "urandom", "tty"};

struct Boot {
	std::string root, program, console; // console: path inside the root
	std::vector<std::string> env;
};

// In the sandbox, chrooted: /dev becomes a fresh nodev tmpfs holding only the
// shared nodes and the console, so nothing the boot creates there reaches
// this machine's devices; then the program runs as process 1.
int become(const Boot &b, int console_fd)
{
	std::vector<std::pair<std::string, int>> nodes;
	for (const char *n : kSharedNodes)
		nodes.push_back({std::string("/dev/") + n,
				 open((std::string("/dev/") + n).c_str(), O_PATH | O_CLOEXEC)});
	nodes.push_back({b.console, open(b.console.c_str(), O_PATH | O_CLOEXEC)});
	if (nodes.back().second < 0 ||
	    mount("tmpfs", "/dev", "tmpfs", MS_NODEV | MS_NOSUID, "mode=755") != 0) {
		fprintf(stderr, "footprint: cannot set up /dev: %s\n", strerror(errno));
		return 120;
	}
	for (auto &[path, fd] : nodes) {
		if (fd < 0)
			continue;
		close(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
		const std::string source = "/proc/self/fd/" + std::to_string(fd);
		if (mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0)
			return 121;
		close(fd);
	}
	for (int sig = 1; sig < NSIG; sig++)
		signal(sig, SIG_DFL);
	sigset_t none;
	sigemptyset(&none);
	sigprocmask(SIG_SETMASK, &none, nullptr);
	prctl(PR_SET_PDEATHSIG, SIGKILL);
	setsid();
	for (int fd = 0; fd < 3; fd++)
		dup2(console_fd, fd);
	std::vector<char *> envp;
	for (const std::string &e : b.env)
		envp.push_back(const_cast<char *>(e.c_str()));
	envp.push_back(nullptr);
	char *const argv[] = {const_cast<char *>(b.program.c_str()), nullptr};
	execve(argv[0], argv, envp.data());
	return 127;
}

std::string read_file(const std::string &path)
{
	std::ifstream f(path);
	std::stringstream s;
	s << f.rdbuf();
	return s.str();
}

// The value after "key:" in a /proc text, or -1.
long field(const std::string &text, const std::string &key)
{
	const size_t at = text.find("\n" + key);
	if (at == std::string::npos)
		return -1;
	const size_t colon = text.find(':', at);
	return colon == std::string::npos ? -1 : strtol(text.c_str() + colon + 1, nullptr, 10);
}

pid_t parent_of(pid_t pid)
{
	return static_cast<pid_t>(field("\n" + read_file("/proc/" + std::to_string(pid) + "/status"),
					"PPid"));
}

// The host pid of a process 1 of a PID namespace that descends from us.
pid_t find_process_one()
{
	DIR *d = opendir("/proc");
	pid_t found = -1;
	while (dirent *e = d ? readdir(d) : nullptr) {
		const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
		if (pid <= 0)
			continue;
		const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
		const size_t at = status.find("NSpid:");
		if (at == std::string::npos)
			continue;
		std::istringstream ids(status.substr(at + 6, status.find('\n', at) - at - 6));
		std::vector<long> v;
		for (long id; ids >> id;)
			v.push_back(id);
		if (v.size() < 2 || v.back() != 1)
			continue;
		for (pid_t p = pid, hops = 0; p > 1 && hops < 8; p = parent_of(p), hops++)
			if (p == getpid())
				found = pid;
	}
	if (d)
		closedir(d);
	return found;
}

// Voluntary switches of all threads of pid: each is a sleep that a wake-up ended.
long wakeups(pid_t pid)
{
	const std::string dir = "/proc/" + std::to_string(pid) + "/task";
	DIR *d = opendir(dir.c_str());
	long sum = 0;
	while (dirent *e = d ? readdir(d) : nullptr)
		if (e->d_name[0] != '.')
			sum += field("\n" + read_file(dir + "/" + e->d_name + "/sched"),
				     "nr_voluntary_switches");
	if (d)
		closedir(d);
	return sum;
}

int measure(const char *label, const Boot &b)
{
	const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
	if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
		return 1;
	const std::string slave = ptsname(master);
	std::atomic<bool> stop{false};
	// The console's output is read and dropped, so the boot never blocks on it.
	std::thread drain([&] {
		char buf[4096];
		while (!stop) {
			pollfd p{master, POLLIN, 0};
			if (poll(&p, 1, 100) > 0 && read(master, buf, sizeof buf) <= 0)
				std::this_thread::sleep_for(20ms);
		}
	});
	sandbox::Options o;
	o.pid_namespace = true;
	o.root = b.root;
	o.binds = {{slave, b.console.substr(1)}};
	for (const char *n : kSharedNodes)
		o.binds.push_back({std::string("/dev/") + n, std::string("dev/") + n});
	o.timeout_seconds = 60;
	const int console_fd = open(slave.c_str(), O_RDWR | O_NOCTTY);
	sandbox::Result result;
	std::thread boot([&] { result = sandbox::run(o, [&] { return become(b, console_fd); }); });

	pid_t one = -1;
	for (int i = 0; i < 100 && one < 0; i++) {
		std::this_thread::sleep_for(50ms);
		one = find_process_one();
	}
	int rc = 1;
	if (one > 0) {
		std::this_thread::sleep_for(5s); // let the boot settle
		const long before = wakeups(one);
		const auto t0 = std::chrono::steady_clock::now();
		std::this_thread::sleep_for(10s);
		const long after = wakeups(one);
		const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
		const std::string status = read_file("/proc/" + std::to_string(one) + "/status");
		printf("%-14s VmRSS %5ld KiB, %2ld threads, %6.1f wake-ups/s over %.0f s while idle\n",
		       label, field("\n" + status, "VmRSS"), field("\n" + status, "Threads"),
		       double(after - before) / secs, secs);
		rc = 0;
		kill(one, SIGKILL); // ours: the namespace's process 1, which takes the rest with it
	} else {
		printf("%-14s did not start\n", label);
	}
	boot.join();
	close(console_fd);
	stop = true;
	drain.join();
	close(master);
	return rc;
}

// A root holding busybox alone, with an inittab that asks for one console
// shell, as warden starts one.
bool make_busybox_root(const std::string &busybox, const std::string &root)
{
	for (const char *d : {"", "/bin", "/sbin", "/etc", "/dev", "/proc", "/tmp"})
		mkdir((root + d).c_str(), 0755);
	std::ifstream in(busybox, std::ios::binary);
	std::ofstream out(root + "/bin/busybox", std::ios::binary | std::ios::trunc);
	out << in.rdbuf();
	out.close();
	chmod((root + "/bin/busybox").c_str(), 0755);
	unlink((root + "/sbin/init").c_str());
	unlink((root + "/bin/sh").c_str());
	if (symlink("/bin/busybox", (root + "/sbin/init").c_str()) != 0 ||
	    symlink("/bin/busybox", (root + "/bin/sh").c_str()) != 0)
		return false;
	std::ofstream(root + "/etc/inittab") << "::askfirst:-/bin/sh\n";
	for (const char *n : {"console", "null", "zero", "urandom", "tty"})
		std::ofstream(root + "/dev/" + n);
	return in.good() || in.eof();
}

} // namespace

int main(int argc, char **argv)
{
	const std::string why = sandbox::unavailable_reason();
	if (!why.empty()) {
		printf("footprint: no sandbox here: %s\n", why.c_str());
		return 1;
	}
	if (argc == 3 && strcmp(argv[1], "warden") == 0) {
		Boot b{argv[2], "/sbin/warden", "/dev/ttySAK0",
		       {"PATH=/sbin:/bin:/usr/sbin:/usr/bin", "HOME=/root", "TERM=vt100",
			"VELA_NETLINK_UNIT=2"}};
		return measure("warden", b);
	}
	if (argc == 4 && strcmp(argv[1], "busybox-init") == 0) {
		const std::string root = std::string(argv[3]) + "/busybox-root";
		if (!make_busybox_root(argv[2], root)) {
			printf("footprint: cannot lay out %s\n", root.c_str());
			return 1;
		}
		Boot b{root, "/sbin/init", "/dev/console", {"PATH=/sbin:/bin", "TERM=vt100"}};
		return measure("busybox init", b);
	}
	fprintf(stderr, "usage: footprint_idle warden ROOTFS | busybox-init BUSYBOX WORKDIR\n");
	return 2;
}
