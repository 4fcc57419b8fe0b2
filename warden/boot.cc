// Bringing the system up, in a fixed order, as process 1. No step stops the
// sequence: each failure is printed and the next step runs.
#include "warden.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

namespace {

constexpr int kTmpSize = 5242880;
constexpr size_t kDirPathMax = 128;

// Ignored for good, by process 1 and, since the launcher passes dispositions
// on, by everything started after them.
constexpr std::array kIgnoredSignals = {
	SIGINT, SIGQUIT, SIGTERM, SIGSEGV, SIGPIPE, SIGBUS, SIGILL,
	SIGABRT, SIGFPE, SIGSYS, SIGTRAP, SIGHUP, SIGUSR1, SIGUSR2,
};

// Starts a program from a fixed argument list.
template <size_t N> int start(const char *process, const char *const (&args)[N], int wait)
{
	static_assert(N > 0);
	char *argv[N + 1];
	for (size_t i = 0; i < N; i++)
		argv[i] = const_cast<char *>(args[i]);
	argv[N] = nullptr;
	return preinit_run_process(process, argv, wait);
}

} // namespace

int make_dir_path(const char *dir_path)
{
	if (!dir_path) {
		puts("input dir_path null");
		return -1;
	}
	char path[kDirPathMax];
	size_t len = strnlen(dir_path, kDirPathMax);
	// Too long to copy whole: creating a truncated path would be a wrong directory.
	if (len == 0 || len == kDirPathMax)
		return -1;
	memcpy(path, dir_path, len + 1);

	// From the second character on, so a leading '/' never gives an empty prefix.
	for (size_t i = 1; i < len; i++) {
		if (path[i] != '/')
			continue;
		path[i] = '\0';
		if (access(path, F_OK) != 0)
			mkdir(path, 0777);
		path[i] = '/';
	}
	if (access(path, F_OK) != 0)
		mkdir(path, 0777);
	return 0;
}

int preinit_mount_debugfs(const char *filesystems)
{
	// Not fopen's "e": the device's C library may be built without it.
	int fd = open(filesystems, O_RDONLY | O_CLOEXEC);
	FILE *f = fd >= 0 ? fdopen(fd, "r") : nullptr;
	if (!f) {
		if (fd >= 0)
			close(fd);
		WARDEN_LOG("preinit_mount", 307, "open /proc/filesystems error: %s\n", strerror(errno));
		return -1;
	}
	int result = 0;
	char piece[32];
	while (fgets(piece, sizeof piece, f)) {
		if (!strstr(piece, "debugfs"))
			continue;
		if (mount("debugfs", "/sys/kernel/debug", "debugfs", MS_NOATIME, nullptr) != 0) {
			WARDEN_LOG("preinit_mount", 318, "mount debugfs to /sys/kernel/debug error: %s\n",
				   strerror(errno));
			result = -1;
		}
		break;
	}
	fclose(f);
	return result;
}

int preinit_mount(void)
{
	if (mount("proc", "/proc", "proc", MS_NOATIME, nullptr) != 0)
		WARDEN_LOG("preinit_mount", 279, "mount proc error\n");
	if (mount("sysfs", "/sys", "sysfs", MS_NOATIME, nullptr) != 0)
		WARDEN_LOG("preinit_mount", 285, "mount sysfs error\n");
	char options[32];
	snprintf(options, sizeof options, "size=%d,mode=1777", kTmpSize);
	if (mount("tmpfs", "/tmp", "tmpfs", MS_NOATIME, options) != 0)
		WARDEN_LOG("preinit_mount", 292, "mount tmpfs to /tmp error\n");
	return preinit_mount_debugfs("/proc/filesystems");
}

int warden_boot(void)
{
	boot_step("mount file systems");
	if (preinit_mount() < 0)
		WARDEN_LOG("main", 850, "monitor mount error\n");

	boot_step("make directories");
	for (const char *dir : {"/var/run", "/var/log", "/var/lock", "/tmp/usbdisk"})
		make_dir_path(dir);

	// The message module must be in before the monitor opens its handler.
	boot_step("load kvela");
	start("/sbin/insmod", {"/sbin/insmod", "kvela"}, 1);
	boot_step("console node");
	start("mknod", {"mknod", "/dev/console", "c", "5", "1"}, 1);
	boot_step("device manager cold plug");
	start("/sbin/hotplug2",
	      {"/sbin/hotplug2", "--set-rules-file", "/etc/hotplug2-init.rules", "--no-persistent",
	       "--set-coldplug-cmd", "/sbin/udevtrigger"},
	      1);
	boot_step("device manager");
	// The trailing "&" is an argument for hotplug2 itself; no shell is involved.
	start("/sbin/hotplug2",
	      {"/sbin/hotplug2", "--set-rules-file", "/etc/hotplug2.rules", "--persistent",
	       "--set-coldplug-cmd", "/sbin/udevtrigger", "--max-children", "1", "&"},
	      0);

	boot_step("signals");
	make_dir_path("/dev/shm");

	// SIGCHLD stays default: ended children wait as zombies for the reaper.
	for (int sig : kIgnoredSignals)
		signal(sig, SIG_IGN);

	// From here on the reaper collects every child, so no start may wait.
	boot_step("monitor set-up");
	monitor_init();

	boot_step("start /bin/main");
	if (start("/bin/main", {"/bin/main"}, 0) < 0)
		WARDEN_LOG("main", 937, "start main error\n");
	boot_step("start the console shell");
	if (start("/bin/ash", {"/bin/ash", "--login"}, 0) < 0)
		WARDEN_LOG("main", 945, "start ash error\n");
	if (access("/etc/sysctl.conf", F_OK) == 0) {
		boot_step("sysctl");
		start("/sbin/sysctl", {"/sbin/sysctl", "-p", "-e"}, 0);
	}

	boot_step("monitor loop");

	monitor_loop();
	puts("Error, Kernel No.1 Process, should not be here!!!");
	return 0;
}
