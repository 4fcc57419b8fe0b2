// Starting programs, the console shell, and collecting whatever ends.
#include "warden.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

std::atomic<int> shell_pid{0};
std::atomic<bool> reaper_running{false};

namespace {

constexpr const char kShell[] = "/bin/ash";
constexpr const char kConsole[] = "ttySAK0";
constexpr int kConsoleOpenAttempts = 5;
// Where a bare program name is looked for when there is no PATH (the kernel
// gives process 1 none).
constexpr const char kDefaultSearch[] = "/bin:/usr/bin";
constexpr size_t kFileNameMax = 4096;
constexpr size_t kLineMax = 512;
constexpr size_t kReportMax = 2048;
// A script without "#!" is run by the shell, as execvp does; longer
// argument lists than this go without that fallback.
constexpr size_t kShellArgsMax = 64;

// A child that its starter waits for is forked and collected with this held,
// and the reaper drains only while holding it. Otherwise the reaper's
// waitpid(-1) could take that child's status, and its pid could be given to
// another process before the starter's waitpid names it.
pthread_mutex_t collect_lock = PTHREAD_MUTEX_INITIALIZER;

class CollectGuard {
public:
	explicit CollectGuard(bool take = true) : held_(take)
	{
		if (held_)
			pthread_mutex_lock(&collect_lock);
	}
	~CollectGuard()
	{
		if (held_)
			pthread_mutex_unlock(&collect_lock);
	}
	CollectGuard(const CollectGuard &) = delete;
	CollectGuard &operator=(const CollectGuard &) = delete;

private:
	bool held_;
};

// strerror_r comes in two kinds; either way, the text.
[[maybe_unused]] const char *error_text(int result, const char *buf)
{
	return result == 0 ? buf : nullptr;
}
[[maybe_unused]] const char *error_text(const char *result, const char *)
{
	return result;
}

// The errors an exec or an open of the console can end with, their texts
// looked up before the fork: strerror may format into shared storage, and
// the child of a threaded process must not use it.
class ErrorTexts {
public:
	void look_up()
	{
		for (size_t i = 0; i < kCount; i++) {
			char buf[sizeof texts_[0]];
			buf[0] = '\0';
			const char *t = error_text(strerror_r(kCodes[i], buf, sizeof buf), buf);
			snprintf(texts_[i], sizeof texts_[i], "%s", t ? t : "");
		}
	}
	// NULL for an error not looked up.
	const char *find(int code) const
	{
		for (size_t i = 0; i < kCount; i++)
			if (kCodes[i] == code && texts_[i][0])
				return texts_[i];
		return nullptr;
	}

private:
	static constexpr int kCodes[] = {
		EPERM, ENOENT, EINTR, EIO, E2BIG, ENOEXEC, EBADF, EAGAIN, ENOMEM, EACCES, EFAULT,
		EBUSY, EEXIST, ENODEV, ENOTDIR, EISDIR, EINVAL, ENFILE, EMFILE, ENOTTY, ETXTBSY,
		EFBIG, ENOSPC, EROFS, ENXIO, ELOOP, ESTALE, EDQUOT, ELIBBAD, EOVERFLOW,
		ENAMETOOLONG, ETIMEDOUT,
	};
	static constexpr size_t kCount = sizeof kCodes / sizeof kCodes[0];
	char texts_[kCount][64];
};

// A line put together in the child with copies only, and written whole.
class ChildLine {
public:
	ChildLine &text(const char *s)
	{
		size_t n = strnlen(s, sizeof buf_ - 1 - len_);
		memcpy(buf_ + len_, s, n);
		len_ += n;
		return *this;
	}
	ChildLine &number(int v)
	{
		char digits[12];
		size_t n = 0;
		unsigned u = v < 0 ? 0u - static_cast<unsigned>(v) : static_cast<unsigned>(v);
		do {
			digits[n++] = static_cast<char>('0' + u % 10);
			u /= 10;
		} while (u != 0);
		if (v < 0)
			text("-");
		while (n > 0 && len_ < sizeof buf_ - 1)
			buf_[len_++] = digits[--n];
		return *this;
	}
	void write_out() const
	{
		for (size_t off = 0; off < len_;) {
			ssize_t n = write(1, buf_ + off, len_ - off);
			if (n < 0 && errno == EINTR)
				continue;
			if (n <= 0)
				break;
			off += static_cast<size_t>(n);
		}
	}

private:
	char buf_[kReportMax];
	size_t len_ = 0;
};

void put(const char *line)
{
	ChildLine().text(line).write_out();
}

// Everything the child will say or need, made before the fork: between fork
// and exec the child of a threaded process may only make async-signal-safe
// calls, since another thread may have held a lock of the C library (stdio,
// malloc, the locale) at the moment of the fork.
struct ChildPlan {
	const char *process;
	char *const *argv;
	bool shell;
	const char *search; // PATH for a bare name; NULL for a path
	char created[kLineMax];
	char session[kLineMax];
	char tty[64];
	char tty_line[kLineMax];
	char started[kLineMax];
	char exec_failed[kReportMax]; // up to "errno="
	char *sh_argv[kShellArgsMax];
	bool sh_fallback;
	ErrorTexts errors;
};

void prepare(ChildPlan &plan, const char *process, char *const argv[])
{
	plan.process = process;
	plan.argv = argv;
	plan.shell = strcmp(process, kShell) == 0;
	plan.search = nullptr;
	if (!strchr(process, '/')) {
		const char *path = getenv("PATH");
		plan.search = path ? path : kDefaultSearch;
	}
	snprintf(plan.created, sizeof plan.created, "create son pid=%d, process=%s\n", 0, process);
	snprintf(plan.session, sizeof plan.session, "[%s][%d], %s init session\n",
		 "preinit_run_process", 232, kShell);
	memset(plan.tty, 0, sizeof plan.tty);
	snprintf(plan.tty, sizeof plan.tty, "/dev/%s", kConsole);
	snprintf(plan.tty_line, sizeof plan.tty_line, "tty name: %s\n", plan.tty);
	snprintf(plan.started, sizeof plan.started, "process=%s\n", process);

	size_t n = 0;
	auto add = [&](const char *s) {
		const size_t k = strnlen(s, sizeof plan.exec_failed - 1 - n);
		memcpy(plan.exec_failed + n, s, k);
		n += k;
		plan.exec_failed[n] = '\0';
	};
	plan.exec_failed[0] = '\0';
	char head[kLineMax];
	snprintf(head, sizeof head, "[%s][%d],execvp cmd=%s error, ", "preinit_run_process", 239,
		 process);
	add(head);
	add("arg_list=");
	for (char *const *a = argv; *a; a++) {
		add(" ");
		add(*a);
	}
	add("\nerrno=");

	// {"/bin/sh", file, the arguments after the first}; the file goes in
	// slot 1 when the child knows it.
	size_t argc = 0;
	while (argv[argc])
		argc++;
	plan.sh_fallback = argc + 2 <= kShellArgsMax;
	if (plan.sh_fallback) {
		static char sh[] = "/bin/sh";
		plan.sh_argv[0] = sh;
		plan.sh_argv[1] = nullptr;
		size_t i = 2;
		for (size_t a = 1; a < argc; a++)
			plan.sh_argv[i++] = argv[a];
		plan.sh_argv[i] = nullptr;
	}
	plan.errors.look_up();
}

// "<text of err>\n", from the texts looked up before the fork.
ChildLine &error_line(ChildLine &line, const ChildPlan &plan, int err)
{
	if (const char *t = plan.errors.find(err))
		line.text(t);
	else
		line.text("Unknown error ").number(err);
	return line.text("\n");
}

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

void report_console_failure(const ChildPlan &plan, int err)
{
	ChildLine line;
	line.text("can't open ").text(plan.tty).text(": ");
	error_line(line, plan, err).write_out();
}

// The shell leads its own session, so the console it opens next becomes its
// controlling terminal and Ctrl-C reaches it.
void attach_console(const ChildPlan &plan)
{
	put(plan.session);
	setsid();
	put(plan.tty_line);

	close(0);
	int fd = -1;
	// Without O_CLOEXEC: this is the shell's 0, 1 and 2.
	for (int i = 0; i < kConsoleOpenAttempts && fd < 0; i++)
		fd = open(plan.tty, O_RDWR | O_NONBLOCK, 0600);
	if (fd < 0) {
		report_console_failure(plan, errno);
		return;
	}
	fcntl(fd, F_SETFL, O_RDWR);
	if (fd != 0) {
		report_console_failure(plan, errno);
		return;
	}
	dup2(0, 1);
	dup2(0, 2);
	set_console_modes(0);
}

int exec_file(const ChildPlan &plan, const char *file)
{
	execve(file, plan.argv, environ);
	int err = errno;
	if (err == ENOEXEC && plan.sh_fallback) {
		char **sh_argv = const_cast<char **>(plan.sh_argv);
		sh_argv[1] = const_cast<char *>(file);
		execve(sh_argv[0], sh_argv, environ);
	}
	return err;
}

// execvp's search, with copies and execve only; returns the error to report.
int exec_program(const ChildPlan &plan)
{
	const char *process = plan.process;
	if (!*process)
		return ENOENT;
	if (!plan.search)
		return exec_file(plan, process);
	const size_t name_len = strlen(process);
	bool denied = false;
	int err = ENOENT;
	for (const char *dir = plan.search;;) {
		const char *colon = strchr(dir, ':');
		const size_t dir_len = colon ? static_cast<size_t>(colon - dir) : strlen(dir);
		char file[kFileNameMax];
		// An empty entry is the working directory.
		if (dir_len + 1 + name_len < sizeof file) {
			size_t at = 0;
			if (dir_len > 0) {
				memcpy(file, dir, dir_len);
				file[dir_len] = '/';
				at = dir_len + 1;
			}
			memcpy(file + at, process, name_len + 1);
			err = exec_file(plan, file);
			switch (err) {
			case EACCES:
				denied = true;
				break;
			case ENOENT:
			case ENOTDIR:
			case ESTALE:
			case ENODEV:
			case ETIMEDOUT:
				break;
			default:
				return err;
			}
		}
		if (!colon)
			break;
		dir = colon + 1;
	}
	return denied ? EACCES : err;
}

[[noreturn]] void run_child(const ChildPlan &plan)
{
	put(plan.created);
	if (plan.shell)
		attach_console(plan);
	put(plan.started);
	int err = exec_program(plan);
	ChildLine line;
	line.text(plan.exec_failed).number(err).text(", ");
	error_line(line, plan, err).write_out();
	// This is a copy of process 1: it must never return into the boot sequence.
	_exit(127);
}

} // namespace

int preinit_run_process(const char *process, char *const argv[], int wait)
{
	ChildPlan plan;
	prepare(plan, process, argv);
	CollectGuard own(wait != 0);
	// Unflushed output would otherwise come after the child's lines.
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0)
		run_child(plan);
	printf("create son pid=%d, process=%s\n", pid, process);
	fflush(stdout);
	if (pid < 0) {
		WARDEN_LOG("preinit_run_process", 225, "fork error\n");
		return -1;
	}

	if (plan.shell)
		shell_pid.store(pid);
	if (wait) {
		pid_t got = waitpid(pid, nullptr, 0);
		printf("monitor father collect son pid=%d\n", got);
		fflush(stdout);
	}
	return 0;
}

int run_for_output(const char *command, char *out, size_t size)
{
	if (size == 0)
		return -1;
	out[0] = '\0';
	static char sh[] = "/bin/sh", dash_c[] = "-c";
	char *const argv[] = {sh, dash_c, const_cast<char *>(command), nullptr};
	int p[2];
	if (pipe2(p, O_CLOEXEC) != 0)
		return -1;

	CollectGuard own;
	pid_t pid = fork();
	if (pid == 0) {
		// dup2 leaves the copy open across exec; a pipe end that already is
		// 1 needs its flag cleared instead.
		if (p[1] == 1)
			fcntl(1, F_SETFD, 0);
		else
			dup2(p[1], 1);
		execve(sh, argv, environ);
		_exit(127);
	}
	close(p[1]);
	if (pid < 0) {
		close(p[0]);
		return -1;
	}
	// Read to the end, keeping the first size - 1 bytes: a command cut off
	// by a closed pipe would end with a failure of its own.
	size_t kept = 0;
	for (;;) {
		char buf[512];
		ssize_t n = read(p[0], buf, sizeof buf);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		size_t take = static_cast<size_t>(n);
		if (take > size - 1 - kept)
			take = size - 1 - kept;
		memcpy(out + kept, buf, take);
		kept += take;
	}
	out[kept] = '\0';
	close(p[0]);
	int status;
	pid_t got;
	while ((got = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
	}
	return got == pid ? status : -1;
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
		bool shell_ended = false;
		{
			CollectGuard drain;
			pid_t pid;
			while ((pid = waitpid(-1, nullptr, WNOHANG)) > 0) {
				if (pid == shell_pid.load())
					shell_ended = true;
			}
		}
		if (shell_ended)
			restart_ash();
		sleep(1);
	}
	return nullptr;
}
