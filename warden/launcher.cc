// Starting programs, the console shell, and collecting whatever ends.
#include "warden.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>

std::atomic<int> shell_pid{0};
std::atomic<bool> reaper_running{false};

namespace {

// The child of a fork in a threaded process must not rely on stdio: another
// thread may have held the stream's lock or been half-way through its buffer
// at the fork. It formats into its own buffer and writes it out whole.
class ChildOut {
public:
	__attribute__((format(printf, 2, 3))) void add(const char *fmt, ...)
	{
		va_list ap;
		va_start(ap, fmt);
		int n = vsnprintf(buf_ + len_, sizeof buf_ - len_, fmt, ap);
		va_end(ap);
		if (n > 0)
			len_ = std::min(sizeof buf_ - 1, len_ + (size_t)n);
	}
	void flush()
	{
		for (size_t off = 0; off < len_;) {
			ssize_t n = write(1, buf_ + off, len_ - off);
			if (n < 0 && errno == EINTR)
				continue;
			if (n <= 0)
				break;
			off += (size_t)n;
		}
		len_ = 0;
	}

private:
	char buf_[2048];
	size_t len_ = 0;
};

constexpr const char kShell[] = "/bin/ash";
constexpr const char kConsole[] = "ttySAK0";
constexpr int kConsoleOpenAttempts = 5;

// The settings a serial console login expects, whatever the line was left in.
void set_console_modes(int fd)
{
	struct termios tio;
	if (tcgetattr(fd, &tio) != 0)
		return;
	tio.c_cc[VINTR] = 3;
	tio.c_cc[VQUIT] = 28;
	tio.c_cc[VERASE] = 127;
	tio.c_cc[VKILL] = 21;
	tio.c_cc[VEOF] = 4;
	tio.c_cc[VSTART] = 17;
	tio.c_cc[VSTOP] = 19;
	tio.c_cc[VSUSP] = 26;
	tio.c_line = 0;
	tio.c_cflag &= CBAUD | CBAUDEX | CSIZE | CSTOPB | PARENB | PARODD | CRTSCTS;
	tio.c_cflag |= CREAD | HUPCL | CLOCAL;
	// No IXON: Ctrl-S must not freeze the only console.
	tio.c_iflag = ICRNL | IXOFF;
	tio.c_oflag = OPOST | ONLCR;
	tio.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
	tcsetattr(fd, TCSANOW, &tio);
}

// The shell leads its own session, so the console it opens next becomes its
// controlling terminal and Ctrl-C reaches it.
void attach_console(ChildOut &out)
{
	out.add("[%s][%d], %s init session\n", "preinit_run_process", 232, kShell);
	out.flush();
	setsid();

	char tty[64];
	memset(tty, 0, sizeof tty);
	snprintf(tty, sizeof tty, "/dev/%s", kConsole);
	out.add("tty name: %s\n", tty);
	out.flush();

	close(0);
	int fd = -1;
	for (int i = 0; i < kConsoleOpenAttempts && fd < 0; i++)
		fd = open(tty, O_RDWR | O_NONBLOCK, 0600);
	if (fd < 0) {
		out.add("can't open %s: %s\n", tty, strerror(errno));
		return;
	}
	fcntl(fd, F_SETFL, O_RDWR);
	if (fd != 0) {
		out.add("can't open %s: %s\n", tty, strerror(errno));
		return;
	}
	dup2(0, 1);
	dup2(0, 2);
	set_console_modes(0);
}

[[noreturn]] void exec_child(const char *process, char *const argv[])
{
	ChildOut out;
	out.add("create son pid=%d, process=%s\n", 0, process);
	out.flush();
	if (strcmp(process, kShell) == 0)
		attach_console(out);
	out.add("process=%s\n", process);
	out.flush();
	execvp(process, argv);
	int err = errno;
	out.add("[%s][%d],execvp cmd=%s error, ", "preinit_run_process", 239, process);
	out.add("arg_list=");
	for (char *const *a = argv; *a; a++)
		out.add(" %s", *a);
	out.add("\nerrno=%d, %s\n", err, strerror(err));
	out.flush();
	// This is a copy of process 1: it must never return into the boot sequence.
	_exit(127);
}

} // namespace

int preinit_run_process(const char *process, char *const argv[], int wait)
{
	// Unflushed output would otherwise be written twice, once by each copy.
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0)
		exec_child(process, argv);
	printf("create son pid=%d, process=%s\n", pid, process);
	fflush(stdout);
	if (pid < 0) {
		WARDEN_LOG("preinit_run_process", 225, "fork error\n");
		return -1;
	}

	if (strcmp(process, kShell) == 0)
		shell_pid.store(pid);
	if (wait) {
		pid_t got = waitpid(pid, nullptr, 0);
		printf("monitor father collect son pid=%d\n", got);
		fflush(stdout);
	}
	return 0;
}

int restart_ash(void)
{
	static char arg0[] = "/bin/ash", arg1[] = "--login";
	char *const argv[] = {arg0, arg1, nullptr};
	int r = preinit_run_process(kShell, argv, 0);
	if (r < 0)
		WARDEN_LOG("restart_ash", 484, "start ash error\n");
	return r;
}

void *recycle_zombie(void *)
{
	prctl(PR_SET_NAME, "recycle_zombie", 0, 0, 0);
	while (reaper_running.load()) {
		// Collect everything that has ended, not one child a pass: a burst of
		// orphans must neither pile up as zombies nor hold back the shell.
		// The shell is started again once, after the drain: a shell that
		// cannot run would otherwise be restarted and collected again and
		// again inside one pass.
		pid_t pid;
		bool shell_ended = false;
		while ((pid = waitpid(-1, nullptr, WNOHANG)) > 0) {
			if (pid == shell_pid.load())
				shell_ended = true;
		}
		if (shell_ended)
			restart_ash();
		sleep(1);
	}
	return nullptr;
}
