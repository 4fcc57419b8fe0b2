// ptmotor.ko in the guest: moves, ramps, stops, zero runs, the IR-cut pulse,
// failed transfers and concurrent callers, read back from the simulated
// chip's frame log and state. Each test loads both modules afresh.
#include "guest.h"

namespace {

using namespace guest;

// Targets of the axis's starts, in steps: the target registers written before
// each CTRL start.
std::vector<uint32_t> start_targets(const std::vector<Frame> &f, int axis)
{
	std::vector<uint32_t> out;
	int cl = 0, ch = 0, pl = 0, ph = 0;
	for (const Frame &x : f) {
		if (x.op != "W")
			continue;
		if (x.addr == reg(axis, TGT_CYCLE_L))
			cl = x.value;
		else if (x.addr == reg(axis, TGT_CYCLE_H))
			ch = x.value;
		else if (x.addr == reg(axis, TGT_PHASE_L))
			pl = x.value;
		else if (x.addr == reg(axis, PHASE_H))
			ph = x.value;
		else if (x.addr == reg(axis, CTRL) && x.value == 0x87)
			out.push_back(((cl | (ch & 0x1F) << 8) * 1024 + (pl | ((ph >> 4) & 3) << 8)) /
				      kUnitsPerStep);
	}
	return out;
}

std::vector<int> rows(const std::vector<SpeedWrite> &w)
{
	std::vector<int> out;
	for (const SpeedWrite &s : w)
		out.push_back(s.row);
	return out;
}

uint32_t to_go(int32_t target, uint32_t at)
{
	return target > static_cast<int32_t>(at) ? target - at : at - target;
}

bool idle(const Device &d, int axis)
{
	motor_pos_info p;
	return d.call(MOTOR_IOC_GET_POS, &p) == 0 && speed_of(p, axis) == MOTOR_SPEED_NONE &&
	       !running(axis);
}

// Fills the pool with asynchronous moves and checks it held six.
void expect_six_free_slots(const Device &d)
{
	for (int i = 0; i < 6; i++)
		EXPECT_EQ(d.move(i & 1, 100, 10, false), 0) << i;
	EXPECT_EQ(d.move(0, 100, 10, false), -EBUSY);
}

TEST_F(Ready, MoveArgumentsAreCheckedAtTheLimits)
{
	struct Case {
		int axis;
		int32_t speed, pos;
		const char *log;	// "" when the move is taken
	};
	const Case cases[] = {
		{0, -1, 10, "[motor]check_pan_move_argument_valid invalid pan_speed:-1 "},
		{0, 1601, 10, "[motor]check_pan_move_argument_valid invalid pan_speed:1601 "},
		{0, 1600, 10, ""},
		{0, 0, 10, ""},	// speed 0 passes the check (the pump refuses it)
		{0, 100, -1, "[motor]check_pan_move_argument_valid invalid pan pos:-1"},
		{0, 100, 1001, "[motor]check_pan_move_argument_valid invalid pan pos:1001"},
		{0, 100, 1000, ""},
		{1, -1, 10, "[motor]check_tilt_move_argument_valid invalid tilt_speed:-1 "},
		{1, 1601, 10, "[motor]check_tilt_move_argument_valid invalid tilt_speed:1601 "},
		{1, 100, -1, "[motor]check_tilt_move_argument_valid invalid tilt pos:-1"},
		{1, 100, 601, "[motor]check_tilt_move_argument_valid invalid tilt pos:601"},
		{1, 1600, 600, ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << axis_name(c.axis) << " " << c.speed << " " << c.pos);
		Kmsg kmsg;
		EXPECT_EQ(dev().move(c.axis, c.speed, c.pos, false), *c.log ? -EINVAL : 0);
		if (*c.log) {
			EXPECT_EQ(kmsg.count(c.log), 1);
		}
	}
	EXPECT_TRUE(frames().empty()) << "queued, not kicked";
}

TEST_F(Ready, SpeedZeroIsAnInvalidMessage)
{
	Kmsg kmsg;
	EXPECT_EQ(dev().move(0, 0, 100), -EPERM);
	EXPECT_TRUE(kmsg.has("ppmsg is invalid"));
	EXPECT_TRUE(frames().empty()) << "nothing is programmed";
	EXPECT_EQ(dev().move(0, 400, 20), 0) << "the pump went on";
	EXPECT_EQ(dev().pos().pan_pos, 20);
}

TEST_F(Ready, SyncMovesReturnThereAsyncOnesWaitForAKick)
{
	for (int axis : {0, 1}) {
		SCOPED_TRACE(axis_name(axis));
		EXPECT_EQ(dev().move(axis, 400, 200), 0);
		EXPECT_EQ(pos_of(dev().pos(), axis), 200);
		EXPECT_EQ(counter_pos(axis), 200);
		EXPECT_FALSE(running(axis));
		EXPECT_EQ(dev().move(axis, 800, 30), 0);
		EXPECT_EQ(counter_pos(axis), 30);
	}
	clear_frames();
	EXPECT_EQ(dev().move(0, 400, 50, false), 0);
	EXPECT_TRUE(frames().empty());
	EXPECT_EQ(dev().kick(0), 0);
	EXPECT_TRUE(wait_for([&] { return idle(dev(), 0) && dev().pos().pan_pos == 50; }));
	EXPECT_EQ(counter_pos(0), 50);
	// A synchronous move of the axis starts the queued one first.
	clear_frames();
	EXPECT_EQ(dev().move(0, 400, 120, false), 0);
	EXPECT_EQ(dev().move(0, 400, 80), 0);
	EXPECT_EQ(start_targets(frames(), 0), (std::vector<uint32_t>{120, 80}));
	EXPECT_EQ(dev().pos().pan_pos, 80);
}

TEST_F(Ready, SixSlotsThenBusyAndAKickRunsTheQueueInOrder)
{
	const std::vector<uint32_t> targets = {100, 40, 160, 20, 200, 120};
	for (uint32_t t : targets)
		ASSERT_EQ(dev().move(0, 1600, static_cast<int32_t>(t), false), 0);
	EXPECT_EQ(dev().move(0, 1600, 10, false), -EBUSY);
	EXPECT_EQ(dev().move(1, 1600, 10), -EBUSY) << "one pool for both axes";
	EXPECT_EQ(dev().zero(1, 1, false), -EBUSY);
	EXPECT_EQ(dev().zero_state().tilt_zero_state, 0);
	// Refused for want of a slot, the stop sets nothing: every move below
	// runs to its target instead of ending at its first poll.
	EXPECT_EQ(dev().stop(0), -EBUSY);
	EXPECT_TRUE(frames().empty());
	EXPECT_EQ(dev().kick(0), 0);
	ASSERT_TRUE(wait_for([&] { return idle(dev(), 0) && dev().pos().pan_pos == 120; }));
	EXPECT_EQ(start_targets(frames(), 0), targets);
	EXPECT_EQ(counter_pos(0), 120);
	expect_six_free_slots(dev());
}

TEST_F(Ready, FastMovesRampThroughTheStartRow)
{
	struct Case {
		int32_t speed, target;
		std::vector<int> rows;
	};
	const Case cases[] = {
		{383, 600, {14}},		// below 384: at its own row from the start
		{384, 0, {kStartRow, 14, kStartRow}},
		{1600, 600, {kStartRow, 21, kStartRow}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.speed);
		clear_frames();
		ASSERT_EQ(dev().move(0, c.speed, c.target), 0);
		auto f = frames();
		auto w = speed_writes(f, 0);
		ASSERT_EQ(rows(w), c.rows);
		if (w.size() < 3)
			continue;
		std::vector<Poll> p;
		for (const Poll &x : polls(f, 0))
			if (x.at > w[0].at)
				p.push_back(x);
		ASSERT_GE(p.size(), 3u);
		// Up right after the first poll, which had at least 40 to go.
		EXPECT_GE(to_go(c.target, p[0].steps), 40u);
		EXPECT_LT(p[0].at, w[1].at);
		EXPECT_GT(p[1].at, w[1].at);
		// Down right after the first poll with 40 or fewer to go.
		size_t k = 1;
		while (k < p.size() && p[k].at < w[2].at)
			k++;
		ASSERT_GE(k, 2u);
		EXPECT_LE(to_go(c.target, p[k - 1].steps), 40u);
		EXPECT_GT(to_go(c.target, p[k - 2].steps), 40u);
		EXPECT_EQ(counter_pos(0), c.target);
	}
}

TEST_F(Ready, ExactlyFortyToGoSwitchesUpAndDownInOnePoll)
{
	// A standing counter keeps the first poll at exactly 40 steps to go.
	ASSERT_EQ(fault("freeze pan 1"), 0);
	ASSERT_EQ(dev().move(0, 1600, 40, false), 0);
	ASSERT_EQ(dev().kick(0), 0);
	ASSERT_TRUE(wait_for([] { return speed_writes(frames(), 0).size() >= 3; }));
	ASSERT_EQ(fault("freeze pan 0"), 0);
	ASSERT_TRUE(wait_for([&] { return idle(dev(), 0); }));
	auto f = frames();
	auto w = speed_writes(f, 0);
	EXPECT_EQ(rows(w), (std::vector<int>{kStartRow, 21, kStartRow}));
	auto p = polls(f, 0);
	auto first = std::find_if(p.begin(), p.end(), [&](const Poll &x) { return x.at > w[0].at; });
	ASSERT_NE(first, p.end());
	EXPECT_EQ(to_go(40, first->steps), 40u);
	ASSERT_NE(first + 1, p.end());
	EXPECT_LT(first->at, w[1].at);
	EXPECT_LT(w[2].at, (first + 1)->at) << "both switches in the same poll";
	EXPECT_EQ(dev().pos().pan_pos, 40);
}

TEST_F(Ready, StopSlowsAFastMoveDownFirst)
{
	struct Case {
		int32_t speed, target;
		bool slows;
	};
	const Case cases[] = {
		{480, 1000, true},	// at full speed: row 13 for 40 ms, then stop
		{383, 1000, false},	// no ramp: stops at once
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.speed);
		clear_frames();
		auto mv = dev().move_async(0, c.speed, c.target);
		ASSERT_TRUE(wait_for([&] {
			auto f = frames();
			return c.slows ? speed_writes(f, 0).size() >= 2 : polls(f, 0).size() >= 3;
		}));
		EXPECT_EQ(dev().stop(0), 0);
		EXPECT_EQ(mv.get(), 0);
		auto f = frames();
		auto w = speed_writes(f, 0);
		auto stop = std::find_if(f.begin() + w.back().at, f.end(),
					 [](const Frame &x) { return x.is("W", reg(0, CTRL), 0x07); });
		ASSERT_NE(stop, f.end());
		if (c.slows) {
			ASSERT_EQ(rows(w), (std::vector<int>{kStartRow, 16, kStartRow}));
			// The slow-down's last frame (the PWM write), then 40 ms.
			const Frame &pwm = f[w[2].at + 1];
			EXPECT_TRUE(pwm.is("W", PWM));
			EXPECT_GE(stop->ns - pwm.ns, 40000000u - 100000u);
		} else {
			EXPECT_EQ(w.size(), 1u);
			EXPECT_TRUE((stop - 1)->is("R", reg(0, PHASE_H))) << "right after a poll";
		}
		int32_t at = dev().pos().pan_pos;
		EXPECT_GT(to_go(c.target, static_cast<uint32_t>(at)), 40u) << "stopped short";
		EXPECT_EQ(at, counter_pos(0));
	}
}

TEST_F(Ready, StopBetweenStepsStepsBackToAWholeStep)
{
	for (int axis : {0, 1}) {
		SCOPED_TRACE(axis_name(axis));
		ASSERT_EQ(fault(std::string("between ") + axis_name(axis)), 0);
		clear_frames();
		Kmsg kmsg;
		auto mv = dev().move_async(axis, 100, 500);
		ASSERT_TRUE(wait_for([&] { return pos_of(dev().pos(), axis) >= 10; }));
		EXPECT_EQ(dev().stop(axis), 0);
		EXPECT_EQ(mv.get(), 0);
		EXPECT_EQ(kmsg.count(axis ? "not ttt whole _step" : "not whole _step"), 1);
		// One step back, the other way, at the speed of the stopped move.
		auto w = speed_writes(frames(), axis);
		ASSERT_EQ(w.size(), 2u);
		EXPECT_EQ(w[1].row, w[0].row);
		EXPECT_NE(w[1].dir, w[0].dir);
		// On a whole step, where the driver says it is.
		EXPECT_EQ(counter_units(axis) % kUnitsPerStep, 0u);
		EXPECT_EQ(pos_of(dev().pos(), axis), counter_pos(axis));
		EXPECT_FALSE(running(axis));
	}
}

TEST_F(Ready, ZeroRunsEndAtMinOrMax)
{
	struct Case {
		int axis;
		int32_t dir;	// 1 is the zero_dir: max first
		int32_t end;
		uint32_t counter;	// the chip's counter in steps, reset to 0 at the start
	};
	const Case cases[] = {
		{0, 1, 0, 60},			// up 1060, down 1000
		{0, 0, 1000, kCounterSteps - 60},
		{1, 1, 0, kCounterSteps - 40},	// tilt counts down for higher positions
		{1, 7, 600, 40},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << axis_name(c.axis) << " dir " << c.dir);
		ASSERT_EQ(dev().move(c.axis, 1600, 300), 0);
		clear_frames();
		// Queued without a kick: requested, and not a move, so no speed.
		ASSERT_EQ(dev().zero(c.axis, c.dir, false), 0);
		EXPECT_EQ(c.axis ? dev().zero_state().tilt_zero_state : dev().zero_state().pan_zero_state, 1);
		ASSERT_EQ(dev().kick(c.axis), 0);
		ASSERT_TRUE(wait_for([&] { return running(c.axis); }));
		EXPECT_EQ(speed_of(dev().pos(), c.axis), MOTOR_SPEED_NONE);
		ASSERT_TRUE(wait_for([&] {
			motor_zero_info z = dev().zero_state();
			return (c.axis ? z.tilt_zero_state : z.pan_zero_state) == 2;
		}));
		EXPECT_EQ(pos_of(dev().pos(), c.axis), c.end);
		EXPECT_EQ(counter_units(c.axis) / kUnitsPerStep, c.counter);
		EXPECT_FALSE(running(c.axis));
		// It began by clearing the axis's speed, counter and target registers.
		auto f = frames();
		const uint8_t cleared[] = {SPEED_MD, CS_EL, CUR_PHASE_L, PHASE_H, CUR_CYCLE_L,
					   CUR_CYCLE_H, TGT_CYCLE_L, TGT_CYCLE_H, TGT_PHASE_L, PHASE_H};
		std::vector<int> writes;
		for (const Frame &x : f)
			if (x.op == "W" && x.addr != GCTRL && writes.size() < std::size(cleared))
				writes.push_back(x.addr);
		ASSERT_EQ(writes.size(), std::size(cleared));
		for (size_t i = 0; i < writes.size(); i++)
			EXPECT_EQ(writes[i], reg(c.axis, cleared[i])) << i;
	}
}

TEST_F(Ready, GetPosGivesTheSignedSpeedOfTheRunningMove)
{
	motor_pos_info p = dev().pos();
	EXPECT_EQ(p.pan_speed, MOTOR_SPEED_NONE);
	EXPECT_EQ(p.tilt_speed, MOTOR_SPEED_NONE);
	for (int32_t target : {500, 0}) {
		SCOPED_TRACE(target);
		auto mv = dev().move_async(0, 200, target);
		ASSERT_TRUE(wait_for([] { return running(0); }));
		p = dev().pos();
		if (mv.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
			EXPECT_EQ(p.pan_speed, target ? 200 : -200);
		}
		EXPECT_EQ(p.tilt_speed, MOTOR_SPEED_NONE);
		EXPECT_EQ(mv.get(), 0);
		EXPECT_EQ(dev().pos().pan_speed, MOTOR_SPEED_NONE);
	}
}

TEST_F(Ready, PanAndTiltMoveAtOnce)
{
	ASSERT_EQ(dev().move(0, 400, 400, false), 0);
	ASSERT_EQ(dev().move(1, 400, 400, false), 0);
	ASSERT_EQ(dev().kick(0), 0);
	ASSERT_EQ(dev().kick(1), 0);
	EXPECT_TRUE(wait_for([] { return running(0) && running(1); }));
	ASSERT_TRUE(wait_for([&] { return idle(dev(), 0) && idle(dev(), 1); }));
	for (int axis : {0, 1}) {
		EXPECT_EQ(pos_of(dev().pos(), axis), 400);
		EXPECT_EQ(counter_pos(axis), 400);
	}
}

TEST_F(Ready, IrcutPulsesWithItsPauses)
{
	struct Case {
		long state;
		int drive;
	};
	for (const Case &c : {Case{1, 0x86}, Case{0, 0x8A}}) {
		SCOPED_TRACE(c.state);
		clear_frames();
		ASSERT_EQ(dev().value(MOTOR_IOC_IRCUT, c.state), 0);
		auto f = frames();
		std::vector<size_t> at;
		for (size_t i = 0; i < f.size(); i++)
			if (f[i].is("W", IRCUT))
				at.push_back(i);
		ASSERT_EQ(at.size(), 4u);
		const int values[] = {0x06, c.drive, 0x8E, 0x06};
		const uint64_t pause_ms[] = {5, kPulseMs, 5, 5};
		for (int i = 0; i < 4; i++) {
			EXPECT_EQ(f[at[i]].value, values[i]) << i;
			uint64_t next = at[i] + 1 < f.size() ? f[at[i] + 1].ns : 0;
			EXPECT_GE(next - f[at[i]].ns, pause_ms[i] * 1000000) << "pause " << i;
			EXPECT_LT(next - f[at[i]].ns, pause_ms[i] * 1000000 + 500000000) << "pause " << i;
		}
		// Idle cleared before, set again after: neither axis runs.
		ASSERT_GE(at[0], 2u);
		EXPECT_TRUE(f[at[0] - 1].is("W", GCTRL, 0x00));
		ASSERT_EQ(f.size(), at[3] + 5);
		EXPECT_TRUE(f[at[3] + 1].is("R", reg(1, CTRL)));
		EXPECT_TRUE(f[at[3] + 2].is("R", reg(0, CTRL)));
		EXPECT_TRUE(f[at[3] + 4].is("W", GCTRL, 0x40));
	}
	clear_frames();
	EXPECT_EQ(dev().value(MOTOR_IOC_IRCUT, 2), -EPERM);
	for (const Frame &x : frames())
		EXPECT_FALSE(x.is("W", IRCUT)) << "no pulse for state 2";
}

TEST_F(Ready, FailedTransfersReadAsFFAndEndTheIrcutPulse)
{
	// A failed read is 0xFF, which has bit 7: tilt looks as if it ran, and
	// the closing check leaves the idle bit alone.
	Kmsg kmsg;
	ASSERT_EQ(fault("fail 1"), 0);
	EXPECT_EQ(dev().value(MOTOR_IOC_IRCUT, 2), -EPERM);
	auto f = frames();
	ASSERT_EQ(f.size(), 2u);
	EXPECT_TRUE(f[0].is("FR", reg(1, CTRL)));
	EXPECT_TRUE(f[1].is("R", reg(0, CTRL)));
	EXPECT_TRUE(kmsg.has("__spi_read spi_sync() error:-5!"));

	// A failed pulse write ends the pulse with -1; the closing check runs.
	clear_frames();
	ASSERT_EQ(fault("fail 3"), 0);
	EXPECT_EQ(dev().value(MOTOR_IOC_IRCUT, 1), -EPERM);
	EXPECT_TRUE(kmsg.has("err1"));
	EXPECT_TRUE(kmsg.has("__spi_write spi_sync() error:-5!"));
	f = frames();
	ASSERT_EQ(f.size(), 7u);
	EXPECT_TRUE(f[2].is("FW", IRCUT, 0x06));
	EXPECT_TRUE(f[3].is("R", reg(1, CTRL)));
	EXPECT_TRUE(f[6].is("W", GCTRL, 0x40));
}

TEST_F(Ready, ACounterThatStandsEndsTheMoveYetStopStillWorks)
{
	ASSERT_EQ(fault("freeze pan 1"), 0);
	Kmsg kmsg;
	double t0 = now_s();
	EXPECT_EQ(dev().move(0, 400, 100), -ETIMEDOUT);
	EXPECT_GE(now_s() - t0, 2.9) << "three seconds without a step";
	EXPECT_TRUE(kmsg.mentions("counter stopped short of the target"));
	EXPECT_FALSE(running(0)) << "and the axis was stopped";

	auto mv = dev().move_async(0, 400, 200);
	ASSERT_TRUE(wait_for([] { return running(0); }));
	EXPECT_EQ(dev().stop(0), 0);
	EXPECT_EQ(mv.get(), 0) << "the stop ended it, not the time limit";

	ASSERT_EQ(fault("freeze pan 0"), 0);
	EXPECT_EQ(dev().move(0, 400, 50), 0);
	EXPECT_EQ(counter_pos(0), 50);
}

// Children issue moves, stops and reads at random; every answer is a result
// or "busy", and afterwards the driver agrees with the chip.
TEST_F(Ready, SeveralProcessesAtOnce)
{
	constexpr int kProcs = 4, kOps = 8;
	std::vector<pid_t> pids;
	for (int i = 0; i < kProcs; i++) {
		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			Device d;
			std::mt19937 rng(i + 1);
			const int32_t speeds[] = {400, 800, 1600};
			int bad = !d.ok();
			for (int op = 0; op < kOps && !bad; op++) {
				int axis = rng() & 1, r = 0;
				int32_t speed = speeds[rng() % 3], target = rng() % 300;
				motor_pos_info p;
				motor_zero_info z;
				switch (rng() % 5) {
				case 0:
					r = d.move(axis, speed, target);
					break;
				case 1:
					r = d.move(axis, speed, target, false);
					if (!r)
						r = d.kick(axis);
					break;
				case 2:
					r = d.stop(axis);
					break;
				case 3:
					r = d.call(MOTOR_IOC_GET_POS, &p);
					break;
				default:
					r = d.call(MOTOR_IOC_GET_ZERO, &z);
					break;
				}
				if (r != 0 && r != -EBUSY) {
					fprintf(stderr, "child %d op %d: %s\n", i, op, strerror(-r));
					bad = 1;
				}
			}
			_exit(bad);
		}
		pids.push_back(pid);
	}
	double end = now_s() + 180;
	for (pid_t pid : pids) {
		int status = -1;
		while (waitpid(pid, &status, WNOHANG) == 0) {
			if (now_s() > end) {
				kill(pid, SIGKILL);
				waitpid(pid, &status, 0);
				ADD_FAILURE() << "child " << pid << " did not finish";
				break;
			}
			usleep(10000);
		}
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << pid;
	}
	ASSERT_TRUE(wait_for([&] { return idle(dev(), 0) && idle(dev(), 1); }));
	for (int axis : {0, 1})
		EXPECT_EQ(pos_of(dev().pos(), axis), counter_pos(axis)) << axis_name(axis);
	expect_six_free_slots(dev());
}

}  // namespace
