#include "private_ns.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <string>

namespace fuzz {
namespace {

std::string failed(const char *what)
{
	return std::string(what) + ": " + strerror(errno);
}

bool write_file(const char *path, const std::string &text)
{
	int fd = open(path, O_WRONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
	close(fd);
	return ok;
}

std::string loopback_up()
{
	int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return failed("socket for loopback");
	ifreq ifr{};
	strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
	std::string err;
	if (ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
		err = failed("SIOCGIFFLAGS lo");
	} else {
		ifr.ifr_flags |= IFF_UP;
		if (ioctl(fd, SIOCSIFFLAGS, &ifr) != 0)
			err = failed("SIOCSIFFLAGS lo");
	}
	close(fd);
	return err;
}

// The directory directly under /tmp that holds `path`, or "".
std::string tmp_top(const std::string &path)
{
	if (path.rfind("/tmp/", 0) != 0)
		return {};
	return path.substr(0, path.find('/', 5));
}

// A tree built or run under /tmp (the fuzzer, its corpus, its working
// directory) would vanish behind our own /tmp: that one directory stays in
// view, bound back from the machine's.
std::string kept_tmp_dir()
{
	char buf[4096];
	ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
	if (n > 0) {
		buf[n] = 0;
		std::string top = tmp_top(buf);
		if (!top.empty())
			return top;
	}
	if (getcwd(buf, sizeof buf))
		return tmp_top(buf);
	return {};
}

std::string enter(int extra_flags)
{
	std::string kept = kept_tmp_dir();
	// Without root, a user namespace of our own maps us to root first
	// (the process is still single-threaded here, as that requires).
	if (geteuid() != 0) {
		uid_t uid = geteuid();
		gid_t gid = getegid();
		if (unshare(CLONE_NEWUSER) != 0)
			return failed("unshare user namespace");
		write_file("/proc/self/setgroups", "deny");
		if (!write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
		    !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
			return failed("uid/gid map");
	}
	if (unshare(CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWNET | CLONE_NEWUTS | extra_flags) != 0)
		return failed("unshare");
	if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
		return failed("make / private");
	int kept_fd = kept.empty() ? -1 : open(kept.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
	if (!kept.empty() && kept_fd < 0)
		return failed("open the directory kept under /tmp");
	if (mount("fuzz-tmp", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "size=64m,mode=1777") != 0)
		return failed("tmpfs on /tmp");
	if (kept_fd >= 0) {
		std::string from = "/proc/self/fd/" + std::to_string(kept_fd);
		bool ok = mkdir(kept.c_str(), 0755) == 0 &&
			  mount(from.c_str(), kept.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
		close(kept_fd);
		if (!ok)
			return failed("keep the directory under /tmp in view");
	}
	return loopback_up();
}

void skip_unless_empty(const std::string &why)
{
	if (why.empty())
		return;
	printf("fuzz target skipped: no private namespaces here (%s)\n", why.c_str());
	fflush(stdout);
	_exit(skip_code);
}

// Waits for pid and ends this process the way it ended.
[[noreturn]] void end_like(pid_t pid)
{
	int status = 0;
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}
	if (WIFSIGNALED(status)) {
		signal(WTERMSIG(status), SIG_DFL);
		raise(WTERMSIG(status));
	}
	_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

} // namespace

std::string enter_private_namespaces()
{
	return enter(0);
}

void enter_private_namespaces_or_skip()
{
	skip_unless_empty(enter_private_namespaces());
}

void enter_private_pid_namespace_or_skip()
{
	skip_unless_empty(enter(CLONE_NEWPID));
	fflush(nullptr);
	pid_t init = fork();
	if (init < 0)
		skip_unless_empty(failed("fork"));
	if (init > 0)
		end_like(init);
	// Process 1 of the new namespace: its own /proc, then the fuzzer as its child.
	prctl(PR_SET_PDEATHSIG, SIGKILL);
	if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
		skip_unless_empty(failed("mount /proc"));
	pid_t fuzzer = fork();
	if (fuzzer < 0)
		_exit(1);
	if (fuzzer > 0) {
		// Orphans of the fuzzer come here; its own end is ours.
		for (;;) {
			int status = 0;
			pid_t p = wait(&status);
			if (p == fuzzer) {
				if (WIFSIGNALED(status))
					_exit(128 + WTERMSIG(status));
				_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
			}
			if (p < 0 && errno != EINTR)
				_exit(1);
		}
	}
	prctl(PR_SET_PDEATHSIG, SIGKILL);
}

bool no_route_out()
{
	std::ifstream route("/proc/net/route");
	std::string line;
	int lines = 0;
	while (std::getline(route, line))
		lines++;
	return lines <= 1;
}

} // namespace fuzz
