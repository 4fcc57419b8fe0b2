#include <sandbox/gtest.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/keyctl.h>
#include <linux/magic.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/reboot.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/timex.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

using sandbox::End;
using sandbox::Options;
using sandbox::Result;

namespace {

// Inside a body: on a failed check say which, and end with 1.
#define REQUIRE(cond)                                                                 \
	do {                                                                          \
		if (!(cond)) {                                                        \
			fprintf(stderr, "%s:%d: inside the sandbox: %s (errno %d)\n", \
				__FILE__, __LINE__, #cond, errno);                    \
			return 1;                                                     \
		}                                                                     \
	} while (0)

Options with(bool pid, int timeout = 60)
{
	Options o;
	o.pid_namespace = pid;
	o.timeout_seconds = timeout;
	return o;
}

// Why no sandbox with a user namespace of its own can be made here; "" when
// one can. (An emulator's threads, for one, keep a process from making one.)
std::string no_own_user_namespace()
{
	// Starts a real sandbox to find out. Only failed_to_start counts as "cannot"; a body that
	// started but ended badly yields "", so the calling test goes on and shows the failure itself.
	Options o;
	o.user_namespace = sandbox::UserNamespace::own;
	Result r = sandbox::run(o, [] { return 0; });
	return r.end == End::failed_to_start ? r.reason : "";
}

// GTEST_SKIP returns from the function it stands in, so this must expand in the test body itself;
// inside a helper it would leave only the helper and the test would run on.
#define SKIP_WITHOUT_OWN_USER_NAMESPACE()                                      \
	do {                                                                   \
		std::string why_ = no_own_user_namespace();                    \
		if (!why_.empty())                                             \
			GTEST_SKIP() << "no user namespace of its own: " << why_; \
	} while (0)

// Errors come back as an extra name in angle brackets instead of an empty or short set, so a
// comparison with the expected names, or a check for emptiness, fails when the directory could not
// be read.
std::set<std::string> entries(const std::string &dir)
{
	std::set<std::string> names;
	DIR *d = opendir(dir.c_str());
	if (!d)
		return {"<cannot open " + dir + ": " + strerror(errno) + ">"};
	// readdir returns null both at the end and on an error; only errno tells them apart, so it has
	// to be cleared before the loop.
	errno = 0;
	while (dirent *e = readdir(d))
		if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
			names.insert(e->d_name);
	if (errno)
		names.insert("<cannot read " + dir + ": " + strerror(errno) + ">");
	closedir(d);
	return names;
}

// A path that statfs cannot reach gives false, the same as a path on another file system.
bool fs_is(const char *path, long magic)
{
	struct statfs s;
	return statfs(path, &s) == 0 && static_cast<long>(s.f_type) == magic;
}

// Tells a mount by its device number differing from that of the parent directory.
bool mount_point(const std::string &path)
{
	struct stat here, up;
	return stat(path.c_str(), &here) == 0 && stat((path + "/..").c_str(), &up) == 0 &&
	       here.st_dev != up.st_dev;
}

// Sleeps about 60 s in 600 naps of 0.1 s. A signal that is handled cuts short one nap, not the
// whole wait, and the bound lets a process that escaped its sandbox end by itself.
void sleep_long()
{
	for (int i = 0; i < 600; ++i)
		usleep(100000);
}

// A pipe whose write end the sandboxed processes inherit: its read end sees
// end-of-file only once every one of them is gone.
struct Witness {
	int fd[2] = {-1, -1};
	// The descriptors pass through fork but are closed by an exec, so this follows forked bodies,
	// not programs started with run_program. EXPECT is used because ASSERT cannot return from a
	// constructor.
	Witness() { EXPECT_EQ(pipe2(fd, O_CLOEXEC), 0); }
	~Witness()
	{
		for (int f : fd)
			if (f >= 0)
				close(f);
	}
	void drop_write_end()
	{
		close(fd[1]);
		// Marks the end as closed, so that the destructor does not close a number that may since
		// belong to another file.
		fd[1] = -1;
	}
	bool all_gone_within(int ms)
	{
		// While this process holds its own copy of the write end, the read end cannot reach
		// end-of-file, however many sandboxed processes are gone.
		drop_write_end();
		pollfd p = {fd[0], POLLIN, 0};
		// A hangup also makes poll return 1; 0 means the time ran out with some writer still
		// alive.
		if (poll(&p, 1, ms) != 1)
			return false;
		char c;
		return read(fd[0], &c, 1) == 0;
	}
};

// A fresh directory of the test's own, removed with what is left in it.
struct TempDir {
	std::string path;
	TempDir()
	{
		const char *base = getenv("TMPDIR");
		std::string pattern = std::string(base && *base ? base : "/tmp") + "/sandbox-test-XXXXXX";
		// mkdtemp replaces the X's in place. If it fails, path stays empty, and the destructor
		// then removes nothing.
		if (mkdtemp(pattern.data()))
			path = pattern;
		EXPECT_FALSE(path.empty()) << strerror(errno);
	}
	~TempDir()
	{
		if (!path.empty())
			system(("rm -rf '" + path + "'").c_str());
	}
	// Makes one level only: "root/proc" works once "root" has been made.
	std::string mkdir(const std::string &name) const
	{
		std::string p = path + "/" + name;
		EXPECT_EQ(::mkdir(p.c_str(), 0755), 0) << p;
		return p;
	}
	std::string touch(const std::string &name) const
	{
		std::string p = path + "/" + name;
		int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
		EXPECT_GE(fd, 0) << p;
		close(fd);
		return p;
	}
};

// The parameter says whether the sandbox gets a PID namespace; each TEST_P on this fixture runs
// once either way.
class Sandbox : public testing::TestWithParam<bool> {
protected:
	void SetUp() override { SKIP_WITHOUT_SANDBOX(); }
	bool pid() const { return GetParam(); }
};

std::string pid_name(const testing::TestParamInfo<bool> &info)
{
	return info.param ? "pid_namespace" : "no_pid_namespace";
}

TEST_P(Sandbox, BodySeesItsOwnProcessTree)
{
	pid_t outer = getpid();
	Result r = sandbox::run(with(pid()), [&] {
		// readlink adds no terminator; the zeroed buffer and the size one short of it supply one.
		char self[32] = {};
		REQUIRE(readlink("/proc/self", self, sizeof self - 1) > 0);
		// /proc/self names the reader by its number in the PID namespace that /proc was mounted
		// for, so a host /proc left in a new namespace would show a different number here.
		REQUIRE(atoi(self) == getpid());
		if (pid()) {
			REQUIRE(getpid() == 1);
			// The parent lies outside the namespace and has no number in it, which the kernel
			// reports as 0.
			REQUIRE(getppid() == 0);
			// Only this process, so its /proc belongs to the new namespace.
			std::set<std::string> pids;
			for (const auto &e : entries("/proc"))
				if (e.find_first_not_of("0123456789") == std::string::npos)
					pids.insert(e);
			REQUIRE(pids == std::set<std::string>{"1"});
		} else {
			REQUIRE(getpid() != 1);
			// Without a PID namespace the body is a direct child of the caller, with no process in
			// between.
			REQUIRE(getppid() == outer);
		}
		return 0;
	});
	EXPECT_TRUE(r.ok()) << r.describe();
}

TEST_P(Sandbox, TmpIsPrivateAndEmpty)
{
	TempDir host_dir;
	std::string host_file = host_dir.touch("seen-by-host");
	// Built before the run, so that the body and the host check below mean the same name; getpid()
	// inside would give another number.
	std::string written = "/tmp/sandbox-written-" + std::to_string(getpid());
	Result r = sandbox::run(with(pid()), [&] {
		REQUIRE(fs_is("/tmp", TMPFS_MAGIC));
		std::set<std::string> expected;
		// Cuts off the five characters of "/tmp/": a kept "/tmp/work" is expected in the listing
		// as "work".
		if (std::string kept = sandbox::kept_tmp_dir(); !kept.empty())
			expected.insert(kept.substr(5));
		REQUIRE(entries("/tmp") == expected);
		REQUIRE(access(host_file.c_str(), F_OK) != 0);
		int fd = open(written.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
		REQUIRE(fd >= 0);
		REQUIRE(write(fd, "x", 1) == 1);
		close(fd);
		return 0;
	});
	EXPECT_TRUE(r.ok()) << r.describe();
	// The body has just created this very path, so finding it here would mean that its /tmp was
	// the host's.
	EXPECT_NE(access(written.c_str(), F_OK), 0) << written << " leaked onto the host";
	EXPECT_EQ(access(host_file.c_str(), F_OK), 0);
}

TEST_P(Sandbox, SystemVKeysStartEmptyEachTime)
{
	// The second round is the real check: it looks for the key the first one left behind.
	for (int round = 0; round < 2; ++round) {
		Result r = sandbox::run(with(pid()), [] {
			errno = 0;
			// Without IPC_CREAT this only looks the key up, and ENOENT says that no segment has
			// it.
			REQUIRE(shmget(444348, 0, 0) == -1 && errno == ENOENT);
			std::ifstream list("/proc/sysvipc/shm");
			std::string line;
			int lines = 0;
			while (std::getline(list, line))
				++lines;
			REQUIRE(lines == 1); // the heading only
			// Left behind on purpose: it must die with the namespace.
			REQUIRE(shmget(444348, 4096, IPC_CREAT | IPC_EXCL | 0600) >= 0);
			return 0;
		});
		EXPECT_TRUE(r.ok()) << "round " << round << ": " << r.describe();
	}
}

TEST_P(Sandbox, OnlyLoopbackAndItIsUp)
{
	Result r = sandbox::run(with(pid()), [] {
		REQUIRE(entries("/sys/class/net") == std::set<std::string>{"lo"});
		std::ifstream dev("/proc/net/dev");
		std::string line;
		std::set<std::string> devices;
		// The heading lines of /proc/net/dev hold no colon and are passed over. Device names are
		// padded with blanks, as in "    lo:", which reading through the stream strips.
		while (std::getline(dev, line))
			if (size_t colon = line.find(':'); colon != std::string::npos) {
				std::istringstream name(line.substr(0, colon));
				std::string n;
				name >> n;
				devices.insert(n);
			}
		REQUIRE(devices == std::set<std::string>{"lo"});

		int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		REQUIRE(s >= 0);
		ifreq ifr{};
		strcpy(ifr.ifr_name, "lo");
		REQUIRE(ioctl(s, SIOCGIFFLAGS, &ifr) == 0);
		REQUIRE(ifr.ifr_flags & IFF_UP);

		// A datagram goes round through lo.
		sockaddr_in a{};
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t len = sizeof a;
		REQUIRE(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0);
		// bind was given port 0, so the kernel chose one. Reading it back into a makes the
		// socket's own address the destination of the sendto below.
		REQUIRE(getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) == 0);
		REQUIRE(sendto(s, "ping", 4, 0, reinterpret_cast<sockaddr *>(&a), sizeof a) == 4);
		pollfd p = {s, POLLIN, 0};
		// The limit of 10 s turns a lost datagram into a failed check, where a bare recv would
		// block.
		REQUIRE(poll(&p, 1, 10000) == 1);
		char buf[8];
		REQUIRE(recv(s, buf, sizeof buf, 0) == 4 && memcmp(buf, "ping", 4) == 0);

		// And nothing leads out.
		sockaddr_in out{};
		out.sin_family = AF_INET;
		out.sin_port = htons(53);
		// An address reserved for documentation. Connecting a datagram socket sends nothing and
		// only looks up a route, so the answer is immediate: ENETUNREACH when there is none.
		inet_pton(AF_INET, "192.0.2.1", &out.sin_addr);
		errno = 0;
		REQUIRE(connect(s, reinterpret_cast<sockaddr *>(&out), sizeof out) != 0 &&
			errno == ENETUNREACH);
		close(s);
		return 0;
	});
	EXPECT_TRUE(r.ok()) << r.describe();
}

// One way for a body to end and what the caller must see of it: for End::exited status is the exit
// code, for End::signaled the signal's number.
struct Ending {
	bool pid;
	int exit_code; // used when signal is 0
	int signal;
	End end;
	int status;
};

class EndingPassesThrough : public testing::TestWithParam<Ending> {
protected:
	void SetUp() override { SKIP_WITHOUT_SANDBOX(); }
};

TEST_P(EndingPassesThrough, AsTheCallerSeesIt)
{
	const Ending e = GetParam();
	Result r = sandbox::run(with(e.pid), [&] {
		if (e.signal) {
			// An ignored signal stays ignored across fork, and raise would then return. For
			// SIGKILL this call fails, which does no harm, since that signal cannot be ignored.
			signal(e.signal, SIG_DFL);
			raise(e.signal);
			// Reached only if the signal did not end the process; 200 matches no row of the table,
			// so the test then fails.
			return 200;
		}
		return e.exit_code;
	});
	EXPECT_EQ(r.end, e.end) << r.describe();
	EXPECT_EQ(r.status, e.status) << r.describe();
}

// The rows with a PID namespace hold exit codes only: there the body is process 1, and the kernel
// drops a signal that process 1 sends itself while its action is the default. 255 is the largest
// code an exit status can carry.
INSTANTIATE_TEST_SUITE_P(Table, EndingPassesThrough,
	testing::Values(Ending{false, 0, 0, End::exited, 0}, Ending{false, 3, 0, End::exited, 3},
			Ending{false, 255, 0, End::exited, 255},
			Ending{false, 0, SIGTERM, End::signaled, SIGTERM},
			Ending{false, 0, SIGKILL, End::signaled, SIGKILL},
			// Outside a PID namespace these are no reboot.
			Ending{false, 0, SIGHUP, End::signaled, SIGHUP},
			Ending{false, 0, SIGINT, End::signaled, SIGINT},
			Ending{true, 0, 0, End::exited, 0}, Ending{true, 3, 0, End::exited, 3},
			Ending{true, 255, 0, End::exited, 255}),
	[](const testing::TestParamInfo<Ending> &info) {
		// Gives names such as "pid_exit_3" and "signal_15"; the prefix keeps rows with the same
		// code but different pid apart.
		const Ending &e = info.param;
		return std::string(e.pid ? "pid_" : "") +
		       (e.signal ? "signal_" + std::to_string(e.signal) : "exit_" + std::to_string(e.exit_code));
	});

// how is unsigned because some RB_ constants do not fit an int, and braces would refuse to narrow
// them; the cast at the call turns it back.
struct Shutdown {
	unsigned how;
	End end;
	const char *name;
};

class Reboot : public testing::TestWithParam<Shutdown> {
protected:
	void SetUp() override { SKIP_WITHOUT_SANDBOX(); }
};

TEST_P(Reboot, ByProcessOneEndsOnlyTheSandbox)
{
	const Shutdown s = GetParam();
	Result r = sandbox::run(with(true), [&] {
		// Anywhere else this would reboot the machine.
		if (getpid() != 1)
			return 99;
		// When the kernel accepts this, the namespace's process 1 is killed and the next line is
		// not reached.
		reboot(static_cast<int>(s.how));
		// Carries errno out in the exit status: EINVAL, 22 on Linux, arrives as 122. The mask
		// keeps the sum at 227 or less, within the 8 bits of an exit status and clear of the 99
		// above.
		return 100 + (errno & 0x7f);
	});
	ASSERT_NE(r.status, 99) << "the body was not process 1";
	if (r.end == End::exited && r.status >= 100) {
		int err = r.status - 100;
		// An emulator may refuse what the kernel would do.
		if (err == ENOSYS || err == EINVAL)
			GTEST_SKIP() << "reboot(" << s.name << ") is refused here: " << strerror(err);
	}
	EXPECT_EQ(r.end, s.end) << r.describe();
	// The machine and this process go on, and so do further sandboxes.
	EXPECT_TRUE(sandbox::run(with(true), [] { return 0; }).ok());
}

// In a PID namespace the kernel reports a restart as SIGHUP and both halt and power-off as SIGINT,
// so the last two cannot be told apart and share one End.
INSTANTIATE_TEST_SUITE_P(Table, Reboot,
	testing::Values(Shutdown{RB_AUTOBOOT, End::rebooted, "RB_AUTOBOOT"},
			Shutdown{RB_POWER_OFF, End::powered_off, "RB_POWER_OFF"},
			Shutdown{RB_HALT_SYSTEM, End::powered_off, "RB_HALT_SYSTEM"}),
	[](const testing::TestParamInfo<Shutdown> &info) { return std::string(info.param.name); });

TEST_P(Sandbox, TimeoutKillsEveryProcessOfIt)
{
	// Must exist before the run, so that the body and what it forks inherit the write end.
	Witness w;
	auto start = std::chrono::steady_clock::now();
	Result r = sandbox::run(with(pid(), 1), [&] {
		// Outside a PID namespace a forked process would outlive the body.
		if (pid() && fork() == 0)
			sleep_long();
		sleep_long();
		return 0;
	});
	auto took = std::chrono::steady_clock::now() - start;
	EXPECT_EQ(r.end, End::timed_out) << r.describe();
	// Well above the timeout of 1 s but below the 60 s the body sleeps, so a body that was merely
	// waited for would fail here.
	EXPECT_LT(took, std::chrono::seconds(30));
	EXPECT_TRUE(w.all_gone_within(10000)) << "a sandboxed process outlived the timeout";
}

TEST_P(Sandbox, DiesWithTheProcessThatStartedIt)
{
	Witness w;
	int ready[2];
	ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
	bool in_pid_ns = pid();
	// A separate process starts the sandbox, so that the test can kill the starter and live on to
	// watch what becomes of the rest.
	pid_t starter = fork();
	ASSERT_GE(starter, 0);
	if (starter == 0) {
		// If the test process itself dies, the starter must not stay behind.
		prctl(PR_SET_PDEATHSIG, SIGKILL);
		sandbox::run(with(in_pid_ns), [&] {
			if (in_pid_ns && fork() == 0)
				sleep_long();
			(void)!write(ready[1], "r", 1);
			sleep_long();
			return 0;
		});
		// Leaves without running the destructors and the test framework's exit work, which belong
		// to the parent.
		_exit(0);
	}
	close(ready[1]);
	pollfd p = {ready[0], POLLIN, 0};
	// The kill must come after the body has reported in; earlier it could hit a starter with no
	// sandbox yet and prove nothing.
	bool started = poll(&p, 1, 60000) == 1;
	close(ready[0]);
	kill(starter, SIGKILL);
	int status;
	// Reaped before the assertion below, which returns from the test on failure and would
	// otherwise leave a zombie.
	waitpid(starter, &status, 0);
	ASSERT_TRUE(started) << "the sandbox did not start";
	EXPECT_TRUE(w.all_gone_within(10000)) << "a sandboxed process outlived its starter";
}

INSTANTIATE_TEST_SUITE_P(Both, Sandbox, testing::Bool(), pid_name);

// status is compared when a program ran, reason only when it could not be started.
struct Program {
	bool pid;
	std::vector<std::string> argv;
	End end;
	int status;
	const char *reason; // for failed_to_start
};

class RunProgram : public testing::TestWithParam<Program> {
protected:
	void SetUp() override { SKIP_WITHOUT_SANDBOX(); }
};

TEST_P(RunProgram, EndsAsExpected)
{
	const Program &p = GetParam();
	// What the sandbox keeps in view of a tree under /tmp, for the /tmp case.
	std::string kept = sandbox::kept_tmp_dir();
	// Reaches the program through its environment; the shell in the /tmp row reads it to discount
	// the kept directory.
	setenv("KEPT_TMP", kept.empty() ? "" : kept.substr(5).c_str(), 1);
	Result r = sandbox::run_program(with(p.pid), p.argv);
	unsetenv("KEPT_TMP");
	EXPECT_EQ(r.end, p.end) << r.describe();
	if (p.end == End::failed_to_start)
		EXPECT_EQ(r.reason, p.reason);
	else
		EXPECT_EQ(r.status, p.status) << r.describe();
}

INSTANTIATE_TEST_SUITE_P(Table, RunProgram,
	testing::Values(
		Program{false, {"/bin/sh", "-c", "exit 3"}, End::exited, 3, ""},
		Program{false, {"/bin/sh", "-c", "kill -TERM $$"}, End::signaled, SIGTERM, ""},
		// Looked up in PATH; a shell run as process 1 knows it.
		Program{true, {"sh", "-c", "test $$ = 1 && test -z \"$(ls -A /tmp | grep -vx \"$KEPT_TMP\")\""}, End::exited, 0, ""},
		Program{false, {"/nonexistent/program"}, End::failed_to_start, 0,
			"cannot run /nonexistent/program: No such file or directory"},
		Program{true, {"/nonexistent/program"}, End::failed_to_start, 0,
			"cannot run /nonexistent/program: No such file or directory"},
		Program{false, {}, End::failed_to_start, 0, "no program to run"}),
	[](const testing::TestParamInfo<Program> &info) {
		std::string name = info.param.argv.empty() ? "nothing" : info.param.argv.back();
		for (char &c : name)
			if (!isalnum(static_cast<unsigned char>(c)))
				c = '_';
		// The index keeps names unique where two rows run the same thing: "3__nonexistent_program"
		// and "4__nonexistent_program".
		return std::to_string(info.index) + "_" + name.substr(0, 40);
	});

TEST(RunProgramSignals, StartWithTheirDefaults)
{
	SKIP_WITHOUT_SANDBOX();
	// A shell keeps ignoring what was ignored when it started.
	auto old = signal(SIGTERM, SIG_IGN);
	sigset_t term, was;
	sigemptyset(&term);
	sigaddset(&term, SIGTERM);
	// Ignored and blocked signals both survive fork and exec, so both are set up here. If either
	// reached the shell, its kill would do nothing and it would exit with 3.
	pthread_sigmask(SIG_BLOCK, &term, &was);
	Result r = sandbox::run_program(with(false), {"/bin/sh", "-c", "kill -TERM $$; exit 3"});
	// The mask goes back first, while SIGTERM is still ignored, so one that arrived meanwhile is
	// discarded and does not hit the test process.
	pthread_sigmask(SIG_SETMASK, &was, nullptr);
	signal(SIGTERM, old);
	EXPECT_EQ(r.end, End::signaled) << r.describe();
	EXPECT_EQ(r.status, SIGTERM) << r.describe();
}

// Lays out a root directory on the host, with mount points and two binds, for tests that set
// Options::root. Each test adjusts options before it runs a sandbox.
class Rooted : public testing::Test {
protected:
	void SetUp() override
	{
		SKIP_WITHOUT_SANDBOX();
		root_dir = dir.mkdir("root");
		for (const char *d : {"root/proc", "root/tmp", "root/mnt", "root/bin"})
			dir.mkdir(d);
		shared = dir.mkdir("shared");
		dir.touch("shared/marker");
		// An empty file to mount on: binding a file needs a file as its target, as binding a
		// directory needs a directory.
		dir.touch("root/bin/busybox");
		options.root = root_dir;
		// Each pair is a source on the host and a target inside the root; the target is given once
		// with and once without a leading slash, and both must work.
		options.binds = {{shared, "/mnt"}, {"/bin/busybox", "bin/busybox"}};
	}
	// Runs before the TempDir member is destroyed, so the mounts are checked before rm -rf walks
	// the tree; a bind still in place then would expose its source to the removal. An empty
	// root_dir means that SetUp did not get as far as making it.
	void TearDown() override
	{
		// Nothing of the sandbox's mounts may remain on the host.
		if (!root_dir.empty()) {
			for (const char *d : {"/proc", "/tmp", "/mnt", "/bin/busybox"})
				EXPECT_FALSE(mount_point(root_dir + d)) << d << " is still mounted";
			// The shared directory holds a marker, so a bind left on /mnt would show up as an
			// entry here.
			EXPECT_TRUE(entries(root_dir + "/mnt").empty());
		}
	}
	TempDir dir;
	std::string root_dir, shared;
	Options options;
};

TEST_F(Rooted, BodyRunsInTheRootWithItsMounts)
{
	options.pid_namespace = true;
	Result r = sandbox::run(options, [] {
		// The extra parentheses keep the commas between the braces from splitting the macro's
		// argument.
		REQUIRE((entries("/") == std::set<std::string>{"proc", "tmp", "mnt", "bin"}));
		REQUIRE(access("/mnt/marker", F_OK) == 0);
		REQUIRE(fs_is("/proc", PROC_SUPER_MAGIC));
		REQUIRE(access("/proc/1", F_OK) == 0);
		REQUIRE(fs_is("/tmp", TMPFS_MAGIC));
		REQUIRE(entries("/tmp").empty());
		return 0;
	});
	EXPECT_TRUE(r.ok()) << r.describe();
}

TEST_F(Rooted, ProgramRunsFromTheRoot)
{
	for (bool pid : {false, true}) {
		options.pid_namespace = pid;
		Result r = sandbox::run_program(options, {"/bin/busybox", "sh", "-c",
			"test -e /mnt/marker && test -d /proc/self && exit 7"});
		EXPECT_EQ(r.end, End::exited) << r.describe();
		EXPECT_EQ(r.status, 7) << r.describe();
	}
}

TEST_F(Rooted, MissingMountPointFailsClearly)
{
	options.binds.emplace_back(shared, "/absent");
	Result r = sandbox::run(options, [] { return 0; });
	EXPECT_EQ(r.end, End::failed_to_start);
	// The message names the target by its full path on the host, not as the sandbox would see it.
	EXPECT_EQ(r.reason, "bind " + shared + " on " + root_dir + "/absent: No such file or directory");
}

// A bind over /tmp must not hide the source of a later bind that lives there.
TEST(Binds, LaterSourcesSurviveAnEarlierBindOverTmp)
{
	SKIP_WITHOUT_SANDBOX();
	TempDir dir; // under /tmp, which the first bind covers
	std::string cover = dir.mkdir("cover");
	dir.touch("cover/covered");
	// Once cover lies over /tmp, this directory is /tmp/target, where the second bind is mounted.
	dir.mkdir("cover/target");
	std::string source = dir.mkdir("source");
	dir.touch("source/marker");
	Options options;
	options.binds = {{cover, "/tmp"}, {source, "/tmp/target"}};
	Result r = sandbox::run(options, [] {
		REQUIRE(access("/tmp/covered", F_OK) == 0);
		REQUIRE(access("/tmp/target/marker", F_OK) == 0);
		return 0;
	});
	EXPECT_TRUE(r.ok()) << r.describe();
}

TEST_F(Rooted, ItsProgramMountsProcAndSysAsAFirstProcessDoes)
{
	dir.mkdir("root/sys");
	options.pid_namespace = true;
	// Asked outside, because a body in a user namespace may see itself as root whoever started it.
	bool as_root = geteuid() == 0;
	Result r = sandbox::run(options, [&] {
		if (as_root) {
			// With the options warden gives them.
			REQUIRE(mount("proc", "/proc", "proc", MS_NOATIME, nullptr) == 0);
			// Shows that the sandbox put nothing on /sys itself, so the listing further down comes
			// from the mount made here.
			REQUIRE(entries("/sys").empty());
			REQUIRE(mount("sysfs", "/sys", "sysfs", MS_NOATIME, nullptr) == 0);
		}
		// Without root nothing was mounted above, so /sys must then already have come from the
		// sandbox.
		REQUIRE(entries("/sys/class/net") == std::set<std::string>{"lo"});
		// Whatever lies under the sandbox's /proc, no one inside can
		// lift it into view.
		while (umount2("/proc", MNT_DETACH) == 0) {
		}
		REQUIRE(entries("/proc").empty());
		return 0;
	});
	EXPECT_TRUE(r.ok()) << r.describe();
}

TEST_F(Rooted, ConfinedRootMayWriteOnlyWhatBelongsToItsId)
{
	SKIP_WITHOUT_OWN_USER_NAMESPACE();
	const uid_t id = sandbox::confined_id();
	bool as_root = geteuid() == 0;
	if (as_root) {
		// Hands the root directory to the confined id, which can then create files in it; shared
		// keeps its owner for the check that a write there is refused.
		ASSERT_EQ(chown(root_dir.c_str(), id, id), 0) << strerror(errno);
	}
	options.pid_namespace = true;
	options.confined = true;
	Result r = sandbox::run(options, [&] {
		REQUIRE(getuid() == 0 && getgid() == 0);
		std::ifstream map("/proc/self/uid_map");
		// Starting values that fail the check below, should the map not open.
		unsigned inside = 1, outside = 0, count = 0;
		map >> inside >> outside >> count;
		// The map must be the single line "0 id 1": root inside is that id outside, and no other
		// user exists in the namespace.
		REQUIRE(inside == 0 && outside == id && count == 1);
		int fd = open("/written", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
		REQUIRE(fd >= 0);
		close(fd);
		// shared/ belongs to the caller, this machine's root when it is.
		if (as_root) {
			errno = 0;
			// Root's power to pass over file permissions covers only files whose owner is mapped
			// into its user namespace, and the caller's root is not.
			REQUIRE(open("/mnt/written", O_WRONLY | O_CREAT | O_CLOEXEC, 0644) < 0 && errno == EACCES);
		}
		return 0;
	});
	EXPECT_TRUE(r.ok()) << r.describe();
	struct stat st {};
	ASSERT_EQ(stat((root_dir + "/written").c_str(), &st), 0);
	EXPECT_EQ(st.st_uid, id);
	EXPECT_EQ(st.st_gid, id);
}

// What the program writes lands in the copy, within its room, and nothing of
// it in the directory given as the root.
TEST_F(Rooted, ACopiedRootTakesTheWritesWithinItsRoom)
{
	SKIP_WITHOUT_OWN_USER_NAMESPACE();
	options.pid_namespace = true;
	options.confined = true;
	options.root_copy_room = 1 << 20;
	Result r = sandbox::run(options, [] {
		REQUIRE((entries("/") == std::set<std::string>{"proc", "tmp", "mnt", "bin"}));
		REQUIRE(fs_is("/", TMPFS_MAGIC));
		struct stat st {};
		REQUIRE(stat("/bin", &st) == 0 && st.st_uid == 0 && (st.st_mode & 07777) == 0755);
		int fd = open("/written", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
		REQUIRE(fd >= 0);
		static char block[64 << 10];
		ssize_t w = 0;
		long long total = 0;
		while (total < (4 << 20) && (w = write(fd, block, sizeof block)) > 0)
			total += w;
		REQUIRE(w < 0 && errno == ENOSPC && total <= (1 << 20) + (64 << 10));
		close(fd);
		return 0;
	});
	EXPECT_TRUE(r.ok()) << r.describe();
	EXPECT_EQ(access((root_dir + "/written").c_str(), F_OK), -1);
	EXPECT_EQ(entries(root_dir), (std::set<std::string>{"proc", "tmp", "mnt", "bin"}));
}

// A directory and a file held open without close-on-exec, as a caller may
// hand them down: only what the options keep passes in.
TEST(Descriptors, OnlyTheKeptOnesPassIn)
{
	SKIP_WITHOUT_SANDBOX();
	int dir = open("/", O_RDONLY | O_DIRECTORY);
	int kept[2];
	ASSERT_GE(dir, 0);
	ASSERT_EQ(pipe(kept), 0);
	for (bool pid : {false, true}) {
		Options o;
		o.pid_namespace = pid;
		o.close_fds = true;
		o.keep_fds = {kept[1]};
		Result r = sandbox::run(o, [&] {
			errno = 0;
			REQUIRE(fcntl(dir, F_GETFD) == -1 && errno == EBADF);
			errno = 0;
			REQUIRE(fcntl(kept[0], F_GETFD) == -1 && errno == EBADF);
			REQUIRE(write(kept[1], "k", 1) == 1);
			return 0;
		});
		EXPECT_TRUE(r.ok()) << r.describe();
		char c = 0;
		EXPECT_EQ(read(kept[0], &c, 1), 1);
	}
	for (int fd : {dir, kept[0], kept[1]})
		close(fd);
}

TEST(Keyring, TheSandboxJoinsASessionKeyringOfItsOwn)
{
	SKIP_WITHOUT_SANDBOX();
	long ours = syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 1);
	if (ours < 0)
		GTEST_SKIP() << "no session keyring here: " << strerror(errno);
	Result r = sandbox::run(Options{}, [&] {
		long its = syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 0);
		REQUIRE(its > 0 && its != ours);
		return 0;
	});
	EXPECT_TRUE(r.ok()) << r.describe();
}

// Forks until refused (never more than a margin beyond the bound; every
// child killed by its pid), then maps beyond the memory bound.
TEST(Limits, HoldInside)
{
	SKIP_WITHOUT_OWN_USER_NAMESPACE();
	Options o;
	o.pid_namespace = true;
	o.confined = true;
	o.limits.processes = 16;
	o.limits.memory = 256 << 20;
	Result r = sandbox::run(o, [] {
		pid_t kids[48];
		int n = 0, err = 0;
		for (; n < 48; n++) {
			pid_t pid = fork();
			if (pid == 0) {
				for (;;)
					pause();
			}
			if (pid < 0) {
				err = errno;
				break;
			}
			kids[n] = pid;
		}
		for (int i = 0; i < n; i++)
			kill(kids[i], SIGKILL);
		for (int i = 0; i < n; i++)
			waitpid(kids[i], nullptr, 0);
		REQUIRE(err == EAGAIN && n < 16);
		void *m = mmap(nullptr, 512u << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
		REQUIRE(m == MAP_FAILED && errno == ENOMEM);
		return 0;
	});
	EXPECT_TRUE(r.ok()) << r.describe();
}

// The memory cgroup path of this process as /proc/self/cgroup gives it.
std::string own_memory_cgroup()
{
	std::ifstream in("/proc/self/cgroup");
	std::string line, v2;
	while (std::getline(in, line)) {
		size_t a = line.find(':'), b = line.find(':', a + 1);
		if (b == std::string::npos)
			continue;
		std::string controllers = line.substr(a + 1, b - a - 1);
		if (("," + controllers + ",").find(",memory,") != std::string::npos)
			return line.substr(b + 1);
		if (controllers.empty())
			v2 = line.substr(b + 1);
	}
	return v2;
}

// The body writes 4 MiB steps into a tmpfs it mounts, twice the bound in
// all, and tells each step it got through. The cgroup must stop it (a
// kill, or a refused write) before the bound is passed, and be gone after.
TEST(Limits, MemoryInAllHoldsForATmpfsOfItsOwn)
{
	SKIP_WITHOUT_OWN_USER_NAMESPACE();
	std::string why = sandbox::memory_total_unavailable_reason();
	if (!why.empty())
		GTEST_SKIP() << "no memory cgroup for a sandbox here: " << why;
	constexpr long long bound = 64LL << 20, step = 4LL << 20;
	int news[2];
	ASSERT_EQ(pipe2(news, O_CLOEXEC), 0);
	Options o;
	o.pid_namespace = true;
	o.confined = true;
	o.limits.memory_total = bound;
	Result r = sandbox::run(o, [&] {
		close(news[0]);
		std::string cg = own_memory_cgroup() + "\n";
		REQUIRE(write(news[1], cg.data(), cg.size()) == static_cast<ssize_t>(cg.size()));
		REQUIRE(mkdir("/tmp/fill", 0700) == 0);
		REQUIRE(mount("none", "/tmp/fill", "tmpfs", 0, nullptr) == 0);
		static char chunk[step];
		memset(chunk, 'x', sizeof chunk);
		for (long long done = 0; done < 2 * bound;) {
			// Files of 16 MiB: no one file is what is bounded here.
			std::string name = "/tmp/fill/" + std::to_string(done / (16 << 20));
			int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
			REQUIRE(fd >= 0);
			ssize_t n = write(fd, chunk, sizeof chunk);
			int err = errno;
			close(fd);
			if (n != static_cast<ssize_t>(sizeof chunk))
				return err == ENOSPC || err == ENOMEM || n >= 0 ? 2 : 1;
			done += step;
			REQUIRE(write(news[1], "+", 1) == 1);
		}
		return 0;
	});
	close(news[1]);
	std::string told;
	char buf[256];
	for (ssize_t n; (n = read(news[0], buf, sizeof buf)) > 0;)
		told.append(buf, static_cast<size_t>(n));
	close(news[0]);
	size_t nl = told.find('\n');
	ASSERT_NE(nl, std::string::npos) << told;
	std::string inside = told.substr(0, nl);
	long long written = static_cast<long long>(told.size() - nl - 1) * step;
	bool stopped = (r.end == End::signaled && r.status == SIGKILL) || (r.end == End::exited && r.status == 2);
	EXPECT_TRUE(stopped) << r.describe();
	EXPECT_LE(written, bound) << "written into its tmpfs before it was stopped";
	printf("refused: filling a tmpfs of its own beyond %lld MiB in all (%s after %lld MiB)\n",
	       bound >> 20, r.describe().c_str(), written >> 20);

	std::string ours = own_memory_cgroup();
	std::string below = (ours == "/" ? "" : ours) + "/sandbox-" + std::to_string(getpid()) + "-";
	EXPECT_EQ(inside.compare(0, below.size(), below), 0) << inside << " is not below " << ours;
	for (const char *mount : {"/sys/fs/cgroup/memory", "/sys/fs/cgroup/unified", "/sys/fs/cgroup"}) {
		struct stat st;
		EXPECT_NE(stat((mount + inside).c_str(), &st), 0) << mount << inside << " stays";
	}
}

// Privileges over this machine, each asked so that nothing changes whether
// or not it is granted: the kernel checks the privilege before the
// arguments, which are wrong. Each returns the errno.
int ask_to_set_the_clock()
{
	struct timex t {};
	t.modes = ADJ_TICK;
	t.tick = 0; // EINVAL once allowed
	return adjtimex(&t) == -1 ? errno : 0;
}

int ask_to_load_a_module()
{
	// ENOEXEC once allowed: an empty module.
	return syscall(SYS_init_module, nullptr, 0UL, "") == -1 ? errno : 0;
}

int ask_to_reboot()
{
	// EINVAL once allowed: no magic numbers.
	return syscall(SYS_reboot, 0, 0, 0, nullptr) == -1 ? errno : 0;
}

// Opening for writing changes nothing; what opens is closed at once.
bool opens_for_writing(const char *path)
{
	// Without O_CREAT or O_TRUNC, so that neither a new file nor an emptied one can result.
	int fd = open(path, O_WRONLY | O_CLOEXEC);
	if (fd >= 0)
		close(fd);
	return fd >= 0;
}

struct Contained {
	const char *name;
	bool pid;
	sandbox::UserNamespace users;
	bool confined;
	bool own; // expected to have a user namespace of its own, when started by root
};

// The test framework finds this by its name and prints the row with it; otherwise it would dump
// the struct's bytes.
void PrintTo(const Contained &c, std::ostream *os)
{
	*os << c.name;
}

class Containment : public testing::TestWithParam<Contained> {
protected:
	void SetUp() override { SKIP_WITHOUT_SANDBOX(); }
};

TEST_P(Containment, RootInsideHasNoPowerOverThisMachine)
{
	const Contained c = GetParam();
	// A caller without root needs a user namespace for every row, whatever the table says.
	bool own = c.own || geteuid() != 0;
	if (own)
		SKIP_WITHOUT_OWN_USER_NAMESPACE();
	struct stat caller_ns {};
	// The inode behind this link identifies the namespace: equal numbers, within one run, mean the
	// same one.
	ASSERT_EQ(stat("/proc/self/ns/user", &caller_ns), 0);
	Options o = with(c.pid);
	o.user_namespace = c.users;
	o.confined = c.confined;
	Result r = sandbox::run(o, [&] {
		struct stat ns {};
		REQUIRE(stat("/proc/self/ns/user", &ns) == 0);
		REQUIRE(getuid() == 0);
		// Rows that keep the machine's namespace are checked for just that, and none of the
		// privileged calls below is tried. 10 tells this failure from the 1 of REQUIRE.
		if (!own)
			return ns.st_ino == caller_ns.st_ino ? 0 : 10;
		REQUIRE(ns.st_ino != caller_ns.st_ino);
		REQUIRE(ask_to_set_the_clock() == EPERM);
		int module = ask_to_load_a_module();
		REQUIRE(module == EPERM || module == ENOSYS); // ENOSYS: a kernel without modules
		// In a PID namespace, reboot() ends only that.
		if (!c.pid)
			REQUIRE(ask_to_reboot() == EPERM);
		REQUIRE(!opens_for_writing("/proc/sys/kernel/core_pattern"));
		// The sandbox's own network namespace keeps its settings.
		REQUIRE(opens_for_writing("/proc/sys/net/ipv4/ip_forward"));
		REQUIRE(!opens_for_writing("/proc/sysrq-trigger"));
		struct statvfs sys {};
		REQUIRE(statvfs("/sys", &sys) == 0 && (sys.f_flag & ST_RDONLY));
		return 0;
	});
	EXPECT_TRUE(r.ok()) << r.describe();
}

INSTANTIATE_TEST_SUITE_P(Table, Containment,
	testing::Values(
		Contained{"PidNamespace", true, sandbox::UserNamespace::automatic, false, true},
		Contained{"AskedFor", false, sandbox::UserNamespace::own, false, true},
		Contained{"Confined", false, sandbox::UserNamespace::automatic, true, true},
		// Started by root, these keep root's privileges.
		Contained{"PlainBody", false, sandbox::UserNamespace::automatic, false, false},
		Contained{"MachineAskedFor", true, sandbox::UserNamespace::machine, false, false}),
	[](const testing::TestParamInfo<Contained> &info) { return std::string(info.param.name); });

// Without root the sandbox uses a user namespace where the kernel allows one,
// and otherwise says why; it never pretends to work.
TEST(Unprivileged, WorksInAUserNamespaceOrSaysWhyNot)
{
	int out[2];
	ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
	// Giving up root cannot be undone, so it happens in a child, which sends its report through
	// the pipe and its verdict as the exit code: 0 worked, 2 unavailable with matching reasons, 1
	// wrong.
	pid_t child = fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		close(out[0]);
		prctl(PR_SET_PDEATHSIG, SIGKILL);
		// Root without the rights to drop has none to lose either.
		if (geteuid() == 0 && setgroups(0, nullptr) == 0 && setgid(65534) == 0)
			(void)!setuid(65534);
		// Asked only after the ids are dropped, so the answer is for the unprivileged process, not
		// for root.
		std::string why = sandbox::unavailable_reason();
		Result r = sandbox::run(with(true), [] {
			REQUIRE(getpid() == 1);
			int fd = open("/tmp/written-unprivileged", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
			REQUIRE(fd >= 0);
			close(fd);
			return 0;
		});
		std::string report = why.empty() ? r.describe() : why;
		(void)!write(out[1], report.data(), report.size());
		if (why.empty())
			_exit(r.ok() ? 0 : 1);
		// Unavailable: run() must fail with the same reason, not pass.
		_exit(r.end == End::failed_to_start && r.reason == why ? 2 : 1);
	}
	// Otherwise the loop below would wait for an end-of-file that this process itself holds back.
	close(out[1]);
	std::string report;
	char buf[256];
	ssize_t n;
	// Read to the end before waitpid, so a child with a long report cannot block on a full pipe
	// while the parent waits for it.
	while ((n = read(out[0], buf, sizeof buf)) > 0)
		report.append(buf, n);
	close(out[0]);
	int status = 0;
	ASSERT_EQ(waitpid(child, &status, 0), child);
	ASSERT_TRUE(WIFEXITED(status)) << status;
	int code = WEXITSTATUS(status);
	if (code == 2) {
		EXPECT_FALSE(report.empty());
		GTEST_SKIP() << "no sandbox without root: " << report;
	}
	EXPECT_EQ(code, 0) << report;
}

} // namespace
