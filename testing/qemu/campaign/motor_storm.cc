// Several processes throw ioctls at /dev/motor for a while: mostly valid
// commands with values in and around their ranges, some with records out of
// shape, some with pointers the kernel must refuse. Prints what the driver
// answered, by command and result; exits 1 if a process crashed or could not
// be ended.
//
// usage: motor_storm SECONDS PROCESSES SEED [--mutate] [--random-pulse]
// Without --mutate every record loaded is the good one. With it, the record
// has a few fields set at random, and so do the records the random commands
// load. --random-pulse lets those fields include the IR-cut pulse length;
// without it the pulse stays within 200 ms, as an unbounded pulse blocks its
// caller for as long as the record says.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <ptmotor/ptmotor.h>

namespace {

struct Rng {
	uint64_t s;
	uint32_t next()
	{
		s ^= s << 13;
		s ^= s >> 7;
		s ^= s << 17;
		return static_cast<uint32_t>(s >> 16);
	}
	uint32_t below(uint32_t n) { return n ? next() % n : 0; }
	int32_t in(int32_t lo, int32_t hi) { return lo + static_cast<int32_t>(below(hi - lo + 1)); }
};

double now()
{
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec + t.tv_nsec / 1e9;
}

// The simulated chip's register map and a speed table it runs at.
motor_config good_config()
{
	static const struct { int32_t speed; uint8_t md, cs; } rows[] = {
		{20, 0, 20}, {40, 1, 20}, {80, 2, 20}, {160, 3, 20}, {200, 3, 25}, {240, 3, 30},
		{256, 4, 16}, {272, 4, 17}, {288, 4, 18}, {304, 4, 19}, {310, 4, 19}, {315, 4, 19},
		{318, 4, 19}, {320, 4, 20}, {400, 4, 25}, {640, 5, 20}, {960, 5, 30}, {1600, 6, 25},
	};
	motor_config c;
	std::memset(&c, 0, sizeof(c));
	for (int a = 0; a < 2; a++) {
		motor_axis_spec &s = a ? c.tilt_spec : c.pan_spec;
		s.max_steps = a ? 600 : 1000;
		for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
			s.work_speed[i].step_md = rows[i].md;
			s.work_speed[i].cs_el = rows[i].cs;
			s.work_speed[i].pwm_set = 3;
			s.work_speed[i].speed = rows[i].speed;
		}
		s.speed_num = sizeof(rows) / sizeof(rows[0]);
		s.steps_per_cycle = 16;
		s.max_speed = 1600;
		s.dir_polarity = !a;
		s.zero_dir = 1;
		s.zero_extra_steps = 40;
	}
	motor_reg_spec &r = c.reg_spec;
	r.reg_addr[REG_GCTRL] = 0x00;
	for (int i = 0; i < 10; i++) {
		r.reg_addr[REG_P_CTRL + i] = static_cast<uint8_t>(0x10 + i);
		r.reg_addr[REG_T_CTRL + i] = static_cast<uint8_t>(0x20 + i);
	}
	r.reg_addr[REG_PWM] = 0x30;
	const uint8_t init[][2] = {{0x00, 0x40}, {0x30, 0x00}, {0x10, 0x07}, {0x20, 0x07}};
	r.init_reg_num = 4;
	std::memcpy(r.init_regs, init, sizeof(init));
	r.ircut_reg = 0x40;
	r.ircut_pulse_ms = 20;
	return c;
}

motor_config mutated(Rng &rng, bool random_pulse, bool tell = false)
{
	motor_config c = good_config();
	auto *words = reinterpret_cast<int32_t *>(&c);
	static const int32_t odd[] = {0, -1, 1, 0x7FFFFFFF, INT32_MIN, 32, 33, 31, 0x7FFF, 1000000};
	for (unsigned n = 1 + rng.below(4); n; n--) {
		unsigned at = rng.below(sizeof(c) / 4);
		words[at] = rng.below(2) ? odd[rng.below(sizeof(odd) / sizeof(odd[0]))]
					: static_cast<int32_t>(rng.next());
	}
	if (!random_pulse)
		c.reg_spec.ircut_pulse_ms = static_cast<int32_t>(rng.below(201));
	// What differs from the good record, to tell a failure's cause.
	motor_config good = good_config();
	const auto *was = reinterpret_cast<const int32_t *>(&good);
	for (unsigned i = 0; tell && i < sizeof(c) / 4; i++)
		if (words[i] != was[i])
			std::printf("motor_storm: record byte %u: %d (was %d)\n", 4 * i, words[i], was[i]);
	return c;
}

// Tallies shared by all processes: [command slot][result], result 0 for
// success, else errno (capped).
constexpr int kSlots = 20, kResults = 140;
struct Tally {
	unsigned counts[kSlots][kResults];
};
const char *const kSlotNames[kSlots] = {
	"LOAD_CONFIG", "CHIP_INIT", "PAN_MOVE", "TILT_MOVE", "PAN_STOP", "TILT_STOP",
	"PAN_KICK", "TILT_KICK", "PAN_ZERO", "TILT_ZERO", "GET_POS", "GET_ZERO", "GET_CONFIG",
	"IRCUT", "random command", "bad pointer", "reopen", "read/write", "", "",
};

void count(Tally *t, int slot, int r)
{
	int e = r < 0 ? -r : r;
	__atomic_add_fetch(&t->counts[slot][e < kResults ? e : kResults - 1], 1, __ATOMIC_RELAXED);
}

int call(int fd, unsigned long cmd, const void *arg)
{
	return ioctl(fd, cmd, arg) < 0 ? -errno : 0;
}

void storm(Rng rng, double until, const motor_config &config, bool mutate, bool random_pulse,
	   Tally *t)
{
	int fd = open("/dev/motor", O_RDWR);
	// A page the kernel must refuse to read or write, and the end of the
	// page before it: a record there is cut short by the gap.
	auto *pages = static_cast<uint8_t *>(mmap(nullptr, 8192, PROT_READ | PROT_WRITE,
						  MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
	void *gone = pages + 4096;
	munmap(gone, 4096);
	alignas(8) static uint8_t junk[4096];
	while (now() < until) {
		int op = static_cast<int>(rng.below(18));
		int axis = static_cast<int>(rng.below(2));
		int r = 0;
		switch (op) {
		case 0:
			r = call(fd, MOTOR_IOC_LOAD_CONFIG, &config);
			break;
		case 1:
			r = call(fd, MOTOR_IOC_CHIP_INIT, &config);
			break;
		case 2:
		case 3: {
			op = 2 + axis;
			int32_t max = axis ? 600 : 1000;
			motor_move_arg a = {rng.in(-10, 1700), rng.in(-50, max + 50), 0};
			// A slow move waits for as long as it runs: only fast ones wait.
			a.sync = a.speed >= 300 && rng.below(3) == 0;
			r = call(fd, axis ? MOTOR_IOC_TILT_MOVE : MOTOR_IOC_PAN_MOVE, &a);
			break;
		}
		case 4:
		case 5:
			op = 4 + axis;
			r = call(fd, axis ? MOTOR_IOC_TILT_STOP : MOTOR_IOC_PAN_STOP, nullptr);
			break;
		case 6:
		case 7:
			op = 6 + axis;
			r = call(fd, axis ? MOTOR_IOC_TILT_KICK : MOTOR_IOC_PAN_KICK, nullptr);
			break;
		case 8:
		case 9: {
			op = 8 + axis;
			motor_zero_arg z = {static_cast<int32_t>(rng.in(-1, 2)),
					    static_cast<int32_t>(rng.below(4) == 0)};
			r = call(fd, axis ? MOTOR_IOC_TILT_ZERO : MOTOR_IOC_PAN_ZERO, &z);
			break;
		}
		case 10: {
			motor_pos_info p;
			r = call(fd, MOTOR_IOC_GET_POS, &p);
			break;
		}
		case 11: {
			motor_zero_info z;
			r = call(fd, MOTOR_IOC_GET_ZERO, &z);
			break;
		}
		case 12: {
			motor_config c;
			r = call(fd, MOTOR_IOC_GET_CONFIG, &c);
			break;
		}
		case 13:
			r = ioctl(fd, MOTOR_IOC_IRCUT, static_cast<long>(rng.in(-1, 2))) < 0 ? -errno : 0;
			break;
		case 14: {
			// Any command number of the driver's type, any direction and size.
			for (auto &b : junk)
				b = static_cast<uint8_t>(rng.next());
			unsigned long nr = rng.below(0x30);
			unsigned long cmd = (rng.below(4) << 30) | ((rng.below(0x400)) << 16) |
					    (MOTOR_IOC_MAGIC << 8) | nr;
			// A record loaded this way holds a pulse length like any other.
			if ((!mutate || !random_pulse) && (nr == (MOTOR_IOC_LOAD_CONFIG & 0xFF) ||
							   nr == (MOTOR_IOC_CHIP_INIT & 0xFF))) {
				motor_config c = mutate ? mutated(rng, false) : config;
				std::memcpy(junk, &c, sizeof(c));
			}
			r = call(fd, cmd, junk);
			break;
		}
		case 15: {
			static const unsigned long cmds[] = {
				MOTOR_IOC_PAN_ZERO, MOTOR_IOC_PAN_MOVE, MOTOR_IOC_TILT_MOVE,
				MOTOR_IOC_GET_POS, MOTOR_IOC_GET_ZERO, MOTOR_IOC_LOAD_CONFIG,
				MOTOR_IOC_CHIP_INIT, MOTOR_IOC_GET_CONFIG,
			};
			const void *bad[] = {nullptr, reinterpret_cast<void *>(1), gone,
					     reinterpret_cast<void *>(0xffff888000000000ul),
					     pages + 4096 - 8};
			r = call(fd, cmds[rng.below(sizeof(cmds) / sizeof(cmds[0]))],
				 bad[rng.below(sizeof(bad) / sizeof(bad[0]))]);
			break;
		}
		case 16:
			close(fd);
			fd = open("/dev/motor", O_RDWR);
			r = fd < 0 ? -errno : 0;
			break;
		case 17: {
			ssize_t n = rng.below(2) ? read(fd, junk, rng.below(64))
						 : write(fd, junk, rng.below(64));
			r = n < 0 ? -errno : 0;
			break;
		}
		}
		count(t, op, r);
	}
	close(fd);
}

}  // namespace

int main(int argc, char **argv)
{
	if (argc < 4) {
		std::fprintf(stderr, "usage: motor_storm SECONDS PROCESSES SEED [--mutate] [--random-pulse]\n");
		return 2;
	}
	double seconds = std::atof(argv[1]);
	int procs = std::atoi(argv[2]);
	uint64_t seed = std::strtoull(argv[3], nullptr, 0);
	bool mutate = false, random_pulse = false;
	for (int i = 4; i < argc; i++) {
		if (!std::strcmp(argv[i], "--mutate"))
			mutate = true;
		else if (!std::strcmp(argv[i], "--random-pulse"))
			random_pulse = true;
	}
	Rng rng{seed * 0x9E3779B97F4A7C15ull + 1};
	motor_config config = mutate ? mutated(rng, random_pulse, true) : good_config();
	auto *t = static_cast<Tally *>(mmap(nullptr, sizeof(Tally), PROT_READ | PROT_WRITE,
					    MAP_SHARED | MAP_ANONYMOUS, -1, 0));
	if (t == MAP_FAILED)
		return 2;
	std::memset(t, 0, sizeof(*t));
	double until = now() + seconds;
	pid_t pids[64];
	procs = procs < 1 ? 1 : procs > 64 ? 64 : procs;
	for (int i = 0; i < procs; i++) {
		Rng child{rng.s ^ (static_cast<uint64_t>(i + 1) << 40)};
		pids[i] = fork();
		if (pids[i] == 0) {
			storm(child, until, config, mutate, random_pulse, t);
			_exit(0);
		}
	}
	// A sync command may still be running at the end: generous, but bounded.
	int failed = 0, ended = 0;
	bool done[64] = {};
	while (ended < procs && now() < until + 60) {
		for (int i = 0; i < procs; i++) {
			int status;
			if (done[i] || waitpid(pids[i], &status, WNOHANG) != pids[i])
				continue;
			done[i] = true;
			ended++;
			if (!WIFEXITED(status) || WEXITSTATUS(status)) {
				std::printf("motor_storm: process %d ended with status %#x\n", pids[i], status);
				failed = 1;
			}
		}
		usleep(20000);
	}
	for (int i = 0; i < procs; i++) {
		if (done[i])
			continue;
		std::printf("motor_storm: process %d still in the driver 60 s after the end\n", pids[i]);
		kill(pids[i], SIGKILL);
		failed = 1;
	}
	std::printf("motor_storm: seed %llu, %d processes, %.0f s, record %s\n",
		    static_cast<unsigned long long>(seed), procs, seconds, mutate ? "mutated" : "good");
	for (int s = 0; s < kSlots; s++) {
		bool any = false;
		for (int e = 0; e < kResults; e++) {
			if (!t->counts[s][e])
				continue;
			if (!any)
				std::printf("  %-15s", kSlotNames[s]);
			any = true;
			std::printf(" %s:%u", e ? strerrorname_np(e) ? strerrorname_np(e) : "?" : "ok",
				    t->counts[s][e]);
		}
		if (any)
			std::printf("\n");
	}
	return failed;
}
