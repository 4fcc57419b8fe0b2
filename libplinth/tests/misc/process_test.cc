/*
 * Checks the command, file-copy, directory-tree and page-cache helpers of plinth/misc.h against
 * real files in a directory made anew for each fixture test. Calls are judged by their return
 * value and by what they leave behind: file contents, mode bits, signal state, open descriptors
 * and captured output. The TuvoSystem fixture also skips its tests where a forked child cannot
 * run, while the other suites use the plain directory fixture under their own names. Umask and
 * signal changes are undone, and the file size limit is set only in a child, so that later tests
 * in the same process start unchanged.
 */
#include <plinth/misc.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// A fresh directory under the test's working directory, removed afterwards.
class TempDir : public testing::Test {
protected:
	void SetUp() override
	{
		// A writable array, because mkdtemp() replaces the X characters in place. The absolute
		// form is kept in dir_, so path() gives names that hold in any working directory. A failed
		// assertion here keeps the test body from running.
		char tmpl[] = "process_test.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		char abs[PATH_MAX];
		ASSERT_NE(realpath(tmpl, abs), nullptr);
		dir_ = abs;
	}
	void TearDown() override
	{
		// With an error code, remove_all() reports a failed removal there instead of throwing out
		// of TearDown().
		std::error_code ec;
		fs::remove_all(dir_, ec);
	}

	std::string path(const std::string &rel) const { return dir_ + "/" + rel; }

	// The mode counts only when the file is created, and the umask is applied to it; an existing
	// file keeps its bits. A failed assertion leaves this helper, not the calling test.
	static void write_file(const std::string &p, const std::string &content, mode_t mode = 0644)
	{
		const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
		ASSERT_GE(fd, 0) << p;
		ASSERT_EQ(write(fd, content.data(), content.size()),
			  static_cast<ssize_t>(content.size()));
		close(fd);
	}

	// A file that cannot be opened reads as an empty string.
	static std::string read_file(const std::string &p)
	{
		std::ifstream in(p, std::ios::binary);
		std::stringstream ss;
		ss << in.rdbuf();
		return ss.str();
	}

	std::string dir_;
};

// A dynamically linked child dies right after fork() under some user-mode
// emulators (qemu-arm with this glibc); what needs a child cannot be seen there.
bool fork_works()
{
	// The static local makes the trial fork run once per process. A child that crashes ends by a
	// signal, so WIFEXITED is false and the answer is no.
	static const bool works = [] {
		const pid_t pid = fork();
		if (pid == 0)
			_exit(0);
		int status = 0;
		return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
		       WEXITSTATUS(status) == 0;
	}();
	return works;
}

// A macro, since GTEST_SKIP() returns from the function it stands in; inside a helper it would
// leave only that helper.
#define SKIP_WITHOUT_FORK()                                                         \
	do {                                                                        \
		if (!fork_works())                                                  \
			GTEST_SKIP() << "a forked child crashes here (emulator)";   \
	} while (0)

// ---- tuvo_system ----

class TuvoSystem : public TempDir {
protected:
	void SetUp() override
	{
		// The directory is made first. A skip in SetUp() bars the test body, but TearDown() still
		// runs and removes the directory.
		TempDir::SetUp();
		SKIP_WITHOUT_FORK();
	}
};

TEST_F(TuvoSystem, ReturnsZeroWhateverTheCommandsStatus)
{
	// Success, a non-zero exit, death by a signal and a command that is not found; $$ is the shell
	// itself, so the kill hits the shell.
	const char *commands[] = {"true", "exit 3", "kill -9 $$", "no_such_command_here 2>/dev/null"};
	for (const char *c : commands)
		EXPECT_EQ(tuvo_system(c), 0) << c;
}

// Uses no fixture, so it also runs where the TuvoSystem tests are skipped.
TEST(TuvoSystemArgs, RefusesNoCommand)
{
	EXPECT_EQ(tuvo_system(nullptr), -1);
}

TEST_F(TuvoSystem, WaitsForTheCommandToEnd)
{
	const std::string out = path("done");
	// The file is not made until 0.2 s have passed, so a call that returned early would leave
	// nothing to read.
	ASSERT_EQ(tuvo_system(("sleep 0.2; echo done > " + out).c_str()), 0);
	EXPECT_EQ(read_file(out), "done\n");
}

void on_signal(int) {}

struct SignalState {
	sigset_t mask;
	struct sigaction intr, quit;

	static SignalState now()
	{
		SignalState s;
		// With a null new set, sigprocmask() changes nothing and ignores its first argument; the
		// sigaction() calls below are read-only in the same way.
		sigprocmask(SIG_SETMASK, nullptr, &s.mask);
		sigaction(SIGINT, nullptr, &s.intr);
		sigaction(SIGQUIT, nullptr, &s.quit);
		return s;
	}
};

void expect_same_action(const struct sigaction &a, const struct sigaction &b, const char *what)
{
	EXPECT_EQ(a.sa_handler, b.sa_handler) << what;
	// Only these flags are compared, as the system may report others of its own, such as
	// SA_RESTORER.
	const int flags = SA_RESTART | SA_SIGINFO | SA_NODEFER | SA_RESETHAND | SA_ONSTACK;
	EXPECT_EQ(a.sa_flags & flags, b.sa_flags & flags) << what;
	for (int sig : {SIGUSR1, SIGUSR2, SIGTERM})
		EXPECT_EQ(sigismember(&a.sa_mask, sig), sigismember(&b.sa_mask, sig)) << what << sig;
}

// The caller's signal set-up, with state the call changes on purpose in
// between: SIGCHLD open, SIGUSR1 blocked, SIGINT handled, SIGQUIT default.
class SignalSetUp {
public:
	SignalSetUp()
	{
		// Has to precede every change below, because the destructor puts back exactly this state,
		// also when an assertion ends the test early.
		saved_ = SignalState::now();
		sigset_t m;
		sigemptyset(&m);
		sigaddset(&m, SIGUSR1);
		sigprocmask(SIG_SETMASK, &m, nullptr);
		struct sigaction sa {};
		sa.sa_handler = on_signal;
		sigemptyset(&sa.sa_mask);
		// The extra mask entry and SA_RESTART mark this action, so a restore that put back the
		// handler alone would be noticed by expect_same_action().
		sigaddset(&sa.sa_mask, SIGUSR2);
		sa.sa_flags = SA_RESTART;
		sigaction(SIGINT, &sa, nullptr);
		sa.sa_handler = SIG_DFL;
		sa.sa_flags = 0;
		sigemptyset(&sa.sa_mask);
		sigaction(SIGQUIT, &sa, nullptr);
	}
	~SignalSetUp()
	{
		sigprocmask(SIG_SETMASK, &saved_.mask, nullptr);
		sigaction(SIGINT, &saved_.intr, nullptr);
		sigaction(SIGQUIT, &saved_.quit, nullptr);
	}

private:
	SignalState saved_;
};

// Bit of a signal in the masks of /proc/<pid>/status.
bool status_bit(const std::string &status, const std::string &field, int sig)
{
	// The mask follows the field name, a colon and a tab, hence the 2 added below. A missing field
	// gives false, the same as a clear bit, so the caller first asserts that the field is there.
	const auto at = status.find(field + ":\t");
	if (at == std::string::npos)
		return false;
	const unsigned long long bits =
		strtoull(status.c_str() + at + field.size() + 2, nullptr, 16);
	// Signal n is bit n - 1: SIGINT is 2, so a mask of 0000000000000002 shifted right by 1 gives
	// 1.
	return (bits >> (sig - 1)) & 1;
}

TEST_F(TuvoSystem, RestoresTheCallersMaskAndActionsInParentAndCommand)
{
	// Stands before the first snapshot, so that before holds the special set-up and not the state
	// the test was started with.
	SignalSetUp set_up;
	const SignalState before = SignalState::now();
	const std::string out = path("status");
	ASSERT_EQ(tuvo_system(("cat /proc/$$/status > " + out).c_str()), 0);
	const SignalState after = SignalState::now();

	for (int sig : {SIGCHLD, SIGUSR1, SIGINT, SIGQUIT})
		EXPECT_EQ(sigismember(&after.mask, sig), sigismember(&before.mask, sig)) << sig;
	expect_same_action(after.intr, before.intr, "SIGINT");
	expect_same_action(after.quit, before.quit, "SIGQUIT");

	// Ignored signals would survive the exec into the command. (Its mask
	// cannot be seen from here: the shell clears it at start.)
	const std::string status = read_file(out);
	ASSERT_THAT(status, HasSubstr("SigIgn:"));
	EXPECT_FALSE(status_bit(status, "SigIgn", SIGINT));
	EXPECT_FALSE(status_bit(status, "SigIgn", SIGQUIT));
}

TEST_F(TuvoSystem, CommandGetsNoDescriptorsAboveStderr)
{
	const int fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
	ASSERT_GE(fd, 0);
	const int high = 57;
	// dup2() leaves close-on-exec off on the new descriptor, so the command would inherit it
	// unless the call itself sees to that. The number also stands in the command text below and
	// must match it.
	ASSERT_EQ(dup2(fd, high), high);
	close(fd);
	const std::string out = path("fds");
	const std::string cmd = "if [ -e /proc/$$/fd/57 ]; then echo open; else echo closed; fi > " + out;
	ASSERT_EQ(tuvo_system(cmd.c_str()), 0);
	EXPECT_EQ(read_file(out), "closed\n");
	// F_GETFD gives -1 for a closed descriptor and 1 if close-on-exec had been set, so 0 shows
	// that the caller's copy is open and unaltered.
	EXPECT_EQ(fcntl(high, F_GETFD), 0) << "the caller's descriptor stays open";
	close(high);
}

// ---- cp_process ----

using CpProcess = TempDir;

TEST_F(CpProcess, CopiesBytesAndPermissionBits)
{
	// Not a multiple of 4096, so the copy ends in a partial block: 10000 = 2 * 4096 + 1808.
	std::string content(10000, '\0');
	// i * 7 alone repeats every 256 bytes, which would make all 4096-byte blocks alike. The second
	// term tells them apart: byte 0 is 0, byte 4096 is 16, so a repeated or swapped block shows.
	for (size_t i = 0; i < content.size(); ++i)
		content[i] = static_cast<char>(i * 7 + i / 251);
	const std::string src = path("src"), dst = path("dst");
	write_file(src, content, 0600);
	// chmod() is not subject to the umask, so the source has exactly these bits.
	ASSERT_EQ(chmod(src.c_str(), 0751), 0);
	write_file(dst, std::string(20000, 'x'));
	ASSERT_EQ(unlink(dst.c_str()), 0);

	// Takes write from the group and everything from others: 0751 & ~027 = 0750, the mode expected
	// below.
	const mode_t old_umask = umask(027);
	EXPECT_EQ(cp_process(dst.c_str(), src.c_str()), 0);
	umask(old_umask);
	EXPECT_EQ(read_file(dst), content);
	struct stat st;
	ASSERT_EQ(stat(dst.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0750u);

	// An existing destination is truncated to the source.
	write_file(src, "short");
	EXPECT_EQ(cp_process(dst.c_str(), src.c_str()), 0);
	EXPECT_EQ(read_file(dst), "short");

	// An empty source has no data to write, yet the old "short" must still go.
	write_file(src, "");
	EXPECT_EQ(cp_process(dst.c_str(), src.c_str()), 0);
	EXPECT_EQ(read_file(dst), "");
}

TEST_F(CpProcess, ReportsEachFailure)
{
	const std::string src = path("src"), missing = path("missing"), sub = path("sub");
	const std::string out = path("out"), dst_in_missing_dir = path("nodir/dst");
	write_file(src, "data");
	ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
	struct Case {
		const char *dst;
		const char *src;
		std::string printed;
	};
	// The destination comes first, as in the call. The directory in the last case can be opened
	// for reading, so the failure comes only from read().
	const Case cases[] = {
		{nullptr, src.c_str(), "NULL input path\n"},
		{src.c_str(), nullptr, "NULL input path\n"},
		{src.c_str(), src.c_str(), "dst&src path same\n"},
		{out.c_str(), missing.c_str(), "open:" + missing + " error\n"},
		{dst_in_missing_dir.c_str(), src.c_str(), "creat:" + dst_in_missing_dir + " error\n"},
		{out.c_str(), sub.c_str(), "read in_file error\n"},
	};
	for (const auto &c : cases) {
		CaptureStdout();
		const int rc = cp_process(c.dst, c.src);
		EXPECT_EQ(GetCapturedStdout(), c.printed);
		EXPECT_EQ(rc, -1) << c.printed;
	}
	// Guards the case with equal paths: opening the source as destination would have emptied it.
	EXPECT_EQ(read_file(src), "data");
}

TEST_F(CpProcess, ReportsAShortWrite)
{
	std::string content(10000, 'a');
	const std::string src = path("src"), dst = path("dst"), log = path("log");
	write_file(src, content);
	SKIP_WITHOUT_FORK();
	const pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		// The file size limit makes the second 4096-byte write come up short.
		const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		dup2(fd, 1);
		// By default the signal would kill the child at the limit; ignored, it lets write() fail
		// with an error that the call can report.
		signal(SIGXFSZ, SIG_IGN);
		rlimit rl{4096, 4096};
		setrlimit(RLIMIT_FSIZE, &rl);
		const int rc = cp_process(dst.c_str(), src.c_str());
		// _exit() does not flush stdio, so without this the message would never reach the log.
		fflush(stdout);
		// A failed assertion in the child would not count in the parent, so the result travels as
		// the exit code.
		_exit(rc == -1 ? 0 : 1);
	}
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0);
	EXPECT_EQ(read_file(log), "write to out_file error\n");
	EXPECT_EQ(read_file(dst), std::string(4096, 'a')) << "the partial copy stays";
}

// ---- mkdir_recursively and remove_dir ----

using DirTrees = TempDir;

TEST_F(DirTrees, MakesEveryMissingLevel)
{
	// A fixed umask makes the mode check below independent of the environment.
	const mode_t old_umask = umask(022);
	struct Case {
		std::string path;
		std::string made;
	};
	// The repeated path checks that an existing tree is no error; the others have a trailing and a
	// doubled slash.
	const Case cases[] = {
		{path("a/b/c"), "a/b/c"},
		{path("a/b/c"), "a/b/c"},
		{path("x/y/"), "x/y"},
		{path("p//q"), "p/q"},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(mkdir_recursively(c.path.c_str()), 0) << c.path;
		EXPECT_TRUE(fs::is_directory(path(c.made))) << c.path;
	}
	struct stat st;
	ASSERT_EQ(stat(path("a/b").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0755u);
	umask(old_umask);

	// A file in the way is left alone; the call still answers 0.
	write_file(path("file"), "keep");
	EXPECT_EQ(mkdir_recursively(path("file/sub").c_str()), 0);
	EXPECT_EQ(read_file(path("file")), "keep");

	EXPECT_EQ(mkdir_recursively(""), -1);
	CaptureStdout();
	EXPECT_EQ(mkdir_recursively(nullptr), -1);
	EXPECT_EQ(GetCapturedStdout(), "input dir_path null\n");
}

TEST_F(DirTrees, UsesAtMost255BytesOfThePath)
{
	// The deepest level is cut at byte 255, so its name is one byte short.
	std::string p = dir_ + "/";
	// Ends at 240 or 241 bytes, and 15 or 14 n's then fill kept to exactly 255. This needs a dir_
	// well below that length, since the unsigned subtraction would wrap if p were longer than 255.
	while (p.size() < 240)
		p += "d/";
	const std::string kept = p + std::string(255 - p.size(), 'n');
	ASSERT_EQ(mkdir_recursively((kept + "NNNN/more").c_str()), 0);
	EXPECT_TRUE(fs::is_directory(kept));
	// Would exist if one byte more, 256, had been used.
	EXPECT_FALSE(fs::exists(kept + "N"));
}

TEST_F(DirTrees, RemovesATreeWithoutFollowingLinks)
{
	// Outside the tree: a directory and a file that links point at.
	ASSERT_EQ(mkdir(path("outside").c_str(), 0755), 0);
	write_file(path("outside/precious"), "keep");
	write_file(path("outside_file"), "keep too");

	ASSERT_EQ(mkdir_recursively(path("tree/a/b/c").c_str()), 0);
	ASSERT_EQ(mkdir(path("tree/empty").c_str(), 0755), 0);
	write_file(path("tree/top"), "1");
	write_file(path("tree/a/mid"), "2");
	write_file(path("tree/a/b/c/deep"), "3");
	// A walk that followed this link would delete the file in outside. The dangling link and the
	// fifo below are entries that are neither regular files nor directories.
	ASSERT_EQ(symlink(path("outside").c_str(), path("tree/a/dirlink").c_str()), 0);
	ASSERT_EQ(symlink(path("outside_file").c_str(), path("tree/a/b/filelink").c_str()), 0);
	ASSERT_EQ(symlink("dangling", path("tree/dangling").c_str()), 0);
	ASSERT_EQ(mkfifo(path("tree/a/fifo").c_str(), 0600), 0);

	EXPECT_EQ(remove_dir(path("tree").c_str()), 0);
	// symlink_status() does not follow links, so a link left under this name would also count as
	// existing.
	EXPECT_FALSE(fs::exists(fs::symlink_status(path("tree"))));
	EXPECT_EQ(read_file(path("outside/precious")), "keep");
	EXPECT_EQ(read_file(path("outside_file")), "keep too");
}

TEST_F(DirTrees, RefusesWhatIsNoDirectory)
{
	ASSERT_EQ(mkdir(path("target").c_str(), 0755), 0);
	write_file(path("target/precious"), "keep");
	// The link leads to a real directory, so only a call that declines to follow it answers -1 and
	// spares the target's file.
	ASSERT_EQ(symlink(path("target").c_str(), path("link").c_str()), 0);
	write_file(path("file"), "x");

	for (const std::string &p : {path("link"), path("file"), path("missing")}) {
		CaptureStderr();
		EXPECT_EQ(remove_dir(p.c_str()), -1) << p;
		EXPECT_THAT(GetCapturedStderr(), HasSubstr("opendir: ")) << p;
	}
	EXPECT_EQ(read_file(path("target/precious")), "keep");
	EXPECT_TRUE(fs::is_symlink(path("link")));
	EXPECT_TRUE(fs::exists(path("file")));

	CaptureStdout();
	EXPECT_EQ(remove_dir(nullptr), -1);
	EXPECT_EQ(GetCapturedStdout(), "input dir_path null\n");
}

// ---- page cache of one file ----

using FileCache = TempDir;

TEST_F(FileCache, SyncsAndDropsOnlyWhenThereIsSomethingToDrop)
{
	write_file(path("data"), std::string(8192, 'z'));
	write_file(path("empty"), "");
	const int data = open(path("data").c_str(), O_RDWR);
	const int empty = open(path("empty").c_str(), O_RDWR);
	int pipe_fds[2];
	ASSERT_EQ(pipe(pipe_fds), 0);
	const int pipe_fd = pipe_fds[0]; // fdatasync and fadvise both fail on a pipe
	ASSERT_GE(data, 0);
	ASSERT_GE(empty, 0);

	struct Case {
		const char *what;
		int fd;
		off_t offset, length;
		int sync;
		int want;
	};
	// The pipe serves as a detector: a 0 on it, even with sync set, shows that neither system call
	// was made. With sync off, the -1 in the last case can come only from the advice.
	const Case range_cases[] = {
		{"file, synced", data, 0, 8192, 1, 0},
		{"file, part", data, 4096, 100, 0, 0},
		{"length 0 does not sync", pipe_fd, 0, 0, 1, 0},
		{"negative length", pipe_fd, 0, -1, 1, 0},
		{"no descriptor", -1, 0, 100, 1, 0},
		{"sync fails", pipe_fd, 0, 100, 1, -1},
		{"advice fails", pipe_fd, 0, 100, 0, -1},
	};
	for (const auto &c : range_cases)
		EXPECT_EQ(drop_file_cache_range(c.fd, c.offset, c.length, c.sync), c.want) << c.what;

	EXPECT_EQ(drop_file_cache(data, 1), 0);
	EXPECT_EQ(drop_file_cache(data, 0), 0);
	EXPECT_EQ(drop_file_cache(empty, 1), 0);
	EXPECT_EQ(drop_file_cache(pipe_fd, 1), 0) << "a pipe has no size, so nothing is done";
	// The range call answers 0 for descriptor -1, but this one reports failure.
	EXPECT_EQ(drop_file_cache(-1, 0), -1);

	EXPECT_EQ(sync_file_cache(data), 0);
	EXPECT_EQ(sync_file_cache(pipe_fd), -1);

	close(data);
	close(empty);
	close(pipe_fds[0]);
	close(pipe_fds[1]);
	// Nothing is opened after the close, so the old number cannot have been given to another file.
	EXPECT_EQ(drop_file_cache(data, 0), -1) << "closed descriptor";
}

} // namespace
