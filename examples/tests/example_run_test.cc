// The example camera program, built against the installed tree alone, run
// against warden's real monitor. Both run in a sandbox with its own PID, IPC
// and network namespaces, over an empty /dev (no watchdog of this machine);
// the network has only lo and no route out, since the resolver also asks
// public servers, and dnsmasq on loopback answers the example's name.
#include "bus.h"
#include "warden.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const std::string &path)
{
	std::ifstream in(path);
	std::stringstream s;
	s << in.rdbuf();
	return s.str();
}

// Waits until the file holds text after offset *from, and moves *from past it.
bool wait_for(const std::string &path, const std::string &text, size_t *from, int seconds = 30)
{
	auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
	for (;;) {
		size_t at = slurp(path).find(text, *from);
		if (at != std::string::npos) {
			*from = at + text.size();
			return true;
		}
		if (std::chrono::steady_clock::now() > end) {
			printf("no '%s' in %s:\n%s\n", text.c_str(), path.c_str(), slurp(path).c_str());
			return false;
		}
		std::this_thread::sleep_for(50ms);
	}
}

// argv[0] is a path; standard output and error go to out.
pid_t spawn(const std::vector<std::string> &argv, const std::string &out)
{
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0) {
		int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
		dup2(fd, 1);
		dup2(fd, 2);
		std::vector<char *> args;
		for (auto &a : argv)
			args.push_back(const_cast<char *>(a.c_str()));
		args.push_back(nullptr);
		execv(args[0], args.data());
		_exit(127);
	}
	return pid;
}

// The exit code, or -1 when it did not end in time (then it is killed).
int wait_exit(pid_t pid, int seconds = 20)
{
	int status = 0;
	for (int i = 0; i < seconds * 20; i++) {
		pid_t done = waitpid(pid, &status, WNOHANG);
		if (done == pid)
			return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
		std::this_thread::sleep_for(50ms);
	}
	kill(pid, SIGKILL);
	waitpid(pid, nullptr, 0);
	return -1;
}

void end(pid_t pid)
{
	if (pid > 0) {
		kill(pid, SIGKILL);
		waitpid(pid, nullptr, 0);
	}
}

// The main routing table is empty and lo is the only interface.
bool no_route_out()
{
	std::ifstream route("/proc/net/route");
	std::string line;
	int routes = -1;
	while (std::getline(route, line))
		routes++;
	std::ifstream dev("/proc/net/dev");
	int devices = -2;
	bool lo = false;
	while (std::getline(dev, line)) {
		devices++;
		lo |= line.find("lo:") != std::string::npos;
	}
	return routes == 0 && devices == 1 && lo;
}

// Any answer to a hand-made query shows that the server listens.
bool dns_answers(const char *addr)
{
	int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	timeval tv{0, 100000};
	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
	const unsigned char probe[] = {0xbe, 0xef, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0,
				       5, 'p', 'r', 'o', 'b', 'e', 0, 0, 1, 0, 1};
	sockaddr_in to{};
	to.sin_family = AF_INET;
	to.sin_port = htons(53);
	inet_pton(AF_INET, addr, &to.sin_addr);
	bool up = false;
	for (int i = 0; i < 200 && !up; i++) {
		sendto(fd, probe, sizeof probe, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
		unsigned char buf[512];
		up = recv(fd, buf, sizeof buf, 0) > 0;
	}
	close(fd);
	return up;
}

std::string dnsmasq_path()
{
	for (const char *p : {"/usr/sbin/dnsmasq", "/sbin/dnsmasq", "/usr/bin/dnsmasq"})
		if (access(p, X_OK) == 0)
			return p;
	return "";
}

int run(const std::string &dir)
{
	if (!no_route_out()) {
		printf("the namespace has a route out or other interfaces: nothing is resolved\n");
		return 3;
	}
	setenv("VELA_NETLINK_UNIT", "2", 1);
	const std::string console = dir + "/console", shown = dir + "/example";
	size_t seen = 0, said = 0;

	pid_t monitor = fork();
	if (monitor == 0) {
		int fd = open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
		dup2(fd, 1);
		setvbuf(stdout, nullptr, _IOLBF, 0);
		if (monitor_init() != 0)
			_exit(10);
		monitor_loop();
		_exit(11);
	}
	BUS_CHECK(wait_for(console, "Monitor: create event handler ok.", &seen));

	std::ofstream(dir + "/dnsmasq.conf").flush();
	pid_t dns = spawn({dnsmasq_path(), "--keep-in-foreground", "--no-resolv", "--no-hosts", "-C",
			   dir + "/dnsmasq.conf", "--user=root", "--group=root", "--bind-interfaces", "--port=53",
			   "--listen-address=127.0.0.2", "--pid-file=/tmp/dnsmasq.pid",
			   "--log-facility=" + dir + "/dnsmasq.log", "--address=/camera.test/10.9.8.7"},
			  dir + "/dnsmasq.out");
	BUS_CHECK(dns_answers("127.0.0.2"));

	// The installed libraries, and only those of ours.
	setenv("LD_LIBRARY_PATH", EXAMPLE_LIBDIR, 1);
	pid_t example = spawn({EXAMPLE_PROGRAM, "-n", "example", "-s", "127.0.0.2", "camera.test"},
			      shown);
	const std::string pid = std::to_string(example);
	BUS_CHECK(wait_for(shown, "camera: example running as handler " + pid, &said));
	BUS_CHECK(wait_for(shown, "camera: resolved camera.test: 10.9.8.7", &said));

	// Announced, confirmed, and its two log records echoed with function and line.
	BUS_CHECK(wait_for(console, "Monitor: receive process example start.", &seen));
	BUS_CHECK(wait_for(console, "Monitor: receive example[" + pid + "] start done.", &seen));
	size_t echo = seen;
	BUS_CHECK(wait_for(console, "] main():", &echo));
	BUS_CHECK(wait_for(console, " - example: started\n", &echo));
	echo = seen;
	BUS_CHECK(wait_for(console, "] on_resolved():", &echo));
	BUS_CHECK(wait_for(console, " - example: resolved camera.test: 10.9.8.7\n", &echo));

	// Kept in the log buffer, read with the installed logview.
	pid_t logview = spawn({EXAMPLE_LOGVIEW, "-e", "example:"}, dir + "/logview");
	BUS_CHECK_EQ(wait_exit(logview), 0);
	std::string records = slurp(dir + "/logview");
	BUS_CHECK(records.find("] info    example: started\n") != std::string::npos);
	BUS_CHECK(records.find("] info    example: resolved camera.test: 10.9.8.7\n") !=
		  std::string::npos);

	// Stopped, it tells the monitor not to restart it.
	kill(example, SIGTERM);
	BUS_CHECK_EQ(wait_exit(example), 0);
	BUS_CHECK(wait_for(shown, "camera: example stopped", &said));
	BUS_CHECK(wait_for(console, "Monitor: receive example[" + pid + "] no restart.", &seen));

	kill(dns, SIGTERM);
	waitpid(dns, nullptr, 0);
	end(monitor);
	if (bus::failures)
		printf("console:\n%s\nexample:\n%s\n", slurp(console).c_str(), slurp(shown).c_str());
	return bus::failures;
}

TEST(Example, AnnouncesLogsResolvesAndStopsAgainstTheRealMonitor)
{
	SKIP_WITHOUT_BUS();
	if (dnsmasq_path().empty())
		GTEST_SKIP() << "no dnsmasq to answer the example's name";
	std::string dir = std::string(EXAMPLE_SCRATCH) + "/run-XXXXXX";
	fs::create_directories(EXAMPLE_SCRATCH);
	ASSERT_NE(mkdtemp(dir.data()), nullptr);
	fs::create_directories(dir + "/dev");
	for (const char *node : {"null", "urandom"})
		std::ofstream(dir + "/dev/" + node).flush();

	sandbox::Options o;
	o.pid_namespace = true;
	o.timeout_seconds = 150;
	// An empty /dev but for the two nodes dnsmasq needs.
	o.binds = {{dir + "/dev", "/dev"}, {"/dev/null", "/dev/null"}, {"/dev/urandom", "/dev/urandom"}};
	sandbox::Result r = sandbox::run(o, [&] { return run(dir); });
	EXPECT_TRUE(r.ok()) << r.describe();
	std::error_code ec;
	if (r.ok())
		fs::remove_all(dir, ec);
}

} // namespace
