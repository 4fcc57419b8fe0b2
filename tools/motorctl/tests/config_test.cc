// motorctl's configuration text: what it becomes, what it refuses and why,
// and that printing reads back to the same record.
#include "config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Parsed {
	// In these tests 0 means accepted and -1 refused by motorctl_parse. The -2 set in parse()
	// means the memory stream could not be opened, so that failure cannot pass for a refusal.
	int result;
	motor_config c;
	motorctl_error err;
};

// Runs the parser over a memory stream, so a test can hand it text as if it were an open file.
// fmemopen takes a non-const buffer, hence the cast; mode "r" keeps the stream from writing to the
// caller's string.
Parsed parse(const std::string& text)
{
	// Start from zeroes, so that a field the parser leaves alone has the same value in two records
	// compared with memcmp.
	Parsed p{};
	FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
	if (!f) {
		p.result = -2;
		return p;
	}
	p.result = motorctl_parse(f, &p.c, &p.err);
	fclose(f);
	return p;
}

// Captures the printed form in a buffer that open_memstream allocates and grows, so the output
// needs no size limit here.
std::string print(const motor_config& c)
{
	char* buf = nullptr;
	size_t len = 0;
	FILE* f = open_memstream(&buf, &len);
	motorctl_print(&c, f);
	// Close before reading: buf and len are only up to date after a flush or close. The buffer
	// then belongs to this function, which copies it and frees it.
	fclose(f);
	std::string s(buf, len);
	free(buf);
	return s;
}

// A valid configuration with `rows` speed rows (speeds 10, 20, ...) per axis;
// max_speed 1000 when there are enough rows for fast moves, else 300.
std::string config_text(int rows = 14)
{
	std::string t;
	const char* axes[] = {"pan", "tilt"};
	for (const char* axis : axes) {
		bool pan = !strcmp(axis, "pan");
		t += std::string("[") + axis + "]\n";
		t += "min_steps = 0\n";
		t += pan ? "max_steps = 1000\n" : "max_steps = 500\n";
		t += "steps_per_cycle = 16\n";
		t += rows >= 14 ? "max_speed = 1000\n" : "max_speed = 300\n";
		t += pan ? "dir_polarity = 1\n" : "dir_polarity = 0\n";
		t += "zero_dir = 1\n";
		t += "zero_extra_steps = 10\n";
		for (int i = 0; i < rows; i++)
			t += "speed = " + std::to_string(10 * (i + 1)) + " 1 2 3\n";
	}
	t += "[chip]\n";
	const char* roles[] = {"gctrl", "p_ctrl", "p_speed_md", "p_cs_el", "p_cur_phase_l",
			       "p_cur_cycle_l", "p_cur_cycle_h", "p_tgt_phase_l", "p_tgt_cycle_l",
			       "p_tgt_cycle_h", "p_phase_h"};
	t += "gctrl = 0x00\n";
	// Starts at 1 because gctrl has a single line and no tilt twin. The first pass gives p_ctrl
	// 0x10 and t_ctrl 0x20, the last p_phase_h 0x19 and t_phase_h 0x29, so the valid text has no
	// two roles at one address.
	for (int i = 1; i <= 10; i++) {
		char line[64];
		snprintf(line, sizeof line, "%s = 0x%02x\n", roles[i], 0x10 + i - 1);
		t += line;
		std::string tilt = roles[i];
		// Each pan role name becomes its tilt counterpart by changing the first letter, as p_ctrl
		// to t_ctrl.
		tilt[0] = 't';
		snprintf(line, sizeof line, "%s = 0x%02x\n", tilt.c_str(), 0x20 + i - 1);
		t += line;
	}
	t += "pwm = 0x30\nircut = 0x40\nircut_pulse_ms = 100\ninit = 0x00 0x40\n";
	return t;
}

// Changes the first occurrence only, so the rest of the text stays valid and a case has one fault
// to report. Calls can be nested to change two values.
std::string replaced(std::string text, const std::string& find, const std::string& with)
{
	size_t at = text.find(find);
	// A search string that no longer matches must not leave the valid text in place. This sentence
	// is no configuration, so the case fails and shows what was not found.
	if (at == std::string::npos)
		return "find string not in the text: " + find;
	return text.replace(at, find.size(), with);
}

std::string init_lines(int n)
{
	std::string s;
	for (int i = 0; i < n; i++)
		s += "init = 0x30 0x00\n";
	return s;
}

TEST(MotorctlConfig, SampleBecomesTheRecordTheDriverExpects)
{
	FILE* f = fopen(MOTORCTL_SAMPLE, "r");
	ASSERT_NE(f, nullptr);
	motor_config c;
	motorctl_error err;
	ASSERT_EQ(motorctl_parse(f, &c, &err), 0) << err.line << ": " << err.text;
	fclose(f);

	const motor_axis_spec& p = c.pan_spec;
	EXPECT_EQ(p.cw_min_steps, 0);
	EXPECT_EQ(p.cw_max_steps, 2000);
	EXPECT_EQ(p.steps_per_cycle, 16u);
	EXPECT_EQ(p.dir_polarity, 1);
	EXPECT_EQ(c.tilt_spec.dir_polarity, 0);
	// Rows count from 0, so a table that contains row 13 has at least 14 rows. This is also what
	// the reads of row 13 below depend on.
	EXPECT_GE(p.speed_num, 14) << "fast moves start at row 13";
	EXPECT_GE(c.tilt_spec.speed_num, 14);
	// This row fits the rule checked in the loop below: cs_el 23 shifted left by step_md 4 is 368.
	EXPECT_EQ(p.pan_work_speed[13].speed, 368);
	EXPECT_EQ(p.pan_work_speed[13].step_md, 4);
	EXPECT_EQ(p.pan_work_speed[13].cs_el, 23);
	EXPECT_EQ(p.pan_work_speed[13].pwm_set, 5);
	// On the simulated chip a row's speed is its step rate.
	for (const motor_axis_spec* s : {&c.pan_spec, &c.tilt_spec})
		for (int i = 0; i < s->speed_num; i++)
			EXPECT_EQ(s->work_speed[i].cs_el << s->work_speed[i].step_md,
				  s->work_speed[i].speed) << "row " << i;

	const motor_reg_spec& r = c.reg_spec;
	// Expected address for each role, indexed by the role constants. The loop relies on the ten
	// pan roles following REG_P_CTRL in the order of their addresses, and likewise for tilt, since
	// memcmp compares the whole table.
	uint8_t want[MOTOR_REG_ROLES];
	want[REG_GCTRL] = 0x00;
	for (int i = 0; i < 10; i++) {
		want[REG_P_CTRL + i] = 0x10 + i;
		want[REG_T_CTRL + i] = 0x20 + i;
	}
	want[REG_PWM] = 0x30;
	EXPECT_EQ(memcmp(r.reg_addr, want, sizeof want), 0);
	EXPECT_EQ(r.ircut_reg, 0x40);
	EXPECT_EQ(r.ircut_pulse_ms, 100);
	// An ASSERT, because the checks after it index pairs 0 and 3 and mean nothing if fewer were
	// read.
	ASSERT_EQ(r.init_reg_num, 4);
	EXPECT_EQ(r.init_regs[0][0], 0x00);
	EXPECT_EQ(r.init_regs[0][1], 0x40);
	EXPECT_EQ(r.init_regs[3][0], 0x20);
	EXPECT_EQ(r.init_regs[3][1], 0x07);
}

// Goes from text to record to text and back, comparing records rather than text, so spacing and
// number style in the printed form are free to change.
TEST(MotorctlConfig, PrintedRecordReadsBackTheSame)
{
	// 32 rows is the largest table accepted, so the round trip covers a full one.
	Parsed a = parse(config_text(32));
	ASSERT_EQ(a.result, 0) << a.err.text;
	// config_text() has no negative numbers. These two are put in the record directly, to show
	// that a sign survives printing and parsing.
	a.c.pan_spec.min_steps = -0x10;
	a.c.tilt_spec.zero_dir = -7;
	Parsed b = parse(print(a.c));
	ASSERT_EQ(b.result, 0) << b.err.line << ": " << b.err.text;
	EXPECT_EQ(memcmp(&a.c, &b.c, sizeof a.c), 0);

	// As the driver holds it after chip init: address bytes with bit 7.
	motor_config stored = a.c;
	// The address 0x00 becomes 0x80. motorctl_same must overlook that bit, and printing must drop
	// it and say so in a trailing comment, because the parser refuses an init address above 0x7f.
	stored.reg_spec.init_regs[0][0] |= 0x80;
	EXPECT_TRUE(motorctl_same(&a.c, &stored));
	std::string text = print(stored);
	EXPECT_NE(text.find("init = 0x00 0x40    # written: stored with bit 7"), std::string::npos);
	Parsed c = parse(text);
	ASSERT_EQ(c.result, 0) << c.err.text;
	EXPECT_EQ(memcmp(&a.c, &c.c, sizeof a.c), 0);

	// One changed field, 1000 to 1001, must still count as a difference, so the tolerance for bit
	// 7 does not hide real ones.
	stored.pan_spec.max_speed++;
	EXPECT_FALSE(motorctl_same(&a.c, &stored));
}

// A leading zero does not mean octal: "010" is 10, not 8. The last two cases are the ends of the
// signed 32-bit range, which must be read without overflow.
TEST(MotorctlConfig, NumbersAreDecimalOrHex)
{
	struct Case {
		const char* value;
		int32_t want;
	} cases[] = {{"010", 10}, {"-0x10", -16}, {"0x7FFFFFFF", INT32_MAX}, {"-2147483648", INT32_MIN}};
	for (const Case& c : cases) {
		Parsed p = parse(replaced(config_text(), "zero_dir = 1", std::string("zero_dir = ") + c.value));
		ASSERT_EQ(p.result, 0) << c.value << ": " << p.err.text;
		EXPECT_EQ(p.c.pan_spec.zero_dir, c.want) << c.value;
	}
}

TEST(MotorctlConfig, BadConfigurationsAreRefusedWithTheReason)
{
	struct Case {
		const char* what;
		std::string text;
		int line;	// 0: about the file as a whole
		const char* message;
	} cases[] = {
		{"speeds not ascending", replaced(config_text(), "speed = 30 ", "speed = 20 "), 11,
		 "pan: speed table not ascending: 20 after 20"},
		{"no speed rows", config_text(0), 0, "pan: no speed rows"},
		{"33 speed rows", config_text(33), 41, "pan: more than 32 speed rows"},
		{"fast moves without row 13",
		 replaced(config_text(13), "max_speed = 300", "max_speed = 384"), 0,
		 "pan: max_speed 384 allows moves at 384 and above, which start at speed row 13: "
		 "needs at least 14 rows, has 13"},
		{"steps_per_cycle 0", replaced(config_text(), "steps_per_cycle = 16", "steps_per_cycle = 0"),
		 4, "steps_per_cycle must be 1..524287, not 0"},
		{"counter range past 32 bits",
		 replaced(config_text(), "steps_per_cycle = 16", "steps_per_cycle = 524288"), 4,
		 "steps_per_cycle must be 1..524287, not 524288"},
		{"dir_polarity 2", replaced(config_text(), "dir_polarity = 1", "dir_polarity = 2"), 6,
		 "dir_polarity must be 0 or 1, not 2"},
		{"dir_polarity -1", replaced(config_text(), "dir_polarity = 0", "dir_polarity = -1"), 28,
		 "dir_polarity must be 0 or 1, not -1"},
		{"max_speed 0", replaced(config_text(), "max_speed = 1000", "max_speed = 0"), 5,
		 "max_speed must be 1..32766, not 0"},
		{"max_speed of no speed", replaced(config_text(), "max_speed = 1000", "max_speed = 0x7fff"),
		 5, "max_speed must be 1..32766, not 32767"},
		{"min above max", replaced(config_text(), "min_steps = 0", "min_steps = 1001"), 0,
		 "pan: min_steps 1001 above max_steps 1000"},
		{"range past 32 bits",
		 replaced(replaced(config_text(), "min_steps = 0", "min_steps = -2147483648"),
			  "max_steps = 1000", "max_steps = 2147483647"),
		 0, "pan: range plus zero_extra_steps exceeds 32 bits"},
		// 16 steps a cycle: the counter wraps after 131072 steps.
		{"travel the counter cannot end",
		 replaced(config_text(), "max_steps = 1000", "max_steps = 131062"), 0,
		 "pan: range plus zero_extra_steps reaches 131072 steps, where the counter wraps"},
		{"negative zero_extra_steps",
		 replaced(config_text(), "zero_extra_steps = 10", "zero_extra_steps = -1"), 8,
		 "zero_extra_steps must be 0..2147483647, not -1"},
		{"step_md past 4 bits", replaced(config_text(), "speed = 10 1 2 3", "speed = 10 16 2 3"), 9,
		 "step_md must be 0..15, not 16"},
		{"cs_el past 5 bits", replaced(config_text(), "speed = 10 1 2 3", "speed = 10 1 32 3"), 9,
		 "cs_el must be 0..31, not 32"},
		{"pwm_set past 3 bits", replaced(config_text(), "speed = 10 1 2 3", "speed = 10 1 2 8"), 9,
		 "pwm_set must be 0..7, not 8"},
		{"speed 0 row", replaced(config_text(), "speed = 10 1 2 3", "speed = 0 1 2 3"), 9,
		 "speed must be 1..32766, not 0"},
		{"short speed row", replaced(config_text(), "speed = 10 1 2 3", "speed = 10 1 2"), 9,
		 "speed takes four values: speed step_md cs_el pwm_set"},
		{"31 init pairs", replaced(config_text(), "init = 0x00 0x40\n", init_lines(31)), 100,
		 "more than 30 init pairs"},
		{"init address with bit 7", replaced(config_text(), "init = 0x00 0x40", "init = 0x80 0x40"),
		 70, "init address must be an address 0x00..0x7f, not 0x80"},
		{"init value past a byte", replaced(config_text(), "init = 0x00 0x40", "init = 0x00 0x100"),
		 70, "init value must be 0..255, not 256"},
		{"role address with bit 7", replaced(config_text(), "p_ctrl = 0x10", "p_ctrl = 0x90"), 47,
		 "p_ctrl must be an address 0x00..0x7f, not 0x90"},
		{"two roles at one address", replaced(config_text(), "p_ctrl = 0x10", "p_ctrl = 0x20"), 0,
		 "chip: p_ctrl and t_ctrl both at 0x20"},
		{"IR-cut on a role's address", replaced(config_text(), "ircut = 0x40", "ircut = 0x00"), 0,
		 "chip: gctrl and ircut both at 0x00"},
		{"missing role", replaced(config_text(), "pwm = 0x30\n", ""), 0,
		 "chip: register pwm not given"},
		{"missing axis key", replaced(config_text(), "zero_dir = 1\n", ""), 0,
		 "pan: zero_dir not given"},
		{"missing pulse", replaced(config_text(), "ircut_pulse_ms = 100\n", ""), 0,
		 "chip: ircut_pulse_ms not given"},
		{"pulse too long", replaced(config_text(), "ircut_pulse_ms = 100", "ircut_pulse_ms = 1001"),
		 69, "ircut_pulse_ms must be 0..1000, not 1001"},
		{"negative pulse", replaced(config_text(), "ircut_pulse_ms = 100", "ircut_pulse_ms = -1"), 69,
		 "ircut_pulse_ms must be 0..1000, not -1"},
		{"key given twice", replaced(config_text(), "max_steps = 1000\n", "max_steps = 1000\nmax_steps = 5\n"),
		 4, "pan.max_steps given twice"},
		{"section given twice", replaced(config_text(), "[tilt]", "[pan]"), 23, "[pan] given twice"},
		{"missing section", config_text().substr(0, config_text().find("[chip]")), 0,
		 "no [chip] section"},
		{"unknown section", replaced(config_text(), "[chip]", "[roll]"), 45, "unknown section [roll]"},
		{"unknown key", replaced(config_text(), "zero_dir = 1", "zero_dirr = 1"), 7,
		 "unknown key pan.zero_dirr"},
		{"key before a section", "max_speed = 3\n" + config_text(), 1,
		 "'max_speed' before any [pan], [tilt] or [chip] section"},
		{"not a number", replaced(config_text(), "max_steps = 1000", "max_steps = 1e3"), 3,
		 "'1e3' is not a number"},
		{"no value", replaced(config_text(), "max_steps = 1000", "max_steps ="), 3,
		 "max_steps has no value"},
		{"no equals sign", replaced(config_text(), "max_steps = 1000", "max_steps 1000"), 3,
		 "expected 'key = value', not 'max_steps 1000'"},
		{"line too long", "#" + std::string(600, 'x') + "\n" + config_text(), 1,
		 "line longer than 510 characters"},
	};
	for (const Case& c : cases) {
		Parsed p = parse(c.text);
		EXPECT_EQ(p.result, -1) << c.what;
		EXPECT_STREQ(p.err.text, c.message) << c.what;
		EXPECT_EQ(p.err.line, c.line) << c.what;
	}
	EXPECT_EQ(parse(config_text(13)).result, 0) << "13 rows are enough below 384";
	EXPECT_EQ(parse(config_text(32)).result, 0);
}

} // namespace
