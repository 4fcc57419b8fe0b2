// Loop contexts bind their wake-up sockets at fixed paths under /tmp, and
// packet sockets and group joins must stay off the host's interfaces, so every
// case here runs in a sandbox child (private /tmp, network namespace with only
// lo). Failures inside the child reach the parent through its exit code.
#include <plinth/inet.h>
#include "../common/loop_passes.h"
#include "../common/open_fds.h"
#include <plinth/time.h>

#include <sandbox/gtest.h>
#include <sandbox/sandbox.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs the event loop for real, through the calls that take a context and through those that share
// one process-wide context, and checks the socket helpers that need an isolated network. A typical
// case registers watches and timers on a Loop, starts its thread, and lets the callbacks append
// numbers to g_log. The test thread blocks until enough events are there and then compares their
// order or times. Handlers and ids that callbacks need are kept in globals or statics, because a
// plain function pointer cannot carry captures.
void in_sandbox(const std::function<void()> &body, int timeout_seconds = 40)
{
	constexpr int skipped = 77;
	sandbox::Options options;
	options.timeout_seconds = timeout_seconds;
	// A failed ASSERT only leaves the function it stands in, so the verdict is read from gtest's
	// state after the body; a failure takes precedence over a skip.
	const sandbox::Result r = sandbox::run(options, [&] {
		body();
		// _exit does not flush stdio, so buffered failure messages would be lost without these two
		// calls.
		fflush(stdout);
		fflush(stderr);
		// _exit: the process-wide loop may still be running on a thread.
		_exit(testing::Test::HasFailure() ? 1 : testing::Test::IsSkipped() ? skipped : 0);
		return 0;
	});
	if (r.end == sandbox::End::exited && r.status == skipped)
		GTEST_SKIP() << "skipped inside the sandbox (reason above)";
	EXPECT_TRUE(r.ok()) << r.describe();
}

// Standard output of f, through a pipe: gtest's capture needs a writable /tmp.
std::string stdout_of(const std::function<void()> &f)
{
	// Text already buffered must go out before descriptor 1 is redirected, or it would end up in
	// the captured string.
	fflush(stdout);
	int p[2];
	if (pipe(p) != 0)
		return "<no pipe>";
	const int saved = dup(1);
	dup2(p[1], 1);
	// Nobody reads the pipe until f returns, so f must print less than the pipe holds or it would
	// block.
	f();
	fflush(stdout);
	// Restoring descriptor 1 closes one write end of the pipe and close(p[1]) the other. Both must
	// be gone before the reading starts, since read reports the end of the data only when no
	// writer is left.
	dup2(saved, 1);
	close(saved);
	close(p[1]);
	std::string out;
	char buf[256];
	for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;)
		out.append(buf, static_cast<size_t>(n));
	close(p[0]);
	return out;
}

std::vector<std::string> triger_files()
{
	std::vector<std::string> names;
	DIR *d = opendir("/tmp");
	while (dirent *e = readdir(d))
		if (strncmp(e->d_name, "inet_triger_", 12) == 0)
			names.push_back(e->d_name);
	closedir(d);
	return names;
}

// The path combines the process id with the handler's address printed in decimal, so two contexts
// alive in one process get different paths.
std::string expected_path(const inet_handler *h)
{
	char buf[64];
	snprintf(buf, sizeof buf, "/tmp/inet_triger_%d_%zu", getpid(), reinterpret_cast<size_t>(h));
	return buf;
}

// What callbacks saw, in order; callbacks are plain functions, so it is global.
struct Log {
	// Guards both vectors, which grow together: times[i] belongs to events[i].
	std::mutex mu;
	std::condition_variable cv;
	std::vector<int> events;
	std::vector<Clock::time_point> times;

	void add(int e)
	{
		std::lock_guard<std::mutex> l(mu);
		events.push_back(e);
		times.push_back(Clock::now());
		cv.notify_all();
	}
	// Returns at once if the events are already there, and false when the limit passes first. More
	// than n may have arrived by the time the caller looks.
	bool wait_for_count(size_t n, std::chrono::milliseconds limit)
	{
		std::unique_lock<std::mutex> l(mu);
		return cv.wait_for(l, limit, [&] { return events.size() >= n; });
	}
	std::vector<int> snapshot()
	{
		std::lock_guard<std::mutex> l(mu);
		return events;
	}
};
Log g_log;

// A context with its loop on a thread of its own, stopped and joined at the end.
struct Loop {
	inet_handler *h;
	std::thread thread;

	explicit Loop(const char *name = nullptr) : h(inet_init_core(0, name)) {}
	void start()
	{
		thread = std::thread([this] { inet_start_loop_core(h); });
	}
	~Loop() { stop(); }
	// Does nothing for a loop that was never started or is already joined, so a test may stop
	// early and leave the destructor to call it again. The stop request must precede join, which
	// would otherwise wait for ever.
	void stop()
	{
		if (thread.joinable()) {
			inet_stop_loop_core(h);
			thread.join();
		}
	}
};

// Owns both ends and closes them at the end of its scope; a copy would close them twice, so the
// tests pass pointers. A put makes r readable until read_one takes the byte.
struct Pipe {
	int r = -1, w = -1;
	Pipe()
	{
		int p[2];
		if (pipe(p) == 0) {
			r = p[0];
			w = p[1];
		}
	}
	~Pipe()
	{
		if (r >= 0)
			close(r);
		if (w >= 0)
			close(w);
	}
	void put() const { (void)!write(w, "x", 1); }
};

void read_one(int fd)
{
	char c;
	(void)!read(fd, &c, 1);
}

void log_fd(int fd)
{
	read_one(fd);
	g_log.add(fd);
}

void log_arg(void *arg)
{
	g_log.add(static_cast<int>(reinterpret_cast<intptr_t>(arg)));
}

void *tag(int n)
{
	return reinterpret_cast<void *>(static_cast<intptr_t>(n));
}

} // namespace

TEST(InetContext, BindsItsWakeUpSocketAndKeepsSixteenBytesOfName)
{
	SKIP_WITHOUT_SANDBOX();
	in_sandbox([] {
		struct Case {
			const char *given, *kept;
		};
		const Case cases[] = {
			{nullptr, "inet_loop"},
			{"cam", "cam"},
			{"abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnop"},
		};
		for (const Case &c : cases) {
			inet_handler *h = inet_init_core(0, c.given);
			ASSERT_NE(h, nullptr);
			EXPECT_STREQ(h->name, c.kept);
			EXPECT_EQ(h->initialized, 1);
			EXPECT_EQ(h->running, 0);
			EXPECT_GE(h->timer_triger_fd, 0);
			EXPECT_EQ(h->triger_path, expected_path(h));
			struct stat st {};
			ASSERT_EQ(stat(h->triger_path, &st), 0);
			EXPECT_TRUE(S_ISSOCK(st.st_mode));
			EXPECT_NE(fcntl(h->timer_triger_fd, F_GETFL) & O_NONBLOCK, 0);
		}
	});
}

TEST(InetContext, LoopThreadCarriesTheName)
{
	SKIP_WITHOUT_SANDBOX();
	in_sandbox([] {
		// Static because the callback cannot capture. It is written before g_log.add, whose mutex
		// makes the value visible to the waiting thread.
		static std::string comm;
		Loop loop("camera_event_loop");
		ASSERT_NE(loop.h, nullptr);
		inet_add_high_precision_timer_core(
			loop.h,
			[](void *) {
				std::ifstream f("/proc/thread-self/comm");
				std::getline(f, comm);
				g_log.add(0);
			},
			nullptr, 10, INET_TIMER_ONCE);
		loop.start();
		ASSERT_TRUE(g_log.wait_for_count(1, 5s));
		EXPECT_EQ(comm, "camera_event_lo"); // the kernel keeps 15 bytes
	});
}

TEST(InetContext, FailsCleanlyWhenItCannotBind)
{
	SKIP_WITHOUT_SANDBOX();
	in_sandbox([] {
		// The sandbox's own /tmp, made read-only, refuses the socket file.
		if (mount("tmpfs", "/tmp", "tmpfs", MS_RDONLY, nullptr) != 0)
			GTEST_SKIP() << "cannot mount a read-only /tmp: " << strerror(errno);
		const int before = open_fds();
		// Starts as a non-null value, so the null seen below must come from the failed call.
		auto *h = reinterpret_cast<inet_handler *>(uintptr_t{1});
		EXPECT_EQ(stdout_of([&] { h = inet_init_core(0, nullptr); }),
			  "udp set bind socket failed!\ninit timer_triger_fd error.\n");
		EXPECT_EQ(h, nullptr);
		// The socket made before the bind failed must have been closed again.
		EXPECT_EQ(open_fds(), before);

		int r = 0;
		EXPECT_EQ(stdout_of([&] { r = inet_init(0, nullptr); }),
			  "udp set bind socket failed!\ninit timer_triger_fd error.\n"
			  "inet_init_core failed.\n");
		EXPECT_EQ(r, -1);
		EXPECT_EQ(inet_add_timer(log_arg, nullptr, 1, INET_TIMER_ONCE), -1);

		// A later call tries again.
		ASSERT_EQ(umount("/tmp"), 0);
		EXPECT_EQ(stdout_of([&] { r = inet_init(0, nullptr); }), "");
		EXPECT_EQ(r, 0);
		EXPECT_EQ(triger_files().size(), 1u);
	});
}

TEST(InetRegistration, RefusesBadArguments)
{
	SKIP_WITHOUT_SANDBOX();
	in_sandbox([] {
		inet_handler *h = inet_init_core(0, nullptr);
		ASSERT_NE(h, nullptr);
		Pipe p;
		auto tcb = [](void *) {};
		struct SockCase {
			const char *what;
			int fd;
			inet_socket_cb cb;
		};
		const SockCase socks[] = {
			{"negative descriptor", -1, log_fd},
			{"descriptor beyond the select sets", FD_SETSIZE, log_fd},
			{"no callback", p.r, nullptr},
		};
		for (const SockCase &c : socks)
			EXPECT_EQ(inet_add_socket_core(h, c.fd, c.cb, nullptr, nullptr), -1) << c.what;

		struct TimerCase {
			const char *what;
			inet_timer_cb cb;
			uint64_t ms;
			int mode;
		};
		const TimerCase timers[] = {
			{"0 ms", tcb, 0, INET_TIMER_ONCE},
			{"mode 0", tcb, 10, 0},
			{"mode 2", tcb, 10, 2},
			{"mode -2", tcb, 10, -2},
			{"no callback", nullptr, 10, INET_TIMER_PERIODIC},
		};
		for (const TimerCase &c : timers)
			EXPECT_EQ(inet_add_high_precision_timer_core(h, c.cb, nullptr, c.ms, c.mode), -1)
				<< c.what;
		EXPECT_EQ(inet_add_timer_core(h, tcb, nullptr, 0, INET_TIMER_ONCE), -1);
		// No loop thread runs on this context, so the lists can be read without its lock. A
		// refused call must not leave a record behind.
		EXPECT_TRUE(list_empty(&h->sock_list));
		EXPECT_TRUE(list_empty(&h->timer_list));
	});
}

TEST(InetRegistration, DuplicateDescriptorIsRefusedUntilItsWatchIsRemoved)
{
	SKIP_WITHOUT_SANDBOX();
	in_sandbox([] {
		inet_handler *h = inet_init_core(0, nullptr);
		ASSERT_NE(h, nullptr);
		Pipe p;
		const int id = inet_add_socket_core(h, p.r, log_fd, nullptr, nullptr);
		ASSERT_GE(id, 0);

		testing::internal::CaptureStdout();
		EXPECT_EQ(inet_add_socket_core(h, p.r, log_fd, nullptr, nullptr), -1);
		EXPECT_EQ(testing::internal::GetCapturedStdout(),
			  "inet_add_socket_core():sock " + std::to_string(p.r) +
				  " add failed, duplicate.\n");

		EXPECT_EQ(inet_del_socket_core(h, id), 0);
		// The loop never runs here, so the record stays in the list as marked and its id is still
		// found.
		EXPECT_EQ(inet_del_socket_core(h, id), 0) << "marked, not yet freed";
		const int again = inet_add_socket_core(h, p.r, log_fd, nullptr, nullptr);
		EXPECT_GE(again, 0);
		EXPECT_NE(again, id);
		// Differs from both ids unless one of them happens to be 0x5a5a, so it serves as an id
		// nobody was given.
		EXPECT_EQ(inet_del_socket_core(h, id ^ again ^ 0x5a5a), -1);

		auto tcb = [](void *) {};
		std::vector<int> ids;
		// Timers of 60 s on a loop that is not running cannot fire, so all 50 stay registered
		// while the ids are compared.
		for (int i = 0; i < 50; i++) {
			const int t = inet_add_high_precision_timer_core(h, tcb, nullptr, 60000,
									 INET_TIMER_ONCE);
			ASSERT_GE(t, 0);
			for (int other : ids)
				ASSERT_NE(t, other);
			ids.push_back(t);
		}
		EXPECT_EQ(inet_del_timer_core(h, ids[7]), 0);
		EXPECT_EQ(inet_del_timer_core(h, ids[7]), 0);
		// A timer id may by chance equal the id of the live watch, and then removing it as a
		// socket succeeds. Otherwise the call must fail, since timers and sockets are looked up
		// separately.
		EXPECT_EQ(inet_del_socket_core(h, ids[7]) == 0, ids[7] == again);
	});
}

TEST(InetDispatch, ReadyDescriptorsRunNewestRegistrationFirst)
{
	SKIP_WITHOUT_SANDBOX();
	in_sandbox([] {
		Loop loop;
		ASSERT_NE(loop.h, nullptr);
		Pipe a, b, c;
		for (const Pipe *p : {&a, &b, &c}) {
			ASSERT_GE(inet_add_socket_core(loop.h, p->r, log_fd, nullptr, nullptr), 0);
			// All three pipes are readable before the loop starts, so a single pass serves them
			// and the log shows the order within that pass.
			p->put();
		}
		loop.start();
		ASSERT_TRUE(g_log.wait_for_count(3, 5s));
		EXPECT_EQ(g_log.snapshot(), (std::vector<int>{c.r, b.r, a.r}));
	});
}

namespace {
int g_self_id = -1;
}

TEST(InetDispatch, CallbackRemovingItsOwnWatchStillGetsItsPostHook)
{
	SKIP_WITHOUT_SANDBOX();
	in_sandbox([] {
		Loop loop;
		ASSERT_NE(loop.h, nullptr);
		static inet_handler *h = loop.h;
		Pipe p, witness;
		g_self_id = inet_add_socket_core(
			h, p.r,
			[](int fd) {
				read_one(fd);
				g_log.add(1);
				EXPECT_EQ(inet_del_socket_core(h, g_self_id), 0);
			},
			nullptr, [](fd_set *) { g_log.add(2); });
		ASSERT_GE(g_self_id, 0);
		// A second watch shows that later iterations ran.
		ASSERT_GE(inet_add_socket_core(h, witness.r, [](int fd) { log_fd(fd); g_log.add(3); },
					       nullptr, nullptr),
			  0);
		p.put();
		loop.start();
		ASSERT_TRUE(g_log.wait_for_count(2, 5s));
		// The pipe is readable again, but only the witness may answer. Each witness byte logs its
		// descriptor and then 3, so the totals go 2, 4, 6.
		p.put();
		witness.put();
		ASSERT_TRUE(g_log.wait_for_count(4, 5s));
		witness.put();
		ASSERT_TRUE(g_log.wait_for_count(6, 5s));
		const std::vector<int> seen = g_log.snapshot();
		EXPECT_EQ(std::vector<int>(seen.begin(), seen.begin() + 2), (std::vector<int>{1, 2}));
		for (size_t i = 2; i < seen.size(); i++)
			EXPECT_NE(seen[i], 1) << "callback ran after its removal";
		EXPECT_EQ(inet_del_socket_core(h, g_self_id), -1) << "the loop freed the record";
	});
}

namespace {
// Written by the test thread while the loop thread reads it in the hook, hence atomic.
std::atomic<bool> g_hook_sets_zero{false};
}

TEST(InetDispatch, DescriptorZeroRunsOnlyWhenAHookPutsItInTheSet)
{
	SKIP_WITHOUT_SANDBOX();
	in_sandbox([] {
		Pipe p;
		ASSERT_EQ(dup2(p.r, 0), 0);
		Loop loop;
		ASSERT_NE(loop.h, nullptr);
		// The callback only logs; the post hook takes the byte, which keeps the pair 10, 11 from
		// repeating on the next pass.
		const int id = inet_add_socket_core(
			loop.h, 0, [](int fd) { g_log.add(fd == 0 ? 10 : -1); },
			[](int highest, fd_set *rs, fd_set *) {
				if (!g_hook_sets_zero)
					return highest;
				FD_SET(0, rs);
				// The hook returns the highest descriptor to watch, so 0 must win over a negative
				// value from an otherwise empty set.
				return std::max(highest, 0);
			},
			[](fd_set *rs) {
				if (FD_ISSET(0, rs)) {
					read_one(0);
					g_log.add(11);
				}
			});
		ASSERT_GE(id, 0);
		p.put();
		loop.start();
		// Passes enough that a readable 0 in the set would have been served.
		ASSERT_TRUE(loop_test::core_loop_passes(loop.h, 3));
		EXPECT_TRUE(g_log.snapshot().empty());
		g_hook_sets_zero = true;
		ASSERT_TRUE(g_log.wait_for_count(2, 5s));
		EXPECT_EQ(g_log.snapshot(), (std::vector<int>{10, 11}));
	});
}

TEST(InetDispatch, ClosedDescriptorTurnsIterationsIntoTimerPasses)
{
	SKIP_WITHOUT_SANDBOX();
	in_sandbox([] {
		Loop loop;
		ASSERT_NE(loop.h, nullptr);
		int p[2];
		ASSERT_EQ(pipe(p), 0);
		ASSERT_GE(inet_add_socket_core(loop.h, p[0], log_fd, nullptr, nullptr), 0);
		// select fails with EBADF when a closed descriptor is in a set. The loop must treat this
		// as a pass and still run its timers instead of ending or stalling.
		close(p[0]);
		close(p[1]);
		ASSERT_GE(inet_add_high_precision_timer_core(loop.h, log_arg, tag(7), 50,
							     INET_TIMER_PERIODIC),
			  0);
		loop.start();
		EXPECT_TRUE(g_log.wait_for_count(3, 10s));
		loop.stop();
		for (int e : g_log.snapshot())
			EXPECT_EQ(e, 7);
	});
}

TEST(InetDispatch, DescriptorsBeyondTheSetsNeverEnterThem)
{
	SKIP_WITHOUT_SANDBOX();
	in_sandbox([] {
		rlimit lim{};
		getrlimit(RLIMIT_NOFILE, &lim);
		if (lim.rlim_max < FD_SETSIZE + 64)
			GTEST_SKIP() << "descriptor limit " << lim.rlim_max;
		lim.rlim_cur = FD_SETSIZE + 64;
		ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
		// Use up every descriptor below the limit of the sets, so the context's
		// own wake-up socket lands beyond it.
		std::vector<int> fillers;
		for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0 && fd < FD_SETSIZE;)
			fillers.push_back(fd);
		Loop loop;
		ASSERT_NE(loop.h, nullptr);
		EXPECT_GE(loop.h->timer_triger_fd, FD_SETSIZE);
		const int big = loop.h->timer_triger_fd + 1;
		// big has to be an open descriptor, so that the refusal comes from its number and not from
		// its being closed.
		ASSERT_EQ(dup2(fillers[5], big), big);
		testing::internal::CaptureStdout();
		EXPECT_EQ(inet_add_socket_core(loop.h, big, log_fd, nullptr, nullptr), -1);
		testing::internal::GetCapturedStdout();
		// A hook that claims a descriptor beyond the sets must not make
		// select read past them.
		ASSERT_GE(inet_add_socket_core(loop.h, fillers[3], [](int) {},
					       [](int, fd_set *, fd_set *) { return 5000; }, nullptr),
			  0);
		// Registered before the start, so the loop finds it without a wake-up; the wake-up socket
		// is too high for the sets here.
		ASSERT_GE(inet_add_high_precision_timer_core(loop.h, log_arg, tag(1), 20,
							     INET_TIMER_ONCE),
			  0);
		loop.start();
		EXPECT_TRUE(g_log.wait_for_count(1, 5s));
		loop.stop();
		for (int fd : fillers)
			close(fd);
	});
}

TEST(InetTimers, DueTogetherFireNewestFirstAndOneShotsAreFreed)
{
	SKIP_WITHOUT_SANDBOX();
	in_sandbox([] {
		Loop loop;
		ASSERT_NE(loop.h, nullptr);
		loop.start();
		int ids[3];
		// Holding the loop's lock keeps it from any pass until all three are due.
		pthread_mutex_lock(&loop.h->mutex);
		for (int i = 0; i < 3; i++)
			ids[i] = inet_add_high_precision_timer_core(loop.h, log_arg, tag(i), 20,
								    INET_TIMER_ONCE);
		// Adding this delay to the current time would overflow, and a wrapped due time would make
		// the timer fire at once. It must stay pending, which the last check confirms by removing
		// it.
		const int never = inet_add_high_precision_timer_core(loop.h, log_arg, tag(9),
								     UINT64_MAX, INET_TIMER_ONCE);
		// All three become due (20 ms) while the loop cannot run.
		for (auto due = Clock::now() + 25ms; Clock::now() < due;)
			std::this_thread::sleep_for(5ms);
		pthread_mutex_unlock(&loop.h->mutex);
		ASSERT_TRUE(g_log.wait_for_count(3, 5s));
		ASSERT_TRUE(loop_test::core_loop_passes(loop.h, 2)); // and nothing after them
		EXPECT_EQ(g_log.snapshot(), (std::vector<int>{2, 1, 0}));
		for (int id : ids)
			EXPECT_EQ(inet_del_timer_core(loop.h, id), -1);
		EXPECT_EQ(inet_del_timer_core(loop.h, never), 0);
	});
}

TEST(InetTimers, PeriodicRunsUntilRemoved)
{
	SKIP_WITHOUT_SANDBOX();
	in_sandbox([] {
		Loop loop;
		ASSERT_NE(loop.h, nullptr);
		const int id = inet_add_high_precision_timer_core(loop.h, log_arg, tag(4), 30,
								  INET_TIMER_PERIODIC);
		ASSERT_GE(id, 0);
		loop.start();
		ASSERT_TRUE(g_log.wait_for_count(3, 5s));
		ASSERT_EQ(inet_del_timer_core(loop.h, id), 0);
		const size_t at_removal = g_log.snapshot().size();
		// Absence over time: a period (30 ms) comes round several times in
		// 300 ms, so a timer still firing would have shown.
		std::this_thread::sleep_for(300ms);
		EXPECT_EQ(g_log.snapshot().size(), at_removal);
	});
}

TEST(InetTimers, IdleLoopWaitsASecondAndANewTimerWakesIt)
{
	SKIP_WITHOUT_SANDBOX();
	in_sandbox([] {
		// A log of its own, filled by a hook that runs once in each iteration, so times[i] marks a
		// pass and g_log holds only the timer event.
		static Log iterations;
		Loop loop;
		ASSERT_NE(loop.h, nullptr);
		Pipe quiet;
		ASSERT_GE(inet_add_socket_core(loop.h, quiet.r, log_fd,
					       [](int highest, fd_set *, fd_set *) {
						       iterations.add(0);
						       return highest;
					       },
					       nullptr),
			  0);
		loop.start();
		// The first iteration waits 1 ms; the ones after it a whole second.
		ASSERT_TRUE(iterations.wait_for_count(3, 10s));
		{
			std::lock_guard<std::mutex> l(iterations.mu);
			// Entry 0 precedes the 1 ms wait and entry 1 the first full one, so the gap from 1 to
			// 2 is the idle second.
			const auto gap = iterations.times[2] - iterations.times[1];
			EXPECT_GE(gap, 900ms);
			EXPECT_LT(gap, 2500ms);
		}
		// Into the loop's idle wait, which cannot be seen from outside.
		std::this_thread::sleep_for(50ms);
		const auto added = Clock::now();
		ASSERT_GE(inet_add_high_precision_timer_core(loop.h, log_arg, tag(1), 100,
							     INET_TIMER_ONCE),
			  0);
		ASSERT_TRUE(g_log.wait_for_count(1, 5s));
		// About 950 ms of the idle second were left when the timer was added. A loop that slept
		// through it would fire the timer near that mark, well beyond 600 ms, while a woken one
		// fires at about 100 ms.
		const auto after = g_log.times[0] - added;
		EXPECT_GE(after, 99ms);
		EXPECT_LT(after, 600ms) << "the wait was not cut short";
	});
}

namespace {
inet_handler *g_catch_up_loop;
Clock::time_point g_catch_up_added;
// The loop thread uses these while it runs, and the test thread touches them only before the start
// or after the join, so they need no lock.
int g_quitter_id = -1;
int g_quitter_calls;

void quitter(void *)
{
	g_log.add(2);
	if (++g_quitter_calls == 2)
		inet_del_timer_core(g_catch_up_loop, g_quitter_id);
}

// Adds two periodic 1 s timers, then keeps the loop busy for 4.2 s.
void stall(void *)
{
	g_catch_up_added = Clock::now();
	inet_add_high_precision_timer_core(g_catch_up_loop, log_arg, tag(1), 1000,
					   INET_TIMER_PERIODIC);
	g_quitter_id = inet_add_high_precision_timer_core(g_catch_up_loop, quitter, nullptr, 1000,
							  INET_TIMER_PERIODIC);
	// The timers fall due at 1, 2, 3 and 4 s meanwhile, so four periods are waiting when the
	// callback returns at 4.2 s.
	std::this_thread::sleep_for(4200ms);
}
} // namespace

TEST(InetTimers, PeriodicCatchesUpOnMissedPeriodsAndKeepsItsPhase)
{
	SKIP_WITHOUT_SANDBOX();
	in_sandbox([] {
		Loop loop;
		ASSERT_NE(loop.h, nullptr);
		g_catch_up_loop = loop.h;
		ASSERT_GE(inet_add_high_precision_timer_core(loop.h, stall, nullptr, 10,
							     INET_TIMER_ONCE),
			  0);
		loop.start();
		// 3.2 s late: four calls at once for the plain timer, two for the one
		// that removes itself on its second call; then the next period falls
		// 0.8 s later, 5 s after the timers were added.
		ASSERT_TRUE(g_log.wait_for_count(7, 15s));
		loop.stop();
		std::lock_guard<std::mutex> l(g_log.mu);
		// The loop may fire once more before it sees the stop.
		EXPECT_EQ(g_log.events[6], 1);
		EXPECT_EQ(g_quitter_calls, 2);
		// Newest first: the self-removing timer runs its burst before the plain one.
		EXPECT_EQ(std::vector<int>(g_log.events.begin(), g_log.events.begin() + 6),
			  (std::vector<int>{2, 2, 1, 1, 1, 1}));
		for (size_t i = 1; i < 6; i++)
			EXPECT_LT(g_log.times[i] - g_log.times[0], 200ms);
		// The fifth period is still counted from the time of the adds: 5 x 1000 ms.
		const auto fifth = g_log.times[6] - g_catch_up_added;
		EXPECT_GE(fifth, 5000ms);
		EXPECT_LT(fifth, 5600ms);
	});
}

namespace {
inet_handler *g_adding_loop;
Clock::time_point g_second_added;

// Adds a 50 ms one-shot timer from wherever it is called.
void add_second(int)
{
	// Read before the timer is added, so the delay measured from it cannot come out shorter than
	// the real one.
	g_second_added = Clock::now();
	inet_add_high_precision_timer_core(g_adding_loop, log_arg, tag(2), 50, INET_TIMER_ONCE);
}

// The byte has to go first; a descriptor left readable would add one more timer on each pass.
void add_second_from_fd(int fd)
{
	read_one(fd);
	add_second(fd);
}
} // namespace

// The pass that runs a timer callback does not see a timer the callback adds,
// and an idle loop would then wait a whole second; the wake-up must end that
// wait whichever thread added the timer and whether or not the loop ran yet.
TEST(InetTimers, NewTimerIsHonouredWhereverItIsAdded)
{
	SKIP_WITHOUT_SANDBOX();
	in_sandbox([] {
		enum class From { before_start, timer_callback, socket_callback, other_thread };
		struct Case {
			const char *what;
			From from;
		};
		const Case cases[] = {
			{"before the loop starts", From::before_start},
			{"a timer callback on the loop thread", From::timer_callback},
			{"a socket callback on the loop thread", From::socket_callback},
			{"another thread while the loop waits", From::other_thread},
		};
		for (const Case &c : cases) {
			// Both logs outlive a case, so they are emptied before the new Loop starts. The
			// previous Loop is already joined by then, as its destructor ran at the end of the
			// last case.
			static Log iterations;
			{
				std::lock_guard<std::mutex> l(iterations.mu);
				iterations.events.clear();
				iterations.times.clear();
			}
			{
				std::lock_guard<std::mutex> l(g_log.mu);
				g_log.events.clear();
				g_log.times.clear();
			}
			Loop loop;
			ASSERT_NE(loop.h, nullptr);
			g_adding_loop = loop.h;
			Pipe p;
			// The watch is there in all four cases because its hook counts the passes; only the
			// callback differs.
			ASSERT_GE(inet_add_socket_core(loop.h, p.r,
						       c.from == From::socket_callback ? add_second_from_fd
										       : log_fd,
						       [](int highest, fd_set *, fd_set *) {
							       iterations.add(0);
							       return highest;
						       },
						       nullptr),
				  0);
			if (c.from == From::before_start)
				add_second(0);
			loop.start();
			// Idle: past the first 1 ms wait, the loop waits a second at a time.
			ASSERT_TRUE(iterations.wait_for_count(2, 10s)) << c.what;
			switch (c.from) {
			case From::before_start:
				break;
			case From::timer_callback:
				// The 10 ms timer ends the current wait, and its callback adds the 50 ms one in
				// the middle of a timer pass. Without a wake-up from that add, the next wait would
				// last a second.
				ASSERT_GE(inet_add_high_precision_timer_core(
						  loop.h, [](void *) { add_second(0); }, nullptr, 10,
						  INET_TIMER_ONCE),
					  0);
				break;
			case From::socket_callback:
				p.put();
				break;
			case From::other_thread:
				add_second(0);
				break;
			}
			ASSERT_TRUE(g_log.wait_for_count(1, 5s)) << c.what;
			const auto after = g_log.times[0] - g_second_added;
			EXPECT_GE(after, 49ms) << c.what;
			EXPECT_LT(after, 600ms) << c.what << ": the wait was not cut short";
		}
	});
}

TEST(InetTimers, IdsStayUniqueAndFindableWithThousandsOfTimers)
{
	SKIP_WITHOUT_SANDBOX();
	in_sandbox([] {
		inet_handler *h = inet_init_core(0, nullptr);
		ASSERT_NE(h, nullptr);
		auto tcb = [](void *) {};
		std::vector<int> ids;
		// Each round adds 3000 timers and then marks every second id collected so far, which
		// leaves 6000 records, 3000 of them marked. The ten-minute delay keeps them from falling
		// due.
		for (int round = 0; round < 2; round++) {
			for (int i = 0; i < 3000; i++) {
				const int id = inet_add_high_precision_timer_core(h, tcb, nullptr, 600000,
										  INET_TIMER_ONCE);
				ASSERT_GE(id, 0);
				ids.push_back(id);
			}
			// Marked records keep their ids: the next round must not reuse them.
			for (size_t i = 0; i < ids.size(); i += 2)
				ASSERT_EQ(inet_del_timer_core(h, ids[i]), 0);
		}
		// The list still holds the marked records, so its size must equal the number of ids handed
		// out. After sorting, a repeated id would stand next to its twin.
		std::vector<int> listed;
		for (list_link *l = h->timer_list.next; l != &h->timer_list; l = l->next)
			listed.push_back(list_entry(l, inet_timer, link)->id);
		EXPECT_EQ(listed.size(), ids.size());
		std::sort(listed.begin(), listed.end());
		EXPECT_EQ(std::adjacent_find(listed.begin(), listed.end()), listed.end());
		for (int id : ids)
			EXPECT_EQ(inet_del_timer_core(h, id), 0);

		// A loop pass frees the marked records; their ids are gone with them.
		ASSERT_GE(inet_add_high_precision_timer_core(
				  h, [](void *arg) { inet_stop_loop_core(static_cast<inet_handler *>(arg)); },
				  h, 1, INET_TIMER_ONCE),
			  0);
		// Runs on this thread and returns once the 1 ms timer has asked for the stop. The list
		// must then be empty, the one-shot that stopped the loop included.
		EXPECT_EQ(inet_start_loop_core(h), 0);
		EXPECT_TRUE(list_empty(&h->timer_list));
		for (int id : ids)
			EXPECT_EQ(inet_del_timer_core(h, id), -1);
	});
}

TEST(InetLoop, StartOverridesAnEarlierStopAndCanRunAgain)
{
	SKIP_WITHOUT_SANDBOX();
	in_sandbox([] {
		inet_handler *h = inet_init_core(0, nullptr);
		ASSERT_NE(h, nullptr);
		// Nothing is running yet; a stop request that lingered would end round 1 before its timer
		// fired.
		inet_stop_loop_core(h);
		for (int round = 1; round <= 2; round++) {
			ASSERT_GE(inet_add_high_precision_timer_core(h, log_arg, tag(round), 10,
								     INET_TIMER_ONCE),
				  0);
			std::thread t([h] { EXPECT_EQ(inet_start_loop_core(h), 0); });
			EXPECT_TRUE(g_log.wait_for_count(round, 5s));
			inet_stop_loop_core(h);
			t.join();
		}
		EXPECT_EQ(g_log.snapshot(), (std::vector<int>{1, 2}));
	});
}

namespace {
inet_handler *g_nested_loop;
}

TEST(InetLoop, CallbackCannotStartTheLoopItRunsOn)
{
	SKIP_WITHOUT_SANDBOX();
	in_sandbox([] {
		Loop loop;
		ASSERT_NE(loop.h, nullptr);
		g_nested_loop = loop.h;
		ASSERT_GE(inet_add_high_precision_timer_core(
				  loop.h,
				  [](void *) {
					  testing::internal::CaptureStdout();
					  // A nested loop would not return to this callback, and nothing would be
					  // logged; the refusal returns -1, which becomes the event.
					  g_log.add(inet_start_loop_core(g_nested_loop));
					  testing::internal::GetCapturedStdout();
				  },
				  nullptr, 10, INET_TIMER_ONCE),
			  0);
		loop.start();
		ASSERT_TRUE(g_log.wait_for_count(1, 5s));
		EXPECT_EQ(g_log.snapshot(), std::vector<int>{-1});
	});
}

TEST(InetProcessLoop, RacingInitsMakeOneContext)
{
	SKIP_WITHOUT_SANDBOX();
	in_sandbox([] {
		testing::internal::CaptureStdout();
		std::atomic<bool> go{false};
		std::vector<std::thread> threads;
		std::atomic<int> failures{0};
		for (int i = 0; i < 8; i++)
			threads.emplace_back([&] {
				while (!go)
					std::this_thread::yield();
				if (inet_init(0, "proc_loop") != 0)
					failures++;
			});
		go = true;
		for (auto &t : threads)
			t.join();
		const std::string out = testing::internal::GetCapturedStdout();
		EXPECT_EQ(failures, 0);
		EXPECT_EQ(triger_files().size(), 1u);
		size_t said = 0;
		// Resuming one character after each hit finds the next message. One thread makes the
		// context and the other seven are told it exists, yet they still get 0.
		for (size_t at = 0; (at = out.find("inetd has been initialized.\n", at)) != std::string::npos;
		     at++)
			said++;
		EXPECT_EQ(said, 7u);

		EXPECT_EQ(inet_add_timer(log_arg, tag(1), 0, INET_TIMER_ONCE), -1);
		const int id = inet_add_high_precision_timer(log_arg, tag(2), 20, INET_TIMER_ONCE);
		ASSERT_GE(id, 0);
		Pipe p;
		const int sid = inet_add_socket(p.r, log_fd, nullptr, nullptr);
		ASSERT_GE(sid, 0);
		EXPECT_EQ(inet_del_socket(sid), 0);
		EXPECT_GE(inet_add_timer(log_arg, tag(3), 3600, INET_TIMER_PERIODIC), 0);
		// Removed before the loop starts; had it stayed, 4 would appear in the log after 1 s.
		EXPECT_EQ(inet_del_timer(inet_add_timer(log_arg, tag(4), 1, INET_TIMER_ONCE)), 0);
		// No stop for the process-wide loop: the child ends with it running.
		std::thread([] { inet_start_loop(); }).detach();
		ASSERT_TRUE(g_log.wait_for_count(1, 5s));
		// Absence over time: the removed 1 s timer would have fired by now.
		std::this_thread::sleep_for(1500ms);
		EXPECT_EQ(g_log.snapshot(), std::vector<int>{2});
	});
}

TEST(SockInNamespace, WildcardBindAndPacketSocketsOnLoopback)
{
	SKIP_WITHOUT_SANDBOX();
	in_sandbox([] {
		const int udp = sock_create_udp(0, 4242);
		ASSERT_GE(udp, 0);
		EXPECT_EQ(sock_port_get(udp), 4242);
		EXPECT_EQ(sock_addr_get(udp), 0);
		close(udp);

		const int raw = sock_create_raw(0x0806, "lo");
		EXPECT_GE(raw, 0);
		if (raw >= 0)
			close(raw);

		// A socket opened before the interface name turns out to be unusable must be closed again,
		// which the equal counts show.
		const int before = open_fds();
		const char *bad_names[] = {"nosuch0", "", "a_name_far_longer_than_any_interface"};
		for (const char *name : bad_names)
			EXPECT_EQ(sock_create_raw(0x0806, name), -1) << name;
		EXPECT_EQ(open_fds(), before);
	});
}

TEST(SockInNamespace, MulticastMembershipTakesInterfaceThenGroup)
{
	SKIP_WITHOUT_SANDBOX();
	in_sandbox([] {
		const int s = sock_create_udp(0, 0);
		ASSERT_GE(s, 0);
		const uint32_t lo = htonl(0x7f000001), group = htonl(0xef010203);
		EXPECT_EQ(sock_mcast_group(s, group, lo), -1) << "arguments swapped";
		// The calls build on each other: joining twice fails while the membership lasts, and
		// leaving twice fails because the first leave ended it.
		EXPECT_EQ(sock_mcast_group(s, lo, group), 0);
		EXPECT_EQ(sock_mcast_group(s, lo, group), -1) << "already a member";
		EXPECT_EQ(sock_mcast_leave_group(s, lo, group), 0);
		EXPECT_EQ(sock_mcast_leave_group(s, lo, group), -1) << "no longer a member";
		close(s);
	});
}
