// Configuration text: "[pan]", "[tilt]" and "[chip]" sections of
// "key = value" lines, '#' comments. Numbers are decimal or 0x hex.
#include "config.h"

#include <stdarg.h>
#include <stdint.h>
#include <string.h>

#include <array>
#include <string_view>

namespace {

// Turns pan, tilt and chip settings from text into a motor_config and back, and compares two such
// records. Lines go one at a time through Parser::line, which splits each into a key and numbers
// and passes them to the handler of the current section, where they are checked and stored. The
// first failure ends the parse; finish runs after the last line and checks what no single line can
// show. A name's place in this first table is its index in reg_addr, for parsing and printing
// alike.
constexpr std::array<const char *, MOTOR_REG_ROLES> kRoleNames = {
	"gctrl",
	"p_ctrl", "p_speed_md", "p_cs_el", "p_cur_phase_l", "p_cur_cycle_l", "p_cur_cycle_h",
	"p_tgt_phase_l", "p_tgt_cycle_l", "p_tgt_cycle_h", "p_phase_h",
	"t_ctrl", "t_speed_md", "t_cs_el", "t_cur_phase_l", "t_cur_cycle_l", "t_cur_cycle_h",
	"t_tgt_phase_l", "t_tgt_cycle_l", "t_tgt_cycle_h", "t_phase_h",
	"pwm",
};

// The pump's fast-move ramp starts at this row, for speeds from kFastSpeed up.
constexpr int kRampRow = 13;
constexpr int kFastSpeed = 384;
// The counter spans steps_per_cycle << 13 steps in 32 bits.
constexpr int64_t kMaxStepsPerCycle = (int64_t{1} << 19) - 1;
// 0x7FFF is the driver's "no speed".
constexpr int64_t kMaxSpeed = MOTOR_SPEED_NONE - 1;
constexpr int64_t kMaxPulseMs = MOTOR_IRCUT_PULSE_MAX_MS;

// AXIS_KEYS comes last and so counts the keys; it sizes kAxisKeys and axis_given_. A new key goes
// before it, at the same place in kAxisKeys, and needs a case in axis_key's switch, or its value
// would be checked and then dropped.
enum AxisKey { MIN_STEPS, MAX_STEPS, STEPS_PER_CYCLE, MAX_SPEED, DIR_POLARITY, ZERO_DIR,
	       ZERO_EXTRA_STEPS, AXIS_KEYS };

// Both bounds are inclusive. They are 64 bits wide so that a number too big for int32_t is
// compared as written, before axis_key narrows it.
struct AxisKeyInfo {
	const char *name;
	int64_t min, max;
};

constexpr std::array<AxisKeyInfo, AXIS_KEYS> kAxisKeys = {{
	{"min_steps", INT32_MIN, INT32_MAX},
	{"max_steps", INT32_MIN, INT32_MAX},
	{"steps_per_cycle", 1, kMaxStepsPerCycle},
	{"max_speed", 1, kMaxSpeed},
	{"dir_polarity", 0, 1},
	{"zero_dir", INT32_MIN, INT32_MAX},
	{"zero_extra_steps", 0, INT32_MAX},
}};

enum Section { NONE, PAN, TILT, CHIP };

// substr without its out_of_range throw, which would need libstdc++.
std::string_view head(std::string_view s, size_t n)
{
	// n may be npos, as when line finds no blank after a token: all of s is returned.
	return std::string_view(s.data(), n < s.size() ? n : s.size());
}

std::string_view tail(std::string_view s, size_t from)
{
	// At or past the end the result is empty, so "key =" yields no values, and the npos after the
	// last token ends the loop in line.
	return from < s.size() ? std::string_view(s.data() + from, s.size() - from) : std::string_view();
}

std::string_view trim(std::string_view s)
{
	// Line ends are cut at the back, where fgets leaves them; '\r' goes too, so files with CRLF
	// ends read the same.
	while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
		s.remove_prefix(1);
	while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' ||
			      s.back() == '\r'))
		s.remove_suffix(1);
	return s;
}

// Decimal with an optional '-', or 0x hex; nothing else.
bool parse_number(std::string_view s, int64_t &v)
{
	bool neg = !s.empty() && s.front() == '-';
	if (neg)
		s.remove_prefix(1);
	int base = 10;
	// The size must exceed 2, so a bare "0x" stays decimal and fails at the 'x'. The sign is
	// already off, so "-0x10" gives -16.
	if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
		base = 16;
		s.remove_prefix(2);
	}
	// At most twelve digits, leading zeros included, keep v within int64_t: twelve hex digits are
	// 48 bits. A longer run could overflow the sum below. A lone '-' is empty by now and fails
	// here.
	if (s.empty() || s.size() > 12)
		return false;
	v = 0;
	for (char ch : s) {
		int d;
		if (ch >= '0' && ch <= '9')
			d = ch - '0';
		else if (base == 16 && ch >= 'a' && ch <= 'f')
			d = ch - 'a' + 10;
		else if (base == 16 && ch >= 'A' && ch <= 'F')
			d = ch - 'A' + 10;
		else
			return false;
		v = v * base + d;
	}
	if (neg)
		v = -v;
	return true;
}

// Holds what must last between lines: the current section and which keys have been given. One
// Parser reads one file, with line called for each line in order and finish once at the end. The
// record and the error belong to the caller and must outlive it.
class Parser {
public:
	Parser(motor_config *out, motorctl_error *err) : c_(out), err_(err)
	{
		// More than a default: speed_num and init_reg_num count up from this zero, and rows that
		// are not given stay zero, which matters because motorctl_same compares them as well.
		memset(out, 0, sizeof(*out));
		memset(err, 0, sizeof(*err));
	}

	bool line(std::string_view text)
	{
		lineno_++;
		size_t hash = text.find('#');
		if (hash != std::string_view::npos)
			text = head(text, hash);
		text = trim(text);
		if (text.empty())
			return true;
		if (text.front() == '[')
			return section(text);
		size_t eq = text.find('=');
		if (eq == std::string_view::npos)
			return fail("expected 'key = value', not '%.*s'", int(text.size()), text.data());
		std::string_view key = trim(head(text, eq));
		int n = 0;
		std::string_view value = tail(text, eq + 1);
		// Splits the value at blanks: "speed = 100 4 16 2" leaves 100, 4, 16 and 2 in values_ and
		// 4 in n. The count is checked before the store, so a fifth token fails instead of landing
		// past the array.
		while (!(value = trim(value)).empty()) {
			size_t end = value.find_first_of(" \t");
			std::string_view tok = head(value, end);
			if (n == int(values_.size()))
				return fail("too many values for %.*s", int(key.size()), key.data());
			if (!parse_number(tok, values_[n]))
				return fail("'%.*s' is not a number", int(tok.size()), tok.data());
			n++;
			value = tail(value, end);
		}
		if (n == 0)
			return fail("%.*s has no value", int(key.size()), key.data());
		// values_ still holds numbers of earlier lines beyond the first n, so the handlers check n
		// before they read it.
		switch (section_) {
		case PAN:
		case TILT:
			return axis_key(key, n);
		case CHIP:
			return chip_key(key, n);
		default:
			return fail("'%.*s' before any [pan], [tilt] or [chip] section", int(key.size()),
				    key.data());
		}
	}

	bool finish()
	{
		lineno_ = 0;
		for (int a = 0; a < 2; a++)
			if (!finish_axis(a))
				return false;
		if (!seen_[CHIP])
			return fail("no [chip] section");
		for (int r = 0; r < MOTOR_REG_ROLES; r++)
			if (!role_given_[r])
				return fail("chip: register %s not given", kRoleNames[r]);
		if (!ircut_given_)
			return fail("chip: ircut not given");
		if (!pulse_given_)
			return fail("chip: ircut_pulse_ms not given");
		// Two roles at one address would make the driver's reads lie.
		std::array<int, 128> at;
		// A slot holds the index of the role found at that address, or -1 for none. address has
		// limited the values to 0..0x7f, so 128 slots are enough.
		at.fill(-1);
		const motor_reg_spec &r = c_->reg_spec;
		// One turn more than there are roles, to take in ircut. As ircut comes last, an index
		// found in a slot is a role's and can be looked up in kRoleNames. With p_ctrl and t_ctrl
		// both at 0x02, the turn for t_ctrl finds p_ctrl there and names both.
		for (int i = 0; i <= MOTOR_REG_ROLES; i++) {
			int addr = i < MOTOR_REG_ROLES ? r.reg_addr[i] : r.ircut_reg;
			const char *name = i < MOTOR_REG_ROLES ? kRoleNames[i] : "ircut";
			if (at[addr] >= 0)
				return fail("chip: %s and %s both at 0x%02x", kRoleNames[at[addr]], name,
					    addr);
			at[addr] = i;
		}
		return true;
	}

private:
	// Returns false so that callers can write "return fail(...)". The attribute counts from 2
	// because the hidden this is argument 1. A text too long for err_->text is cut.
	__attribute__((format(printf, 2, 3))) bool fail(const char *fmt, ...)
	{
		va_list ap;
		va_start(ap, fmt);
		err_->line = lineno_;
		vsnprintf(err_->text, sizeof(err_->text), fmt, ap);
		va_end(ap);
		return false;
	}

	bool section(std::string_view text)
	{
		static constexpr std::array<std::pair<std::string_view, Section>, 3> names = {{
			{"[pan]", PAN}, {"[tilt]", TILT}, {"[chip]", CHIP}}};
		for (const auto &[name, s] : names) {
			if (text != name)
				continue;
			if (seen_[s])
				return fail("%.*s given twice", int(name.size()), name.data());
			seen_[s] = true;
			section_ = s;
			return true;
		}
		return fail("unknown section %.*s", int(text.size()), text.data());
	}

	const char *axis_name() const { return section_ == PAN ? "pan" : "tilt"; }
	motor_axis_spec &axis() { return section_ == PAN ? c_->pan_spec : c_->tilt_spec; }

	bool in_range(const char *what, int64_t v, int64_t min, int64_t max)
	{
		if (v >= min && v <= max)
			return true;
		// A span of 1 is a choice of two: dir_polarity = 2 gives "must be 0 or 1, not 2".
		if (max - min == 1)
			return fail("%s must be %lld or %lld, not %lld", what, (long long)min,
				    (long long)max, (long long)v);
		return fail("%s must be %lld..%lld, not %lld", what, (long long)min, (long long)max,
			    (long long)v);
	}

	bool address(const char *what, int64_t v)
	{
		if (v >= 0 && v <= 0x7f)
			return true;
		// %llx would show a negative number as its two's complement, so sign and magnitude are
		// printed apart: -1 becomes "-0x1".
		return fail("%s must be an address 0x00..0x7f, not %s0x%llx", what, v < 0 ? "-" : "",
			    (long long)(v < 0 ? -v : v));
	}

	bool axis_key(std::string_view key, int n)
	{
		const int a = section_ == PAN ? 0 : 1;
		motor_axis_spec &s = axis();
		if (key == "speed")
			return speed_row(s, n);
		for (int k = 0; k < AXIS_KEYS; k++) {
			const AxisKeyInfo &info = kAxisKeys[k];
			if (key != info.name)
				continue;
			if (n != 1)
				return fail("%s takes one value", info.name);
			if (axis_given_[a][k])
				return fail("%s.%s given twice", axis_name(), info.name);
			axis_given_[a][k] = true;
			int64_t v = values_[0];
			if (!in_range(info.name, v, info.min, info.max))
				return false;
			switch (k) {
			case MIN_STEPS: s.min_steps = int32_t(v); break;
			case MAX_STEPS: s.max_steps = int32_t(v); break;
			case STEPS_PER_CYCLE: s.steps_per_cycle = uint32_t(v); break;
			case MAX_SPEED: s.max_speed = int32_t(v); break;
			case DIR_POLARITY: s.dir_polarity = int32_t(v); break;
			case ZERO_DIR: s.zero_dir = int32_t(v); break;
			case ZERO_EXTRA_STEPS: s.zero_extra_steps = int32_t(v); break;
			}
			return true;
		}
		return fail("unknown key %s.%.*s", axis_name(), int(key.size()), key.data());
	}

	// speed = SPEED STEP_MD CS_EL PWM_SET, one row per line, ascending.
	bool speed_row(motor_axis_spec &s, int n)
	{
		if (n != 4)
			return fail("speed takes four values: speed step_md cs_el pwm_set");
		if (s.speed_num == MOTOR_SPEED_ROWS)
			return fail("%s: more than %d speed rows", axis_name(), MOTOR_SPEED_ROWS);
		if (!in_range("speed", values_[0], 1, kMaxSpeed) ||
		    !in_range("step_md", values_[1], 0, 15) || !in_range("cs_el", values_[2], 0, 31) ||
		    !in_range("pwm_set", values_[3], 0, 7))
			return false;
		if (s.speed_num > 0 && values_[0] <= s.work_speed[s.speed_num - 1].speed)
			return fail("%s: speed table not ascending: %lld after %d", axis_name(),
				    (long long)values_[0], s.work_speed[s.speed_num - 1].speed);
		// The row is claimed only after its four values have passed, so speed_num counts complete
		// rows.
		work_speed &row = s.work_speed[s.speed_num++];
		row.speed = int32_t(values_[0]);
		row.step_md = uint8_t(values_[1]);
		row.cs_el = uint8_t(values_[2]);
		row.pwm_set = uint8_t(values_[3]);
		return true;
	}

	bool chip_key(std::string_view key, int n)
	{
		motor_reg_spec &r = c_->reg_spec;
		// init may repeat and takes two values, so it is handled before the one-value rule below.
		// The pairs keep the order of the file.
		if (key == "init") {
			if (n != 2)
				return fail("init takes two values: address value");
			if (r.init_reg_num == MOTOR_INIT_REGS)
				return fail("more than %d init pairs", MOTOR_INIT_REGS);
			if (!address("init address", values_[0]) ||
			    !in_range("init value", values_[1], 0, 0xff))
				return false;
			r.init_regs[r.init_reg_num][0] = uint8_t(values_[0]);
			r.init_regs[r.init_reg_num][1] = uint8_t(values_[1]);
			r.init_reg_num++;
			return true;
		}
		if (n != 1)
			return fail("%.*s takes one value", int(key.size()), key.data());
		int64_t v = values_[0];
		if (key == "ircut_pulse_ms") {
			if (pulse_given_)
				return fail("chip.ircut_pulse_ms given twice");
			pulse_given_ = true;
			if (!in_range("ircut_pulse_ms", v, 0, kMaxPulseMs))
				return false;
			r.ircut_pulse_ms = int32_t(v);
			return true;
		}
		// Bit 7 of the first byte marks a write frame: addresses are 7 bits.
		if (key == "ircut") {
			if (ircut_given_)
				return fail("chip.ircut given twice");
			ircut_given_ = true;
			if (!address("ircut", v))
				return false;
			r.ircut_reg = uint8_t(v);
			return true;
		}
		for (int i = 0; i < MOTOR_REG_ROLES; i++) {
			if (key != kRoleNames[i])
				continue;
			if (role_given_[i])
				return fail("chip.%s given twice", kRoleNames[i]);
			role_given_[i] = true;
			if (!address(kRoleNames[i], v))
				return false;
			r.reg_addr[i] = uint8_t(v);
			return true;
		}
		return fail("unknown key chip.%.*s", int(key.size()), key.data());
	}

	bool finish_axis(int a)
	{
		const char *name = a == 0 ? "pan" : "tilt";
		const motor_axis_spec &s = a == 0 ? c_->pan_spec : c_->tilt_spec;
		if (!seen_[a == 0 ? PAN : TILT])
			return fail("no [%s] section", name);
		// Flags tell whether a key was given, not its value: 0 is a valid setting for keys such as
		// min_steps.
		for (int k = 0; k < AXIS_KEYS; k++)
			if (!axis_given_[a][k])
				return fail("%s: %s not given", name, kAxisKeys[k].name);
		if (s.speed_num == 0)
			return fail("%s: no speed rows", name);
		if (s.min_steps > s.max_steps)
			return fail("%s: min_steps %d above max_steps %d", name, s.min_steps, s.max_steps);
		// Worked out in 64 bits, since the limits alone can span 4294967295 steps. With min_steps
		// -1000, max_steps 3000 and 100 extra steps the travel is 4100; that also passes the next
		// check at steps_per_cycle 1, where travel must stay below 8192.
		if (int64_t(s.max_steps) - s.min_steps + s.zero_extra_steps > INT32_MAX)
			return fail("%s: range plus zero_extra_steps exceeds 32 bits", name);
		// The driver refuses travels its counter arithmetic cannot end.
		if (int64_t(s.max_steps) - s.min_steps + s.zero_extra_steps >=
		    int64_t(s.steps_per_cycle) << 13)
			return fail("%s: range plus zero_extra_steps reaches %lld steps, where the "
				    "counter wraps", name, (long long)(int64_t(s.steps_per_cycle) << 13));
		// Rows count from 0, so row 13 is the fourteenth: a max_speed of 384 needs 14 rows, while
		// 383 is accepted with one.
		if (s.max_speed >= kFastSpeed && s.speed_num <= kRampRow)
			return fail("%s: max_speed %d allows moves at %d and above, which start at speed "
				    "row %d: needs at least %d rows, has %d",
				    name, s.max_speed, kFastSpeed, kRampRow, kRampRow + 1, s.speed_num);
		return true;
	}

	motor_config *c_;
	motorctl_error *err_;
	int lineno_ = 0;
	Section section_ = NONE;
	std::array<int64_t, 4> values_{};
	bool seen_[4] = {};
	bool axis_given_[2][AXIS_KEYS] = {};
	bool role_given_[MOTOR_REG_ROLES] = {};
	bool ircut_given_ = false, pulse_given_ = false;
};

void print_axis(const char *name, const motor_axis_spec &s, FILE *out)
{
	fprintf(out, "[%s]\n", name);
	fprintf(out, "min_steps = %d\nmax_steps = %d\n", s.min_steps, s.max_steps);
	fprintf(out, "steps_per_cycle = %u\nmax_speed = %d\n", s.steps_per_cycle, s.max_speed);
	fprintf(out, "dir_polarity = %d\nzero_dir = %d\nzero_extra_steps = %d\n", s.dir_polarity,
		s.zero_dir, s.zero_extra_steps);
	int rows = s.speed_num;
	// A record that did not come from the parser can hold any count, and looping to it could read
	// past work_speed. The full table is printed instead, under a '#' line that the parser skips.
	if (rows < 0 || rows > MOTOR_SPEED_ROWS) {
		fprintf(out, "# speed_num %d is outside 1..%d; all %d rows follow\n", rows,
			MOTOR_SPEED_ROWS, MOTOR_SPEED_ROWS);
		rows = MOTOR_SPEED_ROWS;
	}
	fprintf(out, "#       speed  step_md  cs_el  pwm_set\n");
	for (int i = 0; i < rows; i++) {
		const work_speed &w = s.work_speed[i];
		fprintf(out, "speed = %5d  %2u       %2u     %u%s\n", w.speed, w.step_md, w.cs_el,
			w.pwm_set, i == kRampRow ? "    # start of fast moves and zeroing" : "");
	}
}

} // namespace

int motorctl_parse(FILE *in, motor_config *out, motorctl_error *err)
{
	Parser p(out, err);
	char buf[512];
	int lineno = 0;
	while (fgets(buf, sizeof(buf), in)) {
		size_t n = strlen(buf);
		lineno++;
		// A full buffer without a newline means that the line goes on, and the next fgets would
		// return its rest as a line of its own. The 512 bytes hold 510 characters, the newline and
		// the final zero, hence the 2 taken off.
		if (n == sizeof(buf) - 1 && buf[n - 1] != '\n' && !feof(in)) {
			err->line = lineno;
			snprintf(err->text, sizeof(err->text), "line longer than %zu characters",
				 sizeof(buf) - 2);
			return -1;
		}
		if (!p.line(std::string_view(buf, n)))
			return -1;
	}
	// fgets returns null for a read error just as for the end of the file; without this check, the
	// part read so far would be taken for the whole file.
	if (ferror(in)) {
		err->line = 0;
		snprintf(err->text, sizeof(err->text), "read error");
		return -1;
	}
	return p.finish() ? 0 : -1;
}

void motorctl_print(const motor_config *c, FILE *out)
{
	print_axis("pan", c->pan_spec, out);
	fputc('\n', out);
	print_axis("tilt", c->tilt_spec, out);
	fputc('\n', out);
	const motor_reg_spec &r = c->reg_spec;
	fprintf(out, "[chip]\n");
	for (int i = 0; i < MOTOR_REG_ROLES; i++)
		fprintf(out, "%s = 0x%02x\n", kRoleNames[i], r.reg_addr[i]);
	fprintf(out, "ircut = 0x%02x\nircut_pulse_ms = %d\n", r.ircut_reg, r.ircut_pulse_ms);
	int n = r.init_reg_num;
	if (n < 0 || n > MOTOR_INIT_REGS) {
		fprintf(out, "# init_reg_num %d is outside 0..%d; all %d pairs follow\n", n,
			MOTOR_INIT_REGS, MOTOR_INIT_REGS);
		n = MOTOR_INIT_REGS;
	}
	// Chip initialisation marks the address bytes it wrote with bit 7; the
	// address is printed without it so that the output reads back in.
	for (int i = 0; i < n; i++)
		fprintf(out, "init = 0x%02x 0x%02x%s\n", r.init_regs[i][0] & 0x7f, r.init_regs[i][1],
			r.init_regs[i][0] & 0x80 ? "    # written: stored with bit 7" : "");
}

int motorctl_same(const motor_config *a, const motor_config *b)
{
	// Works on copies, so neither record changes. Bit 7 is cleared in all address slots, used or
	// not: 0x81 and 0x01 compare equal. The other bytes must match as they are, including rows
	// past the counts.
	motor_config x = *a, y = *b;
	for (int i = 0; i < MOTOR_INIT_REGS; i++) {
		x.reg_spec.init_regs[i][0] &= 0x7f;
		y.reg_spec.init_regs[i][0] &= 0x7f;
	}
	return memcmp(&x, &y, sizeof(x)) == 0;
}
