// Small helpers of the C++ guest tests: whole-file reads and writes (debugfs,
// sysfs), key=value fields of status files, and waiting for a condition.
#ifndef QEMU_GUEST_UTIL_H
#define QEMU_GUEST_UTIL_H

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace guest {

inline std::string slurp(const std::string &path)
{
	std::ifstream in(path);
	std::stringstream s;
	s << in.rdbuf();
	return s.str();
}

// One write(2) of the whole text: debugfs and sysfs files take a command
// per write.
inline bool put(const std::string &path, const std::string &text)
{
	int fd = open(path.c_str(), O_WRONLY);
	if (fd < 0)
		return false;
	bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
	close(fd);
	return ok;
}

// The value of `key=` on the first line of the file that starts with
// `prefix` and a space; "" when there is none.
inline std::string field(const std::string &path, const std::string &prefix,
			 const std::string &key)
{
	std::istringstream in(slurp(path));
	std::string line;
	while (std::getline(in, line)) {
		if (line.rfind(prefix + " ", 0) != 0)
			continue;
		size_t at = line.find(" " + key + "=");
		if (at == std::string::npos)
			return "";
		at += key.size() + 2;
		return line.substr(at, line.find(' ', at) - at);
	}
	return "";
}

inline double now_s()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Polls `done` every 5 ms for up to `limit` seconds; a TCG guest on a loaded
// machine is slow, so limits are generous.
inline bool wait_for(const std::function<bool()> &done, double limit = 60)
{
	double end = now_s() + limit;
	while (!done()) {
		if (now_s() > end)
			return false;
		usleep(5000);
	}
	return true;
}

}  // namespace guest

#endif
