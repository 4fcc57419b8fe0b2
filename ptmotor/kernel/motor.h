/* SPDX-License-Identifier: GPL-2.0 */
/* The device record and what the parts of the module offer each other. */
#ifndef PTMOTOR_MOTOR_H
#define PTMOTOR_MOTOR_H

#include <linux/completion.h>
#include <linux/hrtimer.h>
#include <linux/kref.h>
#include <linux/kthread.h>
#include <linux/ktime.h>
#include <linux/list.h>
#include <linux/miscdevice.h>
#include <linux/mutex.h>
#include <linux/rwsem.h>
#include <linux/sched.h>
#include <linux/spinlock.h>
#include <linux/spi/spi.h>
#include <ptmotor/ptmotor.h>
#include "arith.h"

extern int ptm_enable_debug;
extern unsigned int ptm_cs_change;

/* Trace lines, only while enable_debug is set; at error level like the rest. */
#define motor_trace(fmt, ...)						\
	do {								\
		if (READ_ONCE(ptm_enable_debug))			\
			pr_err(fmt, ##__VA_ARGS__);			\
	} while (0)

enum motor_axis_id { AXIS_PAN, AXIS_TILT, AXIS_COUNT };

/* Message types; each axis has its zero, move and stop. */
enum {
	MSG_PAN_ZERO, MSG_TILT_ZERO,
	MSG_PAN_MOVE, MSG_TILT_MOVE,
	MSG_PAN_STOP, MSG_TILT_STOP,
};

#define GCTRL_IDLE	0x40	/* both axes stopped */
#define CTRL_START	0x87
#define CTRL_STOP	0x07
#define CTRL_RUNNING	0x80

#define MSG_FLAG_SYNC	0x1	/* a caller waits on done */
#define MSG_FLAG_USED	0x2	/* taken from the pool */
#define MOTOR_POOL_SIZE	6

struct motor_msg_axis {
	int speed;	/* MOTOR_SPEED_NONE when the message has none */
	int pos;	/* MOTOR_POS_NONE likewise */
};

struct motor_message {
	int type;
	int msg_flag;			/* under pool_lock */
	int msg_status;
	struct motor_msg_axis arg[AXIS_COUNT];	/* msg_p_speed/pos, msg_t_speed/pos */
	struct list_head queue;		/* under pool_lock; self-linked when in no queue */
	struct completion done;
	/* Its waiter was killed: set under pool_lock, read by the pump. */
	int abandoned;
};

/* What differs between pan and tilt besides registers and fields. */
struct motor_axis_desc {
	const char *name;		/* "pan", "tilt" */
	const char *check_fn;		/* named in the argument-check messages */
	const char *invalid_msg;	/* an invalid move message */
	const char *not_whole_msg;	/* a stop between whole steps */
	const char *stop_pos_prefix;	/* before the position trace after a stop */
	const char *zero_fn;
	int zero_type, move_type, stop_type;
	char task_letter;		/* "failed to create %c message pump task" */
};

struct motor_dev;

struct motor_axis {
	enum motor_axis_id id;
	const struct motor_axis_desc *desc;
	struct motor_dev *dev;

	/* Written by this axis's pump only; callers read pos and dir. */
	int dir;		/* 1: the move goes towards higher positions */
	int pos;		/* driver position in steps */
	int start_pos;
	int dir_bit;		/* 1: the chip counter counts up */
	u32 counter_base;	/* counter in steps when the move was programmed */
	int accel, decel;	/* ramp flags */
	struct ptm_speed_cache speed_cache;
	struct ptm_pos_regs pos_regs;

	/* Written by callers before they queue the message that reads them. */
	int stop;		/* the pump clears it with the stop message */
	int zero_arg;
	int zero_state;		/* 0 never, 1 requested, 2 done */

	struct kthread_worker kworker;
	struct task_struct *kworker_task;
	struct kthread_work pump_messages;
	struct list_head queue;	/* under pool_lock */
};

struct motor_dev {
	/* Held by the driver while bound and by each open file. */
	struct kref ref;
	/*
	 * Read-held by every command while it may reach the chip; remove
	 * write-holds it to clear spi, after which nothing does.
	 */
	struct rw_semaphore hw_lock;
	struct miscdevice misc;
	struct spi_device *spi;		/* NULL once removed */
	int gone;			/* set under pool_lock at remove */
	/* While an unload drains kicked work: pumps end it from then on. */
	ktime_t drain_until;
	int draining;
	int gpio;			/* line number, -EINVAL (none) or -ENODEV (refused) */
	struct motor_config config;	/* the record in force */
	int speed_inited;		/* set under config_lock, read with acquire */
	int reg_inited;			/* likewise; implies reg_map is set */
	struct motor_axis axis[AXIS_COUNT];

	/* Serialises the load and chip-init commands, so each copies once. */
	struct mutex config_lock;
	/*
	 * Taken before set_pwm_reg_lock, never after: control-register
	 * sequences (stops with their idle test, move programming, zeroing
	 * resets, the IR-cut pulse). The idle bit changes only under it.
	 */
	struct mutex set_gctrl_reg_lock;
	struct mutex set_pwm_reg_lock;	/* pwm_shadow and writes of REG_PWM */
	/*
	 * The pool's flags and links and both queues. Never held across a
	 * register access or a sleep.
	 */
	spinlock_t pool_lock;
	struct motor_message message[MOTOR_POOL_SIZE];

	const u8 *reg_map;		/* config.reg_spec.reg_addr once the chip is initialised */
	u8 pwm_shadow;			/* last value written to REG_PWM */
	u8 ircut_reg_addr;
};

extern const struct motor_axis_desc motor_axis_descs[AXIS_COUNT];
extern const struct file_operations motor_fops;

static inline struct motor_axis_spec *axis_spec(struct motor_axis *ax)
{
	return ax->id == AXIS_PAN ? &ax->dev->config.pan_spec : &ax->dev->config.tilt_spec;
}

/* The tilt roles are the pan roles moved up by ten. */
static inline int axis_reg(const struct motor_axis *ax, int pan_role)
{
	return pan_role + ax->id * (REG_T_CTRL - REG_P_CTRL);
}

static inline struct motor_axis *other_axis(struct motor_axis *ax)
{
	return &ax->dev->axis[ax->id == AXIS_PAN ? AXIS_TILT : AXIS_PAN];
}

/* Sleeps that are exactly as long as asked, on the high-resolution timer. */
static inline void ptm_sleep_until(ktime_t t)
{
	while (ktime_before(ktime_get(), t)) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		schedule_hrtimeout_range(&t, 0, HRTIMER_MODE_ABS);
	}
}

static inline void ptm_sleep_ms(unsigned int ms)
{
	ptm_sleep_until(ktime_add_ms(ktime_get(), ms));
}

/* main.c: the bound chip */
struct motor_dev *motor_dev_get_bound(void);
void motor_dev_put(struct motor_dev *dev);

/* spi.c: set-up, register frames and chip operations */
int motor_spi_setup(struct spi_device *spi);
u8 __spi_read(struct motor_dev *dev, u8 reg);
int __spi_write(struct motor_dev *dev, u8 *buf);
u8 motor_reg_read(struct motor_dev *dev, int role);
int motor_reg_write(struct motor_dev *dev, int role, u8 value);
void gctrl_idle_set(struct motor_dev *dev);
void gctrl_idle_clear(struct motor_dev *dev);
void motor_axis_stop(struct motor_axis *ax);
void motor_set_pwm(struct motor_axis *ax, u8 value);
void chip_reg_init(struct motor_dev *dev);

/* encode.c: speed and position registers of one axis */
const struct ptm_speed_regs *axis_speed_lookup(struct motor_axis *ax, int speed);
const struct ptm_pos_regs *axis_pos_encode(struct motor_axis *ax, int steps);
void axis_counter_latch(struct motor_axis *ax);
u32 axis_moved_steps(struct motor_axis *ax);
u32 axis_pos_update(struct motor_axis *ax);
int axis_whole_step(struct motor_axis *ax);
void axis_program_move(struct motor_axis *ax, const struct ptm_speed_regs *m,
		       const struct ptm_pos_regs *o);
void axis_set_speed_regs(struct motor_axis *ax, const struct ptm_speed_regs *m,
			 const struct ptm_pos_regs *o);

/* pump.c: the pool, the queues and the two pumps */
int motor_pumps_start(struct motor_dev *dev);
void motor_pumps_flush(struct motor_dev *dev);
void motor_pumps_drain(struct motor_dev *dev);
void motor_pumps_cancel(struct motor_dev *dev);
void motor_pumps_stop(struct motor_dev *dev);
void motor_pool_init(struct motor_dev *dev);
struct motor_message *motor_msg_get(struct motor_dev *dev);
void motor_msg_put(struct motor_dev *dev, struct motor_message *msg);
int motor_msg_queue(struct motor_axis *ax, struct motor_message *msg, int type,
		    int speed, int pos, int sync);
int motor_msg_wait(struct motor_axis *ax, struct motor_message *msg);
void motor_kick(struct motor_axis *ax);
int motor_head_speed(struct motor_axis *ax);

/* control.c: the IR-cut pulse */
int motor_ircut(struct motor_dev *dev, int state);

#endif
