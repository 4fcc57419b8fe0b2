// Runs a function or a program in fresh namespaces, so tests can be process 1,
// mount, reboot and use fixed /tmp paths and System V keys without touching
// the machine: new mount (private, own /proc, tmpfs /tmp), IPC, UTS and
// network (only lo, up) namespaces, and a PID namespace on request.
//
// A sandbox with a PID namespace or a root also runs in a user namespace of
// its own: root inside, but without any privilege over this machine (its
// clock, kernel, modules, devices, reboot). Inside, /proc/sys (but for the
// sandbox's own network settings, /proc/sys/net) and /proc/sysrq-trigger are
// read-only, and so is the sandbox's own /sys.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace sandbox {

enum class UserNamespace {
	// Own for a sandbox with a PID namespace or a root. A body with neither,
	// started by root, runs among this machine's processes and on its files
	// anyway, and keeps root's privileges.
	automatic,
	own, // always own: root inside has no privilege over this machine
	// None, when started by root: root inside is this machine's root. Only
	// for a test whose purpose needs a privilege no namespace grants (a
	// debugfs mount); never for a program a person drives.
	machine,
};

// What a sandbox may take of this machine; 0 leaves each unbounded.
struct Limits {
	// Processes and threads of the sandbox's root at once (RLIMIT_NPROC,
	// counted within the sandbox's own user namespace, so the other
	// processes of its id on this machine do not count).
	long processes = 0;
	// Address space of each of its processes, in bytes (RLIMIT_AS).
	long long memory = 0;
	// The largest file it may write, in bytes (RLIMIT_FSIZE).
	long long file_bytes = 0;
	// Size of its own /tmp, in bytes; 0: the kernel's default, half of RAM.
	long long tmp_bytes = 0;
	// Memory of all its processes together, in bytes, with what they
	// write into any tmpfs of theirs: a memory cgroup of its own below
	// this process's one, made and removed by each run. Only started by
	// root where a memory cgroup hierarchy is writable; elsewhere said
	// once on stderr and left unbounded.
	long long memory_total = 0;
};

struct Options {
	// The child becomes process 1 of a new PID namespace.
	bool pid_namespace = false;
	// When set, the child's root becomes this directory (its /proc and /tmp
	// are mounted first); nothing outside it and its binds stays in view.
	// Its /sys is left empty where a sysfs mount with any options can go
	// there, as for a kernel's first process; otherwise a read-only sysfs
	// is mounted on it.
	std::string root;
	// Bind mounts made before the change of root: host path, path inside (relative to root).
	std::vector<std::pair<std::string, std::string>> binds;
	// The child (and its namespace) is killed after this many seconds; 0: never.
	int timeout_seconds = 60;
	UserNamespace user_namespace = UserNamespace::automatic;
	// Root inside is not this machine's root for files either: started by
	// root, it is the unprivileged id confined_id() of this machine, so only
	// what belongs to that id (the root directory, the console) and what is
	// open to everyone is writable. Implies an own user namespace. For a
	// sandbox a person drives.
	bool confined = false;
	// Started by root: user and group id spare_id() inside map to an id of
	// this machine that no account has, so a body can start processes
	// that are not root inside (setresuid). Implies an own user namespace;
	// refused (failed_to_start) when not started by root.
	bool spare_id = false;
	// Only stdin, stdout, stderr and these descriptors pass into the
	// sandbox; every other one this process holds is closed there first,
	// whether or not it is close-on-exec.
	bool close_fds = false;
	std::vector<int> keep_fds;
	Limits limits;
	// With a root, >= 0: the root is a private copy of it on a tmpfs that
	// holds the copy and this many bytes more (and a bounded number of
	// files), made afresh by each run; the directory itself is only read.
	// Started by root, the copy belongs to the sandbox's root.
	long long root_copy_room = -1;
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

// Empty when Limits::memory_total holds for sandboxes of this process;
// otherwise why it does not.
std::string memory_total_unavailable_reason();

// The id of this machine that root inside a confined sandbox is (user and
// group). When this process is root: an id no account has, 2000000000 plus
// this process's pid, so that no two running sandboxes share one; otherwise
// its own.
uid_t confined_id();

// The id inside that Options::spare_id maps.
constexpr uid_t spare_id()
{
	return 1000;
}
// Whether a process of this machine runs as the user id (real, effective or
// saved). A confined id in use belongs to something else.
bool id_has_processes(uid_t id);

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
