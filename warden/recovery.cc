// Recovery actions: each records an exception line in /tmp/exception_file,
// then reports it on the bus, or kills the failing process (or the camera
// application) and reboots the device. The daily kinds report instead when
// the same exception caused a reboot within the last 24 hours.
#include "console_text.h"
#include "supervision.h"
#include "warden.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/reboot.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr const char kExceptionFile[] = "/tmp/exception_file";
constexpr const char kExceptionLock[] = "/tmp/exception_file_lock";
constexpr const char kRebootHistory[] = "/tmp/exception_reboot";
constexpr size_t kMarkerPathSize = 256;
constexpr long kDailyWindow = 86400;

// 10 ms steps, 60 s in all.
constexpr useconds_t kKillPollUs = 10000;
constexpr int kKillPolls = 6000;
constexpr int kFeedEveryPolls = 50;

constexpr size_t kPgrepOutput = 63;

// Anyone may create names in world-writable /tmp. Root's files there are
// opened only at the name itself (never through a planted link), and without
// blocking, so a FIFO planted at the name cannot hang process 1 in open().
constexpr int kTmpFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

int open_tmp(const char *path, int flags)
{
	return open(path, flags | kTmpFlags, 0666);
}

// The whole line in one write, so readers never see half of it.
void append_line(int fd, const char *line, size_t n)
{
	while (n > 0) {
		ssize_t w = write(fd, line, n);
		if (w < 0 && errno == EINTR)
			continue;
		if (w <= 0)
			return;
		line += w;
		n -= static_cast<size_t>(w);
	}
}

// Pids that a frame may name but process 1 must never signal: itself (pid 1
// on the device), the other threads of warden, and anything at or below 1
// (0 and -1 reach whole process groups).
bool must_not_signal(pid_t pid)
{
	if (pid <= 1 || pid == getpid())
		return true;
	char task[64];
	snprintf(task, sizeof task, "/proc/self/task/%d", (int)pid);
	return access(task, F_OK) == 0;
}

// True when the process has gone within the minute after SIGKILL, or was
// gone already (then nothing is sent: its pid may be another's soon). A
// zombie whose parent does not collect it still answers kill(pid, 0). The
// wait feeds the watchdog, so waits in a row cannot starve it; false at once
// for a pid that must not be signalled.
bool kill_and_wait(pid_t pid)
{
	if (must_not_signal(pid)) {
		printf("Monitor: will not signal pid %d: not a process warden may kill.\n",
		       (int)pid);
		return false;
	}
	if (kill(pid, 0) != 0 && errno == ESRCH)
		return true;
	kill(pid, SIGKILL);
	for (int polls = 0; polls < kKillPolls; polls++) {
		if (kill(pid, 0) != 0)
			return true;
		if (polls % kFeedEveryPolls == 0)
			watchdog_feed_quietly();
		usleep(kKillPollUs);
	}
	return false;
}

// The camera application by its process name; 0 when there is none. The
// command is collected here, never by the reaper.
pid_t find_main()
{
	char text[kPgrepOutput + 1];
	if (run_for_output("pgrep main", text, sizeof text) < 0)
		return 0;
	size_t n = strlen(text);
	if (n > 0 && text[n - 1] == '\n')
		text[n - 1] = '\0';
	return atoi(text);
}

// Only process 1 reboots the device; anywhere else (a test, a program run
// by hand) the failure path is taken.
int reboot_device()
{
	if (getpid() != 1) {
		errno = EPERM;
		return -1;
	}
	// Without it, what other programs wrote to the flash may not be there
	// after the restart.
	sync();
	return reboot(RB_AUTOBOOT);
}

int restart_system(int code)
{
	printf("Monitor: event(%d) happened, restart system.\n", code);
	fflush(stdout);
	sleep(1);
	return reboot_device();
}

void create_marker(const char *name)
{
	char path[kMarkerPathSize];
	snprintf(path, sizeof path, "/tmp/%s_restart", name);
	// The name comes from a message: one holding '/' would put root's file
	// outside /tmp.
	int fd = strchr(name, '/') ? -1 : open_tmp(path, O_WRONLY | O_CREAT);
	if (fd < 0) {
		printf("Fail to create file %s", shown_text<kMarkerPathSize>(path).text());
		fflush(stdout);
		return;
	}
	close(fd);
}

// Step 3 of the daily kinds: true when the first history line of this type
// is at most 24 hours old.
bool rebooted_today(int code)
{
	time_t now = time(nullptr);
	int fd = open(kRebootHistory, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	FILE *f = fd >= 0 ? fdopen(fd, "r") : nullptr;
	if (!f) {
		if (fd >= 0)
			close(fd);
		printf("Fail to open file %s", kRebootHistory);
		fflush(stdout);
		return false;
	}
	bool recent = false;
	int type;
	long when;
	while (fscanf(f, "%d,%ld\n", &type, &when) == 2) {
		if (type != code)
			continue;
		recent = static_cast<long long>(now) - when <= kDailyWindow;
		break;
	}
	fclose(f);
	return recent;
}

} // namespace

int record_exception_event(int type, int restart, int reboot)
{
	time_t now = time(nullptr);
	struct tm tm;
	if (!localtime_r(&now, &tm))
		memset(&tm, 0, sizeof tm);
	printf("[%04d-%02d-%02d %02d:%02d:%02d] exception event(type:%d) happened.\n",
	       tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, type);

	int lock = open_tmp(kExceptionLock, O_WRONLY | O_CREAT | O_TRUNC);
	if (lock < 0) {
		printf("Fail to create file %s", kExceptionLock);
		fflush(stdout);
	}
	int result = 0;
	int fd = open_tmp(kExceptionFile, O_WRONLY | O_CREAT | O_APPEND);
	if (fd >= 0) {
		char line[64];
		int n = snprintf(line, sizeof line, "%d,%d,%d,%ld\n", type, restart, reboot,
				 (long)now);
		append_line(fd, line, static_cast<size_t>(n));
		close(fd);
	} else {
		printf("Fail to create file %s", kExceptionFile);
		fflush(stdout);
		result = -1;
	}
	if (lock >= 0) {
		close(lock);
		unlink(kExceptionLock);
	}
	return result;
}

int action_reboot(int code, const char *name)
{
	pid_t pid = camera_app_pid();
	record_exception_event(code, 0, 1);
	if (pid <= 0)
		pid = find_main();
	// A process that outlives SIGKILL keeps its pids; the reboot follows anyway.
	if (pid <= 0 || kill_and_wait(pid)) {
		forget_camera_app();
		if (process_record *r = find_process_record(name))
			record_killed(r);
	}
	if (restart_system(code) == 0)
		return 0;
	puts("Monitor: reboot fail!");
	return -1;
}

int action_restart(int code, const char *name)
{
	process_record *r = find_process_record(name);
	if (!r)
		return -1;
	pid_t pid = record_pid(r);
	if (pid <= 0)
		return -1;
	int type = code;
	if (code == PROCESS_EXIT_EXCEPTION) {
		// Still there: not vanished, nothing to do.
		if (kill(pid, 0) == 0)
			return -1;
		type = record_exit_code(r);
	} else if (code == PROCESS_HANG_EXCEPTION) {
		type = record_hang_code(r);
	}
	record_exception_event(type, 1, 0);
	if (!kill_and_wait(pid))
		return 0;
	record_killed(r);
	create_marker(name);
	restart_system(code);

	// Only when the reboot failed: watch the process anew.
	record_watch_reset(r);
	if (strcmp(name, CAMERA_APP_NAME) == 0)
		stream_silence_reset();
	recovery_modules_rearm(name);
	return 0;
}

int action_report(int code, const char *)
{
	record_exception_event(code, 0, 0);
	return vela_send(supervision_handler(), EV_EXCEPTION_NOTICE, nullptr, 0);
}

int action_reboot_daily(int code, const char *name)
{
	if (rebooted_today(code))
		return action_report(code, name);
	return action_reboot(code, name);
}

int action_restart_daily(int code, const char *name)
{
	if (!rebooted_today(code))
		return action_restart(code, name);
	int type = code;
	if (process_record *r = find_process_record(name)) {
		if (code == PROCESS_EXIT_EXCEPTION)
			type = record_exit_code(r);
		else if (code == PROCESS_HANG_EXCEPTION)
			type = record_hang_code(r);
	}
	return action_report(type, name);
}
