// Runs a function or a program in fresh namespaces, so tests can be process 1,
// mount, reboot and use fixed /tmp paths and System V keys without touching
// the machine: new mount (private, own /proc, tmpfs /tmp), IPC, UTS and
// network (only lo, up) namespaces, and a PID namespace on request.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace sandbox {

struct Options {
	// The child becomes process 1 of a new PID namespace.
	bool pid_namespace = false;
	// When set, the child is chrooted here after /proc and /tmp are mounted inside it.
	std::string root;
	// Bind mounts made before the chroot: host path, path inside (relative to root).
	std::vector<std::pair<std::string, std::string>> binds;
	// The child (and its namespace) is killed after this many seconds; 0: never.
	int timeout_seconds = 60;
};

enum class End {
	exited,          // status: exit code
	signaled,        // status: signal number
	rebooted,        // process 1 of the PID namespace called reboot(RB_AUTOBOOT)
	powered_off,     // process 1 called reboot(RB_POWER_OFF)
	timed_out,       // killed after timeout_seconds
	failed_to_start, // reason says why
};

struct Result {
	End end = End::failed_to_start;
	int status = 0;
	std::string reason;

	bool ok() const { return end == End::exited && status == 0; }
	std::string describe() const;
};

// Empty when this process can create sandboxes; otherwise the reason it cannot.
std::string unavailable_reason();

// A tree checked out or built under /tmp would vanish behind the sandbox's own
// /tmp, so the directory directly under /tmp that holds this program (or the
// working directory) stays in view there, bound from the host. "" when none.
std::string kept_tmp_dir();

// Runs body in a forked child inside the sandbox; its return value is the exit code.
// The sandbox is killed if the calling thread ends first. Outside a PID
// namespace the body must never call reboot(): that would reboot the machine.
Result run(const Options &options, const std::function<int()> &body);

// Runs argv[0] (looked up in PATH inside the sandbox) with its arguments.
Result run_program(const Options &options, const std::vector<std::string> &argv);

} // namespace sandbox
