// SPDX-License-Identifier: GPL-2.0
/*
 * Motion messages: the pool of six, one queue per axis, and the pump thread
 * of each axis that carries them out: moves with their ramp, stops, zeroing.
 */
#include <linux/err.h>
#include <linux/kernel.h>
#include "compat.h"
#include "motor.h"

#define POLL_MS		40
#define FAST_SPEED	384	/* from here on a move starts at the start row */
#define RAMP_STEPS	40	/* full speed only this far from the end */
#define START_ROW	13
/*
 * A counter that has not moved for this long will not reach its target:
 * the move ends with -ETIMEDOUT rather than holding its caller forever.
 */
#define STALL_MS	3000
#define STALL_POLLS	(STALL_MS / POLL_MS)
/* How long an unload waits for kicked work before it cuts it short. */
#define DRAIN_MS	10000

const struct motor_axis_desc motor_axis_descs[AXIS_COUNT] = {
	[AXIS_PAN] = {
		.name = "pan",
		.check_fn = "check_pan_move_argument_valid",
		.invalid_msg = "ppmsg is invalid",
		.not_whole_msg = "not whole _step",
		.stop_pos_prefix = "----",
		.zero_fn = "do_pan_zero_command",
		.zero_type = MSG_PAN_ZERO,
		.move_type = MSG_PAN_MOVE,
		.stop_type = MSG_PAN_STOP,
		.task_letter = 'p',
	},
	[AXIS_TILT] = {
		.name = "tilt",
		.check_fn = "check_tilt_move_argument_valid",
		.invalid_msg = "ptmsg is invalid",
		.not_whole_msg = "not ttt whole _step",
		.stop_pos_prefix = "---",
		.zero_fn = "do_tilt_zero_command",
		.zero_type = MSG_TILT_ZERO,
		.move_type = MSG_TILT_MOVE,
		.stop_type = MSG_TILT_STOP,
		.task_letter = 't',
	},
};

/* One chip move being polled. */
struct motor_run {
	int requested;			/* R, the speed asked for */
	int speed_now;			/* C, the speed programmed now */
	const struct ptm_pos_regs *o;	/* the target, for its direction code */
	ktime_t next_poll;
	u32 last_moved;
	int still_polls;
};

static void trace_speed(struct motor_axis *ax, const char *prefix,
			const struct ptm_speed_regs *m)
{
	const char *n = ax->desc->name;

	if (m)
		motor_trace("%s%s_speed_reg_value.step_md is %x -- %s_speed_reg_value.cs_el is %x -- %s_speed_reg_value.pwm_set is %x \n",
			    prefix, n, m->step_md, n, m->cs_el, n, m->pwm_set);
}

static void trace_pos(struct motor_axis *ax, const char *prefix, const struct ptm_pos_regs *o)
{
	const char *n = ax->desc->name;

	if (o)
		motor_trace("%s%s_pos_reg_vale->cycle_high is %x %s_pos_reg_vale->cycle_low is %x %s_pos_reg_vale->phase_high is %x %s_pos_reg_vale->phase_low is %x \n",
			    prefix, n, o->cycle_high, n, o->cycle_low, n, o->phase_high,
			    n, o->phase_low);
}

static int start_row_speed(struct motor_axis *ax)
{
	return axis_spec(ax)->work_speed[START_ROW].speed;
}

static void axis_set_dir(struct motor_axis *ax, int up)
{
	int polarity = axis_spec(ax)->dir_polarity;

	WRITE_ONCE(ax->dir, up);
	ax->dir_bit = up ? polarity : !polarity;
}

/*
 * Latches the counter and programs a move of |steps| steps at the ramp's
 * start speed. Fails when that speed has no register value.
 */
static int run_start(struct motor_axis *ax, struct motor_run *run, int speed, int steps)
{
	const struct ptm_speed_regs *m;

	run->requested = speed;
	if (speed >= FAST_SPEED) {
		run->speed_now = start_row_speed(ax);
		ax->accel = 1;
		ax->decel = 0;
	} else {
		run->speed_now = speed;
	}
	axis_counter_latch(ax);
	ax->start_pos = ax->pos;
	m = axis_speed_lookup(ax, run->speed_now);
	trace_speed(ax, "", m);
	run->o = axis_pos_encode(ax, steps);
	trace_pos(ax, "", run->o);
	if (!m) {
		ax->accel = 0;
		return -1;
	}
	axis_program_move(ax, m, run->o);
	run->next_poll = ktime_get();
	run->last_moved = 0;
	run->still_polls = 0;
	return 0;
}

/*
 * Polls keep a 40 ms rhythm; a pump held up longer than a period polls at
 * once and takes up the rhythm from there.
 */
static void run_wait(struct motor_run *run)
{
	ktime_t now = ktime_get();

	run->next_poll = ktime_add_ms(run->next_poll, POLL_MS);
	if (ktime_before(run->next_poll, now))
		run->next_poll = now;
	ptm_sleep_until(run->next_poll);
}

static void run_slow_down(struct motor_axis *ax, struct motor_run *run)
{
	run->speed_now = start_row_speed(ax);
	axis_set_speed_regs(ax, axis_speed_lookup(ax, run->speed_now), run->o);
	ax->accel = 0;
	ax->decel = 0;
}

/*
 * Up to the requested speed once at least 40 steps remain, back down to the
 * start speed once no more than 40 do; exactly 40 does both in one poll.
 */
static void run_ramp(struct motor_axis *ax, struct motor_run *run, u32 rem)
{
	if (ax->accel && rem >= RAMP_STEPS) {
		axis_set_speed_regs(ax, axis_speed_lookup(ax, run->requested), run->o);
		run->speed_now = run->requested;
		ax->accel = 0;
		ax->decel = 1;
		if (rem > RAMP_STEPS)
			return;
	} else if (!(ax->decel && rem <= RAMP_STEPS)) {
		return;
	}
	run_slow_down(ax, run);
}

static u32 distance(int a, int b)
{
	return a > b ? (u32)a - (u32)b : (u32)b - (u32)a;
}

static bool run_stalled(struct motor_run *run, u32 moved)
{
	if (moved != run->last_moved) {
		run->last_moved = moved;
		run->still_polls = 0;
		return false;
	}
	return ++run->still_polls >= STALL_POLLS;
}

static int move_finish(struct motor_axis *ax)
{
	motor_axis_stop(ax);
	axis_pos_update(ax);
	ax->accel = 0;
	ax->decel = 0;
	return 0;
}

static int move_stalled(struct motor_axis *ax)
{
	pr_err("[motor]%s %s counter stopped short of the target\n", __func__, ax->desc->name);
	move_finish(ax);
	return -ETIMEDOUT;
}

/*
 * After a stop between two whole steps: one step back against the former
 * direction, to the whole step below the latched (rounded-down) counter.
 */
static int step_back(struct motor_axis *ax, struct motor_run *run)
{
	const struct ptm_speed_regs *m;
	const struct ptm_pos_regs *o;
	ktime_t deadline;

	pr_err("%s\n", ax->desc->not_whole_msg);
	WRITE_ONCE(ax->dir, !ax->dir);
	ax->dir_bit = !ax->dir_bit;
	axis_counter_latch(ax);
	ax->start_pos = ax->pos;
	m = axis_speed_lookup(ax, run->speed_now);
	trace_speed(ax, "----", m);
	o = axis_pos_encode(ax, 1);
	trace_pos(ax, ax->desc->stop_pos_prefix, o);
	axis_program_move(ax, m, o);
	deadline = ktime_add_ms(ktime_get(), STALL_MS);
	while (axis_moved_steps(ax) != 1) {
		if (!ktime_before(ktime_get(), deadline)) {
			pr_err("[motor]%s %s counter did not step back\n", __func__,
			       ax->desc->name);
			axis_pos_update(ax);
			return -ETIMEDOUT;
		}
		ptm_sleep_ms(1);
	}
	axis_pos_update(ax);
	return 0;
}

static int move_stop_path(struct motor_axis *ax, struct motor_message *msg,
			  struct motor_run *run)
{
	int status;

	if (ax->decel) {
		run_slow_down(ax, run);
		ptm_sleep_ms(POLL_MS);
	}
	motor_axis_stop(ax);
	axis_pos_update(ax);
	status = axis_whole_step(ax) ? 0 : step_back(ax, run);
	msg->arg[ax->id].pos = ax->pos;
	move_finish(ax);
	/* stop stays set: the stop message behind this one clears it. */
	return status;
}

/*
 * The chip is going away, or an unload has waited long enough for kicked
 * work: the pump ends what it runs and fails the rest.
 */
static bool axis_gone(struct motor_axis *ax)
{
	struct motor_dev *dev = ax->dev;

	if (READ_ONCE(dev->gone))
		return true;
	/* Pairs with the release in motor_pumps_drain: the deadline is set. */
	return smp_load_acquire(&dev->draining) &&
	       !ktime_before(ktime_get(), dev->drain_until);
}

static int do_move(struct motor_axis *ax, struct motor_message *msg)
{
	int target = msg->arg[ax->id].pos, speed = msg->arg[ax->id].speed;
	struct motor_run run;
	int delta, ret;
	u32 moved;

	/*
	 * Speed 0 has no table row: nothing would be programmed and the
	 * target never reached, so it is as invalid as no speed at all.
	 */
	if (target == MOTOR_POS_NONE || speed == MOTOR_SPEED_NONE || speed == 0) {
		pr_err("%s\n", ax->desc->invalid_msg);
		return -1;
	}
	delta = (int)((u32)target - (u32)ax->pos);
	if (delta == 0) {
		motor_axis_stop(ax);
		axis_pos_update(ax);
		msg->arg[ax->id].pos = ax->pos;
		return 0;
	}
	axis_set_dir(ax, delta > 0);
	if (run_start(ax, &run, speed, delta)) {
		pr_err("%s\n", ax->desc->invalid_msg);
		return -1;
	}
	while (ax->pos != target) {
		run_wait(&run);
		moved = axis_pos_update(ax);
		/* A killed caller's move stops as if asked to. */
		if (READ_ONCE(ax->stop) || READ_ONCE(msg->abandoned) || axis_gone(ax)) {
			ret = move_stop_path(ax, msg, &run);
			return axis_gone(ax) ? -ENODEV : ret;
		}
		run_ramp(ax, &run, distance(target, ax->pos));
		if (run_stalled(&run, moved))
			return move_stalled(ax);
	}
	return move_finish(ax);
}

/*
 * One leg of a zero run: the counter is polled, the driver position stands
 * still, and stop requests wait until zeroing is over.
 */
static int zero_leg(struct motor_axis *ax, int up, int dist)
{
	struct motor_run run;
	u32 moved = 0;

	axis_set_dir(ax, up);
	if (run_start(ax, &run, axis_spec(ax)->max_speed, dist)) {
		pr_err("[motor]%s %s zeroing has no speed value to start at\n", __func__,
		       ax->desc->name);
		return -EINVAL;
	}
	while (moved != (u32)dist) {
		run_wait(&run);
		moved = axis_moved_steps(ax);
		if (axis_gone(ax)) {
			motor_axis_stop(ax);
			ax->accel = 0;
			ax->decel = 0;
			return -ENODEV;
		}
		run_ramp(ax, &run, moved > (u32)dist ? moved - (u32)dist : (u32)dist - moved);
		if (run_stalled(&run, moved)) {
			pr_err("[motor]%s %s counter stopped short of the end\n", __func__,
			       ax->desc->name);
			motor_axis_stop(ax);
			ax->accel = 0;
			ax->decel = 0;
			return -ETIMEDOUT;
		}
	}
	return 0;
}

/*
 * First to one end with extra steps (so it gets there from anywhere), then
 * the whole range back to the other.
 */
static int zero_run(struct motor_axis *ax, int max_first)
{
	const struct motor_axis_spec *spec = axis_spec(ax);
	u32 range, run;
	int ret;

	/* The load refused records without a usable travel. */
	if (ptm_axis_travel(spec, &range, &run))
		return -EINVAL;

	if (ax->id == AXIS_TILT) {
		motor_trace("p_tilt_spec->bot_min_steps is %d\n", spec->min_steps);
		motor_trace("p_tilt_spec->top_max_steps is %d\n", spec->max_steps);
	} else if (!max_first) {
		motor_trace("p_pan_spec->cw_min_steps is %d\n", spec->min_steps);
		motor_trace("p_pan_spec->cw_max_steps is %d\n", spec->max_steps);
	}
	ret = zero_leg(ax, max_first, run);
	if (ret)
		return ret;
	WRITE_ONCE(ax->pos, max_first ? spec->max_steps : spec->min_steps);
	ret = zero_leg(ax, !max_first, range);
	if (ret)
		return ret;
	motor_axis_stop(ax);
	WRITE_ONCE(ax->pos, max_first ? spec->min_steps : spec->max_steps);
	ax->accel = 0;
	ax->decel = 0;
	return 0;
}

static int do_zero(struct motor_axis *ax)
{
	static const int cleared[] = {
		REG_P_SPEED_MD, REG_P_CS_EL, REG_P_CUR_PHASE_L, REG_P_PHASE_H,
		REG_P_CUR_CYCLE_L, REG_P_CUR_CYCLE_H, REG_P_TGT_CYCLE_L,
		REG_P_TGT_CYCLE_H, REG_P_TGT_PHASE_L, REG_P_PHASE_H,
	};
	struct motor_dev *dev = ax->dev;
	unsigned int i;
	int ret;

	mutex_lock(&dev->set_gctrl_reg_lock);
	gctrl_idle_clear(dev);
	for (i = 0; i < ARRAY_SIZE(cleared); i++)
		motor_reg_write(dev, axis_reg(ax, cleared[i]), 0);
	motor_set_pwm(ax, 0);
	motor_reg_write(dev, axis_reg(ax, REG_P_CTRL), CTRL_START);
	mutex_unlock(&dev->set_gctrl_reg_lock);

	ret = zero_run(ax, ax->zero_arg == axis_spec(ax)->zero_dir);
	if (ret)
		return ret;	/* the state stays "requested" */
	WRITE_ONCE(ax->zero_state, 2);
	motor_trace("%s\n====\n", ax->desc->zero_fn);
	return 0;
}

static int carry_out(struct motor_axis *ax, struct motor_message *msg)
{
	if (axis_gone(ax))
		return -ENODEV;
	if (msg->type == ax->desc->zero_type)
		return do_zero(ax);
	if (msg->type == ax->desc->move_type) {
		/* Nobody waits for it any more: it need not start. */
		if (READ_ONCE(msg->abandoned))
			return 0;
		return do_move(ax, msg);
	}
	if (msg->type == ax->desc->stop_type)
		WRITE_ONCE(ax->stop, 0);
	return 0;
}

static void __message_complete(struct motor_dev *dev, struct motor_message *msg, int status)
{
	motor_trace("%s message:%p type:%d msg_flag:%d msg_status:%d msg:p(%d %d) t(%d %d)---\n",
		    __func__, msg, msg->type, msg->msg_flag, status,
		    msg->arg[AXIS_PAN].speed, msg->arg[AXIS_PAN].pos,
		    msg->arg[AXIS_TILT].speed, msg->arg[AXIS_TILT].pos);
	spin_lock(&dev->pool_lock);
	list_del_init(&msg->queue);
	if (msg->msg_flag & MSG_FLAG_SYNC) {
		/* The waiting caller frees the slot once it has the status. */
		msg->msg_status = status;
		complete(&msg->done);
	} else {
		msg->msg_flag &= ~MSG_FLAG_USED;
	}
	spin_unlock(&dev->pool_lock);
}

static void motor_message_pump(struct kthread_work *work)
{
	struct motor_axis *ax = container_of(work, struct motor_axis, pump_messages);
	struct motor_dev *dev = ax->dev;
	struct motor_message *msg;
	int status;

	for (;;) {
		/* The head stays linked while it runs, so its slot stays taken. */
		spin_lock(&dev->pool_lock);
		msg = list_first_entry_or_null(&ax->queue, struct motor_message, queue);
		spin_unlock(&dev->pool_lock);
		if (!msg)
			break;
		status = carry_out(ax, msg);
		motor_trace("message:%p type:%d --\n", msg, msg->type);
		__message_complete(dev, msg, status);
	}
}

int motor_pumps_start(struct motor_dev *dev)
{
	struct motor_axis *ax;
	int i, ret;

	for (i = 0; i < AXIS_COUNT; i++) {
		ax = &dev->axis[i];
		ptm_init_worker(&ax->kworker);
		ax->kworker_task = kthread_run(kthread_worker_fn, &ax->kworker, "motor");
		if (IS_ERR(ax->kworker_task)) {
			pr_err("failed to create %c message pump task\n", ax->desc->task_letter);
			ret = PTR_ERR(ax->kworker_task);
			while (--i >= 0)
				kthread_stop(dev->axis[i].kworker_task);
			return ret;
		}
		ptm_init_work(&ax->pump_messages, motor_message_pump);
	}
	motor_trace("%s will run message pump with realtime priority\n", "motor");
	for (i = 0; i < AXIS_COUNT; i++)
		if (ptm_set_fifo(dev->axis[i].kworker_task, MAX_RT_PRIO - 1))
			pr_err("[motor]%s %s pump keeps its normal priority\n", __func__,
			       dev->axis[i].desc->name);
	return 0;
}

/* Runs what was kicked or waited for; messages queued without a kick stay. */
void motor_pumps_flush(struct motor_dev *dev)
{
	int i;

	for (i = 0; i < AXIS_COUNT; i++)
		ptm_flush_worker(&dev->axis[i].kworker);
}

/*
 * Lets kicked work run to its end, for DRAIN_MS at most: a slow table can
 * make that minutes, and an unload must not hang on it. Then the pumps end
 * the move they run and fail the rest, as at remove.
 */
void motor_pumps_drain(struct motor_dev *dev)
{
	dev->drain_until = ktime_add_ms(ktime_get(), DRAIN_MS);
	/* Pairs with the acquire in axis_gone: the deadline is set first. */
	smp_store_release(&dev->draining, 1);
	motor_pumps_flush(dev);
}

/*
 * From here on nothing is queued; both pumps end what they run and fail the
 * rest with -ENODEV, kicked or not, which wakes every waiting caller.
 */
void motor_pumps_cancel(struct motor_dev *dev)
{
	int i;

	spin_lock(&dev->pool_lock);
	WRITE_ONCE(dev->gone, 1);
	spin_unlock(&dev->pool_lock);
	for (i = 0; i < AXIS_COUNT; i++)
		motor_kick(&dev->axis[i]);
	motor_pumps_flush(dev);
}

void motor_pumps_stop(struct motor_dev *dev)
{
	int i;

	motor_pumps_flush(dev);
	for (i = 0; i < AXIS_COUNT; i++)
		kthread_stop(dev->axis[i].kworker_task);
}

void motor_pool_init(struct motor_dev *dev)
{
	struct motor_message *msg;
	int i;

	INIT_LIST_HEAD(&dev->axis[AXIS_PAN].queue);
	INIT_LIST_HEAD(&dev->axis[AXIS_TILT].queue);
	mutex_init(&dev->set_pwm_reg_lock);
	mutex_init(&dev->set_gctrl_reg_lock);
	mutex_init(&dev->config_lock);
	spin_lock_init(&dev->pool_lock);
	for (i = 0; i < MOTOR_POOL_SIZE; i++) {
		msg = &dev->message[i];
		INIT_LIST_HEAD(&msg->queue);
		init_completion(&msg->done);
		motor_trace("message[%d].queue:%p message:%p\n", i, &msg->queue, msg);
	}
}

/* Takes the first free slot, or NULL. */
struct motor_message *motor_msg_get(struct motor_dev *dev)
{
	struct motor_message *msg, *found = NULL;
	int i;

	spin_lock(&dev->pool_lock);
	for (i = 0; i < MOTOR_POOL_SIZE; i++) {
		msg = &dev->message[i];
		if (!(msg->msg_flag & MSG_FLAG_USED) && list_empty(&msg->queue)) {
			msg->msg_flag = MSG_FLAG_USED;
			found = msg;
			break;
		}
	}
	spin_unlock(&dev->pool_lock);
	return found;
}

/* Gives back a slot taken but never queued. */
void motor_msg_put(struct motor_dev *dev, struct motor_message *msg)
{
	spin_lock(&dev->pool_lock);
	msg->msg_flag = 0;
	spin_unlock(&dev->pool_lock);
}

/* -ENODEV (and the slot given back) once the chip is going. */
int motor_msg_queue(struct motor_axis *ax, struct motor_message *msg, int type,
		    int speed, int pos, int sync)
{
	struct motor_dev *dev = ax->dev;
	int i;

	msg->type = type;
	msg->msg_status = 0;
	for (i = 0; i < AXIS_COUNT; i++) {
		msg->arg[i].speed = MOTOR_SPEED_NONE;
		msg->arg[i].pos = MOTOR_POS_NONE;
	}
	msg->arg[ax->id].speed = speed;
	msg->arg[ax->id].pos = pos;
	reinit_completion(&msg->done);
	spin_lock(&dev->pool_lock);
	if (dev->gone) {
		msg->msg_flag = 0;
		spin_unlock(&dev->pool_lock);
		return -ENODEV;
	}
	msg->abandoned = 0;
	msg->msg_flag = MSG_FLAG_USED | (sync ? MSG_FLAG_SYNC : 0);
	list_add_tail(&msg->queue, &ax->queue);
	spin_unlock(&dev->pool_lock);
	return 0;
}

/*
 * Starts the pump and waits for the message. A fatal signal ends the wait at
 * once: the slot, its completion included, then stays with the pump, which
 * frees it when the message is done (a move is cut short).
 */
int motor_msg_wait(struct motor_axis *ax, struct motor_message *msg)
{
	struct motor_dev *dev = ax->dev;
	int status;

	motor_kick(ax);
	if (wait_for_completion_killable(&msg->done)) {
		spin_lock(&dev->pool_lock);
		if (!list_empty(&msg->queue)) {
			msg->msg_flag &= ~MSG_FLAG_SYNC;
			WRITE_ONCE(msg->abandoned, 1);
			spin_unlock(&dev->pool_lock);
			return -EINTR;
		}
		/* Completed meanwhile: ours to free after all. */
		spin_unlock(&dev->pool_lock);
	}
	spin_lock(&dev->pool_lock);
	status = msg->msg_status;
	msg->msg_flag &= ~MSG_FLAG_USED;
	spin_unlock(&dev->pool_lock);
	motor_trace("%s message:%p --\n", "ioctl_wait_message_compelete", msg);
	return status;
}

void motor_kick(struct motor_axis *ax)
{
	ptm_queue_work(&ax->kworker, &ax->pump_messages);
}

/*
 * The speed of the move at the head of the queue, negative when it goes
 * down; MOTOR_SPEED_NONE when the head is something else or nothing.
 */
int motor_head_speed(struct motor_axis *ax)
{
	struct motor_dev *dev = ax->dev;
	struct motor_message *msg;
	int speed = MOTOR_SPEED_NONE;

	spin_lock(&dev->pool_lock);
	msg = list_first_entry_or_null(&ax->queue, struct motor_message, queue);
	if (msg && msg->type == ax->desc->move_type) {
		speed = msg->arg[ax->id].speed;
		if (READ_ONCE(ax->dir) != 1)
			speed = -speed;
	}
	spin_unlock(&dev->pool_lock);
	return speed;
}
