// Counting this process's descriptors, for tests that must leak none.
#pragma once

#include <dirent.h>

// Entries of /proc/self/fd, the directory's own descriptor and . and .. included:
// compare two counts, never a count with a number.
inline int open_fds()
{
	int n = 0;
	DIR *d = opendir("/proc/self/fd");
	while (readdir(d) != nullptr)
		n++;
	closedir(d);
	return n;
}
