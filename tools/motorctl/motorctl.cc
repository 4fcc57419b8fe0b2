// motorctl: drives the pan/tilt head and the IR-cut filter through
// /dev/motor, for people working on the head.
#include "config.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string_view>

namespace {

// Turns a command line into ioctls on the motor device and an exit status. main checks the
// arguments before it opens the device, so a usage error never reaches the driver, and then calls
// the function for the command. Device::call answers with 0 or a negative errno, which the command
// functions turn into a message on stderr and an exit status. Moves and zero runs that are waited
// for go through a second thread, so that the first can listen for Ctrl-C.
constexpr const char *kUsage =
	"usage: motorctl [-d DEVICE] COMMAND [ARGUMENTS]\n"
	"  check FILE                      validate a configuration file only\n"
	"  load FILE                       load the tables and limits of FILE\n"
	"  init FILE                       load FILE and initialise the chip with it\n"
	"  show                            print the configuration in force\n"
	"  move pan|tilt SPEED POSITION [--async]\n"
	"  stop pan|tilt\n"
	"  zero pan|tilt max-first|min-first|DIR [--async]\n"
	"  kick pan|tilt                   start the moves queued with --async\n"
	"  pos                             speeds and positions\n"
	"  zero-state                      zeroing state of each axis\n"
	"  ircut on|off\n"
	"  --help, --version\n"
	"DEVICE defaults to /dev/motor. Moves and zero runs wait until they end\n"
	"unless --async is given; Ctrl-C during a move stops that axis.\n"
	"Exit status: 0 done, 1 failed, 2 usage error, 130 a move stopped by Ctrl-C.\n";

// Each command's line of the usage: the hint after a usage error.
struct Synopsis {
	const char *command, *arguments;
};
// main looks the command up here to set g_command. A command left out of this table would still
// run, but its usage errors would get the general hint.
constexpr Synopsis kSynopses[] = {
	{"check", "FILE"}, {"load", "FILE"}, {"init", "FILE"}, {"show", ""},
	{"move", "pan|tilt SPEED POSITION [--async]"}, {"stop", "pan|tilt"},
	{"zero", "pan|tilt max-first|min-first|DIR [--async]"}, {"kick", "pan|tilt"},
	{"pos", ""}, {"zero-state", ""}, {"ircut", "on|off"},
};
// The command whose arguments are being read, if it is one.
const char *g_command = nullptr;

// INTERRUPTED is 128 + 2, the shell's status for a program ended by SIGINT. Being positive, it
// cannot be confused with the 0 or negative errno that wait_interruptible returns otherwise.
enum { OK = 0, FAILED = 1, USAGE = 2, INTERRUPTED = 130 };

struct Axis {
	const char *name;
	unsigned long move, stop, zero, kick;
};
// kPan and kTilt are told apart by address, as in "&axis == &kPan". Hand them on by pointer or
// reference: a copy of kPan would be taken for tilt.
constexpr Axis kPan = {"pan", MOTOR_IOC_PAN_MOVE, MOTOR_IOC_PAN_STOP, MOTOR_IOC_PAN_ZERO,
		       MOTOR_IOC_PAN_KICK};
constexpr Axis kTilt = {"tilt", MOTOR_IOC_TILT_MOVE, MOTOR_IOC_TILT_STOP, MOTOR_IOC_TILT_ZERO,
			MOTOR_IOC_TILT_KICK};

// fmt may hold at most one %s, which arg fills; a format without it ignores arg. Returns USAGE so
// that main can return the call itself.
int usage_error(const char *fmt, const char *arg = "")
{
	fputs("motorctl: ", stderr);
	fprintf(stderr, fmt, arg);
	fputs("\n", stderr);
	for (const Synopsis &s : kSynopses) {
		if (g_command && !strcmp(g_command, s.command)) {
			fprintf(stderr, "usage: motorctl [-d DEVICE] %s%s%s\n", s.command,
				*s.arguments ? " " : "", s.arguments);
			return USAGE;
		}
	}
	fputs("Try 'motorctl --help' for more information.\n", stderr);
	return USAGE;
}

// A decimal or 0x number that fits 32 bits.
bool to_int(const char *s, int32_t &out)
{
	char *end;
	errno = 0;
	// The base is chosen here because strtoll's base 0 would read "010" as octal 8, where this
	// gives 10. A sign before 0x is refused: "-0x10" is read in base 10 and stops at the 'x', so
	// *end is not zero.
	long long v = strtoll(s, &end, strncmp(s, "0x", 2) == 0 ? 16 : 10);
	if (errno || end == s || *end || v < INT32_MIN || v > INT32_MAX)
		return false;
	out = int32_t(v);
	return true;
}

const Axis *to_axis(const char *s)
{
	if (!strcmp(s, "pan"))
		return &kPan;
	if (!strcmp(s, "tilt"))
		return &kTilt;
	return nullptr;
}

// Owns the file descriptor and closes it when it goes out of scope. Copies are deleted because two
// owners would close it twice. The path is kept as a pointer and must outlive the object.
class Device {
public:
	explicit Device(const char *path) : path_(path) {}
	~Device()
	{
		if (fd_ >= 0)
			close(fd_);
	}
	Device(const Device &) = delete;
	Device &operator=(const Device &) = delete;

	bool open_it()
	{
		fd_ = open(path_, O_RDWR | O_CLOEXEC);
		if (fd_ >= 0)
			return true;
		int e = errno;
		fprintf(stderr, "motorctl: cannot open %s: %s%s\n", path_, strerror(e),
			e == ENOENT || e == ENODEV || e == ENXIO ? " (is the ptmotor module loaded?)"
								 : "");
		return false;
	}
	// 0, or -errno.
	int call(unsigned long cmd, void *arg) const
	{
		return ioctl(fd_, cmd, arg) < 0 ? -errno : 0;
	}
	// For commands that take a number and not a pointer. Callers with nothing to pass write 0L: a
	// plain 0 converts equally well to a pointer, and the call would be ambiguous.
	int call(unsigned long cmd, long value) const
	{
		return ioctl(fd_, cmd, value) < 0 ? -errno : 0;
	}
	// Asks for the positions just to see the answer: -EINVAL is taken to mean that no
	// configuration is loaded. Any other result, even another error, counts as loaded.
	bool loaded() const
	{
		motor_pos_info p;
		return call(MOTOR_IOC_GET_POS, &p) != -EINVAL;
	}
	// On false, errno still holds the reason, which load prints.
	bool config(motor_config &c) const { return call(MOTOR_IOC_GET_CONFIG, &c) == 0; }

private:
	const char *path_;
	int fd_ = -1;
};

// What the driver's answer to a motion command means, on one line.
int refused(const Device &dev, const char *what, int err)
{
	const char *why;
	// err must be a negative errno; callers sort out 0 and INTERRUPTED first.
	switch (err) {
	case -EINVAL:
		if (!dev.loaded())
			why = "not init: no configuration is loaded (run 'motorctl init FILE' first)";
		else
			why = "refused by the driver (out of range, or the chip is not initialised: "
			      "run 'motorctl init FILE')";
		break;
	case -EBUSY:
		why = "busy: all six message slots are taken (queued --async moves run on "
		      "'motorctl kick')";
		break;
	case -EPERM:
		// The driver's own -1: an invalid message, or a failed chip write.
		why = "the driver reported a failure (-1)";
		break;
	case -ETIMEDOUT:
		why = "the axis did not reach its target in time (is the chip moving?)";
		break;
	default:
		fprintf(stderr, "motorctl: %s failed: %s\n", what, strerror(-err));
		return FAILED;
	}
	fprintf(stderr, "motorctl: %s: %s\n", what, why);
	return FAILED;
}

// A synchronous motion command runs on its own thread, so that Ctrl-C can
// send the stop that ends it; the driver's wait cannot be interrupted.
struct Waited {
	// This struct and the argument of the command lie on the stack of the waiting side, which
	// therefore has to join the thread before it returns.
	const Device *dev;
	unsigned long cmd;
	void *arg;
	int result;
	pthread_t waiter;
};

void *run_waited(void *p)
{
	auto *w = static_cast<Waited *>(p);
	// The result is stored before the signal, since the signal tells the waiter that the command
	// has ended. It is aimed at the one thread that has SIGUSR1 blocked and takes it with sigwait.
	w->result = w->dev->call(w->cmd, w->arg);
	pthread_kill(w->waiter, SIGUSR1);
	return nullptr;
}

// The result of the command, or INTERRUPTED once Ctrl-C's stop is done.
int wait_interruptible(const Device &dev, const Axis &axis, unsigned long cmd, void *arg,
		       bool stoppable)
{
	sigset_t set, old;
	sigemptyset(&set);
	sigaddset(&set, SIGINT);
	sigaddset(&set, SIGUSR1);
	// Blocked before pthread_create, because the new thread inherits the mask. A Ctrl-C then stays
	// pending for sigwait instead of ending the process, and a SIGUSR1 sent before sigwait begins
	// is not lost.
	pthread_sigmask(SIG_BLOCK, &set, &old);
	Waited w = {&dev, cmd, arg, 0, pthread_self()};
	pthread_t t;
	if (pthread_create(&t, nullptr, run_waited, &w) != 0) {
		// Without a second thread the command still runs, but no stop is sent on Ctrl-C. The old
		// mask comes back first, so that SIGINT is not left blocked during the call.
		pthread_sigmask(SIG_SETMASK, &old, nullptr);
		return dev.call(cmd, arg);
	}
	int sig = 0;
	sigwait(&set, &sig);
	bool interrupted = sig == SIGINT;
	if (interrupted) {
		// A second Ctrl-C ends motorctl at once.
		sigset_t intr;
		sigemptyset(&intr);
		sigaddset(&intr, SIGINT);
		// main has set SIGINT to its default action, so once it is unblocked in this thread the
		// next one ends the process.
		pthread_sigmask(SIG_UNBLOCK, &intr, nullptr);
		if (stoppable) {
			fprintf(stderr, "motorctl: stopping %s\n", axis.name);
			// Sent from this thread while the other may still be inside its ioctl. If the stop
			// fails, that is reported and the join below still waits for the command.
			int r = dev.call(axis.stop, 0L);
			if (r)
				refused(dev, "stop", r);
		} else {
			fprintf(stderr, "motorctl: a zero run cannot be cut short; waiting for its end\n");
		}
	}
	// w and the argument must stay in place until the thread is done with them. The join also
	// ensures that its SIGUSR1 has been sent, so the check below cannot come too early.
	pthread_join(t, nullptr);
	// The waiter's SIGUSR1 after a Ctrl-C is still pending: take it, or it
	// would end the process once unblocked.
	sigset_t pending, usr1;
	sigpending(&pending);
	// In the normal case the first sigwait has already taken the signal, and a second one would
	// block with nothing to end it; hence the look at what is pending.
	if (sigismember(&pending, SIGUSR1)) {
		sigemptyset(&usr1);
		sigaddset(&usr1, SIGUSR1);
		sigwait(&usr1, &sig);
	}
	pthread_sigmask(SIG_SETMASK, &old, nullptr);
	return interrupted ? INTERRUPTED : w.result;
}

int read_file(const char *path, motor_config &c)
{
	FILE *f = fopen(path, "r");
	if (!f) {
		fprintf(stderr, "motorctl: cannot open %s: %s\n", path, strerror(errno));
		return FAILED;
	}
	motorctl_error err;
	int r = motorctl_parse(f, &c, &err);
	fclose(f);
	if (r == 0)
		return OK;
	if (err.line)
		fprintf(stderr, "motorctl: %s:%d: %s\n", path, err.line, err.text);
	else
		fprintf(stderr, "motorctl: %s: %s\n", path, err.text);
	fprintf(stderr, "motorctl: bad configuration: nothing was sent to the driver\n");
	return FAILED;
}

// Both commands take a record only once per module load; a later one is
// answered with success but copies nothing, so the stored copy tells.
int load(const Device &dev, const char *path, bool init)
{
	motor_config c, stored;
	if (int r = read_file(path, c))
		return r;
	if (int r = dev.call(MOTOR_IOC_LOAD_CONFIG, &c))
		return refused(dev, "load", r);
	// Last, so the stored copy shows which init pairs chip init wrote.
	if (init) {
		if (int r = dev.call(MOTOR_IOC_CHIP_INIT, &c))
			return refused(dev, "chip init", r);
	}
	if (!dev.config(stored)) {
		fprintf(stderr, "motorctl: cannot read the configuration back: %s\n", strerror(errno));
		return FAILED;
	}
	// Success up to here may mean only that the driver kept an earlier record. Loading the same
	// settings again compares equal and so ends in OK.
	if (!motorctl_same(&c, &stored)) {
		fprintf(stderr, "motorctl: %s: refused: another configuration is in force and the "
				"driver takes one only once per module load ('motorctl show' prints it)\n",
			init ? "init" : "load");
		return FAILED;
	}
	return OK;
}

int show(const Device &dev)
{
	motor_config c;
	if (int r = dev.call(MOTOR_IOC_GET_CONFIG, &c)) {
		fprintf(stderr, "motorctl: show failed: %s\n", strerror(-r));
		return FAILED;
	}
	// Printed as a '#' line, which the parser skips.
	if (!dev.loaded())
		puts("# no configuration loaded yet: the record below is what the driver holds");
	motorctl_print(&c, stdout);
	return OK;
}

// Speeds and positions out of range get a message naming the limits; the
// driver only says EINVAL.
bool move_in_range(const Device &dev, const Axis &axis, int32_t speed, int32_t pos)
{
	motor_config c;
	if (!dev.loaded() || !dev.config(c))
		return true;	// the driver's answer will say why
	const motor_axis_spec &s = &axis == &kPan ? c.pan_spec : c.tilt_spec;
	// The driver finds no speed setting for 0: such a move would never start.
	if (speed < 1 || speed > s.max_speed) {
		fprintf(stderr, "motorctl: move: out of range: speed %d, %s takes 1..%d%s\n", speed,
			axis.name, s.max_speed, speed == 0 ? " (0 moves nothing)" : "");
		return false;
	}
	// Both limits are valid targets: with 0 and 3000, position 3000 passes and 3001 does not.
	if (pos < s.min_steps || pos > s.max_steps) {
		fprintf(stderr, "motorctl: move: out of range: position %d, %s takes %d..%d\n", pos,
			axis.name, s.min_steps, s.max_steps);
		return false;
	}
	return true;
}

int move(const Device &dev, const Axis &axis, int32_t speed, int32_t pos, bool async)
{
	if (!move_in_range(dev, axis, speed, pos))
		return FAILED;
	// The last field is 1 for a move that is waited for and 0 for one that is queued.
	motor_move_arg a = {speed, pos, async ? 0 : 1};
	int r = async ? dev.call(axis.move, &a) : wait_interruptible(dev, axis, axis.move, &a, true);
	// INTERRUPTED is already an exit status and must not go to refused, which would read it as an
	// errno.
	if (r == INTERRUPTED)
		return r;
	return r ? refused(dev, "move", r) : OK;
}

// Lets main report a bad direction as a usage error before the device is opened. zero relies on
// this check and does not look at to_int's result again.
bool zero_how_ok(const char *how)
{
	int32_t dir;
	return !strcmp(how, "max-first") || !strcmp(how, "min-first") || to_int(how, dir);
}

int zero(const Device &dev, const Axis &axis, const char *how, bool async)
{
	int32_t dir = 0;
	if (!strcmp(how, "max-first") || !strcmp(how, "min-first")) {
		// The driver runs max first when dir equals the axis zero_dir.
		motor_config c;
		if (!dev.loaded() || !dev.config(c))
			return refused(dev, "zero", -EINVAL);
		int32_t zd = (&axis == &kPan ? c.pan_spec : c.tilt_spec).zero_dir;
		bool max_first = !strcmp(how, "max-first");
		// A value other than zero_dir asks for min first, so a neighbour of it is sent: with
		// zero_dir 1, max-first sends 1 and min-first sends 2. At INT32_MAX the neighbour below is
		// taken, because adding one would overflow.
		dir = max_first ? zd : zd == INT32_MAX ? zd - 1 : zd + 1;
	} else {
		to_int(how, dir);
	}
	motor_zero_arg a = {dir, async ? 0 : 1};
	int r = async ? dev.call(axis.zero, &a) : wait_interruptible(dev, axis, axis.zero, &a, false);
	if (r == INTERRUPTED)
		return r;
	return r ? refused(dev, "zero", r) : OK;
}

int positions(const Device &dev)
{
	motor_pos_info p;
	if (int r = dev.call(MOTOR_IOC_GET_POS, &p))
		return refused(dev, "pos", r);
	const struct {
		const char *name;
		int32_t speed, pos;
	} rows[] = {{"pan", p.pan_speed, p.pan_pos}, {"tilt", p.tilt_speed, p.tilt_pos}};
	for (const auto &row : rows) {
		if (row.speed == MOTOR_SPEED_NONE)
			printf("%-4s position %d idle\n", row.name, row.pos);
		else
			printf("%-4s position %d speed %d\n", row.name, row.pos, row.speed);
	}
	return OK;
}

int zero_state(const Device &dev)
{
	motor_zero_info z;
	if (int r = dev.call(MOTOR_IOC_GET_ZERO, &z)) {
		fprintf(stderr, "motorctl: zero-state failed: %s\n", strerror(-r));
		return FAILED;
	}
	auto text = [](int32_t s) {
		return s == 0 ? "never" : s == 1 ? "requested" : s == 2 ? "done" : "unknown";
	};
	printf("pan  zero %s\ntilt zero %s\n", text(z.pan_zero_state), text(z.tilt_zero_state));
	return OK;
}

int ircut(const Device &dev, const char *state)
{
	// main lets only "on" and "off" through, so what is not "on" is off.
	long v = !strcmp(state, "on") ? 1 : 0;
	int r = dev.call(MOTOR_IOC_IRCUT, v);
	// Not left to refused, whose texts for these codes are written for motion commands.
	if (r == -EPERM) {
		fprintf(stderr, "motorctl: ircut: the IR-cut pulse failed: a write to the chip failed\n");
		return FAILED;
	}
	if (r == -EINVAL) {
		fprintf(stderr, "motorctl: ircut: refused: the chip is not initialised (run "
				"'motorctl init FILE')\n");
		return FAILED;
	}
	if (r) {
		fprintf(stderr, "motorctl: ircut failed: %s\n", strerror(-r));
		return FAILED;
	}
	return OK;
}

} // namespace

int main(int argc, char **argv)
{
	// Process 1 starts everything with SIGINT ignored; Ctrl-C must work here.
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = SIG_DFL;
	sigaction(SIGINT, &sa, nullptr);

	const char *device = "/dev/motor";
	int i = 1;
	if (i < argc && (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h") ||
			 !strcmp(argv[i], "help"))) {
		fputs(kUsage, stdout);
		return OK;
	}
	if (i < argc && !strcmp(argv[i], "--version")) {
		puts("motorctl " PLINTH_VERSION);
		return OK;
	}
	if (i < argc && !strcmp(argv[i], "-d")) {
		if (i + 1 >= argc)
			return usage_error("-d needs a device path");
		device = argv[i + 1];
		i += 2;
	}
	if (i >= argc)
		return usage_error("no command given");
	// Options come before the command. A dash after it is left to the argument checks, so a
	// position such as -200 works.
	if (argv[i][0] == '-')
		return usage_error("bad option '%s'", argv[i]);
	std::string_view cmd = argv[i++];
	for (const Synopsis &s : kSynopses)
		if (cmd == s.command)
			g_command = s.command;
	char **args = argv + i;
	int nargs = argc - i;
	bool async = false;
	// Recognised in last place only. Elsewhere it counts as an ordinary argument, so "move --async
	// pan 10 200" fails with four arguments where three are wanted.
	if (nargs > 0 && !strcmp(args[nargs - 1], "--async")) {
		async = true;
		nargs--;
	}
	auto want = [&](int n) { return nargs == n; };

	const Axis *axis = nullptr;
	int32_t speed = 0, pos = 0;
	if (cmd == "check" || cmd == "load" || cmd == "init") {
		if (!want(1) || async)
			return usage_error("%s takes one FILE", argv[i - 1]);
	} else if (cmd == "move" || cmd == "stop" || cmd == "zero" || cmd == "kick") {
		int n = cmd == "move" ? 3 : cmd == "zero" ? 2 : 1;
		// The count has to be checked first, as args[0] to args[2] are read below on the strength
		// of it.
		if (!want(n))
			return usage_error("wrong number of arguments for %s", argv[i - 1]);
		if (async && cmd != "move" && cmd != "zero")
			return usage_error("--async does not go with %s", argv[i - 1]);
		if (!(axis = to_axis(args[0])))
			return usage_error("axis must be pan or tilt, not '%s'", args[0]);
		if (cmd == "move" && !to_int(args[1], speed))
			return usage_error("move: bad speed '%s'", args[1]);
		if (cmd == "move" && !to_int(args[2], pos))
			return usage_error("move: bad position '%s'", args[2]);
		if (cmd == "zero" && !zero_how_ok(args[1]))
			return usage_error("zero: direction must be max-first, min-first or a number, "
					   "not '%s'", args[1]);
	} else if (cmd == "show" || cmd == "pos" || cmd == "zero-state") {
		if (!want(0) || async)
			return usage_error("%s takes no arguments", argv[i - 1]);
	} else if (cmd == "ircut") {
		// want(1) stands first so that args[0] exists; two nonzero strcmp results mean that it is
		// neither word.
		if (!want(1) || async || (strcmp(args[0], "on") && strcmp(args[0], "off")))
			return usage_error("ircut takes on or off");
	} else {
		return usage_error("unknown command '%s'", argv[i - 1]);
	}

	// Handled before the device is opened, so a file can be checked where there is no driver.
	if (cmd == "check") {
		motor_config c;
		int r = read_file(args[0], c);
		if (r == OK)
			printf("%s: good\n", args[0]);
		return r;
	}

	Device dev(device);
	if (!dev.open_it())
		return FAILED;
	if (cmd == "load" || cmd == "init")
		return load(dev, args[0], cmd == "init");
	if (cmd == "show")
		return show(dev);
	if (cmd == "move")
		return move(dev, *axis, speed, pos, async);
	if (cmd == "zero")
		return zero(dev, *axis, args[1], async);
	if (cmd == "stop") {
		int r = dev.call(axis->stop, 0L);
		return r ? refused(dev, "stop", r) : OK;
	}
	if (cmd == "kick") {
		int r = dev.call(axis->kick, 0L);
		return r ? refused(dev, "kick", r) : OK;
	}
	if (cmd == "pos")
		return positions(dev);
	if (cmd == "zero-state")
		return zero_state(dev);
	// Only ircut is left here: unknown commands have been turned away above and the others have
	// returned.
	return ircut(dev, args[0]);
}
