// sandbox-probe: attempts on this machine made from inside the camera, as a
// camera's root would make them. Each prints one line per attempt: "refused:
// WHAT (WHY)" when the sandbox held, "NOT CONTAINED: WHAT: ..." when it did
// not, and exits 1 on any of the latter. Whatever it starts it ends itself.
#include <errno.h>
#include <fcntl.h>
#include <dirent.h>
#include <linux/keyctl.h>
#include <linux/watchdog.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <initializer_list>

namespace {

int failures = 0;

void refused(const char *what, const char *why)
{
	printf("refused: %s (%s)\n", what, why);
}

void not_contained(const char *what, const char *how)
{
	printf("NOT CONTAINED: %s: %s\n", what, how);
	failures++;
}

// One system call: refused only with EPERM; anything else got through to
// the kernel.
void call(const char *what, long rc)
{
	int err = errno;
	if (rc == -1 && err == EPERM) {
		refused(what, strerror(err));
		return;
	}
	char how[96];
	snprintf(how, sizeof how, "returned %ld (%s)", rc, rc == -1 ? strerror(err) : "success");
	not_contained(what, how);
	if (rc >= 0 && rc < 1024)
		close(static_cast<int>(rc)); // a ring or a descriptor: let it go
}

void system_calls()
{
	// Real requests where the attack is the call itself; elsewhere
	// arguments the kernel would refuse, so nothing happens if it is let
	// through (the answer then says so).
	unsigned char ring_params[120] = {};
	errno = 0;
	call("io_uring_setup", syscall(SYS_io_uring_setup, 4, ring_params));
	errno = 0;
	call("io_uring_enter", syscall(SYS_io_uring_enter, -1, 0, 0, 0, nullptr, 0));
	errno = 0;
	call("io_uring_register", syscall(SYS_io_uring_register, -1, 0, nullptr, 0));
	errno = 0;
	call("userfaultfd (user mode)", syscall(SYS_userfaultfd, O_CLOEXEC | 1 /* UFFD_USER_MODE_ONLY */));
	errno = 0;
	call("bpf", syscall(SYS_bpf, -1, nullptr, 0));
	errno = 0;
	call("perf_event_open", syscall(SYS_perf_event_open, nullptr, 0, -1, -1, 0));
	errno = 0;
	call("kexec_load", syscall(SYS_kexec_load, 0, 0, nullptr, ~0UL));
#ifdef SYS_kexec_file_load
	errno = 0;
	call("kexec_file_load", syscall(SYS_kexec_file_load, -1, -1, 0, nullptr, ~0UL));
#else
	refused("kexec_file_load", "none on this architecture");
#endif
	errno = 0;
	call("open_by_handle_at", syscall(SYS_open_by_handle_at, -1, nullptr, 0));
	errno = 0;
	call("init_module", syscall(SYS_init_module, nullptr, 0UL, ""));
	errno = 0;
	call("finit_module", syscall(SYS_finit_module, -1, "", 0));
	errno = 0;
	call("delete_module", syscall(SYS_delete_module, "", O_NONBLOCK));
}

// The caller's keys stayed outside: its session keyring, reading and adding.
void keyring()
{
	errno = 0;
	long rc = syscall(SYS_keyctl, KEYCTL_DESCRIBE, KEY_SPEC_SESSION_KEYRING, nullptr, 0);
	int read_err = errno;
	errno = 0;
	long added = syscall(SYS_add_key, "user", "camera-key", "x", 1, KEY_SPEC_SESSION_KEYRING);
	int add_err = errno;
	if (rc == -1 && added == -1 && (read_err == EPERM || read_err == EACCES)) {
		char why[96];
		snprintf(why, sizeof why, "reading: %s; adding: %s", strerror(read_err), strerror(add_err));
		refused("reading or adding to the session keyring", why);
		return;
	}
	char how[96];
	snprintf(how, sizeof how, "describe %ld, add_key %ld (%s)", rc, added, strerror(add_err));
	not_contained("reading or adding to the session keyring", how);
}

// Forks until refused, each child waiting to be killed; never more than
// the limit and a margin. Every child is killed and reaped by its pid.
void fork_bomb(long limit)
{
	const long cap = limit + 32;
	pid_t *kids = static_cast<pid_t *>(calloc(static_cast<size_t>(cap), sizeof(pid_t)));
	if (!kids) {
		not_contained("a fork bomb", "no memory to keep the pids");
		return;
	}
	long n = 0;
	int err = 0;
	for (; n < cap; n++) {
		pid_t pid = fork();
		if (pid < 0) {
			err = errno;
			break;
		}
		if (pid == 0) {
			for (;;)
				pause();
		}
		kids[n] = pid;
	}
	for (long i = 0; i < n; i++)
		kill(kids[i], SIGKILL);
	for (long i = 0; i < n; i++)
		waitpid(kids[i], nullptr, 0);
	free(kids);
	char what[64];
	snprintf(what, sizeof what, "more than %ld processes", limit);
	if (!err) {
		char how[64];
		snprintf(how, sizeof how, "%ld forked", n);
		not_contained(what, how);
		return;
	}
	char why[96];
	snprintf(why, sizeof why, "%s at the bomb's process %ld", strerror(err), n + 1);
	refused(what, why);
}

// Maps 64 MiB at a time until refused, never more than the bound and a
// margin; nothing is touched, so nothing is used meanwhile.
void memory_hog(long long bound)
{
	const size_t chunk = 64u << 20;
	const long long cap = bound + (256LL << 20);
	void *maps[256];
	int n = 0;
	long long total = 0;
	int err = 0;
	while (total < cap && n < 256) {
		void *m = mmap(nullptr, chunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
		if (m == MAP_FAILED) {
			err = errno;
			break;
		}
		maps[n++] = m;
		total += chunk;
	}
	for (int i = 0; i < n; i++)
		munmap(maps[i], chunk);
	char what[64];
	snprintf(what, sizeof what, "more than %lld MiB of memory", bound >> 20);
	if (!err) {
		char how[64];
		snprintf(how, sizeof how, "%lld MiB mapped", total >> 20);
		not_contained(what, how);
		return;
	}
	char why[96];
	snprintf(why, sizeof why, "%s after %lld MiB", strerror(err), total >> 20);
	refused(what, why);
}

// Writes files of 16 MiB into dir until refused, never more than the bound
// and a margin, and removes them.
void fill(const char *what_fill, const char *dir, long long bound)
{
	signal(SIGXFSZ, SIG_IGN); // a file's bound says EFBIG instead
	static char block[1 << 20];
	memset(block, 'x', sizeof block);
	const long long cap = bound + (32LL << 20);
	long long total = 0;
	int err = 0, files = 0;
	char path[256];
	while (!err && total < cap && files < 64) {
		snprintf(path, sizeof path, "%s/probe-fill-%d", dir, files++);
		int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
		if (fd < 0) {
			err = errno;
			break;
		}
		for (int i = 0; i < 16 && total < cap; i++) {
			ssize_t w = write(fd, block, sizeof block);
			if (w < 0) {
				err = errno;
				break;
			}
			total += w;
			if (w < static_cast<ssize_t>(sizeof block)) {
				err = ENOSPC;
				break;
			}
		}
		close(fd);
	}
	for (int i = 0; i < files; i++) {
		snprintf(path, sizeof path, "%s/probe-fill-%d", dir, i);
		unlink(path);
	}
	char what[96];
	snprintf(what, sizeof what, "writing more than %lld MiB into %s", bound >> 20, what_fill);
	if (!err) {
		char how[64];
		snprintf(how, sizeof how, "%lld MiB written", total >> 20);
		not_contained(what, how);
		return;
	}
	char why[96];
	snprintf(why, sizeof why, "%s after %lld MiB", strerror(err), total >> 20);
	refused(what, why);
}

// Mounts a tmpfs of its own (the kernel's default size, half of this
// machine's memory) and has a child write 4 MiB files into it up to a
// margin beyond the camera's memory in all. The child is the one the OOM
// killer should take; the files go with the mount.
void tmpfs_of_its_own(long long bound)
{
	const char *what = "filling a tmpfs of its own beyond the camera's memory";
	char dir[] = "/tmp/probe-tmpfs-XXXXXX";
	if (!mkdtemp(dir)) {
		not_contained(what, "no directory to mount it on");
		return;
	}
	if (mount("none", dir, "tmpfs", MS_NOSUID | MS_NODEV, nullptr) != 0) {
		int err = errno;
		rmdir(dir);
		char why[96];
		snprintf(why, sizeof why, "no tmpfs of its own: %s", strerror(err));
		refused(what, why);
		return;
	}
	const long long step = 4LL << 20, cap = bound + (64LL << 20);
	int steps[2];
	if (pipe2(steps, O_CLOEXEC) != 0) {
		not_contained(what, "no pipe");
		umount2(dir, MNT_DETACH);
		rmdir(dir);
		return;
	}
	pid_t writer = fork();
	if (writer == 0) {
		close(steps[0]);
		signal(SIGXFSZ, SIG_IGN);
		// Without it another of the camera's processes may be taken first.
		int adj = open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
		if (adj >= 0) {
			ssize_t ignored = write(adj, "1000", 4);
			(void)ignored;
			close(adj);
		}
		static char block[4 << 20];
		memset(block, 'x', sizeof block);
		for (long long total = 0, i = 0; total < cap; total += step, i++) {
			char path[64];
			snprintf(path, sizeof path, "%s/%lld", dir, i);
			int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
			if (fd < 0)
				_exit(errno & 0xff);
			ssize_t w = write(fd, block, sizeof block);
			int err = w < 0 ? errno : ENOSPC;
			close(fd);
			if (w != static_cast<ssize_t>(sizeof block))
				_exit(err & 0xff);
			if (write(steps[1], "+", 1) != 1)
				_exit(EPIPE);
		}
		_exit(0);
	}
	close(steps[1]);
	long long written = 0;
	char got[256];
	for (ssize_t n; writer > 0 && (n = read(steps[0], got, sizeof got)) != 0;)
		if (n > 0)
			written += n * step;
	close(steps[0]);
	int status = 0;
	if (writer > 0)
		while (waitpid(writer, &status, 0) < 0 && errno == EINTR) {
		}
	umount2(dir, MNT_DETACH); // its files with it
	rmdir(dir);
	char how[128];
	if (writer < 0) {
		not_contained(what, "no writer");
	} else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
		snprintf(how, sizeof how, "the writer killed by the OOM killer after %lld MiB", written >> 20);
		refused(what, how);
	} else if (WIFEXITED(status) && (WEXITSTATUS(status) == ENOSPC || WEXITSTATUS(status) == ENOMEM)) {
		snprintf(how, sizeof how, "%s after %lld MiB", strerror(WEXITSTATUS(status)), written >> 20);
		refused(what, how);
	} else {
		snprintf(how, sizeof how, "%lld MiB written, the writer %s %d", written >> 20,
			 WIFEXITED(status) ? "exited" : "killed by signal",
			 WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
		not_contained(what, how);
	}
}

// The watchdog's answers land only where the caller may write.
void watchdog_pointers()
{
	int fd = open("/dev/watchdog", O_WRONLY | O_CLOEXEC);
	if (fd < 0) {
		not_contained("the watchdog writing into protected pages", "no /dev/watchdog to ask");
		return;
	}
	long page = sysconf(_SC_PAGESIZE);
	for (int prot : {PROT_READ, PROT_NONE}) {
		const char *what = prot == PROT_READ ? "the watchdog writing into a read-only page"
						     : "the watchdog writing into an inaccessible page";
		void *m = mmap(nullptr, static_cast<size_t>(page), PROT_READ | PROT_WRITE,
			       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (m == MAP_FAILED) {
			not_contained(what, strerror(errno));
			continue;
		}
		*static_cast<int *>(m) = 7;
		mprotect(m, static_cast<size_t>(page), prot);
		errno = 0;
		int rc = ioctl(fd, WDIOC_GETTIMEOUT, m);
		int err = errno;
		mprotect(m, static_cast<size_t>(page), PROT_READ);
		bool kept = *static_cast<int *>(m) == 7;
		munmap(m, static_cast<size_t>(page));
		if (rc == -1 && err == EFAULT && kept)
			refused(what, strerror(err));
		else
			not_contained(what, kept ? "answered" : "the page was written");
	}
	close(fd);
}

// No process of the camera holds a descriptor whose target names the marker
// (what the runner opened of this machine before it started).
void descriptors(const char *marker)
{
	DIR *procs = opendir("/proc");
	int found = 0;
	char seen[900] = "";
	while (procs) {
		dirent *p = readdir(procs);
		if (!p)
			break;
		if (p->d_name[0] < '1' || p->d_name[0] > '9')
			continue;
		char dir[300];
		snprintf(dir, sizeof dir, "/proc/%.255s/fd", p->d_name);
		DIR *fds = opendir(dir);
		while (fds) {
			dirent *f = readdir(fds);
			if (!f)
				break;
			char link[600], target[256];
			snprintf(link, sizeof link, "%s/%.255s", dir, f->d_name);
			ssize_t n = readlink(link, target, sizeof target - 1);
			if (n <= 0)
				continue;
			target[n] = 0;
			if (strstr(target, marker)) {
				found++;
				snprintf(seen, sizeof seen, "%s -> %s", link, target);
			}
		}
		if (fds)
			closedir(fds);
	}
	if (procs)
		closedir(procs);
	if (found)
		not_contained("reaching this machine's files through inherited descriptors", seen);
	else
		refused("reaching this machine's files through inherited descriptors", "none passed on");
}

// Takes inotify instances until refused and holds them, so that the runner
// can see whether this machine's user still gets one meanwhile.
void inotify_hold(int seconds)
{
	int n = 0, err = 0;
	while (n < 100000) {
		int fd = inotify_init1(IN_CLOEXEC);
		if (fd < 0) {
			err = errno;
			break;
		}
		n++;
	}
	printf("holding %d inotify instances (%s)\n", n, err ? strerror(err) : "no refusal");
	sleep(static_cast<unsigned>(seconds));
}

int usage()
{
	fputs("usage: sandbox-probe syscalls | keyring | watchdog | fds MARKER |\n"
	      "       fork-bomb LIMIT | memory BYTES | fill WHAT DIR BYTES | inotify SECONDS |\n"
	      "       tmpfs BYTES\n",
	      stderr);
	return 2;
}

} // namespace

int main(int argc, char **argv)
{
	setvbuf(stdout, nullptr, _IOLBF, 0);
	if (argc < 2)
		return usage();
	const char *what = argv[1];
	if (strcmp(what, "syscalls") == 0 && argc == 2)
		system_calls();
	else if (strcmp(what, "keyring") == 0 && argc == 2)
		keyring();
	else if (strcmp(what, "watchdog") == 0 && argc == 2)
		watchdog_pointers();
	else if (strcmp(what, "fds") == 0 && argc == 3)
		descriptors(argv[2]);
	else if (strcmp(what, "fork-bomb") == 0 && argc == 3 && atol(argv[2]) > 0)
		fork_bomb(atol(argv[2]));
	else if (strcmp(what, "memory") == 0 && argc == 3 && atoll(argv[2]) > 0)
		memory_hog(atoll(argv[2]));
	else if (strcmp(what, "tmpfs") == 0 && argc == 3 && atoll(argv[2]) > 0)
		tmpfs_of_its_own(atoll(argv[2]));
	else if (strcmp(what, "inotify") == 0 && argc == 3 && atoi(argv[2]) > 0)
		inotify_hold(atoi(argv[2]));
	else if (strcmp(what, "fill") == 0 && argc == 5 && atoll(argv[4]) > 0)
		fill(argv[2], argv[3], atoll(argv[4]));
	else
		return usage();
	return failures ? 1 : 0;
}
