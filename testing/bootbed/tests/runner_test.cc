// The runner as a person uses it, on a pty of its own: every way out restores
// the terminal and leaves nothing of the sandbox running. And the unattended
// check on a boot that hangs: its failure says where the boot waits.
#include <sandbox/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct Way {
	const char *name;
	const char *typed; // or, when empty,
	int signal;        // this sent to the runner, or (0) its terminal closed
	bool by_signal;
	int status; // exit code, or the signal; -1: any end
	const char *said; // "" for none
};

void PrintTo(const Way &w, std::ostream *os)
{
	*os << w.name;
}

// Reads until the text shows or the time is up; returns all it read.
std::string read_until(int fd, const std::string &want, std::chrono::seconds limit)
{
	std::string all;
	auto end = std::chrono::steady_clock::now() + limit;
	while (all.find(want) == std::string::npos && std::chrono::steady_clock::now() < end) {
		pollfd p = {fd, POLLIN, 0};
		if (poll(&p, 1, 200) <= 0)
			continue;
		char buf[4096];
		ssize_t n = read(fd, buf, sizeof buf);
		if (n <= 0)
			break;
		all.append(buf, size_t(n));
	}
	return all;
}

// Waits for the pid with a generous bound; false when it did not end.
bool ended_within(pid_t pid, std::chrono::seconds limit, int *status)
{
	auto end = std::chrono::steady_clock::now() + limit;
	while (std::chrono::steady_clock::now() < end) {
		if (waitpid(pid, status, WNOHANG) == pid)
			return true;
		usleep(20000);
	}
	return false;
}

class WayOut : public testing::TestWithParam<Way> {
protected:
	void SetUp() override
	{
		SKIP_WITHOUT_SANDBOX();
		struct stat st;
		if (stat(BOOTBED_ROOTFS "/sbin/warden", &st) != 0)
			GTEST_SKIP() << "no image at " BOOTBED_ROOTFS;
	}
};

TEST_P(WayOut, RestoresTheTerminalAndLeavesNothingRunning)
{
	const Way &w = GetParam();
	// A pipe every process of the sandbox inherits: its read end sees the
	// end of the file once all of them are gone.
	int witness[2];
	ASSERT_EQ(pipe(witness), 0);
	fcntl(witness[0], F_SETFD, FD_CLOEXEC);
	struct termios cooked {};
	cfmakeraw(&cooked);
	cooked.c_iflag |= ICRNL;
	cooked.c_oflag |= OPOST | ONLCR;
	cooked.c_lflag |= ISIG | ICANON | ECHO | ECHOE;
	struct winsize ws = {40, 120, 0, 0};
	int master = -1;
	pid_t bed = forkpty(&master, nullptr, &cooked, &ws);
	ASSERT_GE(bed, 0) << strerror(errno);
	if (bed == 0) {
		close(witness[0]);
		execl(BOOTBED_PATH, "bootbed", BOOTBED_ROOTFS, (char *)nullptr);
		_exit(127);
	}
	close(witness[1]);
	struct termios before {};
	tcgetattr(master, &before);

	std::string seen = read_until(master, "camera:/# ", 60s);
	bool prompted = seen.find("camera:/# ") != std::string::npos;
	EXPECT_TRUE(prompted) << seen;
	EXPECT_NE(seen.find("Ctrl-a x leaves"), std::string::npos) << seen;
	if (prompted && *w.typed) {
		EXPECT_EQ(write(master, w.typed, strlen(w.typed)), (ssize_t)strlen(w.typed));
	} else if (prompted && w.signal) {
		kill(bed, w.signal); // ours, by its pid
	} else {
		close(master);
		master = -1;
	}
	if (master >= 0)
		seen += read_until(master, "\x01 never", 3s);

	int status = 0;
	bool ended = ended_within(bed, 60s, &status);
	if (!ended) {
		kill(bed, SIGKILL); // ours, by its pid
		waitpid(bed, &status, 0);
	}
	ASSERT_TRUE(ended) << "the runner did not end\n" << seen;
	if (w.status < 0) {
		// Whichever it saw first: the hang-up, or the end of its input.
	} else if (w.by_signal) {
		EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == w.status) << status << "\n" << seen;
	} else {
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == w.status) << status << "\n" << seen;
	}
	if (*w.said) {
		EXPECT_NE(seen.find(w.said), std::string::npos) << seen;
	}
	if (master >= 0) {
		struct termios after {};
		ASSERT_EQ(tcgetattr(master, &after), 0);
		EXPECT_EQ(after.c_lflag, before.c_lflag);
		EXPECT_EQ(after.c_iflag, before.c_iflag);
		EXPECT_EQ(after.c_oflag, before.c_oflag);
		close(master);
	}
	pollfd p = {witness[0], POLLIN, 0};
	char c;
	EXPECT_TRUE(poll(&p, 1, 30000) == 1 && read(witness[0], &c, 1) == 0)
		<< "something of the sandbox is still running";
	close(witness[0]);
}

INSTANTIATE_TEST_SUITE_P(Table, WayOut,
	testing::Values(
		Way{"EscapeKey", "\x01x", 0, false, 0, "left by the escape key"},
		Way{"PowerOff", "poweroff\r", 0, false, 0, "powered off"},
		Way{"Terminate", "", SIGTERM, true, SIGTERM, "left on"},
		Way{"HangUp", "", SIGHUP, true, SIGHUP, "left on"},
		// A terminal that goes away hangs up its session, the runner's.
		Way{"LostTerminal", "", 0, true, -1, ""}),
	[](const testing::TestParamInfo<Way> &info) { return std::string(info.param.name); });

// A root whose process 1 hangs before its first line until the console
// gives it one, as a warden stuck early in its boot would look.
struct StalledRoot {
	std::string path;
	StalledRoot()
	{
		namespace fs = std::filesystem;
		fs::create_directories(BOOTBED_SCRATCH);
		std::string templ = BOOTBED_SCRATCH "/stalled-XXXXXX";
		if (!mkdtemp(templ.data()))
			return;
		path = templ;
		for (const char *d : {"bin", "sbin", "dev", "proc", "sys", "tmp"})
			fs::create_directories(path + "/" + d);
		for (const char *n : {"ttySAK0", "console", "null", "zero", "urandom", "tty"})
			std::ofstream(path + "/dev/" + n);
		fs::copy_file(BOOTBED_BUSYBOX, path + "/bin/busybox");
		fs::create_symlink("busybox", path + "/bin/sh");
		std::ofstream(path + "/sbin/warden") << "#!/bin/sh\nread line\n";
		fs::permissions(path + "/sbin/warden", fs::perms::owner_all);
	}
	~StalledRoot()
	{
		std::error_code ec;
		std::filesystem::remove_all(path, ec);
	}
};

// The check gives up on a boot that shows nothing; it then says where the
// sandbox's processes were, while they still ran.
TEST(StalledBoot, TheFailedCheckSaysWhereProcessOneWaits)
{
	SKIP_WITHOUT_SANDBOX();
	struct stat st;
	if (!*BOOTBED_BUSYBOX || stat(BOOTBED_BUSYBOX, &st) != 0)
		GTEST_SKIP() << "no busybox of this build's own architecture for the stalled root";
	StalledRoot root;
	ASSERT_FALSE(root.path.empty()) << strerror(errno);
	int out[2];
	ASSERT_EQ(pipe(out), 0);
	pid_t bed = fork();
	ASSERT_GE(bed, 0) << strerror(errno);
	if (bed == 0) {
		dup2(out[1], 1);
		dup2(out[1], 2);
		int null = open("/dev/null", O_RDONLY);
		dup2(null, 0);
		execl(BOOTBED_PATH, "bootbed", "--check", root.path.c_str(), (char *)nullptr);
		_exit(127);
	}
	close(out[1]);
	// Until every process of the run has let go of the pipe.
	std::string said = read_until(out[0], "\x01 never", 200s);
	close(out[0]);
	int status = 0;
	bool ended = ended_within(bed, 30s, &status);
	if (!ended) {
		kill(bed, SIGKILL); // ours, by its pid
		waitpid(bed, &status, 0);
	}
	ASSERT_TRUE(ended) << said;
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << said;
	EXPECT_NE(said.find("bootbed: no shell prompt on the console"), std::string::npos) << said;
	size_t tree = said.find("bootbed: the sandbox's processes as the check gave up:");
	ASSERT_NE(tree, std::string::npos) << said;
	// Process 1, the stand-in, below the sandbox's own process.
	std::istringstream lines(said.substr(tree));
	bool sandbox_seen = false, one_seen = false;
	for (std::string line; std::getline(lines, line);) {
		sandbox_seen |= line.rfind("  ", 0) == 0 && line[2] != ' ' &&
				line.find(" (bootbed) ") != std::string::npos;
		one_seen |= sandbox_seen && line.rfind("    ", 0) == 0 && line[4] != ' ' &&
			    line.find(" (warden) S, waits in ") != std::string::npos;
	}
	EXPECT_TRUE(one_seen) << said;
	EXPECT_NE(said.find("bootbed: check FAILED"), std::string::npos) << said;
}

// Runs the runner with ARGS, its output read until it ends; false when it
// did not end within the bound.
bool run_bed(const std::vector<std::string> &args, std::chrono::seconds limit, int *status,
	     std::string *said)
{
	int out[2];
	if (pipe(out) != 0)
		return false;
	pid_t bed = fork();
	if (bed < 0)
		return false;
	if (bed == 0) {
		dup2(out[1], 1);
		dup2(out[1], 2);
		int null = open("/dev/null", O_RDONLY);
		dup2(null, 0);
		std::vector<char *> argv{const_cast<char *>("bootbed")};
		for (const std::string &a : args)
			argv.push_back(const_cast<char *>(a.c_str()));
		argv.push_back(nullptr);
		execv(BOOTBED_PATH, argv.data());
		_exit(127);
	}
	close(out[1]);
	*said = read_until(out[0], "\x01 never", limit);
	close(out[0]);
	bool ended = ended_within(bed, 30s, status);
	if (!ended) {
		kill(bed, SIGKILL); // ours, by its pid
		waitpid(bed, status, 0);
	}
	return ended;
}

struct Refusal {
	const char *name;
	std::vector<std::string> args;
	const char *first_line;
};

void PrintTo(const Refusal &r, std::ostream *os)
{
	*os << r.name;
}

class BootbedRefuses : public testing::TestWithParam<Refusal> {};

// Said first, before the usage; nothing is booted.
TEST_P(BootbedRefuses, SaysWhyThenHowToCall)
{
	const Refusal &r = GetParam();
	// A cross build's tests run under qemu-user, whose children cannot exec
	// the bed's binary of the other architecture.
	{
		int status = 0;
		std::string said;
		if (!run_bed({"--help"}, 30s, &status, &said) || !WIFEXITED(status) ||
		    WEXITSTATUS(status) != 0)
			GTEST_SKIP() << "bootbed cannot be run here: " << said;
	}
	int status = 0;
	std::string said;
	ASSERT_TRUE(run_bed(r.args, 30s, &status, &said)) << said;
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status << "\n" << said;
	EXPECT_EQ(said.substr(0, said.find('\n')), r.first_line) << said;
	EXPECT_NE(said.find("\nusage: bootbed "), std::string::npos) << said;
	EXPECT_EQ(said.find("Monitor"), std::string::npos) << said;
}

INSTANTIATE_TEST_SUITE_P(Table, BootbedRefuses,
	testing::Values(
		Refusal{"UnknownOption", {"--bogus", BOOTBED_ROOTFS}, "bootbed: unknown option '--bogus'"},
		Refusal{"DotDot", {"--add", "/etc/passwd:/usr/../etc/x", BOOTBED_ROOTFS},
			"bootbed: --add /etc/passwd:/usr/../etc/x: the path /usr/../etc/x holds \"..\""},
		Refusal{"DotDotLast", {"--add", "/etc/passwd:/usr/bin/..", BOOTBED_ROOTFS},
			"bootbed: --add /etc/passwd:/usr/bin/..: the path /usr/bin/.. holds \"..\""},
		Refusal{"Relative", {"--add", "/etc/passwd:usr/bin/x", BOOTBED_ROOTFS},
			"bootbed: --add /etc/passwd:usr/bin/x: the path usr/bin/x is not absolute"},
		Refusal{"MountedOver", {"--add", "/etc/passwd:/tmp/x", BOOTBED_ROOTFS},
			"bootbed: --add /etc/passwd:/tmp/x: the path /tmp/x is under /proc, /sys or /tmp, "
			"which the boot mounts over"},
		Refusal{"NoRegularFile", {"--add", "/etc:/x", BOOTBED_ROOTFS},
			"bootbed: --add /etc:/x: /etc is not a regular file"},
		Refusal{"LargerThanTheRoom", {"--image-room", "1K", "--add", BOOTBED_PATH, BOOTBED_ROOTFS},
			"bootbed: --add " BOOTBED_PATH ": larger than the image room (1024 bytes; see "
			"--image-room)"},
		Refusal{"SvgWithoutCheck", {"--boot-svg", "x.svg", BOOTBED_ROOTFS},
			"bootbed: --boot-svg goes with --check"},
		Refusal{"SvgNowhere", {"--check", "--boot-svg", "/nonexistent/boot.svg", BOOTBED_ROOTFS},
			"bootbed: --boot-svg /nonexistent/boot.svg: cannot write in /nonexistent/: No such "
			"file or directory"}),
	[](const testing::TestParamInfo<Refusal> &info) { return std::string(info.param.name); });

class BootbedImage : public testing::Test {
protected:
	void SetUp() override
	{
		SKIP_WITHOUT_SANDBOX();
		struct stat st;
		if (stat(BOOTBED_ROOTFS "/sbin/warden", &st) != 0)
			GTEST_SKIP() << "no image at " BOOTBED_ROOTFS;
		namespace fs = std::filesystem;
		fs::create_directories(BOOTBED_SCRATCH);
		std::string templ = BOOTBED_SCRATCH "/added-XXXXXX";
		ASSERT_TRUE(mkdtemp(templ.data())) << strerror(errno);
		dir = templ;
	}
	void TearDown() override
	{
		std::error_code ec;
		if (!dir.empty())
			std::filesystem::remove_all(dir, ec);
	}
	std::string dir;
};

// A program of one's own in the booted camera, at the default path and over
// an applet's link to busybox: the link is replaced, not written through, and
// the image on disk stays as it was.
TEST_F(BootbedImage, AddedFilesAreInTheBootOnly)
{
	std::string prog = dir + "/hello-added";
	std::ofstream(prog) << "#!/bin/sh\necho \"added-$((6*7)) $0\"\n";
	ASSERT_EQ(chmod(prog.c_str(), 0750), 0);
	struct stat ls_before;
	ASSERT_EQ(lstat(BOOTBED_ROOTFS "/bin/ls", &ls_before), 0);
	ASSERT_TRUE(S_ISLNK(ls_before.st_mode)) << "the image's /bin/ls is no applet link";

	struct winsize ws = {40, 200, 0, 0};
	int master = -1;
	pid_t bed = forkpty(&master, nullptr, nullptr, &ws);
	ASSERT_GE(bed, 0) << strerror(errno);
	if (bed == 0) {
		std::string over_link = prog + ":/bin/ls";
		execl(BOOTBED_PATH, "bootbed", "--add", prog.c_str(), "--add", over_link.c_str(),
		      BOOTBED_ROOTFS, (char *)nullptr);
		_exit(127);
	}
	std::string seen = read_until(master, "camera:/# ", 60s);
	EXPECT_NE(seen.find("camera:/# "), std::string::npos) << seen;
	// The '' keep the echo of the command from reading as its answer.
	// By its path: the shell runs a bare applet's name itself.
	const char typed[] = "hello-added; /bin/ls; [ -L /bin/ls ] || echo no-l''ink; "
			     "stat -c 'mo''de-%a' /usr/bin/hello-added; busybox true && echo busybox-wh''ole\r";
	ASSERT_EQ(write(master, typed, strlen(typed)), ssize_t(strlen(typed)));
	seen = read_until(master, "busybox-whole", 60s);
	EXPECT_NE(seen.find("added-42 /usr/bin/hello-added"), std::string::npos) << seen;
	EXPECT_NE(seen.find("added-42 /bin/ls"), std::string::npos) << seen;
	EXPECT_NE(seen.find("no-link"), std::string::npos) << seen;
	EXPECT_NE(seen.find("mode-750"), std::string::npos) << seen;
	EXPECT_NE(seen.find("busybox-whole"), std::string::npos) << seen;
	ASSERT_EQ(write(master, "poweroff\r", 9), 9);
	seen += read_until(master, "\x01 never", 3s);
	int status = 0;
	bool ended = ended_within(bed, 60s, &status);
	if (!ended) {
		kill(bed, SIGKILL); // ours, by its pid
		waitpid(bed, &status, 0);
	}
	close(master);
	ASSERT_TRUE(ended) << seen;
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << seen;

	struct stat st;
	EXPECT_NE(lstat(BOOTBED_ROOTFS "/usr/bin/hello-added", &st), 0) << "the added file is on disk";
	ASSERT_EQ(lstat(BOOTBED_ROOTFS "/bin/ls", &st), 0);
	EXPECT_TRUE(S_ISLNK(st.st_mode) && st.st_ino == ls_before.st_ino) << "the image's /bin/ls changed";
	ASSERT_EQ(stat(BOOTBED_ROOTFS "/bin/busybox", &st), 0);
	EXPECT_GT(st.st_size, 4096) << "busybox was written over";
}

// A node bound from this machine is never written through: the boot stops
// before warden starts, and says why.
TEST_F(BootbedImage, AFileOverABoundNodeStopsTheBoot)
{
	std::string prog = dir + "/over-null";
	std::ofstream(prog) << "not for this machine's /dev/null\n";
	int status = 0;
	std::string said;
	ASSERT_TRUE(run_bed({"--add", prog + ":/dev/null", BOOTBED_ROOTFS}, 60s, &status, &said)) << said;
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << said;
	EXPECT_NE(said.find("bootbed: cannot add " + prog + " to the image as /dev/null: replace: "),
		  std::string::npos)
		<< said;
	EXPECT_EQ(said.find("Monitor"), std::string::npos) << said;
	struct stat st;
	ASSERT_EQ(stat("/dev/null", &st), 0);
	EXPECT_TRUE(S_ISCHR(st.st_mode) && st.st_size == 0);
	size_t why = said.find("replace: ");
	if (S_ISCHR(st.st_mode) && why != std::string::npos) {
		why += strlen("replace: ");
		printf("refused: writing through the bound /dev/null (%s)\n",
		       said.substr(why, said.find('\n', why) - why).c_str());
	}
}

// The boot's picture goes only to a regular file the user named: a link
// there is not followed, and the check says it could not save.
TEST_F(BootbedImage, TheBootSvgIsNeverWrittenThroughALink)
{
	std::string victim = dir + "/victim", link = dir + "/boot.svg";
	std::ofstream(victim) << "keep\n";
	ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
	int status = 0;
	std::string said;
	ASSERT_TRUE(run_bed({"--check", "--boot-svg", link, BOOTBED_ROOTFS}, 280s, &status, &said)) << said;
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << said;
	EXPECT_NE(said.find("bootbed: cannot save the boot's SVG to " + link + ": open: "),
		  std::string::npos)
		<< said;
	std::ifstream in(victim);
	std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	EXPECT_EQ(content, "keep\n");
	if (content == "keep\n")
		printf("refused: writing the boot's SVG through a link at %s (its target unchanged)\n", link.c_str());
}

} // namespace
