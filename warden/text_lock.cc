// Before an upgrade rewrites the flash, process 1 locks every mapping from the
// device of its own executable into memory, so it never pages code in from
// the flash being rewritten. The requester reads the answer from a FIFO.
#include "parts.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char kPipe[] = "/tmp/upgrade_lock_text_pipe";
constexpr char kAnswer[10] = "LOCK DONE";
constexpr const char kMaps[] = "/proc/self/maps";

int locked;

struct range {
	range *next;
	unsigned long start;
	unsigned long end;
};

struct mapping {
	unsigned long start;
	unsigned long end;
	unsigned int major;
	unsigned int minor;
};

bool parse(const char *line, mapping *m)
{
	char perms[8] = {};
	unsigned long long offset;
	return sscanf(line, "%lx-%lx %7s %llx %x:%x", &m->start, &m->end, perms, &offset,
		      &m->major, &m->minor) == 6;
}

FILE *open_maps()
{
	// Not fopen's "e": the device's C library may be built without it.
	int fd = open(kMaps, O_RDONLY | O_CLOEXEC);
	FILE *f = fd >= 0 ? fdopen(fd, "r") : nullptr;
	if (!f) {
		printf("open failed: %s\n", strerror(errno));
		if (fd >= 0)
			close(fd);
	}
	return f;
}

// Reads the next line; false at the end, with the message on a read error.
bool next_line(FILE *f, char **buf, size_t *size)
{
	errno = 0;
	if (getline(buf, size, f) >= 0)
		return true;
	if (errno != 0 && !feof(f))
		printf("getline failed: %s\n", strerror(errno));
	return false;
}

} // namespace

void lock_text(void)
{
	char exe[128] = {};
	if (readlink("/proc/self/exe", exe, sizeof exe - 1) < 0) {
		printf("readlink exe failed: %s\n", strerror(errno));
		return;
	}
	size_t size = 256;
	char *buf = static_cast<char *>(malloc(size));
	if (!buf)
		return;

	FILE *f = open_maps();
	if (!f) {
		free(buf);
		return;
	}
	mapping own{};
	bool found = false;
	while (!found && next_line(f, &buf, &size))
		found = strstr(buf, exe) && parse(buf, &own);

	range *head = nullptr;
	range **tail = &head;
	if (found) {
		printf("[upgrade]lock dev[%x:%x] mapped-vma\n", own.major, own.minor);
		fclose(f);
		f = open_maps();
		mapping m;
		while (f && next_line(f, &buf, &size)) {
			if (!parse(buf, &m) || m.major != own.major || m.minor != own.minor)
				continue;
			auto *r = static_cast<range *>(malloc(sizeof(range)));
			if (!r) {
				printf("malloc: %s\n", strerror(errno));
				continue;
			}
			*r = {nullptr, m.start, m.end};
			*tail = r;
			tail = &r->next;
		}
	}
	free(buf);
	if (f)
		fclose(f);

	while (head) {
		range *r = head;
		head = r->next;
		mlock(reinterpret_cast<void *>(r->start), r->end - r->start);
		free(r);
	}
}

int text_lock_handler(vela_handler *, const void *, uint32_t, uint32_t)
{
	if (access(kPipe, F_OK) != 0) {
		puts("[lock init] access lock init pipeline error!");
		return -1;
	}
	// Anyone may create names in /tmp: write only to a FIFO found at the
	// name itself, never through a link or into a file.
	int fd = open(kPipe, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
	struct stat st;
	if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode))) {
		close(fd);
		fd = -1;
	}
	if (fd < 0) {
		puts("[lock init] ppen lock init pipeline error!");
		return -1;
	}
	if (!locked) {
		puts("[lock init] try to lock text!");
		lock_text();
		locked = 1;
	}
	puts("[lock init] lock text done!");

	int result = 0;
	if (write(fd, kAnswer, sizeof kAnswer) != (ssize_t)sizeof kAnswer) {
		puts("[lock init] write msg error");
		result = -1;
	} else {
		puts("[lock init] send msg done!");
	}
	close(fd);
	return result;
}
