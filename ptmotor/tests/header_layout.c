/* The ioctl header compiled as C: its layouts as a C caller sees them. */
#include <stddef.h>
#include <ptmotor/ptmotor.h>

#include "header_layout.h"

/* The name comes from the macro arguments as text, so FIELD(work_speed, speed) becomes
   "work_speed.speed", the key the C++ test looks up. The null pointer is never followed, because
   sizeof only needs the member's type. */
#define FIELD(rec, f) { #rec "." #f, offsetof(struct rec, f), sizeof(((struct rec *)0)->f) }

/* Each entry needs a matching key in the expected map of header_test.cc, which also compares the
   counts. Alternative names for the same bytes, such as min_steps and cw_min_steps, get their own
   entries. */
static const struct layout_field fields[] = {
	FIELD(work_speed, step_md),
	FIELD(work_speed, cs_el),
	FIELD(work_speed, pwm_set),
	FIELD(work_speed, speed),
	FIELD(motor_axis_spec, min_steps),
	FIELD(motor_axis_spec, cw_min_steps),
	FIELD(motor_axis_spec, bot_min_steps),
	FIELD(motor_axis_spec, max_steps),
	FIELD(motor_axis_spec, cw_max_steps),
	FIELD(motor_axis_spec, top_max_steps),
	FIELD(motor_axis_spec, work_speed),
	FIELD(motor_axis_spec, pan_work_speed),
	FIELD(motor_axis_spec, tilt_work_speed),
	FIELD(motor_axis_spec, speed_num),
	FIELD(motor_axis_spec, steps_per_cycle),
	FIELD(motor_axis_spec, max_speed),
	FIELD(motor_axis_spec, dir_polarity),
	FIELD(motor_axis_spec, zero_dir),
	FIELD(motor_axis_spec, zero_extra_steps),
	FIELD(motor_reg_spec, reg_addr),
	FIELD(motor_reg_spec, init_reg_num),
	FIELD(motor_reg_spec, init_regs),
	FIELD(motor_reg_spec, ircut_reg),
	FIELD(motor_reg_spec, ircut_pulse_ms),
	FIELD(motor_config, pan_spec),
	FIELD(motor_config, tilt_spec),
	FIELD(motor_config, reg_spec),
	FIELD(motor_move_arg, speed),
	FIELD(motor_move_arg, position),
	FIELD(motor_move_arg, sync),
	FIELD(motor_zero_arg, dir),
	FIELD(motor_zero_arg, sync),
	FIELD(motor_pos_info, pan_speed),
	FIELD(motor_pos_info, tilt_speed),
	FIELD(motor_pos_info, pan_pos),
	FIELD(motor_pos_info, tilt_pos),
	FIELD(motor_zero_info, pan_zero_state),
	FIELD(motor_zero_info, tilt_zero_state),
};

const struct layout_field *c_layout(size_t *n)
{
	*n = sizeof(fields) / sizeof(fields[0]);
	/* The table is static, so the pointer stays good for the whole run and the caller must not
	   free it. */
	return fields;
}
