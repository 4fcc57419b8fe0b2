// The sandbox's watchdog: a body in a sandbox with a PID namespace asks, the
// runner's side answers in this process.
#include "watchdog.h"

#include <sandbox/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/watchdog.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/klog.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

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

// The body reports only through its exit status, so this code has to differ from the 1 of a failed
// REQUIRE and the 3 of a body that was never killed.
constexpr int kNoUserNotification = 77;

long long now_ms()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Split because tv_nsec must stay below one second: 1500 becomes 1 s and 500000000 ns. A signal
// can cut the nap short, so callers nap in loops.
void nap_ms(long ms)
{
	timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
	nanosleep(&ts, nullptr);
}

// What a test needs on this side: the channel, the fd that ends the
// sandbox, and the watchdog serving both.
struct Runner {
	int channel[2] = {-1, -1};
	int end_fd = eventfd(0, EFD_CLOEXEC);
	Runner() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel), 0); }
	// Each test declares its Runner before its Watchdog, so the Watchdog goes first and its thread
	// has been joined by the time these descriptors are closed.
	~Runner()
	{
		for (int fd : {channel[0], channel[1], end_fd})
			close(fd);
	}
	// In the body, first thing: the device, or the exit code that says the
	// kernel cannot hand out ioctls.
	int set_up_inside() const
	{
		close(channel[0]);
		int err = bootbed::watchdog_inside("/tmp/watchdog", channel[1]);
		// These are the errors a kernel gives when it lacks the seccomp call or the listener flag.
		// They lead to a skipped test, other errors to a failed one.
		if (err == EINVAL || err == ENOSYS)
			return kNoUserNotification;
		if (err)
			fprintf(stderr, "watchdog_inside: %s\n", strerror(err));
		return err ? 1 : 0;
	}
	// The eventfd stays readable after this one write, because the watchdog polls it and never
	// reads the count back.
	void end_now() const
	{
		uint64_t one = 1;
		EXPECT_EQ(write(end_fd, &one, sizeof one), (ssize_t)sizeof one);
	}
};

// The limit lies well above the longest body, 600 naps of 100 ms or about 60 s, so a body that is
// not killed gets to its own return 3.
sandbox::Options pid_namespace()
{
	sandbox::Options o;
	o.pid_namespace = true;
	o.timeout_seconds = 120;
	return o;
}

// Goes before the checks on r, which would report status 77 as a failure. GTEST_SKIP returns from
// the enclosing function, so this belongs in the test itself, not in a body.
#define SKIP_WITHOUT_USER_NOTIFICATION(r)                                                   \
	if ((r).end == sandbox::End::exited && (r).status == kNoUserNotification)           \
	GTEST_SKIP() << "this kernel cannot hand system calls to another process"

TEST(Watchdog, AnswersTheIoctlsOnItsFileAsTheDeviceDoes)
{
	SKIP_WITHOUT_SANDBOX();
	for (bool card_reset : {false, true}) {
		// New for each round: a channel carries one set-up message, and a Watchdog serves one
		// boot.
		Runner run;
		bootbed::Watchdog dog(run.channel[0], card_reset, run.end_fd);
		sandbox::Result r = sandbox::run(pid_namespace(), [&] {
			if (int rc = run.set_up_inside())
				return rc;
			int fd = open("/tmp/watchdog", O_WRONLY | O_CLOEXEC);
			REQUIRE(fd >= 0);
			watchdog_info info{};
			REQUIRE(ioctl(fd, WDIOC_GETSUPPORT, &info) == 0);
			REQUIRE(strcmp(reinterpret_cast<char *>(info.identity), "sandbox watchdog") == 0);
			REQUIRE((info.options & WDIOF_SETTIMEOUT) && (info.options & WDIOF_KEEPALIVEPING));
			int v = WDIOS_ENABLECARD;
			REQUIRE(ioctl(fd, WDIOC_SETOPTIONS, &v) == 0);
			v = 180;
			REQUIRE(ioctl(fd, WDIOC_SETTIMEOUT, &v) == 0 && v == 180);
			// Cleared first, so that the 180 checked next must have been written by the runner and
			// is not left over from the call before.
			v = 0;
			REQUIRE(ioctl(fd, WDIOC_GETTIMEOUT, &v) == 0 && v == 180);
			// The values just outside the accepted range of 1 to 65535, and a negative one. Each
			// must leave the 180 in place, which the check of dog.timeout() at the end confirms.
			for (int bad : {0, -1, 65536}) {
				v = bad;
				errno = 0;
				REQUIRE(ioctl(fd, WDIOC_SETTIMEOUT, &v) == -1 && errno == EINVAL);
			}
			int dummy = 0;
			REQUIRE(ioctl(fd, WDIOC_KEEPALIVE, &dummy) == 0);
			v = 0;
			// The lower bound allows a slow machine almost 80 s since the timeout was set.
			REQUIRE(ioctl(fd, WDIOC_GETTIMELEFT, &v) == 0 && v > 100 && v <= 180);
			// Starts at a value the device never reports, so the expected 0 without a card reset
			// has to be written too.
			v = -1;
			REQUIRE(ioctl(fd, WDIOC_GETBOOTSTATUS, &v) == 0 && v == (card_reset ? WDIOF_CARDRESET : 0));
			errno = 0;
			// The runner writes the answer at the caller's address through its memory file; at
			// address 0 that write fails and comes back as EFAULT.
			REQUIRE(ioctl(fd, WDIOC_GETTIMEOUT, nullptr) == -1 && errno == EFAULT);
			// Another ioctl of the same family is not the device's.
			errno = 0;
			// The filter looks only at the family byte of the command, so number 99 reaches the
			// runner as well and is turned down there.
			REQUIRE(ioctl(fd, _IOR(WATCHDOG_IOCTL_BASE, 99, int), &v) == -1 && errno == ENOTTY);
			// On any other file the kernel carries it out as asked.
			int other = open("/tmp/other", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
			errno = 0;
			// The filter cannot tell files apart, so this call goes to the runner too, which finds
			// another inode and lets it continue.
			REQUIRE(other >= 0 && ioctl(other, WDIOC_KEEPALIVE, &dummy) == -1 && errno == ENOTTY);
			// The kernel log is this machine's.
			errno = 0;
			REQUIRE(klogctl(10, nullptr, 0) == -1 && errno == EPERM);
			return 0;
		});
		SKIP_WITHOUT_USER_NOTIFICATION(r);
		EXPECT_TRUE(r.ok()) << "card reset " << card_reset << ": " << r.describe();
		EXPECT_FALSE(dog.fired());
		EXPECT_EQ(dog.timeout(), 180);
	}
}

// The answers go through the caller's own page protections, as a driver's
// copy_to_user does: nothing lands in a read-only or inaccessible page.
TEST(Watchdog, BadPointersGetEfaultAndLeaveTheirPagesAlone)
{
	SKIP_WITHOUT_SANDBOX();
	Runner run;
	bootbed::Watchdog dog(run.channel[0], false, run.end_fd);
	sandbox::Result r = sandbox::run(pid_namespace(), [&] {
		if (int rc = run.set_up_inside())
			return rc;
		int fd = open("/tmp/watchdog", O_WRONLY | O_CLOEXEC);
		REQUIRE(fd >= 0);
		long page = sysconf(_SC_PAGESIZE);
		for (int prot : {PROT_READ, PROT_NONE}) {
			void *m = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
			REQUIRE(m != MAP_FAILED);
			auto *v = static_cast<int *>(m);
			*v = 7;
			REQUIRE(mprotect(m, page, prot) == 0);
			for (unsigned long cmd : {WDIOC_GETTIMEOUT, WDIOC_GETSUPPORT, WDIOC_GETTIMELEFT}) {
				errno = 0;
				REQUIRE(ioctl(fd, cmd, v) == -1 && errno == EFAULT);
			}
			// Read from a page the caller cannot read: nothing set.
			if (prot == PROT_NONE) {
				errno = 0;
				REQUIRE(ioctl(fd, WDIOC_SETTIMEOUT, v) == -1 && errno == EFAULT);
			}
			REQUIRE(mprotect(m, page, PROT_READ) == 0 && *v == 7);
			munmap(m, page);
		}
		int t = 0;
		REQUIRE(ioctl(fd, WDIOC_GETTIMEOUT, &t) == 0 && t == 60);
		return 0;
	});
	SKIP_WITHOUT_USER_NOTIFICATION(r);
	EXPECT_TRUE(r.ok()) << r.describe();
	EXPECT_EQ(dog.timeout(), 60);
}

struct Denied {
	const char *name;
	long nr;
};

void PrintTo(const Denied &d, std::ostream *os)
{
	*os << d.name;
}

class Refused : public testing::TestWithParam<Denied> {};

// Each asked with arguments the kernel would refuse anyway, so nothing
// happens even where the filter let it through; only EPERM says refused.
TEST_P(Refused, BySeccompWithEperm)
{
	SKIP_WITHOUT_SANDBOX();
	const Denied &d = GetParam();
	Runner run;
	bootbed::Watchdog dog(run.channel[0], false, run.end_fd);
	sandbox::Result r = sandbox::run(pid_namespace(), [&] {
		if (int rc = run.set_up_inside())
			return rc;
		errno = 0;
		long rc = syscall(d.nr, -1L, 0L, 0L, 0L, 0L, 0L);
		if (rc != -1 || errno != EPERM) {
			fprintf(stderr, "%s: %ld, %s\n", d.name, rc, strerror(errno));
			return 1;
		}
		return 0;
	});
	SKIP_WITHOUT_USER_NOTIFICATION(r);
	EXPECT_TRUE(r.ok()) << d.name << ": " << r.describe();
}

#define DENIED(name) Denied{#name, SYS_##name}
const Denied kDenied[] = {
	DENIED(io_uring_setup), DENIED(io_uring_enter), DENIED(io_uring_register), DENIED(userfaultfd),
	DENIED(keyctl), DENIED(add_key), DENIED(request_key), DENIED(bpf), DENIED(perf_event_open),
	DENIED(kexec_load),
#ifdef SYS_kexec_file_load
	DENIED(kexec_file_load),
#endif
	DENIED(open_by_handle_at), DENIED(init_module), DENIED(finit_module), DENIED(delete_module),
	DENIED(swapon), DENIED(acct), DENIED(syslog),
};
INSTANTIATE_TEST_SUITE_P(Table, Refused, testing::ValuesIn(kDenied),
	[](const testing::TestParamInfo<Denied> &info) { return std::string(info.param.name); });
#undef DENIED

TEST(Watchdog, FeedingGivesItTheWholeTimeoutAgain)
{
	SKIP_WITHOUT_SANDBOX();
	Runner run;
	bootbed::Watchdog dog(run.channel[0], false, run.end_fd);
	sandbox::Result r = sandbox::run(pid_namespace(), [&] {
		if (int rc = run.set_up_inside())
			return rc;
		int fd = open("/tmp/watchdog", O_WRONLY | O_CLOEXEC);
		int v = 30;
		REQUIRE(fd >= 0 && ioctl(fd, WDIOC_SETTIMEOUT, &v) == 0);
		// Two seconds or more gone...
		long long end = now_ms() + 20000;
		// The time left is rounded up, so 28 of 30 shows only once 2000 ms have passed. The 20 s
		// limit keeps a countdown that stands still from looping on; the check after the loop then
		// fails.
		do {
			nap_ms(50);
			REQUIRE(ioctl(fd, WDIOC_GETTIMELEFT, &v) == 0);
		} while (v > 28 && now_ms() < end);
		REQUIRE(v <= 28);
		// ...and back to the whole, give or take a slow second.
		int dummy = 0;
		REQUIRE(ioctl(fd, WDIOC_KEEPALIVE, &dummy) == 0);
		REQUIRE(ioctl(fd, WDIOC_GETTIMELEFT, &v) == 0 && v >= 29);
		return 0;
	});
	SKIP_WITHOUT_USER_NOTIFICATION(r);
	EXPECT_TRUE(r.ok()) << r.describe();
	EXPECT_FALSE(dog.fired());
}

TEST(Watchdog, ResetsTheSandboxWhenNoOneFeedsItForItsTimeout)
{
	SKIP_WITHOUT_SANDBOX();
	Runner run;
	int started[2];
	ASSERT_EQ(pipe2(started, O_CLOEXEC), 0);
	bootbed::Watchdog dog(run.channel[0], false, run.end_fd);
	sandbox::Result r = sandbox::run(pid_namespace(), [&] {
		if (int rc = run.set_up_inside())
			return rc;
		int fd = open("/tmp/watchdog", O_WRONLY | O_CLOEXEC);
		int v = 1;
		// Before the ioctl: the runner arms the timeout while it answers it,
		// so a time taken after the answer can be later than the arming.
		long long at = now_ms();
		REQUIRE(fd >= 0 && ioctl(fd, WDIOC_SETTIMEOUT, &v) == 0);
		REQUIRE(write(started[1], &at, sizeof at) == sizeof at);
		for (int i = 0; i < 600; i++)
			nap_ms(100);
		return 3; // not reset
	});
	long long ended = now_ms();
	SKIP_WITHOUT_USER_NOTIFICATION(r);
	EXPECT_EQ(r.end, sandbox::End::signaled) << r.describe();
	EXPECT_EQ(r.status, SIGKILL) << r.describe();
	EXPECT_TRUE(dog.fired());
	long long at = 0;
	ASSERT_EQ(read(started[0], &at, sizeof at), (ssize_t)sizeof at);
	EXPECT_GE(ended - at, 1000) << "reset before its timeout";
	close(started[0]);
	close(started[1]);
}

TEST(Watchdog, EndsTheSandboxWhenAskedAsSoonAsItKnowsProcessOne)
{
	SKIP_WITHOUT_SANDBOX();
	Runner run;
	// Asked before the watchdog exists: its thread finds end_fd readable at once, with no process
	// to kill yet, and has to remember the request until the set-up message arrives.
	run.end_now();
	bootbed::Watchdog dog(run.channel[0], false, run.end_fd);
	sandbox::Result r = sandbox::run(pid_namespace(), [&] {
		if (int rc = run.set_up_inside())
			return rc;
		for (int i = 0; i < 600; i++)
			nap_ms(100);
		return 3; // not ended
	});
	SKIP_WITHOUT_USER_NOTIFICATION(r);
	EXPECT_EQ(r.end, sandbox::End::signaled) << r.describe();
	EXPECT_EQ(r.status, SIGKILL) << r.describe();
	// The body makes no ioctl on the file, so the countdown never starts and the kill can only
	// come from end_fd.
	EXPECT_FALSE(dog.fired());
}

} // namespace
