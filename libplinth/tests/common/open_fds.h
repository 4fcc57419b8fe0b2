// Counting this process's descriptors, for tests that must leak none.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <string>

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

// What each descriptor of this process refers to, one per line, for failure messages.
inline std::string open_fd_names()
{
	std::string out;
	DIR *d = opendir("/proc/self/fd");
	while (dirent *e = d ? readdir(d) : nullptr) {
		if (e->d_name[0] == '.')
			continue;
		std::string path = std::string("/proc/self/fd/") + e->d_name;
		char target[256] = {};
		if (readlink(path.c_str(), target, sizeof target - 1) < 0)
			continue;
		out += std::string(e->d_name) + " -> " + target + "\n";
	}
	if (d)
		closedir(d);
	return out;
}
