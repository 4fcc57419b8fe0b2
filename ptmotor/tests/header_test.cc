// The ioctl header: the records' byte layout, the same from C and C++, and
// the command values' type and number bytes.
#include <ptmotor/ptmotor.h>

#include "header_layout.h"

#include <gtest/gtest.h>
#include <linux/ioctl.h>

#include <map>
#include <string>

namespace {

// One map value, keyed by "record.field" text so that C and C++ results meet on a string. The
// numbers include padding: work_speed has three one-byte fields, then speed at 4, making 8 bytes a
// row. The 32 rows take 256 bytes from offset 16, which puts speed_num at 272.
struct Field {
	size_t offset, size;
};

// Every offset and size, from the records' tables.
const std::map<std::string, Field> expected = {
	{"work_speed.step_md", {0, 1}},
	{"work_speed.cs_el", {1, 1}},
	{"work_speed.pwm_set", {2, 1}},
	{"work_speed.speed", {4, 4}},
	{"motor_axis_spec.min_steps", {0, 4}},
	{"motor_axis_spec.cw_min_steps", {0, 4}},
	{"motor_axis_spec.bot_min_steps", {0, 4}},
	{"motor_axis_spec.max_steps", {4, 4}},
	{"motor_axis_spec.cw_max_steps", {4, 4}},
	{"motor_axis_spec.top_max_steps", {4, 4}},
	{"motor_axis_spec.work_speed", {16, 256}},
	{"motor_axis_spec.pan_work_speed", {16, 256}},
	{"motor_axis_spec.tilt_work_speed", {16, 256}},
	{"motor_axis_spec.speed_num", {272, 4}},
	{"motor_axis_spec.steps_per_cycle", {300, 4}},
	{"motor_axis_spec.max_speed", {304, 4}},
	{"motor_axis_spec.dir_polarity", {312, 4}},
	{"motor_axis_spec.zero_dir", {316, 4}},
	{"motor_axis_spec.zero_extra_steps", {324, 4}},
	{"motor_reg_spec.reg_addr", {0, 22}},
	{"motor_reg_spec.init_reg_num", {24, 4}},
	{"motor_reg_spec.init_regs", {28, 60}},
	{"motor_reg_spec.ircut_reg", {88, 1}},
	{"motor_reg_spec.ircut_pulse_ms", {92, 4}},
	{"motor_config.pan_spec", {0, 328}},
	{"motor_config.tilt_spec", {328, 328}},
	{"motor_config.reg_spec", {656, 96}},
	{"motor_move_arg.speed", {0, 4}},
	{"motor_move_arg.position", {4, 4}},
	{"motor_move_arg.sync", {8, 4}},
	{"motor_zero_arg.dir", {0, 4}},
	{"motor_zero_arg.sync", {4, 4}},
	{"motor_pos_info.pan_speed", {0, 4}},
	{"motor_pos_info.tilt_speed", {4, 4}},
	{"motor_pos_info.pan_pos", {8, 4}},
	{"motor_pos_info.tilt_pos", {12, 4}},
	{"motor_zero_info.pan_zero_state", {0, 4}},
	{"motor_zero_info.tilt_zero_state", {4, 4}},
};

// Builds a whole map entry, key and value, and measures with the C++ compiler, where sizeof
// accepts rec::f without an object.
#define CXX_FIELD(rec, f) {#rec "." #f, {offsetof(rec, f), sizeof(rec::f)}}

TEST(IoctlHeader, RecordsHaveTheirByteLayoutInC)
{
	size_t n = 0;
	const layout_field *c = c_layout(&n);
	// Catches a field added to one table only; the lookups below then check the names.
	ASSERT_EQ(n, expected.size());
	for (size_t i = 0; i < n; i++) {
		SCOPED_TRACE(c[i].name);
		auto it = expected.find(c[i].name);
		// Must be fatal: the next lines dereference the iterator, which is not valid at end().
		ASSERT_NE(it, expected.end());
		EXPECT_EQ(c[i].offset, it->second.offset);
		EXPECT_EQ(c[i].size, it->second.size);
	}
}

TEST(IoctlHeader, RecordsHaveTheirByteLayoutInCxx)
{
	// A selection rather than the full list, mostly fields late in their record, whose offsets
	// shift if something before them changes size.
	const std::map<std::string, Field> cxx = {
		CXX_FIELD(work_speed, speed),
		CXX_FIELD(motor_axis_spec, cw_max_steps),
		CXX_FIELD(motor_axis_spec, tilt_work_speed),
		CXX_FIELD(motor_axis_spec, speed_num),
		CXX_FIELD(motor_axis_spec, steps_per_cycle),
		CXX_FIELD(motor_axis_spec, max_speed),
		CXX_FIELD(motor_axis_spec, dir_polarity),
		CXX_FIELD(motor_axis_spec, zero_dir),
		CXX_FIELD(motor_axis_spec, zero_extra_steps),
		CXX_FIELD(motor_reg_spec, init_reg_num),
		CXX_FIELD(motor_reg_spec, init_regs),
		CXX_FIELD(motor_reg_spec, ircut_reg),
		CXX_FIELD(motor_reg_spec, ircut_pulse_ms),
		CXX_FIELD(motor_config, tilt_spec),
		CXX_FIELD(motor_config, reg_spec),
		CXX_FIELD(motor_move_arg, sync),
		CXX_FIELD(motor_zero_arg, sync),
		CXX_FIELD(motor_pos_info, tilt_pos),
		CXX_FIELD(motor_zero_info, tilt_zero_state),
	};
	// A key absent from expected makes at() throw, which fails the test instead of comparing
	// against zeros.
	for (const auto &[name, f] : cxx) {
		SCOPED_TRACE(name);
		EXPECT_EQ(f.offset, expected.at(name).offset);
		EXPECT_EQ(f.size, expected.at(name).size);
	}
	// Two axis records of 328 bytes and 96 for the registers make 752. The total also covers tail
	// padding, which no field entry would show.
	EXPECT_EQ(sizeof(motor_config), 752u);
}

TEST(IoctlHeader, CommandValuesCarryTheMagicAndTheirNumber)
{
	// The size is part of the command value, so changing a record's size changes its command too:
	// 752 is the whole motor_config, 12 the three words of motor_move_arg, and 0 means no
	// argument.
	struct Case {
		unsigned value, nr, size;
	};
	const Case cases[] = {
		{MOTOR_IOC_PAN_ZERO, 12, 4},     {MOTOR_IOC_TILT_ZERO, 13, 4},
		{MOTOR_IOC_PAN_KICK, 14, 4},     {MOTOR_IOC_TILT_KICK, 15, 4},
		{MOTOR_IOC_PAN_STOP, 16, 0},     {MOTOR_IOC_TILT_STOP, 17, 0},
		{MOTOR_IOC_PAN_MOVE, 18, 12},    {MOTOR_IOC_TILT_MOVE, 19, 12},
		{MOTOR_IOC_GET_POS, 20, 16},     {MOTOR_IOC_GET_ZERO, 21, 8},
		{MOTOR_IOC_LOAD_CONFIG, 22, 752}, {MOTOR_IOC_CHIP_INIT, 23, 752},
		{MOTOR_IOC_GET_CONFIG, 26, 4},   {MOTOR_IOC_IRCUT, 28, 4},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.nr);
		// The cast keeps both sides unsigned, whatever type the magic constant has. The direction
		// bits are not compared here.
		EXPECT_EQ(_IOC_TYPE(c.value), unsigned(MOTOR_IOC_MAGIC));
		EXPECT_EQ(_IOC_NR(c.value), c.nr);
		EXPECT_EQ(_IOC_SIZE(c.value), c.size);
	}
}

}  // namespace
