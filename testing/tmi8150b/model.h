/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The register file and the two position counters of the simulated chip,
 * free of kernel services so that user-space tests can run it too. Every
 * function takes the time of the access (ns, monotonic); the counters are
 * worked out from elapsed time whenever they are touched.
 */
#ifndef TMI8150B_MODEL_H
#define TMI8150B_MODEL_H

#ifdef __KERNEL__
#include <linux/types.h>
#else
#include <stdint.h>
typedef uint8_t u8;
typedef uint32_t u32;
typedef uint64_t u64;
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define TMI_REG_GCTRL		0x00
#define TMI_REG_PAN		0x10	/* first register of the pan block */
#define TMI_REG_TILT		0x20	/* first register of the tilt block */
#define TMI_REG_PWM		0x30
#define TMI_REG_IRCUT		0x40
#define TMI_GCTRL_RESET		0x40	/* idle bit set */

/* Offsets inside an axis block. */
enum tmi_axis_reg {
	TMI_CTRL,
	TMI_SPEED_MD,
	TMI_CS_EL,
	TMI_CUR_PHASE_L,
	TMI_CUR_CYCLE_L,
	TMI_CUR_CYCLE_H,
	TMI_TGT_PHASE_L,
	TMI_TGT_CYCLE_L,
	TMI_TGT_CYCLE_H,
	TMI_PHASE_H,
	TMI_AXIS_REGS,
};

#define TMI_CTRL_RUN		0x80
#define TMI_DIR_UP		5
#define TMI_DIR_DOWN		10
/* 13-bit cycle and 10-bit phase: the counter in phase units wraps here. */
#define TMI_COUNTER_UNITS	(8192u * 1024u)

enum tmi_axis_id { TMI_PAN, TMI_TILT, TMI_AXES };

struct tmi_axis {
	u32 pos;	/* counter in phase units, as of t0 */
	u64 t0;		/* ns; steps are counted from here */
	u32 period;	/* ns per step; 0: the axis does not move */
	int dir;	/* +1 up, -1 down, 0 a code that runs nowhere */
	u8 running;
	u8 frozen;	/* fault: the counter stands still, CTRL stays running */
	u8 between;	/* fault: the next stop lands half a step past */
};

struct tmi_chip {
	u8 regs[128];
	struct tmi_axis axis[TMI_AXES];
	u32 step_phase;	/* phase units per motor step */
};

void tmi_chip_reset(struct tmi_chip *chip, u32 step_phase);
u8 tmi_chip_read(struct tmi_chip *chip, u8 addr, u64 now);
void tmi_chip_write(struct tmi_chip *chip, u8 addr, u8 value, u64 now);

/* Fault controls. */
void tmi_axis_freeze(struct tmi_chip *chip, int axis, int on, u64 now);
void tmi_axis_stop_between(struct tmi_chip *chip, int axis);

/* For the state report: all as of now. */
u32 tmi_axis_counter(struct tmi_chip *chip, int axis, u64 now);
u32 tmi_axis_target(const struct tmi_chip *chip, int axis);
u32 tmi_axis_rate(const struct tmi_chip *chip, int axis);

/* 64-by-32 division; the kernel's div_u64, a plain division in user space. */
u64 tmi_div_u64(u64 dividend, u32 divisor);

#ifdef __cplusplus
}
#endif

#endif
