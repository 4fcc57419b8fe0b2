// The runner as a person uses it, on a pty of its own: every way out restores
// the terminal and leaves nothing of the sandbox running.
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
#include <string>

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

} // namespace
