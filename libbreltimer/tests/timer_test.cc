#include <breltimer/breltimer.h>

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <plinth_test/wait_until.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint64_t ms(uint64_t n) { return n * 1000000ull; }

using plinth_test::wait_until;

// True while the thread is blocked in the kernel (state S or D).
bool blocked(pid_t tid)
{
	std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
	std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
	const auto paren = stat.rfind(')');
	return paren != std::string::npos && paren + 2 < stat.size() &&
	       (stat[paren + 2] == 'S' || stat[paren + 2] == 'D');
}

// Counts firings and remembers what the callback saw. Re-arms itself while
// rearms_left is positive, as periodic users of the library do.
struct Probe {
	brel_timer timer{};
	std::mutex m;
	std::condition_variable cv;
	std::vector<Clock::time_point> fired;
	std::vector<pthread_t> threads;
	int rearms_left = 0;
	uint64_t rearm_ns = 0;

	// EXPECT is used because gtest's ASSERT macros return from the function, which a constructor
	// does not allow.
	Probe()
	{
		timer.callback = &Probe::fire;
		timer.arg = this;
		EXPECT_EQ(brel_create_timer(&timer), 0);
	}
	// Runs before the members are destroyed, so a callback still running finishes with the mutex
	// and vectors intact.
	~Probe() { brel_delete_timer(&timer); }

	static int fire(void *arg)
	{
		auto *p = static_cast<Probe *>(arg);
		std::lock_guard<std::mutex> l(p->m);
		p->fired.push_back(Clock::now());
		p->threads.push_back(pthread_self());
		if (p->rearms_left > 0) {
			p->rearms_left--;
			brel_set_timer(&p->timer, p->rearm_ns, 0);
		}
		p->cv.notify_all();
		return 0;
	}

	bool wait_for(size_t n, std::chrono::milliseconds limit = 10s)
	{
		std::unique_lock<std::mutex> l(m);
		return cv.wait_for(l, limit, [&] { return fired.size() >= n; });
	}
	size_t count()
	{
		std::lock_guard<std::mutex> l(m);
		return fired.size();
	}
};

TEST(BrelTimer, FiresOnceAfterItsDelay)
{
	Probe p;
	// Read before arming, so the library's own start time cannot be earlier and the 50 ms bound
	// holds.
	auto armed = Clock::now();
	ASSERT_EQ(brel_set_timer(&p.timer, ms(50), 0), 0);
	ASSERT_TRUE(p.wait_for(1));
	EXPECT_GE(p.fired[0] - armed, 50ms);
	// Absence over time: a second firing would have come in this while.
	std::this_thread::sleep_for(200ms);
	EXPECT_EQ(p.count(), 1u);
}

TEST(BrelTimer, CallbackRearmsItsOwnTimer)
{
	Probe p;
	p.rearms_left = 3;
	p.rearm_ns = ms(20);
	ASSERT_EQ(brel_set_timer(&p.timer, ms(10), 0), 0);
	ASSERT_TRUE(p.wait_for(4));
	for (size_t i = 1; i < 4; i++)
		EXPECT_GE(p.fired[i] - p.fired[i - 1], 20ms);
	// Absence over time: a fifth firing would come 20 ms after the fourth.
	std::this_thread::sleep_for(150ms);
	EXPECT_EQ(p.count(), 4u);
}

TEST(BrelTimer, IntervalRepeatsWithoutRearming)
{
	Probe p;
	auto armed = Clock::now();
	// Expiries fall 10, 30 and 50 ms after arming, hence the bound on the third firing.
	ASSERT_EQ(brel_set_timer(&p.timer, ms(10), ms(20)), 0);
	ASSERT_TRUE(p.wait_for(3));
	// Expiries keep to the first one's rate; the callbacks themselves may run late.
	EXPECT_GE(p.fired[2] - armed, 50ms);
}

TEST(BrelTimer, EarlierExpiryFiresFirstAndAllOnOneThread)
{
	Probe late, early;
	const auto armed = Clock::now();
	ASSERT_EQ(brel_set_timer(&late.timer, ms(300), 0), 0);
	ASSERT_EQ(brel_set_timer(&early.timer, ms(10), 0), 0);
	ASSERT_TRUE(late.wait_for(1));
	ASSERT_TRUE(early.wait_for(1));
	EXPECT_LT(early.fired[0], late.fired[0]);
	// Not fired along with the earlier one.
	EXPECT_GE(late.fired[0] - armed, 300ms);
	EXPECT_TRUE(pthread_equal(early.threads[0], late.threads[0]));
	EXPECT_FALSE(pthread_equal(early.threads[0], pthread_self()));
}

TEST(BrelTimer, CallbacksNeverOverlap)
{
	std::atomic<int> inside{0}, overlaps{0}, done{0};
	struct Ctx {
		std::atomic<int> *inside, *overlaps, *done;
	} ctx{&inside, &overlaps, &done};
	auto cb = [](void *arg) -> int {
		auto *c = static_cast<Ctx *>(arg);
		if (c->inside->fetch_add(1) != 0)
			c->overlaps->fetch_add(1);
		// Busy for long enough that a callback run beside it would overlap.
		std::this_thread::sleep_for(20ms);
		c->inside->fetch_sub(1);
		c->done->fetch_add(1);
		return 0;
	};
	brel_timer timers[4]{};
	for (auto &t : timers) {
		t.callback = cb;
		t.arg = &ctx;
		ASSERT_EQ(brel_create_timer(&t), 0);
		ASSERT_EQ(brel_set_timer(&t, ms(5), 0), 0);
	}
	wait_until([&] { return done.load() == 4; });
	for (auto &t : timers)
		brel_delete_timer(&t);
	EXPECT_EQ(done.load(), 4);
	EXPECT_EQ(overlaps.load(), 0);
}

TEST(BrelTimer, ArmingAgainReplacesTheExpiry)
{
	Probe p;
	ASSERT_EQ(brel_set_timer(&p.timer, ms(20), 0), 0);
	ASSERT_EQ(brel_set_timer(&p.timer, ms(60000), 0), 0);
	// Absence over time: the replaced expiry was 20 ms.
	std::this_thread::sleep_for(200ms);
	EXPECT_EQ(p.count(), 0u);
}

TEST(BrelTimer, LargestDelayNeverFires)
{
	Probe far, near;
	// A plain sum would wrap: a clock at 1000 plus UINT64_MAX gives 999, already past, and the
	// timer would fire at once.
	ASSERT_EQ(brel_set_timer(&far.timer, UINT64_MAX, 0), 0);
	ASSERT_EQ(brel_set_timer(&near.timer, ms(10), 0), 0);
	ASSERT_TRUE(near.wait_for(1));
	// Absence over time: a delay that wrapped round would be due by now.
	std::this_thread::sleep_for(50ms);
	EXPECT_EQ(far.count(), 0u);
}

TEST(BrelTimer, DeleteWaitsForARunningCallback)
{
	// 0 armed, 1 the callback runs, 2 the delete is called, 3 the callback returns.
	static std::atomic<int> phase;
	static pid_t deleter;
	phase = 0;
	deleter = static_cast<pid_t>(syscall(SYS_gettid));
	brel_timer t{};
	t.callback = [](void *) -> int {
		phase = 1;
		wait_until([] { return phase.load() == 2; });
		// Returns once the deleting thread sleeps: in the delete, waiting.
		wait_until([] { return blocked(deleter); });
		phase = 3;
		return 0;
	};
	ASSERT_EQ(brel_create_timer(&t), 0);
	ASSERT_EQ(brel_set_timer(&t, 0, 0), 0);
	EXPECT_TRUE(wait_until([] { return phase.load() == 1; }));
	phase = 2;
	ASSERT_EQ(brel_delete_timer(&t), 0);
	EXPECT_EQ(phase.load(), 3) << "delete returned while its callback ran";
}

TEST(BrelTimer, CallbackMayDeleteItsOwnTimer)
{
	static std::atomic<int> fired;
	fired = 0;
	brel_timer t{};
	t.callback = [](void *arg) -> int {
		brel_delete_timer(static_cast<brel_timer *>(arg));
		fired++;
		return 0;
	};
	t.arg = &t;
	ASSERT_EQ(brel_create_timer(&t), 0);
	ASSERT_EQ(brel_set_timer(&t, 0, ms(5)), 0);
	EXPECT_TRUE(wait_until([] { return fired.load() > 0; }));
	// Absence over time: the 5 ms interval would have fired again.
	std::this_thread::sleep_for(50ms);
	EXPECT_EQ(fired.load(), 1);
	EXPECT_EQ(t.priv, nullptr);
}

TEST(BrelTimer, RefusesRecordsItCannotUse)
{
	// Each record lacks just one thing, creation or a callback, so each refusal has a single
	// cause.
	brel_timer uncreated{};
	uncreated.callback = [](void *) { return 0; };
	brel_timer no_callback{};
	ASSERT_EQ(brel_create_timer(&no_callback), 0);

	struct Case {
		const char *what;
		int result;
	} cases[] = {
		{"create NULL", brel_create_timer(nullptr)},
		{"set NULL", brel_set_timer(nullptr, 1, 0)},
		{"set uncreated", brel_set_timer(&uncreated, 1, 0)},
		{"set without callback", brel_set_timer(&no_callback, 1, 0)},
		{"delete uncreated", brel_delete_timer(&uncreated)},
	};
	for (const Case &c : cases)
		EXPECT_EQ(c.result, -1) << c.what;
	EXPECT_EQ(brel_delete_timer(&no_callback), 0);
}

} // namespace
