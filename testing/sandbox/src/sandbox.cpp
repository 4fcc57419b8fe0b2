#include <sandbox/sandbox.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <exception>
#include <initializer_list>
#include <iostream>
#include <mutex>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/keyctl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace sandbox {
namespace {

// Sent by the children over the report pipe. A record is smaller than
// PIPE_BUF, so it is written whole and records never interleave.
enum Kind : int {
	setup_failed = 1,  // err and what say which step failed
	pid_one_ended = 2, // status is process 1's wait status
	pid_one_timed_out = 3,
};

struct Report {
	int kind;
	int err;
	int status;
	char what[244];
};

enum class Mode {
	plain,          // this machine's root, no user namespace
	user_namespace, // first a user namespace, whose ids the parent maps
};

// Root inside a confined sandbox started by root: this base plus the pid of
// the process that starts it, an id that no account of this machine has
// (pid_max is at most 2^22, so it stays below 2^31).
constexpr uid_t confined_host_base = 2000000000;

// What Options::spare_id maps spare_id() to: below the confined ids, and
// apart for each process that starts sandboxes, so no account and no other
// sandbox has it.
constexpr uid_t spare_host_base = 1900000000;
uid_t spare_host_id()
{
	return spare_host_base + static_cast<uid_t>(getpid());
}

// Descriptors the child keeps: 0-2, its own pipes and the caller's.
constexpr size_t max_kept_fds = 32;

// A process 1 that overruns its time is killed by its own parent; the test
// process waits this much longer before killing that parent instead.
constexpr long long pid_one_grace_ms = 5000;

// Everything the child needs, made before fork so the child need not allocate.
struct Plan {
	Mode mode;
	bool pid_namespace;
	bool take_mapped_ids; // the map names another id than ours: become root inside
	bool vault;           // see build_vault()
	long long deadline_ms; // CLOCK_MONOTONIC; 0: none
	pid_t parent;
	int report_fd;
	int mapping_wanted_fd; // child to parent: the user namespace exists
	int mapping_done_fd;   // parent to child: its ids are mapped
	const char *proc_dir;
	const char *tmp_dir;
	const char *sys_dir;
	const char *vault_proc;
	const char *vault_sys;
	const char *read_only[2]; // under proc_dir
	const char *own_settings; // proc_dir/sys/net: this network namespace's
	const char *kept_tmp; // nullptr, or a directory of the host's /tmp to keep in view
	const char *root; // nullptr: no chroot
	const std::vector<std::pair<const char *, const char *>> *binds;
	int *bind_fds; // one per bind, filled in the child
	bool close_fds;
	int kept_fds[max_kept_fds]; // ascending
	size_t kept_count;
	Limits limits;
	int cgroup_procs_fd;      // -1: stays in ours
	const char *tmp_options;  // for the sandbox's /tmp
	const char *copy_options; // nullptr: the root is used as it is
	uid_t copy_owner;         // (uid_t)-1: whoever makes the copy
	uid_t host_id;            // the id of this machine that root inside is
	const std::function<int()> *body; // either this
	char *const *argv;                // or this
};

long long now_ms()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void send_report(int fd, const Report &r)
{
	ssize_t n;
	do
		n = write(fd, &r, sizeof r);
	while (n < 0 && errno == EINTR);
}

[[noreturn]] void fail(const Plan &plan, int err, std::initializer_list<const char *> what)
{
	Report r{};
	r.kind = setup_failed;
	r.err = err;
	size_t n = 0;
	for (const char *part : what)
		for (; *part && n + 1 < sizeof r.what; ++part)
			r.what[n++] = *part;
	send_report(plan.report_fd, r);
	_exit(127);
}

int write_file(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY | O_CLOEXEC);
	if (fd < 0)
		return errno;
	size_t len = strlen(text);
	int err = write(fd, text, len) == static_cast<ssize_t>(len) ? 0 : errno;
	close(fd);
	return err;
}

// Waits for a child until deadline_ms (0: no deadline). Returns 1 when it
// ended (status filled in), 0 on timeout, -1 on error.
int wait_until(pid_t pid, long long deadline_ms, int *status)
{
	int pidfd = -1;
#ifdef SYS_pidfd_open
	pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#endif
	long long nap_ms = 1;
	int result;
	for (;;) {
		pid_t r = waitpid(pid, status, WNOHANG);
		if (r == pid) {
			result = 1;
			break;
		}
		if (r < 0 && errno != EINTR) {
			result = -1;
			break;
		}
		long long left = deadline_ms ? deadline_ms - now_ms() : 1000;
		if (left <= 0) {
			result = 0;
			break;
		}
		if (pidfd >= 0) {
			pollfd p = {pidfd, POLLIN, 0};
			poll(&p, 1, static_cast<int>(left < 1000 ? left : 1000));
		} else {
			// No pidfd (old kernel or emulator): poll with a growing nap.
			long long ms = nap_ms < left ? nap_ms : left;
			timespec ts = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
			nanosleep(&ts, nullptr);
			if (nap_ms < 20)
				nap_ms *= 2;
		}
	}
	if (pidfd >= 0)
		close(pidfd);
	return result;
}

pid_t reap(pid_t pid, int *status)
{
	pid_t r;
	do
		r = waitpid(pid, status, 0);
	while (r < 0 && errno == EINTR);
	return r;
}

// Dies with SIGKILL when the parent does; fails if it is already gone.
void follow_parent(const Plan &plan)
{
	if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
		fail(plan, errno, {"prctl(PR_SET_PDEATHSIG)"});
	if (getppid() != plan.parent)
		_exit(127);
}

// Closes every descriptor but the kept ones: what the caller holds (a
// directory, a file of this machine) must not reach the sandbox, close-on-exec
// or not, since a body runs without an exec.
void close_other_fds(const Plan &plan)
{
	unsigned first = 0;
	for (size_t i = 0; i <= plan.kept_count; ++i) {
		unsigned last = i < plan.kept_count ? static_cast<unsigned>(plan.kept_fds[i]) : ~0U;
		if (last > first) {
			unsigned to = i < plan.kept_count ? last - 1 : ~0U;
			if (syscall(SYS_close_range, first, to, 0) != 0) {
				if (errno != ENOSYS && errno != EINVAL)
					fail(plan, errno, {"close_range"});
				// An older kernel: one by one, up to the limit.
				rlimit nofile{};
				getrlimit(RLIMIT_NOFILE, &nofile);
				unsigned end = nofile.rlim_cur < to ? static_cast<unsigned>(nofile.rlim_cur) : to;
				for (unsigned fd = first; fd <= end && fd != ~0U; ++fd)
					close(static_cast<int>(fd));
			}
		}
		if (i < plan.kept_count)
			first = static_cast<unsigned>(plan.kept_fds[i]) + 1;
	}
}

// A session keyring of its own, empty: the caller's keys stay out of reach.
void join_own_keyring(const Plan &plan)
{
	if (syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) < 0 && errno != ENOSYS)
		fail(plan, errno, {"join a session keyring of its own"});
}

int copy_file(int src_dir, int dst_dir, const char *name, mode_t mode)
{
	static char buf[65536]; // the child's own; nothing else copies there
	int in = openat(src_dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
	if (in < 0)
		return errno;
	int out = openat(dst_dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0700);
	int err = out < 0 ? errno : 0;
	while (!err) {
		ssize_t n = read(in, buf, sizeof buf);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			err = n < 0 ? errno : 0;
			break;
		}
		for (ssize_t done = 0; done < n && !err;) {
			ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
			if (w < 0 && errno != EINTR)
				err = errno;
			else if (w > 0)
				done += w;
		}
	}
	close(in);
	if (out >= 0)
		close(out);
	return err;
}

// Gives an entry its owner and mode bits, in that order: a change of owner
// clears the set-id bits.
int settle(int dir, const char *name, bool link, mode_t mode, uid_t owner)
{
	if (owner != static_cast<uid_t>(-1) &&
	    fchownat(dir, name, owner, static_cast<gid_t>(owner), AT_SYMLINK_NOFOLLOW) != 0)
		return errno;
	if (!link && fchmodat(dir, name, mode & 07777, 0) != 0)
		return errno;
	return 0;
}

// Copies the tree of src into dst: directories, files and symbolic links
// (nothing else belongs in an image). Allocates nothing. Returns 0 or an
// errno value, with the entry that failed in *what.
int copy_tree(int src, int dst, uid_t owner, int depth, const char **what)
{
	if (depth > 32)
		return ELOOP;
	alignas(8) char entries[4096];
	for (;;) {
		long n = syscall(SYS_getdents64, src, entries, sizeof entries);
		if (n < 0)
			return errno;
		if (n == 0)
			return 0;
		for (long off = 0; off < n;) {
			auto *d = reinterpret_cast<struct dirent64 *>(entries + off);
			off += d->d_reclen;
			const char *name = d->d_name;
			if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
				continue;
			*what = name;
			struct stat st;
			if (fstatat(src, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
				return errno;
			int err = 0;
			if (S_ISDIR(st.st_mode)) {
				if (mkdirat(dst, name, 0700) != 0)
					return errno;
				int from = openat(src, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
				int to = openat(dst, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
				err = from < 0 || to < 0 ? errno : copy_tree(from, to, owner, depth + 1, what);
				if (from >= 0)
					close(from);
				if (to >= 0)
					close(to);
			} else if (S_ISREG(st.st_mode)) {
				err = copy_file(src, dst, name, st.st_mode);
			} else if (S_ISLNK(st.st_mode)) {
				char target[4096];
				ssize_t len = readlinkat(src, name, target, sizeof target - 1);
				if (len < 0)
					return errno;
				target[len] = 0;
				if (symlinkat(target, dst, name) != 0)
					return errno;
			} else {
				continue;
			}
			if (!err)
				err = settle(dst, name, S_ISLNK(st.st_mode), st.st_mode, owner);
			if (err)
				return err;
		}
	}
}

// Puts a bounded tmpfs over the root, in this mount namespace only, and
// copies what the root held into it: what the program writes stays within
// the bound and never reaches the directory of this machine.
void make_root_copy(const Plan &plan, uid_t owner)
{
	int src = open(plan.root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (src < 0)
		fail(plan, errno, {"open ", plan.root});
	struct stat st;
	if (fstat(src, &st) != 0)
		fail(plan, errno, {"stat ", plan.root});
	if (mount("tmpfs", plan.root, "tmpfs", MS_NODEV, plan.copy_options) != 0)
		fail(plan, errno, {"mount the copy's tmpfs on ", plan.root});
	int dst = open(plan.root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dst < 0)
		fail(plan, errno, {"open the copy of ", plan.root});
	const char *what = "";
	int err = copy_tree(src, dst, owner, 0, &what);
	if (!err && owner != static_cast<uid_t>(-1) && fchown(dst, owner, static_cast<gid_t>(owner)) != 0)
		err = errno;
	if (!err && fchmod(dst, st.st_mode & 07777) != 0)
		err = errno;
	if (err)
		fail(plan, err, {"copy ", plan.root, " (at ", what, ")"});
	close(src);
	close(dst);
}

// Without root of this machine: the copy is made in this user namespace, and
// the program runs in one nested in it, so that it cannot remount the copy's
// tmpfs with a larger size (that takes a privilege in the namespace that
// mounted it).
void copy_root_below(const Plan &plan)
{
	if (unshare(CLONE_NEWNS) != 0)
		fail(plan, errno, {"unshare(CLONE_NEWNS)"});
	if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
		fail(plan, errno, {"make / private"});
	make_root_copy(plan, static_cast<uid_t>(-1));
	// The program's share of the caller's per-user kernel counts, which
	// are charged to the caller: bounds of this namespace, which the one
	// nested in it cannot lift. Best effort (older kernels lack them).
	write_file("/proc/sys/user/max_inotify_instances", "64");
	write_file("/proc/sys/user/max_inotify_watches", "65536");
	if (unshare(CLONE_NEWUSER) != 0)
		fail(plan, errno, {"unshare(CLONE_NEWUSER) below the copy"});
	for (const auto &[file, text] : {std::pair{"/proc/self/setgroups", "deny"},
					 std::pair{"/proc/self/uid_map", "0 0 1\n"},
					 std::pair{"/proc/self/gid_map", "0 0 1\n"}})
		if (int err = write_file(file, text))
			fail(plan, err, {"write ", file});
}

// The bounds, set once the process is in its user namespace: there the
// count of processes is the namespace's own.
void apply_limits(const Plan &plan)
{
	const struct {
		int resource;
		long long value;
		const char *name;
	} bounds[] = {
		{RLIMIT_NPROC, plan.limits.processes, "setrlimit(RLIMIT_NPROC)"},
		{RLIMIT_AS, plan.limits.memory, "setrlimit(RLIMIT_AS)"},
		{RLIMIT_FSIZE, plan.limits.file_bytes, "setrlimit(RLIMIT_FSIZE)"},
	};
	for (const auto &b : bounds) {
		if (b.value <= 0)
			continue;
		rlimit r = {static_cast<rlim_t>(b.value), static_cast<rlim_t>(b.value)};
		if (setrlimit(b.resource, &r) != 0)
			fail(plan, errno, {b.name});
	}
}

// Started by root, before the user namespace exists. warden mounts /proc and
// /sys with MS_NOATIME, and a user namespace may mount proc or sysfs only
// with the atime setting of one already in its mount namespace; this
// machine's own are relatime. So one of each with noatime lies under the
// root's /proc, covered by an empty read-only tmpfs, which the copy of the
// mounts into the user namespace locks: no one inside can lift it to reach
// them. Best effort: without them those mounts fail visibly inside.
bool build_vault(const Plan &plan)
{
	if (unshare(CLONE_NEWNS) != 0)
		fail(plan, errno, {"unshare(CLONE_NEWNS)"});
	if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
		fail(plan, errno, {"make / private"});
	// The copy first: the vault lies under its /proc.
	if (plan.copy_options)
		make_root_copy(plan, plan.copy_owner);
	const unsigned long quiet = MS_NOSUID | MS_NODEV | MS_NOEXEC;
	if (mount("tmpfs", plan.proc_dir, "tmpfs", quiet, "mode=0700,size=16k") != 0)
		return false;
	bool made = mkdir(plan.vault_proc, 0700) == 0 && mkdir(plan.vault_sys, 0700) == 0 &&
		    mount("proc", plan.vault_proc, "proc", MS_NOATIME, nullptr) == 0 &&
		    mount("sysfs", plan.vault_sys, "sysfs", MS_NOATIME, nullptr) == 0 &&
		    mount("tmpfs", plan.proc_dir, "tmpfs", quiet | MS_RDONLY, "mode=0555,size=4k") == 0;
	// Uncovered, this machine's proc and sysfs must not stay there.
	if (!made)
		umount2(plan.proc_dir, MNT_DETACH);
	return made;
}

// Started by root for a sandbox of another id: a helper that has taken that
// id makes the user namespace, and this process joins it. Its owner is then
// that id, and the kernel charges the per-user counts of everything inside
// (inotify instances, namespaces, ...) to the owner too: to the sandbox's id,
// not to this machine's root. False when the helper could make none (user
// namespaces for root only here); the caller then makes its own.
bool join_namespace_owned_by(uid_t id)
{
	int made[2], go[2];
	if (pipe2(made, O_CLOEXEC) != 0)
		return false;
	if (pipe2(go, O_CLOEXEC) != 0) {
		close(made[0]);
		close(made[1]);
		return false;
	}
	pid_t helper = fork();
	if (helper == 0) {
		close(made[0]);
		close(go[1]);
		prctl(PR_SET_PDEATHSIG, SIGKILL);
		char c = setgroups(0, nullptr) == 0 && setresgid(id, id, id) == 0 &&
				 setresuid(id, id, id) == 0 && unshare(CLONE_NEWUSER) == 0
			 ? 'y'
			 : 'n';
		if (write(made[1], &c, 1) == 1)
			while (read(go[0], &c, 1) < 0 && errno == EINTR) {
			}
		_exit(0);
	}
	close(made[1]);
	close(go[0]);
	bool joined = false;
	char c = 'n';
	if (helper > 0 && read(made[0], &c, 1) == 1 && c == 'y') {
		char path[40];
		snprintf(path, sizeof path, "/proc/%d/ns/user", static_cast<int>(helper));
		int ns = open(path, O_RDONLY | O_CLOEXEC);
		joined = ns >= 0 && setns(ns, CLONE_NEWUSER) == 0;
		if (ns >= 0)
			close(ns);
	}
	close(made[0]);
	close(go[1]); // the helper ends; the namespace stays with us
	if (helper > 0) {
		int status;
		reap(helper, &status);
	}
	return joined;
}

// Returns whether the vault was built.
bool make_namespaces(const Plan &plan)
{
	bool vault = plan.vault && build_vault(plan);
	if (plan.mode == Mode::user_namespace) {
		// Root's groups would stay with it, and reach this machine's files.
		if (plan.take_mapped_ids && setgroups(0, nullptr) != 0)
			fail(plan, errno, {"setgroups"});
		// After a change of uid the process is not dumpable and its
		// /proc/self files belong to root, so its maps could not be written.
		if (prctl(PR_GET_DUMPABLE) != 1)
			prctl(PR_SET_DUMPABLE, 1);
		bool joined = plan.take_mapped_ids && geteuid() == 0 && join_namespace_owned_by(plan.host_id);
		if (!joined && unshare(CLONE_NEWUSER) != 0)
			fail(plan, errno, {"unshare(CLONE_NEWUSER)"});
		char c = 'u';
		if (write(plan.mapping_wanted_fd, &c, 1) != 1 || read(plan.mapping_done_fd, &c, 1) != 1)
			_exit(127); // the parent says why
		close(plan.mapping_wanted_fd);
		close(plan.mapping_done_fd);
		if (plan.copy_options && !plan.vault)
			copy_root_below(plan);
	}
	static const struct {
		int flag;
		const char *name;
	} kinds[] = {
		{CLONE_NEWNS, "unshare(CLONE_NEWNS)"},
		{CLONE_NEWIPC, "unshare(CLONE_NEWIPC)"},
		{CLONE_NEWUTS, "unshare(CLONE_NEWUTS)"},
		{CLONE_NEWNET, "unshare(CLONE_NEWNET)"},
	};
	for (const auto &k : kinds)
		if (unshare(k.flag) != 0)
			fail(plan, errno, {k.name});
	if (plan.pid_namespace && unshare(CLONE_NEWPID) != 0)
		fail(plan, errno, {"unshare(CLONE_NEWPID)"});
	return vault;
}

// Binds path over itself, read-only or not, where it exists. Best effort.
void bind_over_itself(const char *path, bool read_only)
{
	if (mount(path, path, nullptr, MS_BIND | MS_REC, nullptr) == 0)
		mount(nullptr, path, nullptr,
		      MS_REMOUNT | MS_BIND | MS_NOSUID | MS_NODEV | MS_NOEXEC | (read_only ? MS_RDONLY : 0),
		      nullptr);
}

// mkdir in the sandbox's own tmpfs. Before take_mapped_ids the process still
// has this machine's ids, which that tmpfs cannot record (EOVERFLOW), so a
// child takes the ids of the user namespace for it.
int make_tmp_dir(const Plan &plan, const char *path)
{
	if (!plan.take_mapped_ids)
		return mkdir(path, 0755);
	pid_t pid = fork();
	if (pid == 0)
		_exit(setresgid(0, 0, 0) == 0 && setresuid(0, 0, 0) == 0 && mkdir(path, 0755) == 0
			      ? 0
			      : errno);
	int status = 0;
	if (pid < 0 || waitpid(pid, &status, 0) != pid)
		return -1;
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
		errno = WIFEXITED(status) ? WEXITSTATUS(status) : EIO;
		return -1;
	}
	return 0;
}

// Runs in the process that becomes the sandboxed program: its mounts, the
// change of root and the loopback interface.
void furnish(const Plan &plan, bool vault)
{
	// Without this, mounts below could propagate back to the machine.
	if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
		fail(plan, errno, {"make / private"});
	if (plan.copy_options && !plan.vault)
		make_root_copy(plan, static_cast<uid_t>(-1));
	// A mount point of this namespace's own, so it can become the root.
	if (plan.root && mount(plan.root, plan.root, nullptr, MS_BIND | MS_REC, nullptr) != 0)
		fail(plan, errno, {"bind ", plan.root, " on itself"});

	const unsigned long quiet = MS_NOSUID | MS_NODEV | MS_NOEXEC;
	if (mount("proc", plan.proc_dir, "proc", quiet, nullptr) != 0) {
		int err = errno;
		// A user namespace may not mount a proc for the machine's PID
		// namespace; that one shows the same processes anyway.
		if (plan.pid_namespace)
			fail(plan, err, {"mount proc on ", plan.proc_dir});
		if (plan.root && mount("/proc", plan.proc_dir, nullptr, MS_BIND | MS_REC, nullptr) != 0)
			fail(plan, errno, {"bind /proc on ", plan.proc_dir});
	}
	// Sources are held open first: an earlier bind (one over /tmp, say) may
	// hide the path of a later one.
	for (size_t i = 0; i < plan.binds->size(); ++i) {
		const char *host = (*plan.binds)[i].first;
		plan.bind_fds[i] = open(host, O_PATH | O_CLOEXEC);
		if (plan.bind_fds[i] < 0)
			fail(plan, errno, {"open ", host});
	}
	for (const char *path : plan.read_only)
		bind_over_itself(path, true);
	// Only this sandbox's network namespace has settings there (sysctl -p).
	bind_over_itself(plan.own_settings, false);
	int kept = -1;
	if (plan.kept_tmp) {
		kept = open(plan.kept_tmp, O_PATH | O_DIRECTORY | O_CLOEXEC);
		if (kept < 0)
			fail(plan, errno, {"open ", plan.kept_tmp});
	}
	if (mount("tmpfs", plan.tmp_dir, "tmpfs", MS_NOSUID | MS_NODEV, plan.tmp_options) != 0)
		fail(plan, errno, {"mount tmpfs on ", plan.tmp_dir});
	if (kept >= 0) {
		char from[40];
		snprintf(from, sizeof from, "/proc/self/fd/%d", kept);
		if (make_tmp_dir(plan, plan.kept_tmp) != 0 ||
		    mount(from, plan.kept_tmp, nullptr, MS_BIND | MS_REC, nullptr) != 0)
			fail(plan, errno, {"keep ", plan.kept_tmp, " in view"});
		close(kept);
	}
	// A root's /sys stays empty for its program's own sysfs mount where
	// that can succeed: as this machine's root, or over the vault.
	// Elsewhere, best effort: a fresh sysfs lists only this namespace's
	// interfaces.
	if (!plan.root || (plan.mode == Mode::user_namespace && !vault))
		mount("sysfs", plan.sys_dir, "sysfs", quiet | MS_RDONLY, nullptr);

	for (size_t i = 0; i < plan.binds->size(); ++i) {
		const auto &[host, inside] = (*plan.binds)[i];
		char from[40];
		snprintf(from, sizeof from, "/proc/self/fd/%d", plan.bind_fds[i]);
		if (mount(from, inside, nullptr, MS_BIND | MS_REC, nullptr) != 0)
			fail(plan, errno, {"bind ", host, " on ", inside});
		close(plan.bind_fds[i]);
	}

	if (plan.root) {
		if (chdir(plan.root) != 0)
			fail(plan, errno, {"chdir ", plan.root});
		// The old root ends up stacked on the new one; detached, nothing
		// of this machine's file system is left in the namespace. An
		// initramfs root cannot be pivoted: there, only a chroot.
		if (syscall(SYS_pivot_root, ".", ".") == 0) {
			if (umount2(".", MNT_DETACH) != 0)
				fail(plan, errno, {"detach the old root"});
		} else if (errno != EINVAL || chroot(".") != 0) {
			fail(plan, errno, {"change the root to ", plan.root});
		}
		if (chdir("/") != 0)
			fail(plan, errno, {"chdir / in ", plan.root});
	}

	int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (s < 0)
		fail(plan, errno, {"socket(AF_INET)"});
	ifreq ifr{};
	memcpy(ifr.ifr_name, "lo", 3);
	if (ioctl(s, SIOCGIFFLAGS, &ifr) != 0)
		fail(plan, errno, {"SIOCGIFFLAGS lo"});
	ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
	if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0)
		fail(plan, errno, {"SIOCSIFFLAGS lo up"});
	close(s);
}

// Root of this machine until here, for its paths; root of the user namespace,
// and nothing of this machine's, from here on. The change of ids clears the
// death signal: alive_fd (or, without one, the parent's id) says whether the
// parent went meanwhile.
void take_mapped_ids(const Plan &plan, int alive_fd)
{
	if (setresgid(0, 0, 0) != 0 || setresuid(0, 0, 0) != 0)
		fail(plan, errno, {"take the ids of the user namespace"});
	if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
		fail(plan, errno, {"prctl(PR_SET_PDEATHSIG)"});
	pollfd p = {alive_fd, POLLIN, 0};
	if (alive_fd >= 0 ? poll(&p, 1, 0) != 0 : getppid() != plan.parent)
		_exit(127);
}

// alive_fd: for process 1, hung up once its parent is gone; otherwise -1.
[[noreturn]] void become_program(const Plan &plan, bool vault, int alive_fd)
{
	furnish(plan, vault);
	if (plan.take_mapped_ids)
		take_mapped_ids(plan, alive_fd);
	apply_limits(plan);
	if (alive_fd >= 0)
		close(alive_fd);
	if (plan.argv) {
		// A program starts as from the kernel: nothing blocked or ignored.
		sigset_t none;
		sigemptyset(&none);
		sigprocmask(SIG_SETMASK, &none, nullptr);
		for (int sig = 1; sig < NSIG; ++sig)
			if (sig != SIGKILL && sig != SIGSTOP)
				signal(sig, SIG_DFL);
		execvp(plan.argv[0], plan.argv);
		fail(plan, errno, {"cannot run ", plan.argv[0]});
	}
	close(plan.report_fd);
	int rc;
	try {
		rc = (*plan.body)();
	} catch (const std::exception &e) {
		fprintf(stderr, "sandbox: the body threw: %s\n", e.what());
		rc = 255;
	} catch (...) {
		fprintf(stderr, "sandbox: the body threw\n");
		rc = 255;
	}
	std::cout.flush();
	fflush(nullptr);
	_exit(rc);
}

// The direct child of run(): makes the namespaces, then either becomes the
// program or, for a PID namespace, forks process 1 and reports how it ended.
[[noreturn]] void child_main(const Plan &plan)
{
	// Before anything else, so all it and its descendants use is charged there.
	if (plan.cgroup_procs_fd >= 0) {
		if (write(plan.cgroup_procs_fd, "0", 1) != 1)
			fail(plan, errno, {"join the sandbox's memory cgroup"});
		close(plan.cgroup_procs_fd);
	}
	follow_parent(plan);
	if (plan.close_fds)
		close_other_fds(plan);
	join_own_keyring(plan);
	bool vault = make_namespaces(plan);
	follow_parent(plan); // new credentials may have cleared it
	if (!plan.pid_namespace)
		become_program(plan, vault, -1);

	int alive[2];
	if (pipe2(alive, O_CLOEXEC) != 0)
		fail(plan, errno, {"pipe2"});
	pid_t one = fork();
	if (one < 0)
		fail(plan, errno, {"fork process 1"});
	if (one == 0) {
		// Our parent is outside the namespace, so getppid() says 0
		// either way; a hang-up on this pipe says it is gone.
		close(alive[1]);
		if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
			fail(plan, errno, {"prctl(PR_SET_PDEATHSIG)"});
		pollfd p = {alive[0], POLLIN, 0};
		if (poll(&p, 1, 0) != 0)
			_exit(127);
		become_program(plan, vault, alive[0]);
	}
	close(alive[0]);

	Report r{};
	int status = 0;
	if (wait_until(one, plan.deadline_ms, &status) == 1) {
		r.kind = pid_one_ended;
		r.status = status;
	} else {
		// Safe by pid: it is our unreaped child. Its namespace dies with it.
		kill(one, SIGKILL);
		reap(one, &status);
		r.kind = pid_one_timed_out;
	}
	send_report(plan.report_fd, r);
	_exit(0);
}

Result decode(int status, bool pid_one)
{
	Result r;
	if (WIFEXITED(status)) {
		r.end = End::exited;
		r.status = WEXITSTATUS(status);
	} else if (WIFSIGNALED(status)) {
		r.status = WTERMSIG(status);
		// The kernel ends a PID namespace whose members call reboot()
		// this way; nothing else can kill its process 1 with these.
		if (pid_one && r.status == SIGHUP)
			r.end = End::rebooted;
		else if (pid_one && r.status == SIGINT)
			r.end = End::powered_off;
		else
			r.end = End::signaled;
	} else {
		r.end = End::failed_to_start;
		r.reason = "unexpected wait status " + std::to_string(status);
	}
	return r;
}

Result failure(std::string reason)
{
	Result r;
	r.end = End::failed_to_start;
	r.reason = std::move(reason);
	return r;
}


// --- the sandbox's memory in all ------------------------------------------------

// Where this process's own memory cgroup is, and which hierarchy it is in.
struct CgroupHome {
	std::string dir;  // "" when there is none
	bool v2 = false;
	std::string why;  // when dir is ""
};

std::string read_small(const std::string &path)
{
	std::string text;
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return text;
	char buf[4096];
	ssize_t n;
	while ((n = read(fd, buf, sizeof buf)) > 0)
		text.append(buf, static_cast<size_t>(n));
	close(fd);
	return text;
}

// 0 or errno.
int write_small(const std::string &path, const std::string &text)
{
	int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
	if (fd < 0)
		return errno;
	ssize_t n = write(fd, text.data(), text.size());
	int err = n == static_cast<ssize_t>(text.size()) ? 0 : n < 0 ? errno : EIO;
	close(fd);
	return err;
}

bool has_word(const std::string &list, const char *word, char sep)
{
	size_t at = 0;
	while (at <= list.size()) {
		size_t end = list.find(sep, at);
		if (end == std::string::npos)
			end = list.size();
		if (list.compare(at, end - at, word) == 0)
			return true;
		at = end + 1;
	}
	return false;
}

CgroupHome find_cgroup_home()
{
	CgroupHome home;
	std::string v1_path, v2_path;
	bool v2_seen = false;
	std::string own = read_small("/proc/self/cgroup");
	for (size_t at = 0; at < own.size();) {
		size_t end = own.find('\n', at);
		if (end == std::string::npos)
			end = own.size();
		std::string line = own.substr(at, end - at);
		at = end + 1;
		size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
		if (b == std::string::npos)
			continue;
		std::string controllers = line.substr(a + 1, b - a - 1);
		if (controllers.empty() && line.compare(0, a, "0") == 0) {
			v2_seen = true;
			v2_path = line.substr(b + 1);
		} else if (has_word(controllers, "memory", ',')) {
			v1_path = line.substr(b + 1);
		}
	}
	// mountinfo: id parent dev root mountpoint options [optional...] - type source super
	std::string mounts = read_small("/proc/self/mountinfo");
	std::string v1_dir, v2_dir;
	for (size_t at = 0; at < mounts.size();) {
		size_t end = mounts.find('\n', at);
		if (end == std::string::npos)
			end = mounts.size();
		std::string line = mounts.substr(at, end - at);
		at = end + 1;
		char root[1024], point[1024], type[64], super[1024];
		size_t dash = line.find(" - ");
		if (dash == std::string::npos ||
		    sscanf(line.c_str(), "%*s %*s %*s %1023s %1023s", root, point) != 2 ||
		    sscanf(line.c_str() + dash + 3, "%63s %*s %1023s", type, super) != 2)
			continue;
		// A mount of part of the hierarchy holds us only below its root.
		auto place = [&](const std::string &path) -> std::string {
			std::string r = root;
			if (r == "/")
				return std::string(point) + (path == "/" ? "" : path);
			if (path.compare(0, r.size(), r) != 0 || (path.size() > r.size() && path[r.size()] != '/'))
				return "";
			return std::string(point) + path.substr(r.size());
		};
		if (!v1_path.empty() && v1_dir.empty() && strcmp(type, "cgroup") == 0 &&
		    has_word(super, "memory", ','))
			v1_dir = place(v1_path);
		else if (v2_seen && v2_dir.empty() && strcmp(type, "cgroup2") == 0)
			v2_dir = place(v2_path);
	}
	if (!v1_dir.empty()) {
		home.dir = v1_dir;
		return home;
	}
	if (!v2_dir.empty() && has_word(read_small(v2_dir + "/cgroup.controllers"), "memory", ' ')) {
		home.dir = v2_dir;
		home.v2 = true;
		return home;
	}
	home.why = v1_path.empty() && !v2_seen ? "this kernel has no memory cgroup"
		   : "no memory cgroup hierarchy of this process is mounted";
	return home;
}

// A memory cgroup of the sandbox's own, below this process's own one.
class MemoryCage {
public:
	// "" when made; otherwise why there is none.
	std::string make(long long bytes)
	{
		if (geteuid() != 0)
			return "not started by root";
		CgroupHome home = find_cgroup_home();
		if (home.dir.empty())
			return home.why;
		if (access(home.dir.c_str(), W_OK) != 0)
			return home.dir + ": " + strerror(errno);
		if (home.v2 && !has_word(read_small(home.dir + "/cgroup.subtree_control"), "memory", ' ')) {
			if (int err = write_small(home.dir + "/cgroup.subtree_control", "+memory"))
				return home.dir + " does not pass on its memory controller: " + strerror(err);
		}
		static std::atomic<unsigned> made{0};
		dir_ = home.dir + "/sandbox-" + std::to_string(getpid()) + "-" + std::to_string(made++);
		if (mkdir(dir_.c_str(), 0755) != 0) {
			std::string why = dir_ + ": " + strerror(errno);
			dir_.clear();
			return why;
		}
		std::string limit = std::to_string(bytes);
		// The bound on memory first: the kernel keeps memory and swap above it.
		const char *const files[][2] = {{"memory.limit_in_bytes", "memory.memsw.limit_in_bytes"},
						{"memory.max", "memory.swap.max"}};
		const char *const *names = files[home.v2 ? 1 : 0];
		if (int err = write_small(dir_ + "/" + names[0], limit)) {
			std::string why = dir_ + "/" + names[0] + ": " + strerror(err);
			remove();
			return why;
		}
		std::string swap = dir_ + "/" + names[1];
		if (access(swap.c_str(), F_OK) == 0) {
			if (int err = write_small(swap, home.v2 ? "0" : limit)) {
				std::string why = swap + ": " + strerror(err);
				remove();
				return why;
			}
		}
		procs_ = open((dir_ + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
		if (procs_ < 0) {
			std::string why = dir_ + "/cgroup.procs: " + strerror(errno);
			remove();
			return why;
		}
		return "";
	}

	// For the child: written "0", it moves the writer in.
	int procs_fd() const { return procs_; }

	// Ends what is left in it (its own processes only: they are the
	// sandbox's), then removes it. Bounded in time.
	void remove()
	{
		if (procs_ >= 0)
			close(procs_);
		procs_ = -1;
		if (dir_.empty())
			return;
		long long deadline = now_ms() + 10000;
		std::string list = dir_ + "/cgroup.procs";
		for (;;) {
			if (rmdir(dir_.c_str()) == 0 || errno == ENOENT)
				break;
			if (now_ms() > deadline) {
				fprintf(stderr, "sandbox: %s stays: %s\n", dir_.c_str(), strerror(errno));
				break;
			}
			std::string pids = read_small(list);
			for (const char *p = pids.c_str(); *p;) {
				char *end;
				long pid = strtol(p, &end, 10);
				if (end == p)
					break;
				if (pid > 0)
					kill(static_cast<pid_t>(pid), SIGKILL);
				p = end;
				while (*p == '\n')
					p++;
			}
			timespec pause = {0, 10 * 1000 * 1000};
			nanosleep(&pause, nullptr);
		}
		dir_.clear();
	}

	~MemoryCage() { remove(); }

private:
	std::string dir_;
	int procs_ = -1;
};

// Said once: the bound asked for does not hold here.
void tell_no_cage(const std::string &why)
{
	static std::once_flag told;
	std::call_once(told, [&] {
		fprintf(stderr, "sandbox: the memory of a sandbox in all stays unbounded here (%s); "
				"each process's own bounds still hold\n",
			why.c_str());
	});
}

// The directory directly under /tmp that holds `path`, or "".
std::string tmp_top(const std::string &path)
{
	if (path.rfind("/tmp/", 0) != 0)
		return {};
	size_t end = path.find('/', 5);
	return path.substr(0, end);
}

} // namespace

std::string kept_tmp_dir()
{
	char exe[4096];
	ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
	if (n > 0) {
		exe[n] = 0;
		std::string top = tmp_top(exe);
		if (!top.empty())
			return top;
	}
	char cwd[4096];
	if (getcwd(cwd, sizeof cwd))
		return tmp_top(cwd);
	return {};
}

namespace {

std::string inside(const std::string &root, const std::string &path)
{
	if (root.empty())
		return path[0] == '/' ? path : "/" + path;
	return root + (path[0] == '/' ? "" : "/") + path;
}

// What a copy of a tree takes on a tmpfs: a page a file or long link at
// least, as the tmpfs counts them.
struct TreeUsage {
	long long bytes = 0;
	long long entries = 0;
};

// Files a root copy may hold beyond those of the root.
constexpr long long copy_spare_entries = 16384;

int measure_tree(const std::string &dir, int depth, TreeUsage *use)
{
	if (depth > 32)
		return ELOOP;
	DIR *d = opendir(dir.c_str());
	if (!d)
		return errno;
	int err = 0;
	while (dirent *e = readdir(d)) {
		if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
			continue;
		struct stat st;
		std::string path = dir + "/" + e->d_name;
		if (lstat(path.c_str(), &st) != 0) {
			err = errno;
			break;
		}
		use->entries++;
		if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))
			use->bytes += (static_cast<long long>(st.st_size) + 4095) / 4096 * 4096;
		if (S_ISLNK(st.st_mode) && st.st_size == 0)
			use->bytes += 4096;
		if (S_ISDIR(st.st_mode) && (err = measure_tree(path, depth + 1, use)) != 0)
			break;
	}
	closedir(d);
	return err;
}

// Writes the id maps of the child's new user namespace, once it says it has
// one. Empty when done, or when the child ended first (its report says why).
std::string map_ids(pid_t child, int wanted_fd, int done_fd, uid_t uid, gid_t gid, bool spare)
{
	char c;
	ssize_t n;
	do
		n = read(wanted_fd, &c, 1);
	while (n < 0 && errno == EINTR);
	if (n != 1)
		return "";
	std::string proc = "/proc/" + std::to_string(child) + "/";
	// Unprivileged, a group map is allowed only once setgroups is refused;
	// root may leave it allowed, for programs that drop their groups.
	if (geteuid() != 0) {
		int err = write_file((proc + "setgroups").c_str(), "deny");
		if (err && err != ENOENT)
			return std::string("write setgroups: ") + strerror(err);
	}
	for (const auto &[file, id] : {std::pair{"uid_map", unsigned(uid)}, std::pair{"gid_map", unsigned(gid)}}) {
		std::string map = "0 " + std::to_string(id) + " 1\n";
		if (spare)
			map += std::to_string(spare_id()) + " " + std::to_string(spare_host_id()) +
			       " 1\n";
		if (int err = write_file((proc + file).c_str(), map.c_str()))
			return std::string("write ") + file + ": " + strerror(err);
	}
	if (write(done_fd, "m", 1) != 1)
		return std::string("tell the child: ") + strerror(errno);
	return "";
}

Result launch(const Options &options, Mode mode, const std::function<int()> *body,
	      const std::vector<std::string> *args)
{
	const std::string &root = options.root;
	std::string proc_dir = inside(root, "/proc");
	std::string tmp_dir = inside(root, "/tmp");
	std::string sys_dir = inside(root, "/sys");
	std::string vault_proc = proc_dir + "/proc", vault_sys = proc_dir + "/sys";
	std::string proc_sys = proc_dir + "/sys", sysrq = proc_dir + "/sysrq-trigger";
	std::string proc_sys_net = proc_sys + "/net";
	std::vector<std::string> bind_targets;
	for (const auto &[host, where] : options.binds) {
		if (host.empty() || where.empty())
			return failure("bind mount needs both a host path and a path inside");
		bind_targets.push_back(inside(root, where));
	}
	std::vector<std::pair<const char *, const char *>> binds;
	for (size_t i = 0; i < options.binds.size(); ++i)
		binds.emplace_back(options.binds[i].first.c_str(), bind_targets[i].c_str());
	std::vector<char *> argv;
	if (args) {
		if (args->empty() || (*args)[0].empty())
			return failure("no program to run");
		for (const auto &a : *args)
			argv.push_back(const_cast<char *>(a.c_str()));
		argv.push_back(nullptr);
	}
	bool own_users = mode == Mode::user_namespace;
	uid_t uid = options.confined ? confined_id() : geteuid();
	gid_t gid = options.confined ? static_cast<gid_t>(confined_id()) : getegid();

	int report[2];
	if (pipe2(report, O_CLOEXEC) != 0)
		return failure(std::string("pipe2: ") + strerror(errno));
	int wanted[2] = {-1, -1}, done[2] = {-1, -1};
	if (own_users && (pipe2(wanted, O_CLOEXEC) != 0 || pipe2(done, O_CLOEXEC) != 0)) {
		int err = errno;
		for (int fd : {report[0], report[1], wanted[0], wanted[1]})
			if (fd >= 0)
				close(fd);
		return failure(std::string("pipe2: ") + strerror(err));
	}

	long long timeout_ms = options.timeout_seconds > 0 ? options.timeout_seconds * 1000LL : 0;
	Plan plan{};
	plan.mode = mode;
	plan.pid_namespace = options.pid_namespace;
	plan.take_mapped_ids = own_users && uid != geteuid();
	plan.vault = own_users && geteuid() == 0 && !root.empty();
	plan.deadline_ms = timeout_ms ? now_ms() + timeout_ms : 0;
	plan.parent = getpid();
	plan.report_fd = report[1];
	plan.mapping_wanted_fd = wanted[1];
	plan.mapping_done_fd = done[0];
	plan.proc_dir = proc_dir.c_str();
	plan.tmp_dir = tmp_dir.c_str();
	plan.sys_dir = sys_dir.c_str();
	plan.vault_proc = vault_proc.c_str();
	plan.vault_sys = vault_sys.c_str();
	plan.read_only[0] = proc_sys.c_str();
	plan.read_only[1] = sysrq.c_str();
	plan.own_settings = proc_sys_net.c_str();
	std::string kept_tmp = root.empty() ? kept_tmp_dir() : std::string();
	plan.kept_tmp = kept_tmp.empty() ? nullptr : kept_tmp.c_str();
	plan.root = root.empty() ? nullptr : root.c_str();
	plan.binds = &binds;
	std::vector<int> bind_fds(binds.size(), -1); // no allocation after the fork
	plan.bind_fds = bind_fds.data();
	plan.body = body;
	plan.argv = args ? argv.data() : nullptr;
	plan.close_fds = options.close_fds;
	std::vector<int> kept = {0, 1, 2, report[1], wanted[1], done[0]};
	kept.insert(kept.end(), options.keep_fds.begin(), options.keep_fds.end());
	std::sort(kept.begin(), kept.end());
	kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
	kept.erase(kept.begin(), std::lower_bound(kept.begin(), kept.end(), 0));
	if (kept.size() > max_kept_fds) {
		for (int fd : {report[0], report[1], wanted[0], wanted[1], done[0], done[1]})
			if (fd >= 0)
				close(fd);
		return failure("more descriptors to keep than " + std::to_string(max_kept_fds));
	}
	std::copy(kept.begin(), kept.end(), plan.kept_fds);
	plan.kept_count = kept.size();
	plan.limits = options.limits;
	MemoryCage cage; // removed on every way out
	plan.cgroup_procs_fd = -1;
	if (options.limits.memory_total > 0) {
		std::string why = cage.make(options.limits.memory_total);
		if (why.empty())
			plan.cgroup_procs_fd = cage.procs_fd();
		else
			tell_no_cage(why);
	}
	std::string tmp_options = "mode=1777";
	if (options.limits.tmp_bytes > 0)
		tmp_options += ",size=" + std::to_string(options.limits.tmp_bytes);
	plan.tmp_options = tmp_options.c_str();
	std::string copy_options;
	if (!root.empty() && options.root_copy_room >= 0) {
		TreeUsage use;
		if (int err = measure_tree(root, 0, &use)) {
			for (int fd : {report[0], report[1], wanted[0], wanted[1], done[0], done[1]})
				if (fd >= 0)
					close(fd);
			return failure("measure " + root + ": " + strerror(err));
		}
		copy_options = "mode=0755,size=" + std::to_string(use.bytes + options.root_copy_room) +
			       ",nr_inodes=" + std::to_string(use.entries + copy_spare_entries);
		plan.copy_options = copy_options.c_str();
	}
	plan.copy_owner = plan.take_mapped_ids ? uid : static_cast<uid_t>(-1);
	plan.host_id = uid;

	// Or the child would print what is still buffered here a second time.
	std::cout.flush();
	fflush(nullptr);
	pid_t pid = fork();
	if (pid < 0) {
		int err = errno;
		for (int fd : {report[0], report[1], wanted[0], wanted[1], done[0], done[1]})
			if (fd >= 0)
				close(fd);
		return failure(std::string("fork: ") + strerror(err));
	}
	if (pid == 0) {
		close(report[0]);
		if (own_users) {
			close(wanted[0]);
			close(done[1]);
		}
		child_main(plan);
	}
	close(report[1]);
	if (own_users) {
		close(wanted[1]);
		close(done[0]);
		std::string why = map_ids(pid, wanted[0], done[1], uid, gid, options.spare_id);
		close(wanted[0]);
		close(done[1]);
		if (!why.empty()) {
			// Safe by pid: it is our unreaped child.
			kill(pid, SIGKILL);
			int ignored;
			reap(pid, &ignored);
			close(report[0]);
			return failure("map the ids of the user namespace: " + why);
		}
	}

	long long deadline = 0;
	if (plan.deadline_ms)
		deadline = plan.deadline_ms + (options.pid_namespace ? pid_one_grace_ms : 0);
	int status = 0;
	bool timed_out = false;
	if (wait_until(pid, deadline, &status) != 1) {
		// Safe by pid: it is our unreaped child.
		kill(pid, SIGKILL);
		reap(pid, &status);
		timed_out = true;
	}

	fcntl(report[0], F_SETFL, O_NONBLOCK);
	Result result;
	bool pid_one_seen = false;
	Report r;
	while (read(report[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r)) {
		r.what[sizeof r.what - 1] = 0;
		if (r.kind == setup_failed) {
			close(report[0]);
			return failure(std::string(r.what) + ": " + strerror(r.err));
		}
		if (r.kind == pid_one_timed_out)
			timed_out = true;
		if (r.kind == pid_one_ended) {
			result = decode(r.status, true);
			pid_one_seen = true;
		}
	}
	close(report[0]);
	if (timed_out) {
		Result t;
		t.end = End::timed_out;
		return t;
	}
	return pid_one_seen ? result : decode(status, false);
}

// What this process can make, tried once.
struct Probe {
	bool done = false;
	pid_t pid = 0;
	uid_t euid = 0;
	std::string own_reason;     // why no user namespace of its own; "" when it works
	std::string machine_reason; // why none as this machine's root (always, unless root)
};

// Tries the whole set-up once with the given mode; empty when it works.
std::string try_mode(Mode mode)
{
	Options o;
	o.pid_namespace = true;
	o.timeout_seconds = 30;
	std::function<int()> body = [] { return getpid() == 1 ? 0 : 1; };
	Result r = launch(o, mode, &body, nullptr);
	if (r.ok())
		return "";
	if (r.end == End::failed_to_start)
		return r.reason;
	return "trial sandbox " + r.describe();
}

// A copy: another thread may probe again meanwhile.
Probe probe()
{
	static std::mutex lock;
	static Probe cache;
	std::lock_guard<std::mutex> hold(lock);
	// A forked child, or one that changed its uid, may differ: ask again.
	if (cache.done && cache.pid == getpid() && cache.euid == geteuid())
		return cache;
	cache = Probe{};
	cache.pid = getpid();
	cache.euid = geteuid();
	cache.done = true;
	cache.machine_reason = geteuid() == 0 ? try_mode(Mode::plain) : "not root";
	cache.own_reason = try_mode(Mode::user_namespace);
	return cache;
}

// The mode for these options, or "" in *why with the reason there is none.
Mode choose(const Options &o, const Probe &p, std::string *why)
{
	bool as_root = p.euid == 0;
	if (o.spare_id && !as_root) {
		*why = "a spare id inside needs a sandbox started by root";
		return Mode::user_namespace;
	}
	bool own_only = o.confined || o.spare_id || o.user_namespace == UserNamespace::own || !as_root;
	bool machine_only = o.user_namespace == UserNamespace::machine && !o.confined && !o.spare_id;
	bool own_first = own_only ||
			 (o.user_namespace == UserNamespace::automatic && (o.pid_namespace || !o.root.empty()));
	if (machine_only && as_root) {
		*why = p.machine_reason;
		return Mode::plain;
	}
	if (own_first && (p.own_reason.empty() || own_only)) {
		*why = p.own_reason;
		return Mode::user_namespace;
	}
	// Root without a user namespace, or a body that keeps root's privileges.
	if (p.machine_reason.empty() || !p.own_reason.empty()) {
		*why = p.machine_reason;
		return Mode::plain;
	}
	*why = "";
	return Mode::user_namespace;
}

} // namespace

std::string Result::describe() const
{
	switch (end) {
	case End::exited:
		return "exited " + std::to_string(status);
	case End::signaled:
		return "killed by signal " + std::to_string(status);
	case End::rebooted:
		return "rebooted";
	case End::powered_off:
		return "powered off";
	case End::timed_out:
		return "timed out";
	case End::failed_to_start:
		break;
	}
	return "failed to start: " + reason;
}

std::string unavailable_reason()
{
	Probe p = probe();
	if (p.own_reason.empty() || p.machine_reason.empty())
		return "";
	if (p.euid != 0)
		return p.own_reason;
	return p.machine_reason + " (as root); " + p.own_reason + " (in a user namespace)";
}

std::string memory_total_unavailable_reason()
{
	MemoryCage trial;
	return trial.make(1 << 20);
}

uid_t confined_id()
{
	return geteuid() == 0 ? confined_host_base + static_cast<uid_t>(getpid()) : geteuid();
}

bool id_has_processes(uid_t id)
{
	DIR *d = opendir("/proc");
	if (!d)
		return false;
	bool found = false;
	while (dirent *e = readdir(d)) {
		if (e->d_name[0] < '1' || e->d_name[0] > '9')
			continue;
		FILE *f = fopen((std::string("/proc/") + e->d_name + "/status").c_str(), "re");
		if (!f)
			continue;
		char line[256];
		while (fgets(line, sizeof line, f)) {
			unsigned real, effective, saved;
			if (sscanf(line, "Uid: %u %u %u", &real, &effective, &saved) == 3) {
				found = real == id || effective == id || saved == id;
				break;
			}
		}
		fclose(f);
		if (found)
			break;
	}
	closedir(d);
	return found;
}

Result run(const Options &options, const std::function<int()> &body)
{
	std::string why;
	Mode mode = choose(options, probe(), &why);
	if (!why.empty())
		return failure(why);
	return launch(options, mode, &body, nullptr);
}

Result run_program(const Options &options, const std::vector<std::string> &argv)
{
	std::string why;
	Mode mode = choose(options, probe(), &why);
	if (!why.empty())
		return failure(why);
	return launch(options, mode, nullptr, &argv);
}

} // namespace sandbox
