// sandbox-run: runs one program in a sandbox and says how it ended.

#include <sandbox/sandbox.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Options are gathered into one sandbox::Options, the first other word starts the program's
// argument list, and both go to run_program. Its Result is printed on stderr and folded into a
// single exit status. Bad usage ends before any sandbox is made.
const char usage[] =
	"usage: sandbox-run [--pid] [--root DIR] [--bind HOST:INSIDE]... [--timeout S] [--] PROGRAM [ARG]...\n"
	"       sandbox-run --check\n"
	"Runs PROGRAM in new mount, IPC, UTS and network namespaces (own /proc, tmpfs /tmp,\n"
	"only lo, up) and prints on stderr how it ended. With --pid or --root, or when not\n"
	"run as root, also in a user namespace of its own: root there, with no privilege\n"
	"over this machine. Only stdin, stdout and stderr pass into it.\n"
	"  --pid              PROGRAM is process 1 of a new PID namespace\n"
	"  --root DIR         DIR becomes the root (it needs proc/ and tmp/)\n"
	"  --bind HOST:INSIDE bind HOST on INSIDE (under DIR with --root) first; repeatable\n"
	"  --timeout S        kill it after S seconds (default 60; 0: never)\n"
	"  --check            print why no sandbox can be made here and exit 1, or exit 0\n"
	"Exit status: PROGRAM's own; 128+N when killed by signal N; 122 rebooted,\n"
	"123 powered off, 124 timed out, 125 failed to start.\n";

// Returns 125, the status of a sandbox that failed to start, so callers can pass it straight out
// of main.
int bad(const char *what, const char *arg)
{
	fprintf(stderr, "sandbox-run: %s%s\n%s", what, arg, usage);
	return 125;
}

} // namespace

int main(int argc, char **argv)
{
	sandbox::Options options;
	// What this runner was started with stays out: only stdin, stdout, stderr.
	options.close_fds = true;
	int i = 1;
	// Stops with i at PROGRAM, so later words starting with a dash belong to PROGRAM, not to this
	// runner.
	for (; i < argc; ++i) {
		std::string a = argv[i];
		if (a == "--") {
			++i;
			break;
		}
		if (a.empty() || a[0] != '-')
			break;
		// An option that is last on the line fails its own branch and reaches the final else, so
		// argv[++i] stays below argc.
		bool has_value = i + 1 < argc;
		if (a == "--pid") {
			options.pid_namespace = true;
		} else if (a == "--check") {
			std::string why = sandbox::unavailable_reason();
			if (why.empty())
				return 0;
			fprintf(stderr, "%s\n", why.c_str());
			return 1;
		} else if (a == "--root" && has_value) {
			options.root = argv[++i];
		} else if (a == "--bind" && has_value) {
			std::string b = argv[++i];
			// The first colon splits: "/a:/b:c" binds /a on "/b:c", so a host path cannot contain
			// one.
			size_t colon = b.find(':');
			if (colon == std::string::npos || colon == 0 || colon + 1 == b.size())
				return bad("--bind wants HOST:INSIDE, not ", b.c_str());
			options.binds.emplace_back(b.substr(0, colon), b.substr(colon + 1));
		} else if (a == "--timeout" && has_value) {
			const char *s = argv[++i];
			char *end;
			// strtol sets errno only on failure, so an older value would reject a good number.
			errno = 0;
			long t = strtol(s, &end, 10);
			// "5s" fails on *end and "" on end == s; the upper bound keeps the cast to int exact.
			if (errno || end == s || *end || t < 0 || t > 1000000)
				return bad("--timeout wants whole seconds, not ", s);
			options.timeout_seconds = static_cast<int>(t);
		} else if (a == "-h" || a == "--help") {
			fputs(usage, stdout);
			return 0;
		} else {
			return bad(has_value ? "unknown option " : "unknown option or missing value: ",
				   a.c_str());
		}
	}
	if (i >= argc)
		return bad("no program given", "");

	sandbox::Result r = sandbox::run_program(options, std::vector<std::string>(argv + i, argv + argc));
	fprintf(stderr, "%s\n", r.describe().c_str());
	switch (r.end) {
	case sandbox::End::exited:
		return r.status;
	case sandbox::End::signaled:
		// SIGKILL, signal 9, gives 137. A program may itself exit with 137 or 124; only the stderr
		// line tells these apart.
		return 128 + r.status;
	case sandbox::End::rebooted:
		return 122;
	case sandbox::End::powered_off:
		return 123;
	case sandbox::End::timed_out:
		return 124;
	case sandbox::End::failed_to_start:
		break;
	}
	return 125;
}
