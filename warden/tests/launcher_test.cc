// The launcher and the reaper, run as process 1 of a sandbox.
#include "bed.h"
#include "warden.h"

#include <signal.h>
#include <sys/wait.h>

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

INSTANTIATE_TEST_SUITE_P(Orphans, ReaperTest, ::testing::Values(Restart{0}, Restart{200}),
			 [](const auto &info) { return "orphans" + std::to_string(info.param.orphans); });

} // namespace
