// SPDX-License-Identifier: GPL-2.0
/* Speed-table lookup, counter targets and counter read-back in steps. */
#include "arith.h"

#define PTM_S32_MAX	0x7fffffffLL

void ptm_speed_cache_init(struct ptm_speed_cache *cache)
{
	cache->speed = MOTOR_SPEED_NONE;
	cache->regs.step_md = 0;
	cache->regs.cs_el = 0;
	cache->regs.pwm_set = 0;
}

/*
 * The row nearest `speed` inside the table's range; an exact midpoint goes
 * to the faster row unless that row is faster than the axis may go. Some
 * interval always holds a speed between the first and last rows, sorted or
 * not; the -1 only keeps the scan from ever reading past row n - 1.
 */
static int32_t pick_row(const struct motor_axis_spec *spec, int32_t n, int32_t speed,
			int32_t *interval)
{
	const struct work_speed *r = spec->work_speed;
	int32_t k;

	if (speed <= r[0].speed)
		return 0;
	if (speed >= r[n - 1].speed)
		return n - 1;
	for (k = 0; k + 1 < n; k++)
		if (r[k].speed <= speed && speed <= r[k + 1].speed)
			break;
	if (k + 1 >= n)
		return -1;
	if (interval)
		*interval = k;
	if (spec->max_speed < r[k + 1].speed)
		return k;
	/* 64-bit differences: rows may sit anywhere in the 32-bit range. */
	if ((int64_t)speed - r[k].speed >= (int64_t)r[k + 1].speed - speed)
		return k + 1;
	return k;
}

const struct ptm_speed_regs *ptm_speed_lookup(struct ptm_speed_cache *cache,
					      const struct motor_axis_spec *spec,
					      int32_t speed, int32_t *interval)
{
	const struct work_speed *row;
	int32_t n = spec->speed_num, k;

	if (interval)
		*interval = -1;
	if (speed == 0 || speed == MOTOR_SPEED_NONE)
		return NULL;
	if (n < 1 || n > MOTOR_SPEED_ROWS)
		return NULL;
	/* Keyed on the speed alone: a newer table does not invalidate it. */
	if (speed == cache->speed)
		return &cache->regs;
	k = pick_row(spec, n, speed, interval);
	if (k < 0)
		return &cache->regs;
	row = &spec->work_speed[k];
	cache->regs.step_md = (uint8_t)(row->step_md << 4);
	cache->regs.cs_el = row->cs_el & 0x1F;
	cache->regs.pwm_set = row->pwm_set;
	cache->speed = speed;
	return &cache->regs;
}

int ptm_speed_table_check(const struct motor_axis_spec *spec, int32_t *row)
{
	const struct work_speed *r = spec->work_speed;
	int32_t n = spec->speed_num, k, bad = -1;

	if (n >= 1 && n <= MOTOR_SPEED_ROWS) {
		for (k = 0; k < n && bad < 0; k++)
			if (r[k].speed < 1 || r[k].speed >= MOTOR_SPEED_NONE ||
			    (k > 0 && r[k].speed <= r[k - 1].speed))
				bad = k;
		if (bad < 0)
			return 0;
	}
	if (row)
		*row = bad;
	return -1;
}

uint32_t ptm_wrap_steps(uint32_t steps_per_cycle)
{
	if (steps_per_cycle == 0 || steps_per_cycle > PTM_MAX_STEPS_PER_CYCLE)
		return 0;
	return steps_per_cycle << PTM_CYCLE_BITS;
}

/* a + b and a - b modulo m for a, b < m, without leaving 32 bits. */
static uint32_t add_mod(uint32_t a, uint32_t b, uint32_t m)
{
	return a >= m - b ? a - (m - b) : a + b;
}

static uint32_t sub_mod(uint32_t a, uint32_t b, uint32_t m)
{
	return a >= b ? a - b : a + (m - b);
}

int ptm_pos_encode(struct ptm_pos_regs *out, uint32_t steps_per_cycle, uint32_t base,
		   int dir_bit, int32_t steps, uint32_t *cycle, uint32_t *rem)
{
	uint32_t m = ptm_wrap_steps(steps_per_cycle);
	uint32_t n, d, cyc, left, phase;

	if (steps == 0 || m == 0)
		return -1;
	/* The sign is the caller's business: dir_bit says which way. */
	n = steps < 0 ? 0u - (uint32_t)steps : (uint32_t)steps;
	n %= m;
	base %= m;
	if (dir_bit) {
		out->dir_code = PTM_DIR_UP;
		d = add_mod(base, n, m);
	} else {
		out->dir_code = PTM_DIR_DOWN;
		d = sub_mod(base, n, m);
	}
	cyc = d / steps_per_cycle;
	left = d % steps_per_cycle;
	phase = left * PTM_PHASE_UNITS / steps_per_cycle;
	out->cycle_low = cyc & 0xFF;
	out->cycle_high = (uint8_t)(cyc >> 8);
	out->phase_low = phase & 0xFF;
	out->phase_high = ((phase >> 8) & 3) << 4;
	if (cycle)
		*cycle = cyc;
	if (rem)
		*rem = left;
	return 0;
}

uint32_t ptm_counter_steps(uint32_t steps_per_cycle, uint32_t cycle, uint32_t phase)
{
	return steps_per_cycle * cycle + ((steps_per_cycle * phase) >> 10);
}

uint32_t ptm_moved_steps(uint32_t steps_per_cycle, uint32_t base, uint32_t now,
			 int dir_bit)
{
	uint32_t m = ptm_wrap_steps(steps_per_cycle);

	if (m == 0)
		return 0;
	base %= m;
	now %= m;
	return dir_bit ? sub_mod(now, base, m) : sub_mod(base, now, m);
}

int ptm_whole_step(uint32_t steps_per_cycle, uint32_t phase)
{
	return ((steps_per_cycle * phase) & (PTM_PHASE_UNITS - 1)) == 0;
}

int ptm_axis_travel(const struct motor_axis_spec *spec, uint32_t *range, uint32_t *run)
{
	uint32_t m = ptm_wrap_steps(spec->steps_per_cycle);
	int64_t r, z;

	if (spec->min_steps > spec->max_steps)
		return -1;
	r = (int64_t)spec->max_steps - spec->min_steps;
	z = r + spec->zero_extra_steps;
	if (r > PTM_S32_MAX || z < 0 || z > PTM_S32_MAX)
		return -1;
	/* Counter arithmetic is modulo m: a distance of m or more never ends. */
	if (m == 0 || (uint64_t)r >= m || (uint64_t)z >= m)
		return -1;
	if (range)
		*range = (uint32_t)r;
	if (run)
		*run = (uint32_t)z;
	return 0;
}
