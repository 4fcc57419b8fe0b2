// Runs in the qemu bed with ptmotor.ko and the simulated chip loaded and
// configured: the period of the pumps' counter polls while other processes
// keep the CPU busy, taken from the chip's frame timestamps, and the cost of
// one poll (four register reads) through the SPI core.
//
// usage: motor_bench [SECONDS [SPINNERS]]   (default 20 s, 4 spinning processes)
#include <ptmotor/ptmotor.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kDebug = "/sys/kernel/debug/tmi8150b/";
constexpr double kTargetMs = 40, kSlackMs = 2;

struct Axis {
	const char* name;
	unsigned base;	// first register of the axis block on the simulated chip
	unsigned long move, kick;
};
const Axis kAxes[] = {
	{"pan", 0x10, MOTOR_IOC_PAN_MOVE, MOTOR_IOC_PAN_KICK},
	{"tilt", 0x20, MOTOR_IOC_TILT_MOVE, MOTOR_IOC_TILT_KICK},
};

double now_s()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

bool put(const std::string& path, const std::string& text)
{
	int fd = open(path.c_str(), O_WRONLY);
	if (fd < 0)
		return false;
	bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
	close(fd);
	return ok;
}

std::string slurp(const std::string& path)
{
	std::ifstream in(path);
	std::stringstream s;
	s << in.rdbuf();
	return s.str();
}

struct Read {
	uint64_t ns;
	unsigned addr;
};

// One axis's register reads in the frame log, oldest first.
std::vector<Read> reads_of(const std::string& log, unsigned base)
{
	std::vector<Read> out;
	std::istringstream in(log);
	std::string line;
	while (std::getline(in, line)) {
		unsigned long long ns;
		unsigned addr, value;
		if (sscanf(line.c_str(), "%llu R %x %x", &ns, &addr, &value) == 3 && addr >= base &&
		    addr < base + 10)
			out.push_back({ns, addr});
	}
	return out;
}

struct Polls {
	std::vector<double> start_ms;	// first read of each counter read-back
	std::vector<double> span_us;	// first to fourth read
};

// A counter read-back is CUR_CYCLE_L, CUR_CYCLE_H, CUR_PHASE_L, PHASE_H.
Polls polls_of(const std::vector<Read>& r, unsigned base)
{
	Polls p;
	for (size_t i = 0; i + 3 < r.size(); i++) {
		if (r[i].addr == base + 4 && r[i + 1].addr == base + 5 && r[i + 2].addr == base + 3 &&
		    r[i + 3].addr == base + 9) {
			p.start_ms.push_back(r[i].ns / 1e6);
			p.span_us.push_back((r[i + 3].ns - r[i].ns) / 1e3);
			i += 3;
		}
	}
	return p;
}

double percentile(std::vector<double> v, double q)
{
	if (v.empty())
		return 0;
	std::sort(v.begin(), v.end());
	size_t rank = size_t(q * v.size() + 0.999999);
	return v[std::min(v.size() - 1, rank ? rank - 1 : 0)];
}

[[noreturn]] void spin()
{
	for (unsigned long x = 0;; x++)
		asm volatile("" : "+r"(x));
}

} // namespace

int main(int argc, char** argv)
{
	int seconds = argc > 1 ? atoi(argv[1]) : 20;
	int spinners = argc > 2 ? atoi(argv[2]) : 4;
	if (seconds < 2 || spinners < 0) {
		fprintf(stderr, "usage: motor_bench [SECONDS [SPINNERS]]\n");
		return 2;
	}
	int fd = open("/dev/motor", O_RDWR);
	motor_config c;
	motor_pos_info pos;
	if (fd < 0 || ioctl(fd, MOTOR_IOC_GET_CONFIG, &c) != 0 || ioctl(fd, MOTOR_IOC_GET_POS, &pos) != 0) {
		fprintf(stderr, "motor_bench: /dev/motor is not there or not configured: %s\n",
			strerror(errno));
		return 1;
	}

	// Each axis crosses its whole range at the speed that takes `seconds`.
	const motor_axis_spec* spec[2] = {&c.pan_spec, &c.tilt_spec};
	int from[2] = {pos.pan_pos, pos.tilt_pos};
	motor_move_arg moves[2];
	for (int a = 0; a < 2; a++) {
		int lo = spec[a]->min_steps, hi = spec[a]->max_steps;
		int to = from[a] - lo < hi - from[a] ? hi : lo;
		int speed = std::max(1, std::abs(to - from[a]) / seconds);
		moves[a] = {std::min(speed, spec[a]->max_speed), to, 0};
	}

	if (!put(kDebug + "frames", "x")) {
		fprintf(stderr, "motor_bench: cannot clear the simulated chip's frame log\n");
		return 1;
	}
	std::vector<pid_t> load;
	for (int i = 0; i < spinners; i++) {
		pid_t p = fork();
		if (p == 0)
			spin();
		if (p > 0)
			load.push_back(p);
	}
	double t0 = now_s();
	bool ok = true;
	for (int a = 0; a < 2; a++)
		ok = ok && ioctl(fd, kAxes[a].move, &moves[a]) == 0 && ioctl(fd, kAxes[a].kick, 0) == 0;
	// Both moves are over when both axes report idle; bounded in case the
	// driver never ends one.
	double limit = t0 + 10.0 * seconds + 60;
	while (ok && now_s() < limit) {
		if (ioctl(fd, MOTOR_IOC_GET_POS, &pos) != 0)
			ok = false;
		else if (pos.pan_speed == MOTOR_SPEED_NONE && pos.tilt_speed == MOTOR_SPEED_NONE)
			break;
		usleep(100000);
	}
	double elapsed = now_s() - t0;
	for (pid_t p : load)
		kill(p, SIGKILL);
	for (pid_t p : load)
		waitpid(p, nullptr, 0);
	if (!ok || pos.pan_speed != MOTOR_SPEED_NONE || pos.tilt_speed != MOTOR_SPEED_NONE) {
		fprintf(stderr, "motor_bench: the moves did not run to their end\n");
		return 1;
	}

	std::string log = slurp(kDebug + "frames");
	std::vector<double> all, spans;
	printf("motor_bench: pump poll period, %d spinning processes on the guest's CPU, "
	       "moves of %.1f s\n", spinners, elapsed);
	for (int a = 0; a < 2; a++) {
		Polls p = polls_of(reads_of(log, kAxes[a].base), kAxes[a].base);
		// The first read-back is the latch before the move, the last the
		// read after its stop: neither is a poll interval.
		std::vector<double> iv;
		for (size_t i = 2; i + 1 < p.start_ms.size(); i++)
			iv.push_back(p.start_ms[i] - p.start_ms[i - 1]);
		printf("  %-4s speed %4d, %4zu intervals: median %6.2f ms  p99 %6.2f ms  min %6.2f ms  "
		       "max %6.2f ms\n", kAxes[a].name, moves[a].speed, iv.size(), percentile(iv, 0.5),
		       percentile(iv, 0.99), percentile(iv, 0), percentile(iv, 1));
		all.insert(all.end(), iv.begin(), iv.end());
		spans.insert(spans.end(), p.span_us.begin(), p.span_us.end());
	}
	double median = percentile(all, 0.5), p99 = percentile(all, 0.99);
	bool met = all.size() >= 20 && std::abs(median - kTargetMs) <= kSlackMs &&
		   p99 <= kTargetMs + kSlackMs;
	printf("  both: median %.2f ms, p99 %.2f ms; target %.0f ms with p99 within %.0f ms: %s\n",
	       median, p99, kTargetMs, kSlackMs, met ? "met" : "MISSED");
	printf("  one poll in the pump, first to fourth read: median %.1f us, p99 %.1f us\n",
	       percentile(spans, 0.5), percentile(spans, 0.99));

	// Four reads through spi_sync, issued by the simulator itself, unloaded.
	const int n = 2000;
	std::string cost;
	unsigned polls = 0;
	unsigned long long ns = 0;
	if (put(kDebug + "poll_cost", std::to_string(n)) &&
	    sscanf((cost = slurp(kDebug + "poll_cost")).c_str(), "polls=%u ns=%llu", &polls, &ns) == 2 &&
	    polls == unsigned(n))
		printf("  one poll through the SPI core (spi_sync, %d polls, no load): %.1f us\n", n,
		       ns / 1e3 / n);
	else
		printf("  poll cost probe failed: %s\n", cost.c_str());
	close(fd);
	return met ? 0 : 1;
}
