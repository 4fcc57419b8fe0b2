/* SPDX-License-Identifier: GPL-2.0 WITH Linux-syscall-note */
/*
 * The control device /dev/motor: ioctl commands and the records they carry.
 * Shared by the kernel module and user space (C and C++). Every integer is
 * 32-bit two's complement in the machine's byte order (little-endian on the
 * device); the layouts are fixed and checked below.
 */
#ifndef PTMOTOR_PTMOTOR_H
#define PTMOTOR_PTMOTOR_H

#include <linux/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MOTOR_IOC_MAGIC 0xDE

/*
 * The values are the kernel's ioctl encoding (direction, size, type, number);
 * the size in a value does not always match what the command copies.
 */
#define MOTOR_IOC_PAN_ZERO	0x4004DE0Cu	/* struct motor_zero_arg * */
#define MOTOR_IOC_TILT_ZERO	0x4004DE0Du	/* struct motor_zero_arg * */
#define MOTOR_IOC_PAN_KICK	0x4004DE0Eu	/* argument ignored */
#define MOTOR_IOC_TILT_KICK	0x4004DE0Fu	/* argument ignored */
#define MOTOR_IOC_PAN_STOP	0x0000DE10u	/* no argument; synchronous */
#define MOTOR_IOC_TILT_STOP	0x0000DE11u	/* no argument; synchronous */
#define MOTOR_IOC_PAN_MOVE	0x400CDE12u	/* struct motor_move_arg * */
#define MOTOR_IOC_TILT_MOVE	0x400CDE13u	/* struct motor_move_arg * */
#define MOTOR_IOC_GET_POS	0x8010DE14u	/* struct motor_pos_info *, written */
#define MOTOR_IOC_GET_ZERO	0x8008DE15u	/* struct motor_zero_info *, written */
#define MOTOR_IOC_LOAD_CONFIG	0x42F0DE16u	/* struct motor_config *, once */
#define MOTOR_IOC_CHIP_INIT	0x42F0DE17u	/* struct motor_config *, once */
#define MOTOR_IOC_GET_CONFIG	0x4004DE1Au	/* 752-byte buffer, written */
#define MOTOR_IOC_IRCUT		0x4004DE1Cu	/* the state itself (0 or 1) */

/* Positions and speeds that mean "none". */
#define MOTOR_SPEED_NONE	0x7FFF
#define MOTOR_POS_NONE		0x7FFFFFF

#define MOTOR_SPEED_ROWS	32
#define MOTOR_REG_ROLES		22
#define MOTOR_INIT_REGS		30
/*
 * Longest IR-cut pulse a record may ask for: the pulse holds the chip's
 * control register, so stops and moves wait for it.
 */
#define MOTOR_IRCUT_PULSE_MAX_MS	1000

/*
 * Register roles: indices into motor_reg_spec.reg_addr. The tilt roles are
 * the pan roles 1 to 10, in the same order, plus 10.
 */
enum motor_reg_role {
	REG_GCTRL = 0,
	REG_P_CTRL,
	REG_P_SPEED_MD,
	REG_P_CS_EL,
	REG_P_CUR_PHASE_L,
	REG_P_CUR_CYCLE_L,
	REG_P_CUR_CYCLE_H,
	REG_P_TGT_PHASE_L,
	REG_P_TGT_CYCLE_L,
	REG_P_TGT_CYCLE_H,
	REG_P_PHASE_H,
	REG_T_CTRL,
	REG_T_SPEED_MD,
	REG_T_CS_EL,
	REG_T_CUR_PHASE_L,
	REG_T_CUR_CYCLE_L,
	REG_T_CUR_CYCLE_H,
	REG_T_TGT_PHASE_L,
	REG_T_TGT_CYCLE_L,
	REG_T_TGT_CYCLE_H,
	REG_T_PHASE_H,
	REG_PWM,
};

/* One row of an axis speed table: the chip settings that give `speed`. */
struct work_speed {
	__u8 step_md;
	__u8 cs_el;
	__u8 pwm_set;
	__u8 unused;
	__s32 speed;
};

/*
 * One axis section of the configuration (pan_spec or tilt_spec). Pan and
 * tilt share the layout; the names of each axis are kept as aliases.
 */
struct motor_axis_spec {
	union {
		__s32 min_steps;
		__s32 cw_min_steps;	/* pan */
		__s32 bot_min_steps;	/* tilt */
	};
	union {
		__s32 max_steps;
		__s32 cw_max_steps;	/* pan */
		__s32 top_max_steps;	/* tilt */
	};
	__s32 unused0[2];
	union {
		/* Ascending by speed; row 13 is the start speed of fast moves and zeroing. */
		struct work_speed work_speed[MOTOR_SPEED_ROWS];
		struct work_speed pan_work_speed[MOTOR_SPEED_ROWS];
		struct work_speed tilt_work_speed[MOTOR_SPEED_ROWS];
	};
	__s32 speed_num;	/* valid rows, 1 to 32 */
	__s32 unused1[6];
	__u32 steps_per_cycle;	/* motor steps per chip counter cycle, > 0 */
	__s32 max_speed;	/* highest speed a move may ask; the speed of zeroing */
	__s32 unused2;
	__s32 dir_polarity;	/* 1: moving to higher positions counts the chip up */
	__s32 zero_dir;		/* a zero command with this dir runs max first */
	__s32 unused3;
	__s32 zero_extra_steps;	/* added to the range for the end-stop run */
};

struct motor_reg_spec {
	__u8 reg_addr[MOTOR_REG_ROLES];	/* chip address of each role */
	__u8 pad0[2];
	__s32 init_reg_num;		/* valid pairs in init_regs */
	__u8 init_regs[MOTOR_INIT_REGS][2];	/* {address, value}, written in order */
	__u8 ircut_reg;
	__u8 pad1[3];
	__s32 ircut_pulse_ms;		/* 0 to MOTOR_IRCUT_PULSE_MAX_MS */
};

struct motor_config {
	struct motor_axis_spec pan_spec;
	struct motor_axis_spec tilt_spec;
	struct motor_reg_spec reg_spec;
};

struct motor_move_arg {
	__s32 speed;	/* 0 to the axis max_speed */
	__s32 position;	/* min_steps to max_steps of the axis */
	__s32 sync;	/* non-zero: wait until the move is over */
};

struct motor_zero_arg {
	__s32 dir;	/* equal to the axis zero_dir: max-first run */
	__s32 sync;
};

struct motor_pos_info {
	__s32 pan_speed;	/* speed of the running pan move, negative downwards; */
	__s32 tilt_speed;	/* MOTOR_SPEED_NONE when the axis is idle */
	__s32 pan_pos;
	__s32 tilt_pos;
};

struct motor_zero_info {
	__s32 pan_zero_state;	/* 0 never, 1 requested, 2 done */
	__s32 tilt_zero_state;
};

#ifdef __cplusplus
#define PTMOTOR_ASSERT(c, m) static_assert(c, m)
#else
#define PTMOTOR_ASSERT(c, m) _Static_assert(c, m)
#endif
PTMOTOR_ASSERT(sizeof(struct work_speed) == 8, "work_speed is 8 bytes");
PTMOTOR_ASSERT(sizeof(struct motor_axis_spec) == 328, "an axis section is 328 bytes");
PTMOTOR_ASSERT(sizeof(struct motor_reg_spec) == 96, "reg_spec is 96 bytes");
PTMOTOR_ASSERT(sizeof(struct motor_config) == 752, "motor_config is 752 bytes");
PTMOTOR_ASSERT(sizeof(struct motor_move_arg) == 12, "motor_move_arg is 12 bytes");
PTMOTOR_ASSERT(sizeof(struct motor_zero_arg) == 8, "motor_zero_arg is 8 bytes");
PTMOTOR_ASSERT(sizeof(struct motor_pos_info) == 16, "motor_pos_info is 16 bytes");
PTMOTOR_ASSERT(sizeof(struct motor_zero_info) == 8, "motor_zero_info is 8 bytes");
#undef PTMOTOR_ASSERT

#ifdef __cplusplus
}
#endif

#endif
