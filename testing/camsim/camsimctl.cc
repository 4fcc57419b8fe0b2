// camsimctl: tells a running camsim to misbehave, through its FIFO.
#include "control.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kFailure = 1;
constexpr int kUsageError = 2;

int usage(const char *why)
{
	if (why)
		fprintf(stderr, "camsimctl: %s\n", why);
	fprintf(stderr, "usage: camsimctl COMMAND\n%s", camsim::kUsage);
	return kUsageError;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 2)
		return usage("no command given");
	if (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0) {
		printf("usage: camsimctl COMMAND\n%s", camsim::kUsage);
		return 0;
	}
	if (strcmp(argv[1], "--version") == 0) {
		puts("camsimctl " PLINTH_VERSION);
		return 0;
	}
	char line[camsim::kMaxCommand];
	size_t len = 0;
	for (int i = 1; i < argc; i++) {
		size_t n = strlen(argv[i]);
		if (len + n + 2 > sizeof line)
			return usage("command too long");
		if (i > 1)
			line[len++] = ' ';
		memcpy(line + len, argv[i], n);
		len += n;
	}
	line[len] = 0;
	camsim::Command c;
	char why[96];
	if (!camsim::parse_command(std::string_view(line, len), &c, why, sizeof why)) {
		if (!why[0]) {
			fprintf(stderr, "camsimctl: unknown command '%s'\n", line);
			return usage(nullptr);
		}
		fprintf(stderr, "camsimctl: %s\nTry 'camsimctl --help' for the commands.\n", why);
		return kUsageError;
	}
	line[len++] = '\n';

	// Without a reader, a non-blocking open fails (ENXIO) instead of
	// waiting. Only a FIFO of our own user is written to: not a link, not a
	// plain file, not one someone else left at the path.
	const char *path = camsim::kControlPath;
	int fd = open(path, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
	if (fd < 0) {
		if (errno == ENXIO || errno == ENOENT)
			fprintf(stderr, "camsimctl: camsim is not running (nobody reads %s)\n", path);
		else
			fprintf(stderr, "camsimctl: cannot open %s: %s\n", path, strerror(errno));
		return kFailure;
	}
	struct stat st;
	if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != geteuid()) {
		fprintf(stderr, "camsimctl: %s is not camsim's FIFO\n", path);
		close(fd);
		return kFailure;
	}
	ssize_t n = write(fd, line, len);
	int err = errno;
	close(fd);
	if (n != ssize_t(len)) {
		fprintf(stderr, "camsimctl: camsim does not take commands: %s\n",
			n < 0 ? strerror(err) : "short write");
		return kFailure;
	}
	return 0;
}
