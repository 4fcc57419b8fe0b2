// The console shell and the reaper, with the launcher and reaper running as
// process 1 of a sandbox over a busybox root:
//   the shell killed 100 times in a row: each time a new one within 1.5 s;
//   1,000 orphans ending at the same moment as the shell: all reaped within
//   2 s, and the shell restarted.
// Prints each figure; exits non-zero when a bound is broken.
#include "bed.h"
#include "warden.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double since(Clock::time_point t)
{
	return std::chrono::duration<double>(Clock::now() - t).count();
}

// Seconds until cond holds, or -1 after limit.
template <class F> double seconds_until(F cond, std::chrono::seconds limit)
{
	auto t0 = Clock::now();
	while (Clock::now() - t0 < limit) {
		if (cond())
			return since(t0);
		std::this_thread::sleep_for(2ms);
	}
	return -1;
}

int zombies()
{
	int n = 0;
	for (auto &e : bed::fs::directory_iterator("/proc")) {
		std::string stat = bed::slurp(e.path().string() + "/stat");
		auto close_paren = stat.rfind(')');
		if (close_paren != std::string::npos && stat.compare(close_paren, 3, ") Z") == 0)
			n++;
	}
	return n;
}

int body(FILE *report)
{
	setenv("PATH", "/bin", 1);
	reaper_running.store(true);
	pthread_t reaper;
	pthread_create(&reaper, nullptr, recycle_zombie, nullptr);
	if (restart_ash() != 0)
		return 10;
	int failures = 0;

	double worst = 0, total = 0;
	for (int round = 0; round < 100; round++) {
		int old = shell_pid.load();
		kill(old, SIGKILL);
		double s = seconds_until([&] { return shell_pid.load() != old; }, 10s);
		if (s < 0 || s > 1.5) {
			fprintf(report, "kill %d: new shell after %.2f s\n", round + 1, s);
			failures++;
		}
		worst = std::max(worst, s);
		total += s;
	}
	fprintf(report, "shell killed 100 times: %d restarts late or missing, mean %.3f s, worst %.3f s "
		"(bound 1.5 s)\n", failures, total / 100, worst);

	// 1,000 children of a parent that leaves at once: they wait on a pipe
	// and all end when its last write end closes, with the shell.
	int gate[2];
	if (pipe(gate) != 0)
		return 11;
	pid_t parent = fork();
	if (parent == 0) {
		close(gate[1]);
		for (int i = 0; i < 1000; i++) {
			if (fork() == 0) {
				char c;
				while (read(gate[0], &c, 1) > 0) {
				}
				_exit(0);
			}
		}
		_exit(0);
	}
	close(gate[0]);
	waitpid(parent, nullptr, 0);
	// All there: process 1, the shell and the 1,000 orphans.
	double up = seconds_until([] {
		int n = 0;
		for (auto &e : bed::fs::directory_iterator("/proc"))
			n += isdigit(e.path().filename().string()[0]) ? 1 : 0;
		return n >= 1002;
	}, 30s);
	int old = shell_pid.load();
	close(gate[1]);
	kill(old, SIGKILL);
	double reaped = seconds_until([] { return zombies() == 0; }, 10s);
	double shell = seconds_until([&] { return shell_pid.load() != old; }, 10s);
	bool ok = up >= 0 && reaped >= 0 && reaped <= 2.0 && shell >= 0;
	fprintf(report, "1000 orphans ending with the shell: all reaped after %.2f s (bound 2 s), "
		"new shell %s\n", reaped, shell >= 0 ? "started" : "MISSING");
	failures += ok ? 0 : 1;

	reaper_running.store(false);
	pthread_join(reaper, nullptr);
	kill(shell_pid.load(), SIGKILL);
	return failures ? 1 : 0;
}

} // namespace

int main()
{
	std::string why = sandbox::unavailable_reason();
	if (!why.empty()) {
		fprintf(stderr, "fault_shell: no sandbox here: %s\n", why.c_str());
		return 1;
	}
	bed::ScratchDir dir;
	std::string root = dir.path + "/root";
	bed::Pty pty;
	if (dir.path.empty() || pty.slave.empty())
		return 1;
	bed::make_busybox_root(root);
	sandbox::Options o;
	o.pid_namespace = true;
	o.root = root;
	o.timeout_seconds = 600;
	o.binds = {{pty.slave, "dev/ttySAK0"}};
	bed::ConsoleProcess drain = bed::drain_console(pty);
	bed::Output out(dir.path);
	int report_fd = dup(2);
	auto r = sandbox::run(o, [&] {
		FILE *report = fdopen(report_fd, "w");
		setvbuf(report, nullptr, _IOLBF, 0);
		out.capture(); // the launcher's console lines
		return body(report);
	});
	drain.text(true);
	fprintf(stderr, "fault_shell: %s\n", r.ok() ? "ok" : r.describe().c_str());
	return r.ok() ? 0 : 1;
}
