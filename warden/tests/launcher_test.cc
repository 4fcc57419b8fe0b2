// The launcher and the reaper, run as process 1 of a sandbox.
#include "bed.h"
#include "warden.h"

#include <linux/if_ether.h>
#include <linux/netlink.h>
#include <plinth/inet.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <set>

#include <regex>

namespace {

using namespace std::chrono_literals;
using bed::lines_with;

sandbox::Options init_options(const std::string &root = {})
{
	sandbox::Options o;
	// In a PID namespace the body is process 1, so a process whose parent has gone becomes its
	// child; the reaper test needs this to get orphans.
	o.pid_namespace = true;
	o.root = root;
	o.timeout_seconds = 60;
	return o;
}

void start_reaper(pthread_t *thread)
{
	// The flag is set before the thread exists, so the thread cannot start with it still false.
	reaper_running.store(true);
	pthread_create(thread, nullptr, recycle_zombie, nullptr);
}

void stop_reaper(pthread_t thread)
{
	reaper_running.store(false);
	// Returns only once recycle_zombie has ended, so nothing is reaped or restarted by that thread
	// afterwards.
	pthread_join(thread, nullptr);
}

// Waits until the recorded shell differs from the given id; its time or -1.
double seconds_until_new_shell(int old_shell, std::chrono::seconds limit)
{
	auto start = std::chrono::steady_clock::now();
	while (std::chrono::steady_clock::now() - start < limit) {
		// Anything other than old_shell ends the wait, so the caller must read the old id before
		// it kills that shell.
		if (shell_pid.load() != old_shell)
			return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
				.count();
		std::this_thread::sleep_for(10ms);
	}
	// A timeout gives -1, which the caller's check for seconds >= 0 turns into a failure.
	return -1;
}

int processes()
{
	int n = 0;
	// Each process has a directory named by its number. A zombie keeps its directory until it is
	// collected, so it is counted here too.
	for (auto &e : bed::fs::directory_iterator("/proc"))
		n += isdigit(static_cast<unsigned char>(e.path().filename().string()[0])) ? 1 : 0;
	return n;
}

int zombies()
{
	int n = 0;
	for (auto &e : bed::fs::directory_iterator("/proc")) {
		std::string stat = bed::slurp(e.path().string() + "/stat");
		// The command name stands in parentheses and may hold a ')' itself, so the last one is
		// taken: "12 (a) b) Z 1" still gives ") Z". Text without any ')' is not counted.
		auto close_paren = stat.rfind(')');
		if (close_paren != std::string::npos && stat.compare(close_paren, 3, ") Z") == 0)
			n++;
	}
	return n;
}

TEST(Launcher, ExecFailureIsReportedByTheChildWithEveryArgument)
{
	SKIP_WITHOUT_SANDBOX();
	bed::ScratchDir dir;
	bed::Output out(dir.path);
	auto r = sandbox::run(init_options(), [&] {
		out.capture();
		char a0[] = "/no/such/program", a1[] = "one", a2[] = "two words";
		char *argv[] = {a0, a1, a2, nullptr};
		int result = preinit_run_process(a0, argv, 1);
		// Printing the process id shows who returned: a child that came back after the failed exec
		// would add a second line.
		printf("returned %d in process %d\n", result, (int)getpid());
		return 0;
	});
	ASSERT_TRUE(r.ok()) << r.describe();
	std::string text = out.text();

	std::smatch m;
	// The first digit must be 1 to 9, so this matches the parent's line and not the child's own,
	// which prints pid=0.
	ASSERT_TRUE(std::regex_search(text, m,
				      std::regex("create son pid=([1-9][0-9]*), process=/no/such/program\n")))
		<< text;
	std::string child = m[1];
	EXPECT_EQ(lines_with(text, "create son pid=0, process=/no/such/program").size(), 1u) << text;
	// The arguments are joined by single spaces without quotes, so "two words" looks like two
	// arguments in this output.
	EXPECT_NE(text.find("process=/no/such/program\n[preinit_run_process][239],execvp "
			    "cmd=/no/such/program error, arg_list= /no/such/program one two words\n"
			    "errno=2, No such file or directory\n"),
		  std::string::npos)
		<< text;
	EXPECT_NE(text.find("monitor father collect son pid=" + child + "\n"), std::string::npos) << text;
	// Only process 1 came back from the launcher.
	EXPECT_EQ(lines_with(text, "returned").size(), 1u) << text;
	EXPECT_NE(text.find("returned 0 in process 1\n"), std::string::npos) << text;
}

// A bare name is looked for along PATH as execvp looks: a match that may
// not be run is passed over for a later one, and reported when no other is
// found; a script without "#!" is run by the shell.
TEST(Launcher, BareNamesAreLookedUpAlongThePath)
{
	SKIP_WITHOUT_SANDBOX();
	bed::ScratchDir dir;
	const std::string first = dir.path + "/first", second = dir.path + "/second";
	bed::write_file(first + "/shadowed", "#!/bin/sh\necho wrong one\n");
	bed::write_file(second + "/shadowed", "#!/bin/sh\necho second one \"$@\"\n", true);
	bed::write_file(first + "/denied", "#!/bin/sh\necho denied ran\n");
	bed::write_file(second + "/plain", "echo plain script \"$@\"\n", true);
	const struct {
		const char *name;
		std::string said;
	} cases[] = {
		{"shadowed", "second one a b\n"},
		{"plain", "plain script a b\n"},
		{"denied", "errno=13, Permission denied\n"},
		{"missing", "errno=2, No such file or directory\n"},
	};
	for (const auto &c : cases) {
		bed::Output out(dir.path);
		auto r = sandbox::run(init_options(), [&] {
			out.capture();
			setenv("PATH", (first + ":" + second).c_str(), 1);
			char a0[64], a1[] = "a", a2[] = "b";
			snprintf(a0, sizeof a0, "%s", c.name);
			char *argv[] = {a0, a1, a2, nullptr};
			return preinit_run_process(a0, argv, 1) == 0 ? 0 : 10;
		});
		ASSERT_TRUE(r.ok()) << c.name << ": " << r.describe();
		std::string text = out.text();
		EXPECT_NE(text.find(c.said), std::string::npos) << c.name << "\n" << text;
		EXPECT_EQ(text.find("wrong one"), std::string::npos) << text;
		EXPECT_EQ(text.find("denied ran"), std::string::npos) << text;
	}
}

TEST(Launcher, WaitFlagDecidesWhetherTheChildHasEndedOnReturn)
{
	SKIP_WITHOUT_SANDBOX();
	struct Case {
		int wait;
		bool ended_on_return;
	} cases[] = {{1, true}, {0, false}};
	for (const Case &c : cases) {
		auto r = sandbox::run(init_options(), [&] {
			bed::fs::path marker = "/tmp/ended";
			// The marker appears only after half a second, so it exists on return only if the
			// launcher waited. A marker left in /tmp by the first case would spoil the second, so
			// each run needs a fresh one.
			char a0[] = "/bin/sh", a1[] = "-c", a2[] = "sleep 0.5; : > /tmp/ended";
			char *argv[] = {a0, a1, a2, nullptr};
			freopen("/dev/null", "w", stdout);
			if (preinit_run_process(a0, argv, c.wait) != 0)
				return 10;
			bool ended = bed::fs::exists(marker);
			// With wait 0 the child is still running here and is collected now. The result is
			// ignored, since after wait 1 there may be no child left.
			waitpid(-1, nullptr, 0);
			return ended == c.ended_on_return ? 0 : 11;
		});
		EXPECT_TRUE(r.ok()) << "wait=" << c.wait << " " << r.describe();
	}
}

struct ShellTest : ::testing::Test {
	bed::ScratchDir dir;
	// Built from dir, so dir has to stay declared above it.
	std::string root = dir.path + "/root";
	bed::Pty pty;
	sandbox::Options options;

	void SetUp() override
	{
		SKIP_WITHOUT_SANDBOX();
		ASSERT_FALSE(pty.slave.empty());
		bed::make_busybox_root(root);
		options = init_options(root);
		// The slave side of the test's terminal appears under the console's name inside the root,
		// so whatever the shell writes there can be read from pty.
		options.binds = {{pty.slave, "dev/ttySAK0"}};
	}
};

TEST_F(ShellTest, LoginShellLeadsASessionOnTheConsole)
{
	bed::Output out(dir.path);
	// The conversation has to run beside the sandbox: the body below waits for the shell to end,
	// and the shell ends only when "exit" is typed here.
	bed::ConsoleProcess talk([&] {
		std::string seen;
		pty.read_until("# ", 20s, &seen);
		// Field 6 of the stat line is the session id. $$ keeps the login shell's own id even
		// inside $( ), so SID and PID describe the same process.
		pty.send("echo SID=$(cut -d' ' -f6 /proc/$$/stat) PID=$$ TTY=$(tty)\n");
		// The terminal echoes the typed command, which contains "TTY=$(tty)". Waiting for "TTY=/"
		// skips that echo and matches only the result.
		pty.read_until("TTY=/", 20s, &seen);
		pty.read_until("\n", 5s, &seen);
		pty.send("exit\n");
		return seen;
	});
	auto r = sandbox::run(options, [&] {
		out.capture();
		setenv("PATH", "/bin", 1);
		char a0[] = "/bin/ash", a1[] = "--login";
		char *argv[] = {a0, a1, nullptr};
		if (preinit_run_process(a0, argv, 0) != 0)
			return 10;
		int shell = shell_pid.load();
		printf("recorded shell %d\n", shell);
		// Process 1 must outlive the shell, because the kernel kills the whole namespace when it
		// ends.
		waitpid(shell, nullptr, 0);
		return 0;
	});
	std::string seen = talk.text();
	ASSERT_TRUE(r.ok()) << r.describe();
	std::string text = out.text();
	// The child's two lines in order; the parent's own may come between them.
	const size_t session = text.find("[preinit_run_process][232], /bin/ash init session\n");
	EXPECT_NE(session, std::string::npos) << text;
	EXPECT_NE(text.find("tty name: /dev/ttySAK0\n", session), std::string::npos) << text;
	std::smatch m;
	ASSERT_TRUE(std::regex_search(text, m, std::regex("recorded shell ([0-9]+)"))) << text;
	std::string pid = m[1];
	// A session leader's session id equals its process id, so both must be the id that the
	// launcher recorded.
	EXPECT_NE(seen.find("SID=" + pid + " PID=" + pid + " TTY=/dev/ttySAK0"), std::string::npos)
		<< seen;
	// After the console set-up the child's own line goes to the console.
	EXPECT_NE(seen.find("process=/bin/ash"), std::string::npos) << seen;
}

TEST_F(ShellTest, OnlyTheExactShellPathGetsTheConsoleAndIsRecorded)
{
	bed::Output out(dir.path);
	auto r = sandbox::run(options, [&] {
		out.capture();
		setenv("PATH", "/bin", 1);
		freopen("/dev/null", "r", stdin);
		// The plain name is found through PATH and starts the same shell, yet it differs from
		// "/bin/ash" as a string.
		char a0[] = "ash", a1[] = "-c", a2[] = "exit 0";
		char *argv[] = {a0, a1, a2, nullptr};
		if (preinit_run_process(a0, argv, 1) != 0)
			return 10;
		printf("recorded shell %d\n", shell_pid.load());
		return 0;
	});
	ASSERT_TRUE(r.ok()) << r.describe();
	std::string text = out.text();
	EXPECT_EQ(text.find("init session"), std::string::npos) << text;
	EXPECT_EQ(text.find("tty name"), std::string::npos) << text;
	EXPECT_NE(text.find("recorded shell 0\n"), std::string::npos) << text;
}

// The body prints how long the new shell took after each kill.
struct Restart {
	int orphans; // ending in the same moment as the shell
};

// GoogleTest finds this by its name and uses it to print the parameter in messages.
void PrintTo(const Restart &r, std::ostream *os)
{
	*os << r.orphans << " orphans";
}

class ReaperTest : public ShellTest, public ::testing::WithParamInterface<Restart> {};

TEST_P(ReaperTest, KilledShellIsReplacedWithinAboutASecond)
{
	const int orphans = GetParam().orphans;
	bed::Output out(dir.path);
	bed::ConsoleProcess drain = bed::drain_console(pty);
	auto r = sandbox::run(options, [&] {
		out.capture();
		setenv("PATH", "/bin", 1);
		pthread_t reaper;
		start_reaper(&reaper);
		if (restart_ash() != 0)
			return 10;
		// The second round kills the replacement, so it also shows that the new shell was recorded
		// and is watched like the first.
		for (int round = 0; round < 2; round++) {
			if (orphans > 0 && fork() == 0) {
				// Their parent leaves at once, so they end as orphans of process 1.
				for (int i = 0; i < orphans; i++)
					if (fork() == 0) {
						usleep(300000); // the orphans' own lifetime
						_exit(0);
					}
				_exit(0);
			}
			// The orphans are there (or already ending) before the shell is killed.
			for (int i = 0; i < 500 && orphans > 0 && processes() < orphans; i++)
				std::this_thread::sleep_for(10ms);
			int old = shell_pid.load();
			kill(old, SIGKILL);
			printf("new shell after %.2f s\n", seconds_until_new_shell(old, 10s));
		}
		// Orphans may still be ending when the new shell is up, so the count gets up to about ten
		// seconds to reach zero.
		for (int i = 0; i < 1000 && zombies() != 0; i++)
			std::this_thread::sleep_for(10ms);
		printf("zombies %d\n", zombies());
		// The reaper is stopped first, so the kill below cannot bring up yet another shell.
		stop_reaper(reaper);
		kill(shell_pid.load(), SIGKILL);
		return 0;
	});
	drain.text(true);
	ASSERT_TRUE(r.ok()) << r.describe();
	std::string text = out.text();
	auto restarts = lines_with(text, "new shell after");
	ASSERT_EQ(restarts.size(), 2u) << text;
	for (const std::string &line : restarts) {
		// Searching from size - 3 skips the space before the "s": in "new shell after 1.02 s" it
		// finds the space before 1.02, and stod stops after the number.
		double seconds = std::stod(line.substr(line.rfind(' ', line.size() - 3) + 1));
		EXPECT_GE(seconds, 0) << line;
		EXPECT_LT(seconds, 3.0) << line;
	}
	EXPECT_NE(text.find("zombies 0\n"), std::string::npos) << text;
	// Two restarts after the first start: three shells in all.
	EXPECT_EQ(lines_with(text, "create son pid=").size() >= 3, true) << text;
}

// A command's output and status while the reaper runs. A shell that leaves a
// child behind holding its output has ended long before its output does:
// the reaper's passes meet it as a zombie, and must leave it to the caller.
TEST(Launcher, CommandOutputIsCollectedByItsCallerWhileTheReaperRuns)
{
	SKIP_WITHOUT_SANDBOX();
	bed::ScratchDir dir;
	bed::Output out(dir.path);
	auto r = sandbox::run(init_options(), [&] {
		out.capture();
		const struct {
			const char *command;
			std::string output;
			int status;
		} cases[] = {
			{"echo 4242; sleep 1.2 &", "4242\n", 0},
			{"printf 77; sleep 1.2 & exit 3", "77", 3 << 8},
			// More than is kept, and more than a pipe holds.
			{"head -c 100000 /dev/zero | tr '\\0' 7", std::string(63, '7'), 0},
			{"exit 0", "", 0},
			{"no-such-command-here 2>/dev/null", "", 127 << 8},
		};
		pthread_t reaper;
		start_reaper(&reaper);
		int runs = 0;
		for (int round = 0; round < 2; round++)
			for (const auto &c : cases) {
				char text[64];
				int status = run_for_output(c.command, text, sizeof text);
				runs++;
				if (status != c.status || text != c.output)
					printf("mismatch: %s: status %d, output '%s'\n", c.command, status,
					       text);
			}
		stop_reaper(reaper);
		printf("runs %d\n", runs);
		return 0;
	});
	ASSERT_TRUE(r.ok()) << r.describe();
	std::string text = out.text();
	EXPECT_EQ(lines_with(text, "mismatch").size(), 0u) << text;
	EXPECT_NE(text.find("runs 10\n"), std::string::npos) << text;
}

// The descriptors a process holds, by number.
std::set<int> open_fds(pid_t pid)
{
	std::set<int> fds;
	std::error_code ec;
	for (auto &e : bed::fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
		fds.insert(std::stoi(e.path().filename().string()));
	// Our own listing shows the directory it read, closed by now.
	if (pid == getpid())
		std::erase_if(fds, [](int fd) { return fcntl(fd, F_GETFD) < 0; });
	return fds;
}

std::string fd_target(pid_t pid, int fd)
{
	std::error_code ec;
	return bed::fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec)
		.string();
}

std::string comm_of(pid_t pid)
{
	std::string c = bed::slurp("/proc/" + std::to_string(pid) + "/comm");
	return c.empty() ? c : c.substr(0, c.size() - 1);
}

// A child of process 1 that now runs the named program; 0 when none does
// within the limit.
pid_t child_running(const std::string &comm, std::chrono::seconds limit)
{
	pid_t found = 0;
	bed::wait_until(
		[&] {
			for (auto &e : bed::fs::directory_iterator("/proc")) {
				std::string name = e.path().filename().string();
				if (!isdigit(static_cast<unsigned char>(name[0])))
					continue;
				std::string stat = bed::slurp(e.path().string() + "/stat");
				auto close_paren = stat.rfind(')');
				if (close_paren == std::string::npos ||
				    stat.compare(close_paren, 5, ") S 1") != 0 || comm_of(std::stoi(name)) != comm)
					continue;
				found = std::stoi(name);
				return true;
			}
			return false;
		},
		limit);
	return found;
}

bool netlink_user_unit_opens()
{
	int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_USERSOCK);
	if (fd < 0)
		return false;
	close(fd);
	return true;
}

// Process 1 with its monitor set up and the libraries' sockets open: what
// it starts gets the console as 0, 1 and 2 and nothing of process 1's own.
TEST_F(ShellTest, StartedProgramsHoldOnlyTheirThreeStandardDescriptors)
{
	if (!netlink_user_unit_opens())
		GTEST_SKIP() << "netlink unit 2 cannot be opened here (" << strerror(errno)
			     << "); qemu-user passes only the route, uevent and audit units";
	// A file where the watchdog would be: the monitor opens it like one,
	// and no watchdog of this machine is ever in reach.
	bed::write_file(root + "/dev/watchdog", "");
	bed::Output out(dir.path);
	bed::ConsoleProcess drain = bed::drain_console(pty);
	auto r = sandbox::run(options, [&] {
		out.capture();
		setenv("PATH", "/bin", 1);
		setenv("VELA_NETLINK_UNIT", "2", 1);
		// What the sandbox itself left open is not process 1's to answer for.
		for (int fd : open_fds(getpid()))
			if (fd > 2)
				fcntl(fd, F_SETFD, FD_CLOEXEC);
		const std::set<int> before = open_fds(getpid());

		if (monitor_init() != 0)
			return 10;
		inet_handler *loop = inet_init_core(0, "fdtest");
		int udp = sock_create_udp(0x7f000001, 0);
		int tcp = sock_create_tcp(0x7f000001, 0);
		int raw = sock_create_raw(ETH_P_ARP, "lo");
		printf("opened: loop %s, udp %d, tcp %d, packet %d\n",
		       loop && loop->timer_triger_fd >= 0 ? "yes" : "no", udp, tcp, raw);
		std::set<std::string> own;
		for (int fd : open_fds(getpid()))
			if (!before.count(fd))
				own.insert(fd_target(getpid(), fd));
		printf("process 1 holds %zu descriptors of its own\n", own.size());
		for (const std::string &target : own)
			printf("  %s\n", target.c_str());

		const struct {
			const char *process;
			std::vector<const char *> args;
			const char *comm;
		} starts[] = {
			{"/bin/sleep", {"/bin/sleep", "30"}, "sleep"},
			{"sleep", {"sleep", "31"}, "sleep"},
			{"/bin/ash", {"/bin/ash", "--login"}, "ash"},
		};
		for (const auto &s : starts) {
			std::vector<char *> argv;
			for (const char *a : s.args)
				argv.push_back(const_cast<char *>(a));
			argv.push_back(nullptr);
			if (preinit_run_process(s.process, argv.data(), 0) != 0)
				return 11;
			pid_t pid = child_running(s.comm, 20s);
			std::string fds, inherited;
			for (int fd : open_fds(pid)) {
				fds += " " + std::to_string(fd);
				if (own.count(fd_target(pid, fd)))
					inherited += " " + fd_target(pid, fd);
			}
			printf("started %s: pid %s, descriptors%s; of process 1's:%s\n", s.process,
			       pid > 0 ? "found" : "missing", fds.c_str(),
			       inherited.empty() ? " none" : inherited.c_str());
			if (pid > 0)
				kill(pid, SIGKILL);
			for (int i = 0; i < 500 && pid > 0 && kill(pid, 0) == 0; i++)
				std::this_thread::sleep_for(10ms);
		}
		// The reaper has started a new shell for the one killed; that one
		// goes too, once the reaper has stopped.
		bed::wait_until([] { return shell_pid.load() != 0 && comm_of(shell_pid.load()) == "ash"; },
				10s);
		reaper_running.store(false);
		kill(shell_pid.load(), SIGKILL);
		return 0;
	});
	drain.text(true);
	ASSERT_TRUE(r.ok()) << r.describe();
	std::string text = out.text();
	EXPECT_NE(text.find("opened: loop yes, udp "), std::string::npos) << text;
	EXPECT_EQ(lines_with(text, ", -1").size(), 0u) << "a socket did not open\n" << text;
	// At least the handler's socket, the watchdog, the wake-up socket and the three sockets.
	std::smatch m;
	ASSERT_TRUE(std::regex_search(text, m, std::regex("process 1 holds ([0-9]+) descriptors"))) << text;
	EXPECT_GE(std::stoi(m[1]), 6) << text;
	EXPECT_NE(text.find("  /dev/watchdog\n"), std::string::npos) << text;
	for (const char *process : {"/bin/sleep", "sleep"})
		EXPECT_NE(text.find(std::string("started ") + process +
				    ": pid found, descriptors 0 1 2; of process 1's: none\n"),
			  std::string::npos)
			<< process << "\n" << text;
	// The shell opens descriptors of its own (its terminal, above 2) as it starts.
	EXPECT_NE(text.find("started /bin/ash: pid found, descriptors 0 1 2"), std::string::npos)
		<< text;
	EXPECT_EQ(lines_with(lines_with(text, "started /bin/ash:")[0], "of process 1's: none").size(),
		  1u)
		<< text;
}

INSTANTIATE_TEST_SUITE_P(Orphans, ReaperTest, ::testing::Values(Restart{0}, Restart{200}),
			 [](const auto &info) { return "orphans" + std::to_string(info.param.orphans); });

} // namespace
