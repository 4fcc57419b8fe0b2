// Short-lived members throw frames at the message network on unit 30 for a
// while: each binds a port (its pid, a random one or one the kernel picks),
// may join groups, sends a burst of frames (well-formed ones with random
// events, targets and payloads, and ones broken in the envelope, the header,
// the length or the check value), reads what came back and ends, with or
// without a goodbye. Several run at once; new ones keep coming until the
// time is up. With --selftest the kernel-side test module takes part: its
// callback counts some events, sends others on, and it sends to members.
// Prints the tallies; exits 1 if a member crashed or could not be ended.
//
// usage: vela_storm SECONDS MEMBERS SEED [--selftest] [--self-chain]
// --self-chain lets the kernel callback send the very event it is handling
// (it does so inside the sender's own send, again and again).
#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <kvela/frame.h>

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
};

double now()
{
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec + t.tv_nsec / 1e9;
}

// Events the kernel-side module counts, and the ones it is told about.
constexpr uint16_t kCounted = 100, kCountedNum = 8;
const char kCtl[] = "/sys/kernel/debug/kvela_selftest/ctl";

struct Tally {
	unsigned members, sent, refused, broken, received, byes;
};

uint16_t random_event(Rng &rng)
{
	static const uint16_t known[] = {SYS_EVENT_LIST, SYS_EVENT_BYE, SYS_EVENT_HELLO,
		MSG_EVENT_LOG_RECORD, MSG_EVENT_PROCESS_ACTION, MSG_EVENT_STREAM_STATE,
		MSG_EVENT_MODULE_QUERY, MSG_EVENT_MODULE_REPLY, MSG_EVENT_RECOVERY_REG,
		MSG_EVENT_EXCEPTION, MSG_EVENT_EXCEPTION_NOTICE, MSG_EVENT_UPGRADE_LOCK};
	switch (rng.below(4)) {
	case 0:
		return known[rng.below(sizeof(known) / sizeof(known[0]))];
	case 1:
		return static_cast<uint16_t>(kCounted + rng.below(kCountedNum));
	case 2:
		return static_cast<uint16_t>(rng.below(40));
	default:
		return static_cast<uint16_t>(rng.next());
	}
}

uint32_t random_port(Rng &rng, uint32_t own)
{
	switch (rng.below(5)) {
	case 0:
		return 0;
	case 1:
		return own;
	case 2:
		return static_cast<uint32_t>(getppid()) + rng.below(64);
	case 3:
		return 70000 + rng.below(16);
	default:
		return rng.next();
	}
}

// Reads what has come, and what comes within `ms` milliseconds.
void drain(int fd, int ms, Tally *t)
{
	alignas(4) static uint8_t in[MSG_ENVELOPE_SIZE + MSG_FRAME_MAX + 64];
	double until = now() + ms / 1000.0;
	for (;;) {
		while (recv(fd, in, sizeof(in), MSG_DONTWAIT) > 0)
			__atomic_add_fetch(&t->received, 1, __ATOMIC_RELAXED);
		int left = static_cast<int>((until - now()) * 1000);
		if (left <= 0)
			return;
		pollfd p = {fd, POLLIN, 0};
		poll(&p, 1, left);
	}
}

void member(Rng rng, Tally *t)
{
	int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK, MSG_NETLINK_UNIT);
	if (fd < 0)
		_exit(0);	// the module may be on its way out
	sockaddr_nl a{};
	a.nl_family = AF_NETLINK;
	switch (rng.below(3)) {
	case 0:
		a.nl_pid = static_cast<uint32_t>(getpid());
		break;
	case 1:
		a.nl_pid = 70000 + rng.below(16);	// others may hold it
		break;
	default:
		a.nl_pid = 0;	// the kernel picks
	}
	if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0)
		_exit(0);
	socklen_t alen = sizeof(a);
	getsockname(fd, reinterpret_cast<sockaddr *>(&a), &alen);
	uint32_t own = a.nl_pid;
	for (unsigned g = rng.below(3); g; g--) {
		int group = 1 + static_cast<int>(rng.below(32));
		setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof(group));
	}
	__atomic_add_fetch(&t->members, 1, __ATOMIC_RELAXED);
	alignas(4) static uint8_t buf[MSG_ENVELOPE_SIZE + MSG_FRAME_MAX + 64];
	alignas(4) static uint8_t payload[MSG_MAX_PAYLOAD + 16];
	for (unsigned n = 1 + rng.below(40); n; n--) {
		uint16_t event = random_event(rng);
		size_t len = rng.below(8) == 0 ? rng.below(MSG_MAX_PAYLOAD + 1) : rng.below(300);
		for (size_t i = 0; i < len; i++)
			payload[i] = static_cast<uint8_t>(rng.next());
		if (event == SYS_EVENT_LIST && rng.below(2)) {
			// A list that names counted events, so frames come back.
			len = 4 * (1 + rng.below(6));
			for (size_t i = 0; i < len; i += 4) {
				uint32_t id = kCounted + rng.below(kCountedNum + 4);
				std::memcpy(payload + i, &id, 4);
			}
		}
		uint32_t source = rng.below(8) ? own : random_port(rng, own);
		uint32_t target = random_port(rng, own);
		int size = msg_frame_build(buf + MSG_ENVELOPE_SIZE, sizeof(buf) - MSG_ENVELOPE_SIZE,
					   source, target, event, payload, len);
		if (size < 0)
			continue;
		msg_envelope env = {static_cast<uint32_t>(size), MSG_NETLINK_TYPE, 0, 0, own};
		size_t total = MSG_ENVELOPE_SIZE + size;
		bool broken = rng.below(4) == 0;
		if (broken) {
			switch (rng.below(6)) {
			case 0:	// a byte anywhere in the frame
				buf[MSG_ENVELOPE_SIZE + rng.below(size)] ^= static_cast<uint8_t>(1 + rng.below(255));
				break;
			case 1:	// cut short
				total = MSG_ENVELOPE_SIZE + rng.below(size);
				break;
			case 2:	// the envelope says otherwise
				env.len = rng.below(2) ? rng.next() : static_cast<uint32_t>(size) + rng.below(64) - 32;
				break;
			case 3:
				env.type = static_cast<uint16_t>(rng.next());
				env.flags = static_cast<uint16_t>(rng.next());
				break;
			case 4:	// another sender's id
				env.pid = random_port(rng, own);
				break;
			default: {	// the payload length field
				uint16_t l = static_cast<uint16_t>(rng.next());
				std::memcpy(buf + MSG_ENVELOPE_SIZE + 18, &l, 2);
			}
			}
		}
		std::memcpy(buf, &env, sizeof(env));
		// Mostly to the kernel; some to groups (the kernel gets a copy) or
		// straight to a port, as members do among themselves.
		sockaddr_nl to{};
		to.nl_family = AF_NETLINK;
		switch (rng.below(5)) {
		case 0:
			to.nl_groups = 1u << rng.below(32);
			break;
		case 1:
			to.nl_pid = random_port(rng, own);
			break;
		}
		ssize_t r = sendto(fd, buf, total, 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
		__atomic_add_fetch(r == static_cast<ssize_t>(total) ? &t->sent : &t->refused, 1,
				   __ATOMIC_RELAXED);
		if (broken)
			__atomic_add_fetch(&t->broken, 1, __ATOMIC_RELAXED);
		drain(fd, rng.below(4) ? 0 : 5, t);
	}
	// The kernel answers from its own thread: some stay to read the answers.
	drain(fd, rng.below(2) ? 0 : 50, t);
	if (rng.below(2)) {
		int size = msg_frame_build(buf + MSG_ENVELOPE_SIZE, sizeof(buf) - MSG_ENVELOPE_SIZE,
					   own, 0, SYS_EVENT_BYE, nullptr, 0);
		msg_envelope env = {static_cast<uint32_t>(size), MSG_NETLINK_TYPE, 0, 0, own};
		std::memcpy(buf, &env, sizeof(env));
		sockaddr_nl to{};
		to.nl_family = AF_NETLINK;
		sendto(fd, buf, MSG_ENVELOPE_SIZE + size, 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
		__atomic_add_fetch(&t->byes, 1, __ATOMIC_RELAXED);
	}
	// Half go without closing: the process's end releases the port.
	if (rng.below(2))
		close(fd);
	_exit(0);
}

// One command to the kernel-side module; its answer is not needed here.
void selftest(const char *cmd)
{
	int fd = open(kCtl, O_RDWR);
	if (fd < 0)
		return;
	if (write(fd, cmd, std::strlen(cmd)) > 0) {
		char answer[128];
		(void)!read(fd, answer, sizeof(answer));
	}
	close(fd);
}

void kernel_side(Rng &rng, bool self_chain)
{
	char cmd[96];
	unsigned ev = kCounted + rng.below(kCountedNum);
	switch (rng.below(6)) {
	case 0:
		std::snprintf(cmd, sizeof(cmd), "attach %u", ev);
		break;
	case 1:
		std::snprintf(cmd, sizeof(cmd), "detach %u", ev);
		break;
	case 2:
		std::snprintf(cmd, sizeof(cmd), "send %u %u", rng.below(2) ? ev : random_event(rng),
			      rng.below(600));
		break;
	case 3:
		std::snprintf(cmd, sizeof(cmd), "sendto %u %u %u", ev,
			      static_cast<unsigned>(getpid()) + rng.below(64), rng.below(600));
		break;
	case 4: {
		unsigned to = kCounted + rng.below(kCountedNum);
		if (to == ev && !self_chain)
			to = kCounted + (ev - kCounted + 1) % kCountedNum;
		std::snprintf(cmd, sizeof(cmd), "chain %u %u", ev, to);
		break;
	}
	default:
		std::snprintf(cmd, sizeof(cmd), "pushlog %u %u", rng.below(8), rng.below(300));
	}
	selftest(cmd);
}

}  // namespace

int main(int argc, char **argv)
{
	if (argc < 4) {
		std::fprintf(stderr, "usage: vela_storm SECONDS MEMBERS SEED [--selftest] [--self-chain]\n");
		return 2;
	}
	double seconds = std::atof(argv[1]);
	int width = std::atoi(argv[2]);
	uint64_t seed = std::strtoull(argv[3], nullptr, 0);
	bool with_selftest = false, self_chain = false;
	for (int i = 4; i < argc; i++) {
		if (!std::strcmp(argv[i], "--selftest"))
			with_selftest = true;
		else if (!std::strcmp(argv[i], "--self-chain"))
			self_chain = true;
	}
	width = width < 1 ? 1 : width > 32 ? 32 : width;
	Rng rng{seed * 0x9E3779B97F4A7C15ull + 1};
	auto *t = static_cast<Tally *>(mmap(nullptr, sizeof(Tally), PROT_READ | PROT_WRITE,
					    MAP_SHARED | MAP_ANONYMOUS, -1, 0));
	if (t == MAP_FAILED)
		return 2;
	std::memset(t, 0, sizeof(*t));
	pid_t pids[32] = {};
	double started[32] = {};
	int failed = 0;
	unsigned spawned = 0;
	double until = now() + seconds;
	for (;;) {
		bool time_left = now() < until;
		bool running = false;
		for (int i = 0; i < width; i++) {
			if (pids[i]) {
				int status;
				pid_t r = waitpid(pids[i], &status, WNOHANG);
				if (r == pids[i]) {
					if (!WIFEXITED(status) || WEXITSTATUS(status)) {
						std::printf("vela_storm: member %d ended with status %#x\n",
							    pids[i], status);
						failed = 1;
					}
					pids[i] = 0;
				} else if (now() - started[i] > 60) {
					std::printf("vela_storm: member %d still running after 60 s\n", pids[i]);
					kill(pids[i], SIGKILL);
					waitpid(pids[i], &status, 0);
					pids[i] = 0;
					failed = 1;
				}
			}
			if (!pids[i] && time_left) {
				Rng child{rng.s ^ (static_cast<uint64_t>(++spawned) << 32)};
				rng.next();
				pid_t p = fork();
				if (p == 0)
					member(child, t);
				pids[i] = p > 0 ? p : 0;
				started[i] = now();
			}
			running |= pids[i] != 0;
		}
		if (!time_left && !running)
			break;
		if (with_selftest && time_left)
			kernel_side(rng, self_chain);
		usleep(2000);
	}
	if (with_selftest) {
		// Nothing of the module's stays in the network: it can be unloaded.
		char cmd[32];
		selftest("chain 0 0");
		for (unsigned e = kCounted; e < kCounted + kCountedNum; e++) {
			std::snprintf(cmd, sizeof(cmd), "detach %u", e);
			selftest(cmd);
		}
	}
	std::printf("vela_storm: seed %llu, %.0f s: %u members, %u frames sent (%u broken), "
		    "%u refused, %u received, %u goodbyes%s\n",
		    static_cast<unsigned long long>(seed), seconds, t->members, t->sent, t->broken,
		    t->refused, t->received, t->byes, with_selftest ? ", kernel side on" : "");
	return failed;
}
