// SPDX-License-Identifier: GPL-2.0
/*
 * One axis's speed and position registers: table lookup, targets, counter
 * read-back and move programming. Only the axis's own pump calls these.
 */
#include <linux/kernel.h>
#include "motor.h"

const struct ptm_speed_regs *axis_speed_lookup(struct motor_axis *ax, int speed)
{
	const struct motor_axis_spec *spec = axis_spec(ax);
	const struct ptm_speed_regs *m;
	s32 k;

	m = ptm_speed_lookup(&ax->speed_cache, spec, speed, &k);
	if (k >= 0 && ax->id == AXIS_PAN) {
		motor_trace("i is %d----\n", k);
		motor_trace(" p_pan_speed_ctrl_info_u->pan_work_speed[i].speed %d----\n",
			    spec->work_speed[k].speed);
		motor_trace(" p_pan_speed_ctrl_info_u->pan_work_speed[i+1].speed %d----\n",
			    spec->work_speed[k + 1].speed);
	}
	return m;
}

const struct ptm_pos_regs *axis_pos_encode(struct motor_axis *ax, int steps)
{
	u32 cycle, rem;

	if (ptm_pos_encode(&ax->pos_regs, axis_spec(ax)->steps_per_cycle, ax->counter_base,
			   ax->dir_bit, steps, &cycle, &rem))
		return NULL;
	motor_trace("steps is %d++++++\n", steps < 0 ? -steps : steps);
	motor_trace("cycle is %d++++++\n", cycle);
	motor_trace("cycle_mod is %d++++++\n", rem);
	return &ax->pos_regs;
}

/*
 * Four single reads, not atomic: a moving counter may be caught across a
 * carry, which the next poll corrects.
 */
static u32 axis_counter(struct motor_axis *ax)
{
	struct motor_dev *dev = ax->dev;
	u32 cycle, phase;

	cycle = motor_reg_read(dev, axis_reg(ax, REG_P_CUR_CYCLE_L));
	cycle |= (motor_reg_read(dev, axis_reg(ax, REG_P_CUR_CYCLE_H)) & 0x1F) << 8;
	phase = motor_reg_read(dev, axis_reg(ax, REG_P_CUR_PHASE_L));
	phase |= (motor_reg_read(dev, axis_reg(ax, REG_P_PHASE_H)) & 3) << 8;
	return ptm_counter_steps(axis_spec(ax)->steps_per_cycle, cycle, phase);
}

void axis_counter_latch(struct motor_axis *ax)
{
	ax->counter_base = axis_counter(ax);
}

u32 axis_moved_steps(struct motor_axis *ax)
{
	return ptm_moved_steps(axis_spec(ax)->steps_per_cycle, ax->counter_base,
			       axis_counter(ax), ax->dir_bit);
}

/* Returns the steps moved, which it has just read. */
u32 axis_pos_update(struct motor_axis *ax)
{
	u32 moved = axis_moved_steps(ax);
	u32 start = ax->start_pos;

	WRITE_ONCE(ax->pos, (int)(ax->dir == 1 ? start + moved : start - moved));
	return moved;
}

int axis_whole_step(struct motor_axis *ax)
{
	struct motor_dev *dev = ax->dev;
	u32 phase;

	phase = motor_reg_read(dev, axis_reg(ax, REG_P_CUR_PHASE_L));
	phase |= (motor_reg_read(dev, axis_reg(ax, REG_P_PHASE_H)) & 3) << 8;
	return ptm_whole_step(axis_spec(ax)->steps_per_cycle, phase);
}

static void axis_write_speed(struct motor_axis *ax, const struct ptm_speed_regs *m,
			     const struct ptm_pos_regs *o)
{
	struct motor_dev *dev = ax->dev;

	motor_reg_write(dev, axis_reg(ax, REG_P_SPEED_MD), m->step_md | o->dir_code);
	motor_reg_write(dev, axis_reg(ax, REG_P_CS_EL), m->cs_el);
	motor_set_pwm(ax, m->pwm_set);
}

void axis_program_move(struct motor_axis *ax, const struct ptm_speed_regs *m,
		       const struct ptm_pos_regs *o)
{
	struct motor_dev *dev = ax->dev;
	u8 phase_h;

	if (!m || !o)
		return;
	/* The current-phase bits share the register with the target's. */
	phase_h = motor_reg_read(dev, axis_reg(ax, REG_P_PHASE_H)) & 3;
	mutex_lock(&dev->set_gctrl_reg_lock);
	gctrl_idle_clear(dev);
	axis_write_speed(ax, m, o);
	motor_reg_write(dev, axis_reg(ax, REG_P_TGT_CYCLE_L), o->cycle_low);
	motor_reg_write(dev, axis_reg(ax, REG_P_TGT_CYCLE_H), o->cycle_high);
	motor_reg_write(dev, axis_reg(ax, REG_P_TGT_PHASE_L), o->phase_low);
	motor_reg_write(dev, axis_reg(ax, REG_P_PHASE_H), phase_h | o->phase_high);
	motor_reg_write(dev, axis_reg(ax, REG_P_CTRL), CTRL_START);
	mutex_unlock(&dev->set_gctrl_reg_lock);
}

/* A running move changes speed; its target and control stay. */
void axis_set_speed_regs(struct motor_axis *ax, const struct ptm_speed_regs *m,
			 const struct ptm_pos_regs *o)
{
	if (!m || !o)
		return;
	axis_write_speed(ax, m, o);
}
