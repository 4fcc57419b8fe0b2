/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The driver's pure arithmetic: speed-table lookup, chip target encoding and
 * counter read-back in steps. No register access and no state beyond what the
 * caller passes, so it builds into the module and into user-space tests.
 */
#ifndef PTMOTOR_CORE_ARITH_H
#define PTMOTOR_CORE_ARITH_H

#ifdef __KERNEL__
#include <linux/types.h>
#include <linux/stddef.h>
#else
#include <stddef.h>
#include <stdint.h>
#endif
#include <ptmotor/ptmotor.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The chip counts 13-bit cycles of 1024 phase units. */
#define PTM_CYCLE_BITS		13
#define PTM_PHASE_UNITS		1024
/*
 * Largest steps_per_cycle whose counter range (steps_per_cycle << 13) still
 * fits 32 bits.
 */
#define PTM_MAX_STEPS_PER_CYCLE	((1u << (32 - PTM_CYCLE_BITS)) - 1)

/* Register values of one speed-table row. */
struct ptm_speed_regs {
	uint8_t step_md;	/* row step_md << 4 */
	uint8_t cs_el;		/* 5 bits */
	uint8_t pwm_set;
};

/* The last speed looked up for an axis and what it gave. */
struct ptm_speed_cache {
	int32_t speed;		/* MOTOR_SPEED_NONE when nothing was looked up */
	struct ptm_speed_regs regs;
};

/* A counter target as the chip's target registers take it. */
struct ptm_pos_regs {
	uint8_t cycle_low;
	uint8_t cycle_high;
	uint8_t phase_low;
	uint8_t phase_high;	/* target phase bits 8-9, in register bits 4-5 */
	uint8_t dir_code;	/* 5 counts up, 10 counts down */
};

#define PTM_DIR_UP	5
#define PTM_DIR_DOWN	10

void ptm_speed_cache_init(struct ptm_speed_cache *cache);

/*
 * The register values for `speed`, from the cache when it was the last speed
 * asked. NULL for 0, MOTOR_SPEED_NONE and a section whose speed_num is not
 * 1 to 32. *interval (may be NULL) is the k of the table interval the scan
 * chose, or -1 when no scan ran.
 */
const struct ptm_speed_regs *ptm_speed_lookup(struct ptm_speed_cache *cache,
					      const struct motor_axis_spec *spec,
					      int32_t speed, int32_t *interval);

/*
 * 0 when rows 0 to speed_num - 1 rise strictly by speed and every speed is
 * one a move may ask for (1 to MOTOR_SPEED_NONE - 1): only then does the
 * lookup pick the nearest row. Else -1 with *row (may be NULL) the first
 * row at fault, or -1 when speed_num itself is not 1 to 32.
 */
int ptm_speed_table_check(const struct motor_axis_spec *spec, int32_t *row);

/*
 * The counter range in steps (steps_per_cycle << 13); 0 when steps_per_cycle
 * is 0 or too large for it.
 */
uint32_t ptm_wrap_steps(uint32_t steps_per_cycle);

/*
 * The counter target |steps| steps from `base` (in steps), counting up when
 * dir_bit is set. -1 (nothing written) when steps is 0 or steps_per_cycle is
 * unusable. cycle and rem (may be NULL) get the target cycle and the steps
 * left over within it.
 */
int ptm_pos_encode(struct ptm_pos_regs *out, uint32_t steps_per_cycle, uint32_t base,
		   int dir_bit, int32_t steps, uint32_t *cycle, uint32_t *rem);

/* A counter reading in steps: whole phase units of a step round down. */
uint32_t ptm_counter_steps(uint32_t steps_per_cycle, uint32_t cycle, uint32_t phase);

/* Steps from `base` to `now` in the direction dir_bit, modulo the range. */
uint32_t ptm_moved_steps(uint32_t steps_per_cycle, uint32_t base, uint32_t now,
			 int dir_bit);

/* 1 when `phase` is a whole step, else 0. */
int ptm_whole_step(uint32_t steps_per_cycle, uint32_t phase);

/*
 * The travel of an axis section: *range = max_steps - min_steps, *run =
 * range + zero_extra_steps (the first leg of a zero run). 0 when both are
 * usable; -1 when min_steps > max_steps, either sum leaves 32 bits, the run
 * is negative, or a distance reaches the counter range (moves would never
 * see their target). range and run may be NULL.
 */
int ptm_axis_travel(const struct motor_axis_spec *spec, uint32_t *range, uint32_t *run);

#ifdef __cplusplus
}
#endif

#endif
