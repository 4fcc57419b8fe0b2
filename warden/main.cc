#include "warden.h"

#include <stdio.h>
#include <unistd.h>

int main(void)
{
	// The boot mounts over /proc, /sys and /tmp, reaps every orphan and may
	// reboot: only the first process of its system may do that.
	if (getpid() != 1) {
		fprintf(stderr, "warden: refusing to boot: this is process %d, not process 1\n",
			(int)getpid());
		return 1;
	}
	// Both copies of a fork print, and a child may exec or end at once: lines
	// must be out before either happens.
	setvbuf(stdout, nullptr, _IOLBF, 0);
	return warden_boot();
}
