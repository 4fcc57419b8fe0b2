// The module's register arithmetic: speed-table rows, counter targets and the
// counter read back in steps.
#include "arith.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <random>

namespace {

motor_axis_spec table(std::initializer_list<int32_t> speeds, int32_t max_speed)
{
	motor_axis_spec s;
	std::memset(&s, 0, sizeof(s));
	int i = 0;
	for (int32_t v : speeds) {
		// Distinct settings per row, so a row is known by its registers.
		s.work_speed[i].step_md = static_cast<uint8_t>(i + 1);
		s.work_speed[i].cs_el = static_cast<uint8_t>(i + 2);
		s.work_speed[i].pwm_set = static_cast<uint8_t>(i + 3);
		s.work_speed[i].speed = v;
		i++;
	}
	s.speed_num = i;
	s.max_speed = max_speed;
	return s;
}

// The row a lookup picked, from the registers it returned; -1 for none.
int row_of(const motor_axis_spec &s, const ptm_speed_regs *r)
{
	if (!r)
		return -1;
	for (int i = 0; i < s.speed_num; i++)
		if (r->step_md == static_cast<uint8_t>(s.work_speed[i].step_md << 4) &&
		    r->cs_el == (s.work_speed[i].cs_el & 0x1F) && r->pwm_set == s.work_speed[i].pwm_set)
			return i;
	return -2;
}

ptm_speed_cache fresh_cache()
{
	ptm_speed_cache c;
	ptm_speed_cache_init(&c);
	return c;
}

TEST(SpeedLookup, PicksTheNearestRowWithTiesToTheFasterOne)
{
	struct Case {
		int32_t max_speed, speed;
		int row, interval;
	};
	const Case cases[] = {
		{1000, 150, 1, 0},	// exact midpoint
		{1000, 149, 0, 0},
		{1000, 151, 1, 0},
		{1000, 50, 0, -1},	// below the table
		{1000, 100, 0, -1},
		{1000, 500, 2, -1},	// above it
		{1000, 400, 2, -1},
		{1000, 200, 1, 0},
		{1000, 300, 2, 1},
		{1000, 299, 1, 1},
		{300, 350, 1, 1},	// row 2 is faster than the axis may go
		{300, 399, 1, 1},
		{400, 350, 2, 1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "max " << c.max_speed << " speed " << c.speed);
		motor_axis_spec s = table({100, 200, 400}, c.max_speed);
		ptm_speed_cache cache = fresh_cache();
		int32_t k = 99;
		EXPECT_EQ(row_of(s, ptm_speed_lookup(&cache, &s, c.speed, &k)), c.row);
		EXPECT_EQ(k, c.interval);
		EXPECT_EQ(cache.speed, c.speed);
	}
}

TEST(SpeedLookup, EncodesTheRowAsRegisterValues)
{
	motor_axis_spec s = table({100}, 1000);
	s.work_speed[0].step_md = 0x1A;	// only the low nibble survives the shift
	s.work_speed[0].cs_el = 0xFF;
	s.work_speed[0].pwm_set = 0x0D;
	ptm_speed_cache cache = fresh_cache();
	const ptm_speed_regs *r = ptm_speed_lookup(&cache, &s, 100, nullptr);
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(r->step_md, 0xA0);
	EXPECT_EQ(r->cs_el, 0x1F);
	EXPECT_EQ(r->pwm_set, 0x0D);
}

TEST(SpeedLookup, CacheAnswersARepeatedSpeedAndSurvivesNoValue)
{
	motor_axis_spec s = table({100, 200, 400}, 1000);
	ptm_speed_cache cache = fresh_cache();
	EXPECT_EQ(row_of(s, ptm_speed_lookup(&cache, &s, 200, nullptr)), 1);
	ptm_speed_regs before = cache.regs;

	// No value for 0 and "none"; the cache stays.
	for (int32_t none : {0, MOTOR_SPEED_NONE}) {
		EXPECT_EQ(ptm_speed_lookup(&cache, &s, none, nullptr), nullptr);
		EXPECT_EQ(cache.speed, 200);
	}
	// The same speed again is not looked up: a newer table does not show.
	s.work_speed[1].step_md = 9;
	int32_t k = 99;
	const ptm_speed_regs *r = ptm_speed_lookup(&cache, &s, 200, &k);
	ASSERT_EQ(r, &cache.regs);
	EXPECT_EQ(std::memcmp(r, &before, sizeof(before)), 0);
	EXPECT_EQ(k, -1);
}

TEST(SpeedLookup, RowCountOutsideTheTableGivesNoValue)
{
	for (int32_t n : {0, -1, 33, 1000}) {
		SCOPED_TRACE(n);
		motor_axis_spec s = table({100, 200}, 1000);
		s.speed_num = n;
		ptm_speed_cache cache = fresh_cache();
		EXPECT_EQ(ptm_speed_lookup(&cache, &s, 150, nullptr), nullptr);
	}
	// All 32 rows are usable.
	motor_axis_spec s = table({}, 100000);
	for (int i = 0; i < 32; i++)
		s.work_speed[i].speed = 100 * (i + 1);
	s.speed_num = 32;
	ptm_speed_cache cache = fresh_cache();
	EXPECT_EQ(ptm_speed_lookup(&cache, &s, 5000, nullptr), &cache.regs);
	EXPECT_EQ(cache.regs.pwm_set, 0);	// row 31 of a zeroed table
}

TEST(SpeedLookup, ExtremeSpeedsDoNotOverflow)
{
	motor_axis_spec s = table({INT32_MIN + 1, INT32_MAX - 1}, INT32_MAX);
	ptm_speed_cache cache = fresh_cache();
	EXPECT_EQ(row_of(s, ptm_speed_lookup(&cache, &s, 1, nullptr)), 1);
	EXPECT_EQ(row_of(s, ptm_speed_lookup(&cache, &s, -1, nullptr)), 0);
}

struct PosRegs {
	uint8_t cycle_low, cycle_high, phase_low, phase_high, dir_code;
	bool operator==(const PosRegs &) const = default;
};

std::ostream &operator<<(std::ostream &os, const PosRegs &r)
{
	return os << std::hex << "{" << int(r.cycle_low) << " " << int(r.cycle_high) << " "
		  << int(r.phase_low) << " " << int(r.phase_high) << " " << int(r.dir_code) << "}";
}

PosRegs regs(const ptm_pos_regs &o)
{
	return {o.cycle_low, o.cycle_high, o.phase_low, o.phase_high, o.dir_code};
}

TEST(PosEncode, TargetsAreCycleAndPhaseBytes)
{
	struct Case {
		uint32_t spc, base;
		int dir_bit;
		int32_t steps;
		PosRegs out;
		uint32_t cycle, rem;
	};
	const Case cases[] = {
		// One step down from 0 wraps to the top of the counter.
		{16, 0, 0, -1, {0xFF, 0x1F, 0xC0, 0x30, 10}, 8191, 15},
		{16, 0, 1, 20, {0x01, 0x00, 0x00, 0x10, 5}, 1, 4},
		// The sign is ignored: dir_bit alone says which way.
		{16, 0, 1, -20, {0x01, 0x00, 0x00, 0x10, 5}, 1, 4},
		{16, 100, 0, 36, {0x04, 0x00, 0x00, 0x00, 10}, 4, 0},
		// Up through the top of the counter.
		{16, 131071, 1, 2, {0x00, 0x00, 0x40, 0x00, 5}, 0, 1},
		{3, 0, 1, 4, {0x01, 0x00, 0x55, 0x10, 5}, 1, 1},	// phase 341
		{1, 5, 1, 8190, {0x03, 0x00, 0x00, 0x00, 5}, 3, 0},
		// Up through the top of a range close to 2^32.
		{PTM_MAX_STEPS_PER_CYCLE, (PTM_MAX_STEPS_PER_CYCLE << 13) - 1, 1, 10,
		 {0x00, 0x00, 0x00, 0x00, 5}, 0, 9},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "spc " << c.spc << " base " << c.base << " dir "
						<< c.dir_bit << " steps " << c.steps);
		ptm_pos_regs o{};
		uint32_t cycle = 0, rem = 0;
		ASSERT_EQ(ptm_pos_encode(&o, c.spc, c.base, c.dir_bit, c.steps, &cycle, &rem), 0);
		EXPECT_EQ(regs(o), c.out);
		EXPECT_EQ(cycle, c.cycle);
		EXPECT_EQ(rem, c.rem);
	}
}

TEST(PosEncode, NoTargetForZeroStepsOrAnUnusableCycle)
{
	struct Case {
		uint32_t spc;
		int32_t steps;
	};
	const Case cases[] = {{16, 0}, {0, 5}, {PTM_MAX_STEPS_PER_CYCLE + 1, 5}, {0xFFFFFFFFu, 5}};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.spc << " " << c.steps);
		ptm_pos_regs o;
		std::memset(&o, 0xAB, sizeof(o));
		EXPECT_EQ(ptm_pos_encode(&o, c.spc, 0, 1, c.steps, nullptr, nullptr), -1);
		EXPECT_EQ(o.dir_code, 0xAB);
	}
	EXPECT_EQ(ptm_wrap_steps(0), 0u);
	EXPECT_EQ(ptm_wrap_steps(16), 131072u);
	EXPECT_EQ(ptm_wrap_steps(PTM_MAX_STEPS_PER_CYCLE), PTM_MAX_STEPS_PER_CYCLE << 13);
}

TEST(Counter, ReadingsInStepsAndWholeSteps)
{
	struct Case {
		uint32_t spc, cycle, phase, steps;
		int whole;
	};
	const Case cases[] = {
		{16, 1, 512, 24, 1},
		{3, 1, 512, 4, 0},
		{16, 0, 0, 0, 1},
		{16, 8191, 1023, 131071, 0},	// 16 * 1023 is not a multiple of 1024
		{16, 8191, 960, 131071, 1},
		{1, 7, 1023, 7, 0},
		{1024, 2, 1, 2049, 1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.spc << " " << c.cycle << ":" << c.phase);
		EXPECT_EQ(ptm_counter_steps(c.spc, c.cycle, c.phase), c.steps);
		EXPECT_EQ(ptm_whole_step(c.spc, c.phase), c.whole);
	}
}

TEST(Counter, MovedStepsCountInTheDirectionOfTheMoveAcrossTheWrap)
{
	const uint32_t m = 16u << 13;
	const uint32_t big = PTM_MAX_STEPS_PER_CYCLE, mbig = big << 13;
	struct Case {
		uint32_t spc, base, now;
		int dir_bit;
		uint32_t moved;
	};
	const Case cases[] = {
		{16, 10, m - 20, 0, 30},	// counting down through 0
		{16, 10, m - 20, 1, m - 30},
		{16, m - 5, 3, 1, 8},	// counting up through the top
		{16, 100, 100, 0, 0},
		{16, 100, 160, 1, 60},
		{16, 160, 100, 0, 60},
		// A range close to 2^32 wraps without leaving 32 bits.
		{big, mbig - 1, 5, 1, 6},
		{big, 5, mbig - 1, 0, 6},
		{0, 10, 20, 1, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.spc << ": " << c.base << " -> " << c.now
						<< " dir " << c.dir_bit);
		EXPECT_EQ(ptm_moved_steps(c.spc, c.base, c.now, c.dir_bit), c.moved);
	}
}

// The target a move is given, read back as the chip will show it on arrival,
// is exactly the steps asked for away from the latch, for every cycle of a
// power of two up to 1024 steps (beyond that a phase unit holds several).
TEST(PosEncode, TargetReadsBackAsTheStepsMoved)
{
	std::mt19937 rng(12345);
	for (uint32_t spc : {1u, 2u, 16u, 64u, 1024u}) {
		const uint32_t m = ptm_wrap_steps(spc);
		ASSERT_NE(m, 0u);
		for (int i = 0; i < 2000; i++) {
			uint32_t base = rng() % m;
			int32_t steps = static_cast<int32_t>(rng() % (m - 1)) + 1;
			int dir_bit = rng() & 1;
			ptm_pos_regs o{};
			ASSERT_EQ(ptm_pos_encode(&o, spc, base, dir_bit, steps, nullptr, nullptr), 0);
			EXPECT_EQ(o.dir_code, dir_bit ? 5 : 10);
			uint32_t cycle = o.cycle_low | uint32_t(o.cycle_high) << 8;
			uint32_t phase = o.phase_low | uint32_t(o.phase_high >> 4) << 8;
			ASSERT_LT(cycle, 8192u);
			uint32_t at = ptm_counter_steps(spc, cycle, phase);
			ASSERT_EQ(ptm_moved_steps(spc, base, at, dir_bit), static_cast<uint32_t>(steps))
				<< "spc " << spc << " base " << base << " steps " << steps;
			ASSERT_TRUE(ptm_whole_step(spc, phase));
		}
	}
}

}  // namespace

namespace {

// Which limits a record may carry: a zero run and every move must be able to
// reach their ends on the chip's counter, without 32-bit overflow on the way.
TEST(AxisTravel, RefusesReversedOverflowingAndUnreachableRanges)
{
	const int32_t lo = INT32_MIN, hi = INT32_MAX;
	const uint32_t m16 = 16u << 13;	// counter range with 16 steps a cycle
	struct Case {
		const char *name;
		int32_t min, max, extra;
		uint32_t spc;
		bool ok;
		uint32_t range, run;
	};
	const Case cases[] = {
		{"usual", 0, 1000, 60, 16, true, 1000, 1060},
		{"negative limits", -500, 500, 0, 16, true, 1000, 1000},
		{"single position", 7, 7, 0, 16, true, 0, 0},
		{"negative extra still forward", 0, 100, -40, 16, true, 100, 60},
		{"min above max", 10, 9, 0, 16, false, 0, 0},
		{"range overflows", lo, hi, 0, PTM_MAX_STEPS_PER_CYCLE, false, 0, 0},
		{"extra overflows the run", 0, hi - 5, 10, PTM_MAX_STEPS_PER_CYCLE, false, 0, 0},
		{"extra makes the run negative", 0, 10, -11, 16, false, 0, 0},
		{"extra at int min", 0, 10, lo, 16, false, 0, 0},
		{"run reaches the counter range", 0, int32_t(m16 - 10), 10, 16, false, 0, 0},
		{"run just inside the counter range", 0, int32_t(m16 - 10), 9, 16, true, m16 - 10,
		 m16 - 1},
		{"range reaches the counter range", 0, int32_t(m16), -100, 16, false, 0, 0},
		{"no counter range", 0, 10, 0, 0, false, 0, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		motor_axis_spec s;
		std::memset(&s, 0, sizeof(s));
		s.min_steps = c.min;
		s.max_steps = c.max;
		s.zero_extra_steps = c.extra;
		s.steps_per_cycle = c.spc;
		uint32_t range = 0xdead, run = 0xbeef;
		EXPECT_EQ(ptm_axis_travel(&s, &range, &run), c.ok ? 0 : -1);
		if (c.ok) {
			EXPECT_EQ(range, c.range);
			EXPECT_EQ(run, c.run);
		} else {
			EXPECT_EQ(range, 0xdeadu) << "written on refusal";
			EXPECT_EQ(run, 0xbeefu);
		}
	}
}

// Which speed tables a record may carry: the lookup's nearest-row rule holds
// only on rows that rise, and a row at 0 or at "no speed" cannot be asked for.
TEST(SpeedTable, RefusesRowsOutOfOrderOrOutsideTheRequestRange)
{
	const int32_t none = MOTOR_SPEED_NONE;
	struct Case {
		const char *name;
		std::initializer_list<int32_t> speeds;
		int32_t bad;	// first row at fault, -2 when the table is accepted
	};
	const Case cases[] = {
		{"ascending", {20, 40, 80, 160}, -2},
		{"one row", {1}, -2},
		{"widest request range", {1, none - 1}, -2},
		{"a slow row in the middle", {20, 40, 80, 1, 272}, 3},
		{"a huge first row", {1387472291, 40, 80}, 0},
		{"a huge row in the middle", {20, 40, 551184366, 240}, 2},
		{"a fast row before a slower one", {20, 40, 5000, 240}, 3},
		{"two rows alike", {20, 40, 40, 80}, 2},
		{"descending", {80, 40, 20}, 1},
		{"row at 0", {0, 20, 40}, 0},
		{"negative row", {-5, 20}, 0},
		{"row at no speed", {20, none}, 1},
		{"row past no speed", {20, INT32_MAX}, 1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		motor_axis_spec s = table(c.speeds, 1600);
		int32_t row = 99;
		EXPECT_EQ(ptm_speed_table_check(&s, &row), c.bad == -2 ? 0 : -1);
		EXPECT_EQ(row, c.bad == -2 ? 99 : c.bad);
	}
	// Rows past speed_num are not the table's.
	motor_axis_spec s = table({20, 40, 0, 7}, 1600);
	s.speed_num = 2;
	EXPECT_EQ(ptm_speed_table_check(&s, nullptr), 0);
	for (int32_t n : {0, -1, 33}) {
		SCOPED_TRACE(n);
		s.speed_num = n;
		int32_t row = 99;
		EXPECT_EQ(ptm_speed_table_check(&s, &row), -1);
		EXPECT_EQ(row, -1);
	}
}

}  // namespace
