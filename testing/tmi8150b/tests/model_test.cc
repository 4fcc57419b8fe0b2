// The simulated chip's register file and counters, driven by register
// writes and reads at chosen times, as the SPI side of the module does.
#include "model.h"

#include <gtest/gtest.h>

#include <cstdint>

// The model calls this for its divisions and leaves the definition to whoever links it: the kernel
// module wraps div_u64, this test divides directly. The C linkage has to match the header's
// declaration, and the divisor must not be zero.
extern "C" u64 tmi_div_u64(u64 dividend, u32 divisor)
{
	return dividend / divisor;
}

namespace {

constexpr u64 kMs = 1000000;
// Divides 1024 evenly, so every whole cycle lies on the step grid; cases that need an off-grid
// position pick one such as 32 or 100.
constexpr u32 kStep = 64;	// 16 steps per cycle
constexpr u8 kPan = TMI_REG_PAN, kTilt = TMI_REG_TILT;

// The phase is added unmasked, so it must stay below 1024 or it carries into the cycle. units(10,
// 256) is 10496.
u32 units(u32 cycle, u32 phase)
{
	return cycle * 1024 + phase;
}

class Chip : public ::testing::Test {
protected:
	void SetUp() override { tmi_chip_reset(&chip_, kStep); }

	// Time is an argument, so no test sleeps. The model expects monotonic times, so within a test
	// they may repeat but not go back until the chip is reset.
	void write(u8 addr, u8 value, u64 t) { tmi_chip_write(&chip_, addr, value, t); }
	u8 read(u8 addr, u64 t) { return tmi_chip_read(&chip_, addr, t); }

	// The counter as the driver reads it, register by register.
	u32 counter(u8 base, u64 t)
	{
		// All four reads use the same t, so the counter cannot step between the low and high
		// parts. The cycle is 8 low bits plus 5 high bits.
		u32 cycle = read(base + TMI_CUR_CYCLE_L, t) | (read(base + TMI_CUR_CYCLE_H, t) & 0x1f) << 8;
		u32 phase = read(base + TMI_CUR_PHASE_L, t) | (read(base + TMI_PHASE_H, t) & 3) << 8;
		return units(cycle, phase);
	}
	bool running(u8 base, u64 t) { return read(base + TMI_CTRL, t) & TMI_CTRL_RUN; }

	// Works only while the axis stands. The cycle starts at bit 10, so its high byte is u >> 18:
	// units(0x1abc, 0x2f1) goes out as bc, 1a, f1, 02. The PHASE_H write also zeroes target bits
	// 4-5, so a target has to be set after the counter.
	void set_counter(u8 base, u32 u, u64 t)
	{
		write(base + TMI_CUR_CYCLE_L, (u >> 10) & 0xff, t);
		write(base + TMI_CUR_CYCLE_H, u >> 18, t);
		write(base + TMI_CUR_PHASE_L, u & 0xff, t);
		write(base + TMI_PHASE_H, (u >> 8) & 3, t);
	}
	void set_target(u8 base, u32 u, u64 t)
	{
		write(base + TMI_TGT_CYCLE_L, (u >> 10) & 0xff, t);
		write(base + TMI_TGT_CYCLE_H, u >> 18, t);
		write(base + TMI_TGT_PHASE_L, u & 0xff, t);
		// PHASE_H holds live phase bits beside the target's. Writing them back as read keeps a
		// standing counter where it is.
		u8 keep = read(base + TMI_PHASE_H, t) & 3;
		write(base + TMI_PHASE_H, keep | ((u >> 8) & 3) << 4, t);
	}
	// A move as the driver programs it: speed, target, then the run bit.
	void move(u8 base, u32 from, u32 to, u8 dir, u8 cs_el, u8 md, u64 t)
	{
		// The order matters: the counter is ignored once the axis runs and its write clears target
		// phase bits, so it comes before the target. The run bit goes last because the start
		// compares counter with target.
		set_counter(base, from, t);
		write(base + TMI_SPEED_MD, md << 4 | dir, t);
		write(base + TMI_CS_EL, cs_el, t);
		set_target(base, to, t);
		write(base + TMI_CTRL, 0x87, t);
	}

	tmi_chip chip_;
};

TEST_F(Chip, PlainRegistersReadBackAndGctrlStartsIdle)
{
	EXPECT_EQ(read(TMI_REG_GCTRL, 0), TMI_GCTRL_RESET);
	struct Case {
		u8 addr, value;
	} cases[] = {
		{TMI_REG_GCTRL, 0x00}, {TMI_REG_PWM, 0x35}, {TMI_REG_IRCUT, 0x86},
		{kPan + TMI_SPEED_MD, 0x35}, {kTilt + TMI_CS_EL, 0x1f}, {0x7f, 0xa5},
		{kPan + 0x0a, 0x11},	// past the axis block: a plain register
	};
	for (const Case& c : cases) {
		write(c.addr, c.value, 1);
		EXPECT_EQ(read(c.addr, 2), c.value) << std::hex << int(c.addr);
	}
	// Bit 7 of an address is the write flag, not part of the address.
	write(0x80 | TMI_REG_PWM, 0x07, 3);
	EXPECT_EQ(read(TMI_REG_PWM, 4), 0x07);
}

TEST_F(Chip, CounterRegistersSetTheCounterWhileStopped)
{
	set_counter(kPan, units(0x1abc, 0x2f1), 0);
	EXPECT_EQ(read(kPan + TMI_CUR_CYCLE_L, 1), 0xbc);
	EXPECT_EQ(read(kPan + TMI_CUR_CYCLE_H, 1) & 0x1f, 0x1a);
	EXPECT_EQ(read(kPan + TMI_CUR_PHASE_L, 1), 0xf1);
	EXPECT_EQ(read(kPan + TMI_PHASE_H, 1), 0x02);
	EXPECT_EQ(counter(kTilt, 1), 0u) << "tilt has its own counter";

	// PHASE_H keeps the target bits 4-5 apart from the live bits 0-1.
	write(kPan + TMI_PHASE_H, 0x31, 2);
	EXPECT_EQ(read(kPan + TMI_PHASE_H, 3), 0x31);
	// Only phase bits 8-9 change, from 2 to 1, so 0x2f1 becomes 0x1f1. The target bits, 3, give
	// 0x300 with the target cycle still 0.
	EXPECT_EQ(counter(kPan, 3), units(0x1abc, 0x1f1));
	EXPECT_EQ(tmi_axis_target(&chip_, TMI_PAN), 0x300u);
}

TEST_F(Chip, AxisRunsTowardTheTargetAtItsRate)
{
	// rate = cs_el << step_md steps per second; a step is 64 units.
	struct Case {
		const char* what;
		u32 from, to;
		u8 dir, cs_el, md;
		u64 at;
		u32 expect;
		bool running;
	} cases[] = {
		{"10 steps/s, 0.25 s: 2 steps", 0, units(10, 0), TMI_DIR_UP, 10, 0, 250 * kMs, 128, true},
		{"40 steps/s via step_md 2", 0, units(10, 0), TMI_DIR_UP, 10, 2, 250 * kMs, 640, true},
		{"just before a step", 0, units(10, 0), TMI_DIR_UP, 10, 0, 100 * kMs - 1, 0, true},
		{"on the step", 0, units(10, 0), TMI_DIR_UP, 10, 0, 100 * kMs, 64, true},
		{"reaches the target and stops", 0, 640, TMI_DIR_UP, 10, 0, 5000 * kMs, 640, false},
		{"down", units(1, 0), 0, TMI_DIR_DOWN, 10, 0, 300 * kMs, 1024 - 192, true},
		{"down wraps through 0", 128, TMI_COUNTER_UNITS - 128, TMI_DIR_DOWN, 10, 0,
		 300 * kMs, TMI_COUNTER_UNITS - 64, true},
		{"up wraps through 0", TMI_COUNTER_UNITS - 64, 128, TMI_DIR_UP, 10, 0, 1000 * kMs,
		 128, false},
		{"down from below the target goes the long way", 0, 64, TMI_DIR_DOWN, 10, 0,
		 100 * kMs, TMI_COUNTER_UNITS - 64, true},
		{"cs_el 0: rate 0, never moves", 0, 640, TMI_DIR_UP, 0, 5, 5000 * kMs, 0, true},
		{"direction code 0 runs nowhere", 0, 640, 0, 10, 0, 5000 * kMs, 0, true},
		{"direction code 6 runs nowhere", 0, 640, 6, 10, 0, 5000 * kMs, 0, true},
		{"started on the target: does not run", 640, 640, TMI_DIR_UP, 10, 0, 1 * kMs, 640, false},
		{"off the grid: first step to the grid", 32, 640, TMI_DIR_UP, 10, 0, 100 * kMs, 64, true},
		{"off the grid down", 96, 0, TMI_DIR_DOWN, 10, 0, 100 * kMs, 64, true},
		{"target off the grid: last step partial", 0, 100, TMI_DIR_UP, 10, 0, 200 * kMs, 100,
		 false},
		// 31 << 15 steps/s: a step every 984 ns (1e9 / rate, truncated).
		{"fastest rate", 0, units(8000, 0), TMI_DIR_UP, 31, 15, 100000, 101 * kStep, true},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		// Each case starts again at time 0, and the previous one may have left the axis running,
		// which would make move's counter writes ineffective.
		tmi_chip_reset(&chip_, kStep);
		move(kPan, c.from, c.to, c.dir, c.cs_el, c.md, 0);
		// For the partial step, 64 is reached at 100 ms and the remaining 36 units at 200 ms. At
		// the fastest rate, 100000 / 984 gives 101 whole steps.
		EXPECT_EQ(counter(kPan, c.at), c.expect);
		EXPECT_EQ(running(kPan, c.at), c.running);
		EXPECT_EQ(read(kPan + TMI_CTRL, c.at) & 0x7f, 0x07) << "the rest of CTRL as written";
	}
}

TEST_F(Chip, FrequentReadsDoNotSlowTheAxis)
{
	move(kTilt, 0, units(100, 0), TMI_DIR_UP, 20, 0, 0);	// a step every 50 ms
	// 7 ms does not divide the 50 ms period, so reads fall in mid-step. If a read restarted the
	// step timing, the axis would never advance; 1000 / 50 must still give 20 steps.
	for (u64 t = 0; t <= 1000 * kMs; t += 7 * kMs)
		counter(kTilt, t);
	EXPECT_EQ(counter(kTilt, 1000 * kMs), 20u * kStep);
}

TEST_F(Chip, StopHoldsTheLastStepAndStartResumesFromThere)
{
	move(kPan, 0, units(10, 0), TMI_DIR_UP, 10, 0, 0);
	// Three steps are done by 300 ms and the half period after them is dropped. The restart at
	// 2000 ms counts a full period, so the fourth step comes at 2100 ms.
	write(kPan + TMI_CTRL, 0x07, 350 * kMs);
	EXPECT_FALSE(running(kPan, 350 * kMs));
	EXPECT_EQ(counter(kPan, 2000 * kMs), 3u * kStep);
	write(kPan + TMI_CTRL, 0x87, 2000 * kMs);
	EXPECT_TRUE(running(kPan, 2000 * kMs));
	EXPECT_EQ(counter(kPan, 2100 * kMs), 4u * kStep);
}

TEST_F(Chip, CounterWritesAreIgnoredWhileRunning)
{
	move(kPan, 0, units(10, 0), TMI_DIR_UP, 10, 0, 0);
	set_counter(kPan, units(5, 5), 150 * kMs);
	EXPECT_EQ(counter(kPan, 150 * kMs), 64u);
	// ... but the target bits of PHASE_H still land.
	write(kPan + TMI_PHASE_H, 0x10, 160 * kMs);
	// Bit 4 of PHASE_H is phase bit 8 of the target, hence 256; the target cycle stays 10.
	EXPECT_EQ(tmi_axis_target(&chip_, TMI_PAN), units(10, 256));
}

TEST_F(Chip, SpeedChangesWhileRunningTakeEffectFromNow)
{
	move(kPan, 0, units(100, 0), TMI_DIR_UP, 10, 0, 0);		// 10 steps/s
	write(kPan + TMI_SPEED_MD, 2 << 4 | TMI_DIR_UP, 450 * kMs);	// 40 steps/s
	EXPECT_EQ(counter(kPan, 450 * kMs), 4u * kStep);
	EXPECT_EQ(tmi_axis_rate(&chip_, TMI_PAN), 40u);
	// The 50 ms already spent on the fifth step are discarded at the speed write. From 450 ms a
	// step takes 25 ms, so 250 ms add 10 steps to the 4.
	EXPECT_EQ(counter(kPan, 700 * kMs), 14u * kStep);
}

TEST_F(Chip, FreezeHoldsTheCounterWithTheRunBitSet)
{
	move(kTilt, 0, units(10, 0), TMI_DIR_UP, 10, 0, 0);
	tmi_axis_freeze(&chip_, TMI_TILT, 1, 250 * kMs);
	EXPECT_EQ(counter(kTilt, 5000 * kMs), 2u * kStep);
	EXPECT_TRUE(running(kTilt, 5000 * kMs));
	// Time spent frozen is not made up: stepping restarts from the release, so the third step
	// comes 100 ms later.
	tmi_axis_freeze(&chip_, TMI_TILT, 0, 5000 * kMs);
	EXPECT_EQ(counter(kTilt, 5100 * kMs), 3u * kStep);
}

TEST_F(Chip, BetweenFaultLeavesTheNextStopHalfAStepPast)
{
	struct Case {
		u8 dir;
		u32 from, to, expect;
	} cases[] = {
		{TMI_DIR_UP, 0, units(10, 0), 2 * kStep + kStep / 2},
		{TMI_DIR_DOWN, units(10, 0), 0, units(10, 0) - 2 * kStep - kStep / 2},
	};
	for (const Case& c : cases) {
		tmi_chip_reset(&chip_, kStep);
		tmi_axis_stop_between(&chip_, TMI_PAN);
		// A stop of an axis that stands does not use the fault up.
		write(kPan + TMI_CTRL, 0x07, 0);
		move(kPan, c.from, c.to, c.dir, 10, 0, 0);
		write(kPan + TMI_CTRL, 0x07, 250 * kMs);
		// Going up, two steps and a half make 160 units; going down from 10240 the axis rests at
		// 10080.
		EXPECT_EQ(counter(kPan, 300 * kMs), c.expect);
		EXPECT_EQ(chip_.axis[TMI_PAN].between, 0) << "one stop only";
		// Moving on from there: the first step goes to the grid.
		write(kPan + TMI_CTRL, 0x87, 300 * kMs);
		// The first step covers just 32 units, 160 to 192 or 10080 to 10048, yet takes a full
		// period.
		u32 on_grid = c.dir == TMI_DIR_UP ? 3 * kStep : units(10, 0) - 3 * kStep;
		EXPECT_EQ(counter(kPan, 400 * kMs), on_grid);
	}
}

TEST_F(Chip, AxesRunIndependently)
{
	move(kPan, 0, units(10, 0), TMI_DIR_UP, 10, 0, 0);
	move(kTilt, units(10, 0), 0, TMI_DIR_DOWN, 20, 0, 0);
	// Stopping pan must not disturb tilt, which makes 20 steps in the second, from 10240 down to
	// 8960, and is still short of its target.
	write(kPan + TMI_CTRL, 0x07, 500 * kMs);
	EXPECT_EQ(counter(kPan, 1000 * kMs), 5u * kStep);
	EXPECT_EQ(counter(kTilt, 1000 * kMs), units(10, 0) - 20 * kStep);
	EXPECT_TRUE(running(kTilt, 1000 * kMs));
}

} // namespace
