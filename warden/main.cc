#include "warden.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace {

const char usage_text[] =
	"usage: warden (as process 1)\n"
	"       warden --help | --version\n"
	"Boots the camera as process 1 and stays resident as its process monitor:\n"
	"mounts, kvela, the device manager, /bin/main and the console shell, then the\n"
	"monitor loop (watchdog, supervision, log buffer). Refuses to boot elsewhere.\n"
	"See warden(8).\n";

} // namespace

int main(int argc, char **argv)
{
	// The boot mounts over /proc, /sys and /tmp, reaps every orphan and may
	// reboot: only the first process of its system may do that.
	if (getpid() != 1) {
		if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
			fputs(usage_text, stdout);
			return 0;
		}
		if (argc == 2 && strcmp(argv[1], "--version") == 0) {
			puts("warden " PLINTH_VERSION);
			return 0;
		}
		fprintf(stderr, "warden: refusing to boot: this is process %d, not process 1\n",
			(int)getpid());
		return argc > 1 ? 2 : 1;
	}
	// As process 1 the arguments are what the kernel passed on from its
	// command line, never a request: process 1 must not end.
	// Both copies of a fork print, and a child may exec or end at once: lines
	// must be out before either happens.
	setvbuf(stdout, nullptr, _IOLBF, 0);
	return warden_boot();
}
