#include <plinth/misc.h>

#include "unique_fd.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int path_buf_len = 256;

// Descriptors at and above 3 up to (not including) limit. close_range does it
// in one call where the kernel has it; older kernels get the loop.
void close_from_3(int limit)
{
	if (limit <= 3)
		return;
#ifdef SYS_close_range
	if (syscall(SYS_close_range, 3u, static_cast<unsigned>(limit - 1), 0u) == 0)
		return;
#endif
	for (int fd = 3; fd < limit; ++fd)
		close(fd);
}

int nofile_soft_limit()
{
	// The kernel caps open files at nr_open (1 << 20 by default); an
	// unlimited or huge soft limit must not make the child loop for ages.
	constexpr rlim_t cap = 1u << 20;
	rlimit rl{};
	if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
		return 1024;
	if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > cap)
		return static_cast<int>(cap);
	return static_cast<int>(rl.rlim_cur);
}

void remove_entries(int dir_fd, size_t path_len);

// Removes one entry of an open directory; directories are entered only
// through O_NOFOLLOW, so a link (or an entry swapped for one) is never followed.
void remove_entry(int dir_fd, const char *name, unsigned char type, size_t child_len)
{
	if (type == DT_UNKNOWN) {
		struct stat64 st;
		if (fstatat64(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
			type = DT_DIR;
	}
	if (type != DT_DIR) {
		unlinkat(dir_fd, name, 0);
		return;
	}
	const int child = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (child < 0)
		perror("opendir");
	else
		remove_entries(child, child_len);
	if (unlinkat(dir_fd, name, AT_REMOVEDIR) != 0 && errno == ENOTDIR)
		unlinkat(dir_fd, name, 0);
}

// Empties the directory open on dir_fd (and closes it). path_len is the
// length of its path as the caller named it: a child whose path would not
// fit in 255 bytes is left alone, which also bounds the depth.
void remove_entries(int dir_fd, size_t path_len)
{
	DIR *dir = fdopendir(dir_fd);
	if (!dir) {
		perror("opendir");
		close(dir_fd);
		return;
	}
	// readdir64: with a 32-bit off_t, plain readdir gives up (EOVERFLOW) on
	// file systems whose directory offsets or inode numbers need 64 bits.
	while (const dirent64 *e = readdir64(dir)) {
		if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
			continue;
		const size_t child_len = path_len + 1 + strlen(e->d_name);
		if (child_len >= path_buf_len)
			continue;
		remove_entry(dirfd(dir), e->d_name, e->d_type, child_len);
	}
	closedir(dir);
}

} // namespace

extern "C" {

int tuvo_system(const char *command)
{
	if (!command)
		return -1;
	const int fd_limit = nofile_soft_limit();

	// SIGCHLD stays blocked so that a handler of the caller cannot reap our
	// child before waitpid does.
	sigset_t chld, saved_mask;
	sigemptyset(&chld);
	sigaddset(&chld, SIGCHLD);
	sigprocmask(SIG_BLOCK, &chld, &saved_mask);

	struct sigaction ignore {};
	ignore.sa_handler = SIG_IGN;
	sigemptyset(&ignore.sa_mask);
	ignore.sa_flags = 0;
	struct sigaction saved_int {}, saved_quit {};
	sigaction(SIGINT, &ignore, &saved_int);
	sigaction(SIGQUIT, &ignore, &saved_quit);

	const pid_t pid = fork();
	if (pid == 0) {
		// Ignored signals survive exec; the command gets the caller's set.
		sigaction(SIGINT, &saved_int, nullptr);
		sigaction(SIGQUIT, &saved_quit, nullptr);
		sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
		close_from_3(fd_limit);
		execl("/bin/sh", "sh", "-c", command, static_cast<char *>(nullptr));
		// _exit: the parent's stdio buffers and atexit handlers are not ours to run.
		_exit(127);
	}
	if (pid > 0)
		while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
		}

	sigaction(SIGINT, &saved_int, nullptr);
	sigaction(SIGQUIT, &saved_quit, nullptr);
	sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
	return pid < 0 ? -1 : 0;
}

int cp_process(const char *dst, const char *src)
{
	if (!dst || !src) {
		puts("NULL input path");
		return -1;
	}
	if (strcmp(dst, src) == 0) {
		puts("dst&src path same");
		return -1;
	}
	plinth::unique_fd in(open(src, O_RDONLY | O_CLOEXEC));
	if (in.get() < 0) {
		printf("open:%s error\n", src);
		return -1;
	}
	struct stat st;
	if (stat(src, &st) != 0) {
		printf("stat:%s error\n", src);
		return -1;
	}
	plinth::unique_fd out(open(dst, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777));
	if (out.get() < 0) {
		printf("creat:%s error\n", dst);
		return -1;
	}
	char buf[4096];
	for (;;) {
		const ssize_t n = read(in.get(), buf, sizeof(buf));
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			puts("read in_file error");
			return -1;
		}
		if (n == 0)
			break;
		if (write(out.get(), buf, static_cast<size_t>(n)) != n) {
			puts("write to out_file error");
			return -1;
		}
	}
	const int in_rc = in.close_now();
	const int out_rc = out.close_now();
	if (in_rc != 0 || out_rc != 0) {
		puts("close in or out fd error");
		return -1;
	}
	return 0;
}

int change_drop_caches(unsigned level)
{
	if (level < 1 || level > 3) {
		puts("input value error");
		return -1;
	}
	static constexpr const char *path = "/proc/sys/vm/drop_caches";
	const int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0) {
		printf("open:%s error\n", path);
		return -1;
	}
	const char digit = static_cast<char>('0' + level);
	// The kernel's answer to the write is not reported.
	ssize_t ignored = write(fd, &digit, 1);
	(void)ignored;
	close(fd);
	return 0;
}

int mkdir_recursively(const char *path)
{
	if (!path) {
		puts("input dir_path null");
		return -1;
	}
	char buf[path_buf_len];
	snprintf(buf, sizeof(buf), "%s", path);
	if (buf[0] == '\0')
		return -1;
	for (char *p = buf + 1; *p; ++p) {
		if (*p != '/')
			continue;
		*p = '\0';
		if (access(buf, F_OK) != 0)
			mkdir(buf, 0777);
		*p = '/';
	}
	if (access(buf, F_OK) != 0)
		mkdir(buf, 0777);
	return 0;
}

int remove_dir(const char *path)
{
	if (!path) {
		puts("input dir_path null");
		return -1;
	}
	// A link named as the tree is refused like a path that is no directory:
	// emptying its target would reach outside the tree.
	const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (fd < 0) {
		perror("opendir");
		return -1;
	}
	remove_entries(fd, strlen(path));
	return remove(path) == 0 ? 0 : -1;
}

int sync_file_cache(int fd)
{
	return fdatasync(fd);
}

int drop_file_cache_range(int fd, off_t offset, off_t length, int sync)
{
	if (length <= 0 || fd < 0)
		return 0;
	if (sync && fdatasync(fd) != 0)
		return -1;
	return posix_fadvise(fd, offset, length, POSIX_FADV_DONTNEED) != 0 ? -1 : 0;
}

int drop_file_cache(int fd, int sync)
{
	if (fd < 0)
		return -1;
	struct stat st;
	if (fstat(fd, &st) != 0)
		return -1;
	return drop_file_cache_range(fd, 0, st.st_size, sync);
}

} // extern "C"
