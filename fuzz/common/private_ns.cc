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
#include <sys/socket.h>
#include <unistd.h>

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

} // namespace

std::string enter_private_namespaces()
{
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
	if (unshare(CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWNET | CLONE_NEWUTS) != 0)
		return failed("unshare");
	if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
		return failed("make / private");
	if (mount("fuzz-tmp", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "size=64m,mode=1777") != 0)
		return failed("tmpfs on /tmp");
	return loopback_up();
}

void enter_private_namespaces_or_skip()
{
	std::string why = enter_private_namespaces();
	if (why.empty())
		return;
	printf("fuzz target skipped: no private namespaces here (%s)\n", why.c_str());
	fflush(stdout);
	_exit(skip_code);
}

} // namespace fuzz
