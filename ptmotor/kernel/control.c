// SPDX-License-Identifier: GPL-2.0
/*
 * /dev/motor: the ioctl commands, and the IR-cut pulse they share with
 * kernel_ircut_set.
 */
#include <linux/export.h>
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/slab.h>
#include <linux/uaccess.h>
#include <ptmotor/kernel.h>
#include "motor.h"

#define MOTION_NR_FIRST	12	/* commands 12 to 20 need the loaded record */
#define MOTION_NR_LAST	20
#define LAST_NR		30
/* The messages name the entry point, as callers have always seen them. */
#define IOCTL_FN	"motor_misc_ioctl"

/*
 * A failed copy is -EFAULT: the count of bytes left over would read as
 * success to the caller.
 */
static int copy_in(void *to, const void __user *from, size_t n, const char *fn, int site)
{
	if (copy_from_user(to, from, n)) {
		pr_err("[motor]%s L%d copy_from_user fail\n", fn, site);
		return -EFAULT;
	}
	return 0;
}

static int copy_out(void __user *to, const void *from, size_t n, const char *fn, int site)
{
	if (copy_to_user(to, from, n)) {
		pr_err("[motor]%s L%d copy_to_user fail\n", fn, site);
		return -EFAULT;
	}
	return 0;
}

static int chip_ready(struct motor_dev *dev, const char *fn)
{
	/* Pairs with the release in load_config: reg_map and the record are in place. */
	if (smp_load_acquire(&dev->reg_inited))
		return 1;
	pr_err("[motor]%s chip not initialised\n", fn);
	return 0;
}

static void trace_message(struct motor_message *msg, int sync, int speed, int pos, int nr)
{
	motor_trace("%s message:%p type:%d sync:%d (%d %d %d)++\n", "_motor_move_ioctl",
		    msg, msg->type, sync, speed, pos, nr);
}

static int submit(struct motor_axis *ax, struct motor_message *msg, int type, int speed,
		  int pos, int sync, int nr)
{
	int ret;

	ret = motor_msg_queue(ax, msg, type, speed, pos, sync);
	if (ret)
		return ret;
	trace_message(msg, sync, nr ? speed : 0, nr ? pos : 0, nr);
	return sync ? motor_msg_wait(ax, msg) : 0;
}

// Both limits are inclusive. Speed 0 passes here, but do_move refuses it with -1, which only a
// synchronous caller gets to see.
static int check_move_argument_valid(struct motor_axis *ax, const struct motor_move_arg *a)
{
	const struct motor_axis_spec *spec = axis_spec(ax);
	const char *name = ax->desc->name;

	if (a->speed < 0 || a->speed > spec->max_speed) {
		pr_err("[motor]%s invalid %s_speed:%d \n", ax->desc->check_fn, name, a->speed);
		return -EINVAL;
	}
	if (a->position < spec->min_steps || a->position > spec->max_steps) {
		pr_err("[motor]%s invalid %s pos:%d\n", ax->desc->check_fn, name, a->position);
		return -EINVAL;
	}
	return 0;
}

/* Moves, stops and zeros of one axis. */
static long _motor_move_ioctl(struct motor_dev *dev, unsigned int cmd, void __user *argp)
{
	int pan = cmd == MOTOR_IOC_PAN_MOVE || cmd == MOTOR_IOC_PAN_STOP ||
		  cmd == MOTOR_IOC_PAN_ZERO;
	struct motor_axis *ax = &dev->axis[pan ? AXIS_PAN : AXIS_TILT];
	struct motor_message *msg;
	struct motor_move_arg ma;
	struct motor_zero_arg za;
	int ret;

	if (!chip_ready(dev, __func__))
		return -EINVAL;
	switch (cmd) {
	case MOTOR_IOC_PAN_MOVE:
	case MOTOR_IOC_TILT_MOVE:
		// The last argument is only a tag for the log: a failed pan copy prints "L2805".
		ret = copy_in(&ma, argp, sizeof(ma), __func__, pan ? 2805 : 2816);
		if (ret)
			return ret;
		ret = check_move_argument_valid(ax, &ma);
		if (ret)
			return ret;
		msg = motor_msg_get(dev);
		if (!msg)
			return -EBUSY;
		return submit(ax, msg, ax->desc->move_type, ma.speed, ma.position, ma.sync != 0,
			      _IOC_NR(cmd));
	case MOTOR_IOC_PAN_STOP:
	case MOTOR_IOC_TILT_STOP:
		/* The slot first: without one, stop is not even set. */
		msg = motor_msg_get(dev);
		if (!msg)
			return -EBUSY;
		// The running move sees this flag at its next 40 ms poll, and moves queued ahead of the
		// stop are cut short too. The stop message clears it when its turn comes, so setting the
		// flag without queuing that message would cut short later moves as well.
		WRITE_ONCE(ax->stop, 1);
		return submit(ax, msg, ax->desc->stop_type, MOTOR_SPEED_NONE, MOTOR_POS_NONE, 1, 0);
	default:	/* zero */
		msg = motor_msg_get(dev);
		if (!msg)
			return -EBUSY;
		ret = copy_in(&za, argp, sizeof(za), __func__, pan ? 2839 : 2852);
		if (ret) {
			// The slot was taken before the copy and is in no queue, so no pump will ever free it.
			// Without this, six failed copies would use up the pool.
			motor_msg_put(dev, msg);
			return ret;
		}
		// The state and direction are written before the message is queued, because do_zero reads
		// zero_arg and then sets the state to 2. A zero run that fails leaves the state at 1.
		WRITE_ONCE(ax->zero_state, 1);
		ax->zero_arg = za.dir;
		return submit(ax, msg, ax->desc->zero_type, MOTOR_SPEED_NONE, MOTOR_POS_NONE,
			      za.sync != 0, 0);
	}
}

/*
 * What the module cannot work with, refused where the record comes in: the
 * record in force stays as it was.
 */
static int check_axis_spec(const struct motor_axis_spec *s, const char *axis)
{
	const char *what = NULL;
	int value = 0;
	s32 row;

	if (s->speed_num < 1 || s->speed_num > MOTOR_SPEED_ROWS) {
		what = "speed_num";
		value = s->speed_num;
	} else if (ptm_speed_table_check(s, &row)) {
		/* A row out of order picks a wrong, perhaps crawling, setting. */
		pr_err("[motor]%s %s work_speed[%d].speed %d refused\n", IOCTL_FN, axis, row,
		       s->work_speed[row].speed);
		return -EINVAL;
	} else if (s->steps_per_cycle == 0 || s->steps_per_cycle > PTM_MAX_STEPS_PER_CYCLE) {
		what = "steps_per_cycle";
		value = s->steps_per_cycle;
	} else if (s->dir_polarity != 0 && s->dir_polarity != 1) {
		what = "dir_polarity";
		value = s->dir_polarity;
	} else if (ptm_axis_travel(s, NULL, NULL)) {
		/* Moves and zero runs that could never reach their ends. */
		pr_err("[motor]%s %s steps %d to %d with %d extra refused\n", IOCTL_FN,
		       axis, s->min_steps, s->max_steps, s->zero_extra_steps);
		return -EINVAL;
	}
	if (!what)
		return 0;
	pr_err("[motor]%s %s %s %d refused\n", IOCTL_FN, axis, what, value);
	return -EINVAL;
}

/* The control lock is held for the whole pulse: its length is bounded. */
static int check_reg_spec(const struct motor_reg_spec *r)
{
	if (r->ircut_pulse_ms >= 0 && r->ircut_pulse_ms <= MOTOR_IRCUT_PULSE_MAX_MS)
		return 0;
	pr_err("[motor]%s ircut_pulse_ms %d refused\n", IOCTL_FN, r->ircut_pulse_ms);
	return -EINVAL;
}

static void trace_speed_table(const struct motor_axis_spec *s, const char *title,
			      const char *avail)
{
	int i;

	motor_trace("%s\n", title);
	motor_trace("%s\n", avail);
	for (i = 0; i < s->speed_num && i < MOTOR_SPEED_ROWS; i++)
		motor_trace("\t\t{step_md:%d cs_el:%d pwm_set:%d speed: %d}\n",
			    s->work_speed[i].step_md, s->work_speed[i].cs_el,
			    s->work_speed[i].pwm_set, s->work_speed[i].speed);
}

/*
 * The load and chip-init commands: once each. The record is copied and
 * checked aside, so a bad pointer or record leaves the one in force whole.
 */
static long load_config(struct motor_dev *dev, void __user *argp, int chip, int site)
{
	int *done = chip ? &dev->reg_inited : &dev->speed_inited;
	struct motor_config *tmp;
	long ret = 0;

	mutex_lock(&dev->config_lock);
	if (*done)
		goto out;
	tmp = kmalloc(sizeof(*tmp), GFP_KERNEL);
	if (!tmp) {
		ret = -ENOMEM;
		goto out;
	}
	ret = copy_in(tmp, argp, sizeof(*tmp), IOCTL_FN, site);
	if (!ret)
		ret = check_axis_spec(&tmp->pan_spec, "pan");
	if (!ret)
		ret = check_axis_spec(&tmp->tilt_spec, "tilt");
	if (!ret)
		ret = check_reg_spec(&tmp->reg_spec);
	if (!ret)
		memcpy(&dev->config, tmp, sizeof(*tmp));
	kfree(tmp);
	if (ret)
		goto out;
	if (chip) {
		chip_reg_init(dev);
	} else {
		trace_speed_table(&dev->config.pan_spec, "Pan speed:", "\tpan avail speed:");
		trace_speed_table(&dev->config.tilt_spec, "Tilt speed:", "\ttilt avail speed:");
	}
	/* Pairs with the acquires of chip_ready and the command entry. */
	smp_store_release(done, 1);
out:
	mutex_unlock(&dev->config_lock);
	return ret;
}

/* The IR-cut pulse: 0x06, the drive value, 0x8E, 0x06, with pauses. */
static int ircut_pulse(struct motor_dev *dev, int state)
{
	int pulse_ms = dev->config.reg_spec.ircut_pulse_ms;
	const u8 seq[4] = { 0x06, state ? 0x86 : 0x8A, 0x8E, 0x06 };
	u8 buf[2];
	int i;

	for (i = 0; i < 4; i++) {
		buf[0] = dev->ircut_reg_addr;
		buf[1] = seq[i];
		if (__spi_write(dev, buf)) {
			pr_warn("err%d\n", i + 1);
			return -1;
		}
		ptm_sleep_ms(i == 1 ? pulse_ms : 5);
	}
	return 0;
}

/* Called with hw_lock read-held. */
int motor_ircut(struct motor_dev *dev, int state)
{
	int ret = -1, t_ctrl, p_ctrl;

	if (!chip_ready(dev, __func__))
		return -EINVAL;
	/* Held for the whole pulse: stops and move programming wait for it. */
	if (mutex_lock_killable(&dev->set_gctrl_reg_lock))
		return -EINTR;
	if ((unsigned int)state <= 1) {
		gctrl_idle_clear(dev);
		ret = ircut_pulse(dev, state);
	}
	t_ctrl = motor_reg_read(dev, REG_T_CTRL);
	p_ctrl = motor_reg_read(dev, REG_P_CTRL);
	if (!((t_ctrl | p_ctrl) & CTRL_RUNNING))
		gctrl_idle_set(dev);
	mutex_unlock(&dev->set_gctrl_reg_lock);
	return ret;
}

/**
 * kernel_ircut_set() - switch the IR-cut filter
 * @state: 1 or 0, the two positions of the filter
 *
 * Drives the IR-cut pulse on the chip: 15 ms plus the pulse length of the
 * record in force, with the chip's control register held.
 *
 * Context: process context; sleeps.
 * Return: 0 on success; -1 when a chip write failed or @state is neither 0
 * nor 1; -EINVAL before the chip-init command has run; -ENODEV when no chip
 * is bound; -EINTR when a fatal signal came while waiting for the chip.
 */
int kernel_ircut_set(int state)
{
	struct motor_dev *dev = motor_dev_get_bound();
	int ret = -ENODEV;

	if (!dev)
		return ret;
	down_read(&dev->hw_lock);
	if (!READ_ONCE(dev->gone))
		ret = motor_ircut(dev, state);
	up_read(&dev->hw_lock);
	motor_dev_put(dev);
	return ret;
}
EXPORT_SYMBOL(kernel_ircut_set);

static long motor_dispatch(struct motor_dev *dev, unsigned int cmd, unsigned long arg)
{
	void __user *argp = (void __user *)arg;
	unsigned int nr = _IOC_NR(cmd);
	struct motor_pos_info pos;
	struct motor_zero_info zero;
	int loaded;
	long ret;

	/* Pairs with the release in load_config: the record is in place. */
	loaded = smp_load_acquire(&dev->speed_inited);
	if (nr >= MOTION_NR_FIRST && nr <= MOTION_NR_LAST && !loaded) {
		pr_err("not init motors\n");
		return -EINVAL;
	}

	switch (cmd) {
	case MOTOR_IOC_PAN_ZERO:
	case MOTOR_IOC_TILT_ZERO:
	case MOTOR_IOC_PAN_STOP:
	case MOTOR_IOC_TILT_STOP:
	case MOTOR_IOC_PAN_MOVE:
	case MOTOR_IOC_TILT_MOVE:
		return _motor_move_ioctl(dev, cmd, argp);
	case MOTOR_IOC_PAN_KICK:
		motor_kick(&dev->axis[AXIS_PAN]);
		return 0;
	case MOTOR_IOC_TILT_KICK:
		motor_kick(&dev->axis[AXIS_TILT]);
		return 0;
	case MOTOR_IOC_GET_POS:
		pos.pan_speed = motor_head_speed(&dev->axis[AXIS_PAN]);
		pos.tilt_speed = motor_head_speed(&dev->axis[AXIS_TILT]);
		pos.pan_pos = READ_ONCE(dev->axis[AXIS_PAN].pos);
		pos.tilt_pos = READ_ONCE(dev->axis[AXIS_TILT].pos);
		return copy_out(argp, &pos, sizeof(pos), IOCTL_FN, 3064);
	case MOTOR_IOC_GET_ZERO:
		zero.pan_zero_state = READ_ONCE(dev->axis[AXIS_PAN].zero_state);
		zero.tilt_zero_state = READ_ONCE(dev->axis[AXIS_TILT].zero_state);
		return copy_out(argp, &zero, sizeof(zero), IOCTL_FN, 3073);
	case MOTOR_IOC_LOAD_CONFIG:
		return load_config(dev, argp, 0, 3025);
	case MOTOR_IOC_CHIP_INIT:
		return load_config(dev, argp, 1, 3038);
	case MOTOR_IOC_GET_CONFIG:
		return copy_out(argp, &dev->config, sizeof(dev->config), IOCTL_FN, 3081);
	case MOTOR_IOC_IRCUT:
		ret = motor_ircut(dev, (int)arg);
		motor_trace("===ircut=====\n");
		return ret;
	default:
		return -EINVAL;
	}
}

static struct motor_dev *file_motor_dev(struct file *file)
{
	/* misc_open points private_data at the registration. */
	return container_of(file->private_data, struct motor_dev, misc);
}

static long motor_misc_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct motor_dev *dev = file_motor_dev(file);
	long ret;

	if (_IOC_TYPE(cmd) != MOTOR_IOC_MAGIC) {
		pr_err("not support Magic!\n");
		return -EINVAL;
	}
	if (_IOC_NR(cmd) > LAST_NR) {
		pr_err("not support Command!\n");
		return -EINVAL;
	}
	/* A file opened before its chip went away: nothing to command. */
	down_read(&dev->hw_lock);
	ret = READ_ONCE(dev->gone) ? -ENODEV : motor_dispatch(dev, cmd, arg);
	up_read(&dev->hw_lock);
	return ret;
}

/* Each open file keeps the record, so a removed chip leaves nothing dangling. */
static int motor_open(struct inode *inode, struct file *file)
{
	kref_get(&file_motor_dev(file)->ref);
	return 0;
}

static int motor_release(struct inode *inode, struct file *file)
{
	motor_dev_put(file_motor_dev(file));
	return 0;
}

// The owner field keeps the module loaded while the node is open, so tmi8510b_exit cannot free the
// record under a running ioctl.
const struct file_operations motor_fops = {
	.owner = THIS_MODULE,
	.open = motor_open,
	.release = motor_release,
	.unlocked_ioctl = motor_misc_ioctl,
};
