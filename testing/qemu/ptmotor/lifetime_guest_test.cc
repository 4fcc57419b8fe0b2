// ptmotor.ko in the guest when its chip or its callers go away: the SPI
// controller unloaded under a bound driver, and callers killed while they
// wait for their moves. The chip is loaded without an enable line, since a
// requested line would pin the simulator's module.
#include "guest.h"

namespace {

using namespace guest;

const char *const kOopsMarks[] = {"Oops", "BUG:", "WARNING:", "general protection",
				  "Call Trace", "list_del corruption", "refcount_t"};

void expect_no_oops(Kmsg &kmsg)
{
	for (const char *m : kOopsMarks)
		EXPECT_FALSE(kmsg.mentions(m)) << "kernel log has \"" << m << "\"";
}

// The state letter of a process: 'D' while it waits in the driver.
char proc_state(pid_t pid)
{
	std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
	size_t close = stat.rfind(')');
	return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// Ends a child by pid within `limit` seconds; false when it outlived that.
bool reap_within(pid_t pid, double limit, int *status)
{
	double end = now_s() + limit;
	while (waitpid(pid, status, WNOHANG) == 0) {
		if (now_s() > end) {
			kill(pid, SIGKILL);
			waitpid(pid, status, 0);
			return false;
		}
		usleep(5000);
	}
	return true;
}

void expect_six_free_slots(const Device &d)
{
	for (int i = 0; i < 6; i++)
		EXPECT_EQ(d.move(i & 1, 100, 10, false), 0) << i;
	EXPECT_EQ(d.move(0, 100, 10, false), -EBUSY);
}

class Bound : public testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_EQ(sh("insmod /lib/modules/tmi8150b_sim.ko"), 0);
		ASSERT_EQ(sh("insmod /lib/modules/ptmotor.ko"), 0);
		Init();
	}
	void Init()
	{
		dev_.emplace();
		ASSERT_TRUE(dev_->ok()) << strerror(errno);
		motor_config c = test_config();
		ASSERT_EQ(dev().call(MOTOR_IOC_CHIP_INIT, &c), 0);
		ASSERT_EQ(dev().call(MOTOR_IOC_LOAD_CONFIG, &c), 0);
		clear_frames();
	}
	void TearDown() override
	{
		dev_.reset();
		sh("rmmod ptmotor_ircut_caller 2>/dev/null");
		sh("rmmod ptmotor 2>/dev/null");
		sh("rmmod tmi8150b_sim 2>/dev/null");
	}
	const Device &dev() const { return *dev_; }

	std::optional<Device> dev_;
};

// 20 steps a second: 1000 steps would hold a caller for 50 s.
constexpr int32_t kSlow = 20;

TEST_F(Bound, ControllerGoneFailsEveryCallerAndTheChipBindsAgainOnReturn)
{
	ASSERT_EQ(sh("insmod /lib/modules/ptmotor_ircut_caller.ko"), 0);
	Kmsg kmsg;
	Device stale;	// a second open file, kept across the return
	ASSERT_TRUE(stale.ok());
	auto waiting = dev().move_async(0, kSlow, 1000);
	ASSERT_TRUE(wait_for([] { return running(0); }));
	ASSERT_EQ(dev().move(1, 100, 50, false), 0);	// queued, never kicked

	double t0 = now_s();
	ASSERT_EQ(sh("rmmod tmi8150b_sim"), 0);
	EXPECT_EQ(waiting.get(), -ENODEV);
	EXPECT_LT(now_s() - t0, 20) << "the waiting caller was let go at remove";
	EXPECT_TRUE(kmsg.mentions("ptmotor spi0.0: removed")) << "remove ran";
	EXPECT_NE(access("/dev/motor", F_OK), 0);
	EXPECT_EQ(access("/sys/module/ptmotor", F_OK), 0) << "the driver stays loaded";

	// The file opened before: every command fails cleanly.
	motor_move_arg m = {100, 10, 1};
	motor_zero_arg z = {1, 1};
	motor_pos_info p;
	motor_zero_info zi;
	motor_config c = test_config();
	struct Case {
		const char *name;
		unsigned long cmd;
		const void *arg;
	};
	const Case cases[] = {
		{"move", MOTOR_IOC_PAN_MOVE, &m},
		{"zero", MOTOR_IOC_TILT_ZERO, &z},
		{"stop", MOTOR_IOC_PAN_STOP, nullptr},
		{"kick", MOTOR_IOC_TILT_KICK, nullptr},
		{"position", MOTOR_IOC_GET_POS, &p},
		{"zero states", MOTOR_IOC_GET_ZERO, &zi},
		{"chip init", MOTOR_IOC_CHIP_INIT, &c},
		{"read record", MOTOR_IOC_GET_CONFIG, &c},
	};
	for (const Case &k : cases)
		EXPECT_EQ(dev().call(k.cmd, k.arg), -ENODEV) << k.name;
	EXPECT_EQ(dev().value(MOTOR_IOC_IRCUT, 1), -ENODEV);
	ASSERT_TRUE(put(kCaller, "1"));
	EXPECT_EQ(slurp(kCaller), std::to_string(-ENODEV) + "\n") << "kernel_ircut_set";

	// The controller back: the driver binds the chip again by itself.
	dev_.reset();
	ASSERT_EQ(sh("insmod /lib/modules/tmi8150b_sim.ko"), 0);
	ASSERT_TRUE(wait_for([] { return access("/dev/motor", F_OK) == 0; }));
	Init();
	ASSERT_FALSE(HasFatalFailure());
	EXPECT_EQ(dev().move(0, 400, 100), 0);
	EXPECT_EQ(counter_pos(0), 100);
	EXPECT_EQ(stale.value(MOTOR_IOC_IRCUT, 1), -ENODEV) << "an old file stays with the old chip";
	stale.close_it();
	expect_no_oops(kmsg);
}

// A pulse under way when the controller goes is let finish on the chip:
// remove waits for it, and only then is the device gone.
TEST_F(Bound, ControllerGoneWaitsForAPulseAtTheChip)
{
	Kmsg kmsg;
	// The fixture's chip init fixed the record: a new binding takes one
	// with the longest pulse there may be.
	dev_.reset();
	ASSERT_EQ(sh("rmmod tmi8150b_sim"), 0);
	ASSERT_EQ(sh("insmod /lib/modules/tmi8150b_sim.ko"), 0);
	ASSERT_TRUE(wait_for([] { return access("/dev/motor", F_OK) == 0; }));
	dev_.emplace();
	ASSERT_TRUE(dev_->ok());
	motor_config c = test_config();
	c.reg_spec.ircut_pulse_ms = MOTOR_IRCUT_PULSE_MAX_MS;
	ASSERT_EQ(dev().call(MOTOR_IOC_CHIP_INIT, &c), 0);
	ASSERT_EQ(dev().call(MOTOR_IOC_LOAD_CONFIG, &c), 0);
	clear_frames();

	auto pulse = std::async(std::launch::async, [this] {
		return dev().value(MOTOR_IOC_IRCUT, 1);
	});
	ASSERT_TRUE(wait_for([] {
		for (const Frame &f : frames())
			if (f.is("W", IRCUT, 0x86))
				return true;
		return false;
	})) << "the pulse did not start";
	double t0 = now_s();
	ASSERT_EQ(sh("rmmod tmi8150b_sim"), 0);
	double took = now_s() - t0;
	EXPECT_EQ(pulse.get(), 0) << "every write of the pulse reached the chip";
	printf("rmmod took %.2f s with a %d ms pulse under way\n", took, MOTOR_IRCUT_PULSE_MAX_MS);
	EXPECT_EQ(dev().value(MOTOR_IOC_IRCUT, 0), -ENODEV);
	EXPECT_FALSE(kmsg.mentions("spi_sync() error")) << "a write went to a gone controller";
	expect_no_oops(kmsg);
}

// A caller killed while it waits in the driver is gone at once; the pump
// keeps its slot until the message is done, a running move is cut short and
// a queued one never starts.
TEST_F(Bound, KilledSyncCallerLeavesAtOnceAndItsMoveEnds)
{
	struct Case {
		const char *name;
		bool behind_another;	// the killed move waits in the queue
	};
	const Case cases[] = {{"running move", false}, {"move queued behind another", true}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Kmsg kmsg;
		std::future<int> ahead;
		if (c.behind_another) {
			ahead = dev().move_async(0, kSlow, 900);
			ASSERT_TRUE(wait_for([] { return running(0); }));
		}
		clear_frames();
		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			Device d;
			_exit(d.ok() ? d.move(0, c.behind_another ? 400 : kSlow, 1000) : 99);
		}
		ASSERT_TRUE(wait_for([&] { return running(0) && proc_state(pid) == 'D'; }))
			<< "state " << proc_state(pid);
		ASSERT_EQ(kill(pid, SIGKILL), 0);
		int status = 0;
		double t0 = now_s();
		EXPECT_TRUE(reap_within(pid, 20, &status)) << "the killed caller stayed";
		EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
		printf("killed caller (%s) gone after %.2f s\n", c.name, now_s() - t0);

		if (c.behind_another) {
			EXPECT_TRUE(running(0)) << "the move ahead is not the killed one's";
			EXPECT_EQ(dev().stop(0), 0);
			EXPECT_EQ(ahead.get(), 0);
		}
		ASSERT_TRUE(wait_for([] { return !running(0); }, 20)) << "the move ran on";
		int starts = 0;
		for (const Frame &f : frames())
			starts += f.is("W", reg(0, CTRL), 0x87);
		EXPECT_EQ(starts, c.behind_another ? 0 : 1) << "the killed move started anew";
		ASSERT_TRUE(wait_for([&] { return pos_of(dev().pos(), 0) == counter_pos(0); }));
		EXPECT_LT(pos_of(dev().pos(), 0), 900) << "cut short, not run to its end";

		EXPECT_EQ(dev().move(0, 400, 50), 0) << "the next move";
		EXPECT_EQ(counter_pos(0), 50);
		expect_six_free_slots(dev());
		EXPECT_EQ(dev().kick(0), 0);
		EXPECT_EQ(dev().kick(1), 0);
		ASSERT_TRUE(wait_for([&] { return pos_of(dev().pos(), 0) == 10 && !running(0); }));
		ASSERT_TRUE(wait_for([&] { return pos_of(dev().pos(), 1) == 10 && !running(1); }));
		expect_no_oops(kmsg);
	}
}

}  // namespace
