// ptmotor's pure arithmetic on axis records and commands from anyone (the
// configuration record and the move arguments come from user space through
// the control device): the speed lookup picks a row of the table, the same
// one with a warm cache as with a cold one; a counter target decodes back to
// the position it encodes, moved the steps asked modulo the counter range.
#include "input.h"

extern "C" {
#include "arith.h"
}

#include <cstdio>
#include <cstdlib>

namespace {

bool same(const ptm_speed_regs *a, const ptm_speed_regs *b)
{
	if (!a || !b)
		return a == b;
	return a->step_md == b->step_md && a->cs_el == b->cs_el && a->pwm_set == b->pwm_set;
}

bool from_a_row(const motor_axis_spec &spec, const ptm_speed_regs *r)
{
	for (int k = 0; k < spec.speed_num; k++) {
		const work_speed &w = spec.work_speed[k];
		if (r->step_md == uint8_t(w.step_md << 4) && r->cs_el == (w.cs_el & 0x1F) &&
		    r->pwm_set == w.pwm_set)
			return true;
	}
	return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	motor_axis_spec spec;
	std::vector<uint8_t> raw = in.bytes(sizeof spec);
	raw.resize(sizeof spec);
	memcpy(&spec, raw.data(), sizeof spec);
	// Mostly a table of a usable size, so the lookup gets past its guard.
	if (in.u8() & 1)
		spec.speed_num = 1 + int32_t(uint32_t(spec.speed_num) % MOTOR_SPEED_ROWS);

	ptm_speed_cache warm;
	ptm_speed_cache_init(&warm);
	for (int i = 0; i < 8 && !in.empty(); i++) {
		int32_t speed = int32_t(in.u32());
		if (in.u8() & 1)
			speed = int32_t(uint32_t(spec.work_speed[in.u8() % MOTOR_SPEED_ROWS].speed) +
					uint32_t(int8_t(in.u8())));
		ptm_speed_cache cold;
		ptm_speed_cache_init(&cold);
		int32_t interval = 0;
		const ptm_speed_regs *a = ptm_speed_lookup(&cold, &spec, speed, &interval);
		const ptm_speed_regs *b = ptm_speed_lookup(&warm, &spec, speed, nullptr);
		bool usable = speed != 0 && speed != MOTOR_SPEED_NONE && spec.speed_num >= 1 &&
			      spec.speed_num <= MOTOR_SPEED_ROWS;
		FUZZ_CHECK((a != nullptr) == usable);
		FUZZ_CHECK(same(a, b));
		if (a) {
			FUZZ_CHECK(from_a_row(spec, a));
			FUZZ_CHECK(interval >= -1 && interval < spec.speed_num - 1);
		}
	}

	uint32_t spc = in.u8() & 1 ? in.u32() : 1 + in.u16();
	uint32_t base = in.u32();
	int dir = in.u8() & 1;
	int32_t steps = int32_t(in.u32());
	uint32_t m = ptm_wrap_steps(spc);
	FUZZ_CHECK(m == (spc == 0 || spc > PTM_MAX_STEPS_PER_CYCLE ? 0 : spc << PTM_CYCLE_BITS));
	ptm_pos_regs regs{};
	uint32_t cycle = 0, rem = 0;
	int rc = ptm_pos_encode(&regs, spc, base, dir, steps, &cycle, &rem);
	FUZZ_CHECK(rc == (steps == 0 || m == 0 ? -1 : 0));
	if (rc == 0) {
		uint32_t n = (steps < 0 ? 0u - uint32_t(steps) : uint32_t(steps)) % m;
		uint32_t target = cycle * spc + rem;
		FUZZ_CHECK(cycle < (1u << PTM_CYCLE_BITS) && rem < spc && target < m);
		FUZZ_CHECK(regs.dir_code == (dir ? PTM_DIR_UP : PTM_DIR_DOWN));
		uint32_t reg_cycle = regs.cycle_low | uint32_t(regs.cycle_high) << 8;
		uint32_t phase = regs.phase_low | uint32_t(regs.phase_high >> 4 & 3) << 8;
		FUZZ_CHECK(reg_cycle == cycle && (regs.phase_high & ~0x30) == 0);
		FUZZ_CHECK(phase < PTM_PHASE_UNITS);
		// Read back, the counter shows the target less a part of a step.
		uint32_t seen = ptm_counter_steps(spc, reg_cycle, phase);
		FUZZ_CHECK(seen <= target && target - seen <= spc / PTM_PHASE_UNITS + 1);
		FUZZ_CHECK(ptm_moved_steps(spc, base, target, dir) == n);
	}
	return 0;
}
