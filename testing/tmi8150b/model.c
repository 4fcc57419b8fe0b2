// SPDX-License-Identifier: GPL-2.0
/*
 * Register file and counters of the simulated chip (see sim.c for the map).
 *
 * The counter moves in whole steps of step_phase units on the grid of
 * multiples of step_phase: a counter that stands between two steps (after a
 * write, or a stop under the "between" fault) first moves to the next grid
 * point in the direction of motion, and a target off the grid is reached by
 * a last partial step. Steps come every period ns from t0; t0 advances by
 * whole periods so that frequent reads do not slow the axis down.
 */
#include "model.h"

#define NS_PER_SEC 1000000000u
#define UNIT_MASK (TMI_COUNTER_UNITS - 1)

static u8 *axis_regs(struct tmi_chip *chip, int axis)
{
	return &chip->regs[axis == TMI_PAN ? TMI_REG_PAN : TMI_REG_TILT];
}

static const u8 *axis_regs_c(const struct tmi_chip *chip, int axis)
{
	return &chip->regs[axis == TMI_PAN ? TMI_REG_PAN : TMI_REG_TILT];
}

/* Steps per second: CS_EL (5 bits) doubled once per unit of step_md. */
u32 tmi_axis_rate(const struct tmi_chip *chip, int axis)
{
	const u8 *r = axis_regs_c(chip, axis);

	return (u32)(r[TMI_CS_EL] & 0x1f) << (r[TMI_SPEED_MD] >> 4);
}

u32 tmi_axis_target(const struct tmi_chip *chip, int axis)
{
	const u8 *r = axis_regs_c(chip, axis);
	u32 cycle = r[TMI_TGT_CYCLE_L] | (u32)(r[TMI_TGT_CYCLE_H] & 0x1f) << 8;
	u32 phase = r[TMI_TGT_PHASE_L] | (u32)((r[TMI_PHASE_H] >> 4) & 3) << 8;

	return cycle * 1024 + phase;
}

static int dir_of(u8 speed_md)
{
	switch (speed_md & 0x0f) {
	case TMI_DIR_UP:
		return 1;
	case TMI_DIR_DOWN:
		return -1;
	default:
		return 0;
	}
}

/* Units left to the target in the direction of motion. */
static u32 distance(const struct tmi_axis *a, u32 target)
{
	if (a->dir > 0)
		return (target - a->pos) & UNIT_MASK;
	return (a->pos - target) & UNIT_MASK;
}

/* Length of the first step from pos: up to the next grid point. */
static u32 first_step(const struct tmi_axis *a, u32 step)
{
	u32 off = a->pos % step;

	if (a->dir > 0)
		return off ? step - off : step;
	return off ? off : step;
}

/* Brings the axis up to now: whole steps since t0, stopping at the target. */
static void advance(struct tmi_chip *chip, int axis, u64 now)
{
	struct tmi_axis *a = &chip->axis[axis];
	u32 step = chip->step_phase, target, dist, first, moved;
	u64 k;

	if (!a->running || a->frozen || !a->period || !a->dir || now <= a->t0) {
		if (a->frozen || !a->period || !a->dir)
			a->t0 = now;
		return;
	}
	k = tmi_div_u64(now - a->t0, a->period);
	if (!k)
		return;
	target = tmi_axis_target(chip, axis);
	dist = distance(a, target);
	first = first_step(a, step);
	/* Any k past this many steps reaches the target anyway. */
	if (k > dist / step + 2)
		k = dist / step + 2;
	moved = first + ((u32)k - 1) * step;
	if (moved >= dist) {
		a->pos = target;
		a->running = 0;
		a->t0 = now;
		return;
	}
	a->pos = (a->pos + (a->dir > 0 ? moved : (u32)-moved)) & UNIT_MASK;
	a->t0 += k * a->period;
}

/* Speed and direction registers as the axis now runs by them. */
static void take_speed(struct tmi_chip *chip, int axis, u64 now)
{
	struct tmi_axis *a = &chip->axis[axis];
	u32 rate = tmi_axis_rate(chip, axis);
	u32 period = rate ? NS_PER_SEC / rate : 0;

	a->dir = dir_of(axis_regs(chip, axis)[TMI_SPEED_MD]);
	if (period != a->period) {
		/* A new rate starts a new step, not a burst of old time. */
		a->period = period;
		a->t0 = now;
	}
}

static void start(struct tmi_chip *chip, int axis, u64 now)
{
	struct tmi_axis *a = &chip->axis[axis];

	take_speed(chip, axis, now);
	a->t0 = now;
	a->running = a->pos != tmi_axis_target(chip, axis);
}

static void stop(struct tmi_chip *chip, int axis)
{
	struct tmi_axis *a = &chip->axis[axis];
	u32 half, dist;

	if (!a->running)
		return;
	a->running = 0;
	if (a->between && a->dir) {
		a->between = 0;
		half = chip->step_phase / 2;
		dist = distance(a, tmi_axis_target(chip, axis));
		if (half > dist)
			half = dist;
		a->pos = (a->pos + (a->dir > 0 ? half : (u32)-half)) & UNIT_MASK;
	}
}

void tmi_chip_reset(struct tmi_chip *chip, u32 step_phase)
{
	unsigned int i;

	for (i = 0; i < sizeof(chip->regs); i++)
		chip->regs[i] = 0;
	chip->regs[TMI_REG_GCTRL] = TMI_GCTRL_RESET;
	for (i = 0; i < TMI_AXES; i++) {
		struct tmi_axis *a = &chip->axis[i];

		a->pos = 0;
		a->t0 = 0;
		a->period = 0;
		a->dir = 0;
		a->running = 0;
		a->frozen = 0;
		a->between = 0;
	}
	chip->step_phase = step_phase ? step_phase : 1;
}

static int axis_of(u8 addr, unsigned int *reg)
{
	*reg = addr & 0x0f;
	if (*reg >= TMI_AXIS_REGS)
		return -1;
	if ((addr & 0xf0) == TMI_REG_PAN)
		return TMI_PAN;
	if ((addr & 0xf0) == TMI_REG_TILT)
		return TMI_TILT;
	return -1;
}

u8 tmi_chip_read(struct tmi_chip *chip, u8 addr, u64 now)
{
	unsigned int reg;
	int axis;
	u8 *r;
	u32 cycle, phase;

	addr &= 0x7f;
	axis = axis_of(addr, &reg);
	if (axis < 0)
		return chip->regs[addr];
	advance(chip, axis, now);
	r = axis_regs(chip, axis);
	cycle = chip->axis[axis].pos >> 10;
	phase = chip->axis[axis].pos & 1023;
	switch (reg) {
	case TMI_CTRL:
		return (r[reg] & ~TMI_CTRL_RUN) | (chip->axis[axis].running ? TMI_CTRL_RUN : 0);
	case TMI_CUR_PHASE_L:
		return phase & 0xff;
	case TMI_CUR_CYCLE_L:
		return cycle & 0xff;
	case TMI_CUR_CYCLE_H:
		return (r[reg] & 0xe0) | (cycle >> 8);
	case TMI_PHASE_H:
		return (r[reg] & ~3) | (phase >> 8);
	default:
		return r[reg];
	}
}

/* A write to the current-counter bits: taken only while the axis stands. */
static void set_counter(struct tmi_axis *a, unsigned int reg, u8 value)
{
	u32 cycle = a->pos >> 10, phase = a->pos & 1023;

	if (a->running)
		return;
	switch (reg) {
	case TMI_CUR_PHASE_L:
		phase = (phase & 0x300) | value;
		break;
	case TMI_CUR_CYCLE_L:
		cycle = (cycle & 0x1f00) | value;
		break;
	case TMI_CUR_CYCLE_H:
		cycle = (cycle & 0xff) | (u32)(value & 0x1f) << 8;
		break;
	case TMI_PHASE_H:
		phase = (phase & 0xff) | (u32)(value & 3) << 8;
		break;
	}
	a->pos = cycle * 1024 + phase;
}

void tmi_chip_write(struct tmi_chip *chip, u8 addr, u8 value, u64 now)
{
	unsigned int reg;
	int axis;
	struct tmi_axis *a;

	addr &= 0x7f;
	axis = axis_of(addr, &reg);
	if (axis < 0) {
		chip->regs[addr] = value;
		return;
	}
	/* Motion up to now ran under the old settings. */
	advance(chip, axis, now);
	a = &chip->axis[axis];
	axis_regs(chip, axis)[reg] = value;
	switch (reg) {
	case TMI_CTRL:
		if (value & TMI_CTRL_RUN)
			start(chip, axis, now);
		else
			stop(chip, axis);
		break;
	case TMI_SPEED_MD:
	case TMI_CS_EL:
		if (a->running)
			take_speed(chip, axis, now);
		break;
	case TMI_CUR_PHASE_L:
	case TMI_CUR_CYCLE_L:
	case TMI_CUR_CYCLE_H:
	case TMI_PHASE_H:
		set_counter(a, reg, value);
		break;
	}
}

void tmi_axis_freeze(struct tmi_chip *chip, int axis, int on, u64 now)
{
	advance(chip, axis, now);
	chip->axis[axis].frozen = !!on;
	chip->axis[axis].t0 = now;
}

void tmi_axis_stop_between(struct tmi_chip *chip, int axis)
{
	chip->axis[axis].between = 1;
}

u32 tmi_axis_counter(struct tmi_chip *chip, int axis, u64 now)
{
	advance(chip, axis, now);
	return chip->axis[axis].pos;
}
