// What the guest tests of ptmotor.ko share: the simulated chip's debugfs
// (frame log, enable line, state, faults), the kernel log, the control
// device and a test record for the chip's register map.
#ifndef PTMOTOR_GUEST_H
#define PTMOTOR_GUEST_H

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <ptmotor/ptmotor.h>

#include "guest_util.h"

namespace guest {

inline const std::string kSim = "/sys/kernel/debug/tmi8150b/";
inline const std::string kCaller = "/sys/kernel/debug/ptmotor_ircut";
constexpr unsigned kUnitsPerStep = 64;	// the simulator's step_phase, 16 steps a cycle
constexpr uint32_t kCounterSteps = 8192 * 16;

// The simulated chip's register addresses.
enum : uint8_t {
	GCTRL = 0x00, PWM = 0x30, IRCUT = 0x40,
	CTRL = 0x0, SPEED_MD = 0x1, CS_EL = 0x2, CUR_PHASE_L = 0x3, CUR_CYCLE_L = 0x4,
	CUR_CYCLE_H = 0x5, TGT_PHASE_L = 0x6, TGT_CYCLE_L = 0x7, TGT_CYCLE_H = 0x8, PHASE_H = 0x9,
};
inline uint8_t reg(int axis, uint8_t r) { return static_cast<uint8_t>((axis ? 0x20 : 0x10) + r); }

// Speed rows: speed, step_md, cs_el. The chip runs cs_el << step_md steps a
// second. Row 13 (320) is the start speed of fast moves; 383 and 384 both
// pick row 14.
struct Row {
	int32_t speed;
	uint8_t md, cs;
};
inline const Row kRows[] = {
	{20, 0, 20},   {40, 1, 20},   {60, 1, 30},   {80, 2, 20},   {100, 2, 25},  {120, 2, 30},
	{160, 3, 20},  {200, 3, 25},  {240, 3, 30},  {256, 4, 16},  {272, 4, 17},  {288, 4, 18},
	{304, 4, 19},  {320, 4, 20},  {384, 4, 24},  {400, 4, 25},  {480, 4, 30},  {640, 5, 20},
	{800, 5, 25},  {960, 5, 30},  {1280, 6, 20}, {1600, 6, 25},
};
constexpr int kStartRow = 13;

inline int row_of(uint8_t speed_md, uint8_t cs_el)
{
	for (size_t i = 0; i < std::size(kRows); i++)
		if (kRows[i].md == speed_md >> 4 && kRows[i].cs == cs_el)
			return static_cast<int>(i);
	return -1;
}

struct AxisLimits {
	int32_t max_steps, polarity, extra;
};
inline const AxisLimits kLimits[2] = {{1000, 1, 60}, {600, 0, 40}};	// pan, tilt
constexpr int32_t kPulseMs = 20;

inline motor_config test_config()
{
	motor_config c;
	std::memset(&c, 0, sizeof(c));
	for (int a = 0; a < 2; a++) {
		motor_axis_spec &s = a ? c.tilt_spec : c.pan_spec;
		s.min_steps = 0;
		s.max_steps = kLimits[a].max_steps;
		for (size_t i = 0; i < std::size(kRows); i++) {
			s.work_speed[i].step_md = kRows[i].md;
			s.work_speed[i].cs_el = kRows[i].cs;
			s.work_speed[i].pwm_set = static_cast<uint8_t>(a ? 2 : 5);
			s.work_speed[i].speed = kRows[i].speed;
		}
		s.speed_num = static_cast<int32_t>(std::size(kRows));
		s.steps_per_cycle = 16;
		s.max_speed = 1600;
		s.dir_polarity = kLimits[a].polarity;
		s.zero_dir = 1;
		s.zero_extra_steps = kLimits[a].extra;
	}
	motor_reg_spec &r = c.reg_spec;
	r.reg_addr[REG_GCTRL] = GCTRL;
	for (int i = 0; i < 10; i++) {
		r.reg_addr[REG_P_CTRL + i] = static_cast<uint8_t>(0x10 + i);
		r.reg_addr[REG_T_CTRL + i] = static_cast<uint8_t>(0x20 + i);
	}
	r.reg_addr[REG_PWM] = PWM;
	const uint8_t init[][2] = {{0x00, 0x40}, {0x30, 0x00}, {0x10, 0x07}, {0x20, 0x07}};
	r.init_reg_num = 4;
	std::memcpy(r.init_regs, init, sizeof(init));
	r.ircut_reg = IRCUT;
	r.ircut_pulse_ms = kPulseMs;
	return c;
}

inline int sh(const std::string &cmd)
{
	int r = system(cmd.c_str());
	return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

// Kernel log lines from the moment of construction on.
class Kmsg {
public:
	Kmsg()
	{
		fd_ = open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
		lseek(fd_, 0, SEEK_END);
	}
	~Kmsg() { close(fd_); }
	Kmsg(const Kmsg &) = delete;
	Kmsg &operator=(const Kmsg &) = delete;

	const std::vector<std::string> &lines()
	{
		char buf[8192];
		for (;;) {
			ssize_t n = read(fd_, buf, sizeof(buf));
			if (n < 0 && errno == EPIPE)
				continue;	// overwritten records
			if (n <= 0)
				break;
			std::string rec(buf, n);
			size_t semi = rec.find(';');
			if (semi == std::string::npos)
				continue;
			lines_.push_back(rec.substr(semi + 1, rec.find('\n', semi) - semi - 1));
		}
		return lines_;
	}
	int count(const std::string &text)
	{
		const auto &l = lines();
		return static_cast<int>(std::count(l.begin(), l.end(), text));
	}
	bool has(const std::string &text) { return count(text) > 0; }
	bool mentions(const std::string &part)
	{
		for (const auto &l : lines())
			if (l.find(part) != std::string::npos)
				return true;
		return false;
	}

private:
	int fd_;
	std::vector<std::string> lines_;
};

// One line of the simulator's frame log.
struct Frame {
	uint64_t ns;
	std::string op;	// R, W, FR (failed read), FW (failed write)
	int addr = -1, value = -1, cs = -1;
	bool is(const char *o, int a) const { return op == o && addr == a; }
	bool is(const char *o, int a, int v) const { return is(o, a) && value == v; }
};

inline std::vector<Frame> frames()
{
	std::vector<Frame> out;
	std::istringstream in(slurp(kSim + "frames"));
	std::string line;
	while (std::getline(in, line)) {
		std::istringstream l(line);
		Frame f;
		std::string op, tok;
		l >> f.ns >> op;
		if (op == "FAIL") {
			l >> op;
			op = "F" + op;
		}
		f.op = op;
		while (l >> tok) {
			if (tok.rfind("cs=", 0) == 0)
				f.cs = std::stoi(tok.substr(3));
			else if (f.addr < 0)
				f.addr = std::stoi(tok, nullptr, 16);
			else
				f.value = std::stoi(tok, nullptr, 16);
		}
		out.push_back(f);
	}
	return out;
}

inline void clear_frames() { put(kSim + "frames", "x"); }

inline std::string sim_state(const std::string &prefix, const std::string &key)
{
	return field(kSim + "state", prefix, key);
}

inline const char *axis_name(int axis) { return axis ? "tilt" : "pan"; }

// The chip's counter of an axis, in phase units.
inline uint32_t counter_units(int axis)
{
	return std::stoul(sim_state(axis_name(axis), "cycle")) * 1024 +
	       std::stoul(sim_state(axis_name(axis), "phase"));
}

inline bool running(int axis) { return sim_state(axis_name(axis), "running") == "1"; }

// The driver position the counter stands for: the counter starts at 0 with
// the driver at 0, and counts down for higher positions where the polarity is 0.
inline int32_t counter_pos(int axis)
{
	uint32_t steps = counter_units(axis) / kUnitsPerStep;
	if (kLimits[axis].polarity)
		return static_cast<int32_t>(steps);
	return static_cast<int32_t>((kCounterSteps - steps) % kCounterSteps);
}

inline int fault(const std::string &cmd) { return put(kSim + "fault", cmd) ? 0 : -1; }

// Speed settings written to an axis (SPEED_MD then CS_EL), in order.
struct SpeedWrite {
	size_t at;	// index of the CS_EL frame
	int row, dir;
};

inline std::vector<SpeedWrite> speed_writes(const std::vector<Frame> &f, int axis)
{
	std::vector<SpeedWrite> out;
	for (size_t i = 0; i + 1 < f.size(); i++)
		if (f[i].is("W", reg(axis, SPEED_MD)) && f[i + 1].is("W", reg(axis, CS_EL)))
			out.push_back({i + 1, row_of(static_cast<uint8_t>(f[i].value),
						     static_cast<uint8_t>(f[i + 1].value)),
				       f[i].value & 15});
	return out;
}

// Counter read-backs of an axis: the four reads in the driver's order.
struct Poll {
	size_t at;	// index of the last read
	uint32_t steps;
};

inline std::vector<Poll> polls(const std::vector<Frame> &f, int axis)
{
	std::vector<Poll> out;
	for (size_t i = 0; i + 3 < f.size(); i++)
		if (f[i].is("R", reg(axis, CUR_CYCLE_L)) && f[i + 1].is("R", reg(axis, CUR_CYCLE_H)) &&
		    f[i + 2].is("R", reg(axis, CUR_PHASE_L)) && f[i + 3].is("R", reg(axis, PHASE_H))) {
			uint32_t cycle = f[i].value | (f[i + 1].value & 0x1F) << 8;
			uint32_t phase = f[i + 2].value | (f[i + 3].value & 3) << 8;
			out.push_back({i + 3, 16 * cycle + ((16 * phase) >> 10)});
		}
	return out;
}

class Device {
public:
	Device() : fd_(open("/dev/motor", O_RDWR)) {}
	~Device()
	{
		if (fd_ >= 0)
			close(fd_);
	}
	Device(const Device &) = delete;
	Device &operator=(const Device &) = delete;

	bool ok() const { return fd_ >= 0; }
	void close_it()
	{
		close(fd_);
		fd_ = -1;
	}
	// 0 or -errno.
	int call(unsigned long cmd, const void *arg) const
	{
		return ioctl(fd_, cmd, arg) < 0 ? -errno : 0;
	}
	int value(unsigned long cmd, long v) const { return ioctl(fd_, cmd, v) < 0 ? -errno : 0; }

	int move(int axis, int32_t speed, int32_t pos, bool sync = true) const
	{
		motor_move_arg a = {speed, pos, sync};
		return call(axis ? MOTOR_IOC_TILT_MOVE : MOTOR_IOC_PAN_MOVE, &a);
	}
	std::future<int> move_async(int axis, int32_t speed, int32_t pos) const
	{
		return std::async(std::launch::async, [=, this] { return move(axis, speed, pos); });
	}
	int stop(int axis) const { return value(axis ? MOTOR_IOC_TILT_STOP : MOTOR_IOC_PAN_STOP, 0); }
	int kick(int axis) const { return value(axis ? MOTOR_IOC_TILT_KICK : MOTOR_IOC_PAN_KICK, 0); }
	int zero(int axis, int32_t dir, bool sync) const
	{
		motor_zero_arg a = {dir, sync};
		return call(axis ? MOTOR_IOC_TILT_ZERO : MOTOR_IOC_PAN_ZERO, &a);
	}
	motor_pos_info pos() const
	{
		motor_pos_info p;
		std::memset(&p, 0x55, sizeof(p));
		EXPECT_EQ(call(MOTOR_IOC_GET_POS, &p), 0);
		return p;
	}
	motor_zero_info zero_state() const
	{
		motor_zero_info z;
		std::memset(&z, 0x55, sizeof(z));
		EXPECT_EQ(call(MOTOR_IOC_GET_ZERO, &z), 0);
		return z;
	}
	motor_config config() const
	{
		motor_config c;
		std::memset(&c, 0x55, sizeof(c));
		EXPECT_EQ(call(MOTOR_IOC_GET_CONFIG, &c), 0);
		return c;
	}

private:
	int fd_;
};

inline int32_t pos_of(const motor_pos_info &p, int axis) { return axis ? p.tilt_pos : p.pan_pos; }
inline int32_t speed_of(const motor_pos_info &p, int axis) { return axis ? p.tilt_speed : p.pan_speed; }

inline bool same(const motor_config &a, const motor_config &b) { return !std::memcmp(&a, &b, sizeof(a)); }

// The record as the driver keeps it after chip initialisation: the address
// bytes of the init pairs marked as writes.
inline motor_config as_initialised(motor_config c)
{
	for (int i = 0; i < c.reg_spec.init_reg_num && i < MOTOR_INIT_REGS; i++)
		c.reg_spec.init_regs[i][0] |= 0x80;
	return c;
}

// Both modules loaded afresh for every test; the chip counter starts at 0.
class Loaded : public testing::Test {
protected:
	void SetUp() override { Load("", "GPIO_ENABLE_TMI8150B=400"); }
	void TearDown() override { Unload(); }

	void Load(const std::string &sim_args, const std::string &driver_args)
	{
		ASSERT_EQ(sh("insmod /lib/modules/tmi8150b_sim.ko " + sim_args), 0);
		ASSERT_EQ(sh("insmod /lib/modules/ptmotor.ko " + driver_args), 0);
		dev_.emplace();
		ASSERT_TRUE(dev_->ok()) << strerror(errno);
	}
	void Unload()
	{
		dev_.reset();
		sh("rmmod ptmotor_ircut_caller 2>/dev/null");
		sh("rmmod ptmotor 2>/dev/null");
		sh("rmmod tmi8150b_sim 2>/dev/null");
	}
	const Device &dev() const { return *dev_; }

	std::optional<Device> dev_;
};

// Loaded, with the chip initialised and the record loaded, the log cleared.
class Ready : public Loaded {
protected:
	void SetUp() override
	{
		Loaded::SetUp();
		ASSERT_FALSE(HasFatalFailure());
		motor_config c = test_config();
		ASSERT_EQ(dev().call(MOTOR_IOC_CHIP_INIT, &c), 0);
		ASSERT_EQ(dev().call(MOTOR_IOC_LOAD_CONFIG, &c), 0);
		clear_frames();
	}
};

}  // namespace guest

#endif
