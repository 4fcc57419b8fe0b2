// Small fixtures for the log buffer and text lock tests: a sandboxed body whose
// expectations count in the test, captured standard output, log records and
// a view of the shared segment.
#pragma once

#include <gtest/gtest.h>
#include <sandbox/gtest.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace logfix {

constexpr key_t kShmKey = 444348;
constexpr key_t kSemKey = 444347;
constexpr size_t kSegmentSize = 65536;

// Runs body in a sandbox (own IPC namespace and /tmp); the expectations it
// fails are printed by the child and fail the test here.
template <class F>
void in_sandbox(F body, int timeout_seconds = 60,
		std::source_location where = std::source_location::current())
{
	sandbox::Options o;
	o.timeout_seconds = timeout_seconds;
	auto r = sandbox::run(o, [&] {
		body();
		return ::testing::Test::HasFailure() ? 1 : 0;
	});
	if (!r.ok())
		ADD_FAILURE_AT(where.file_name(), where.line()) << "sandboxed body: " << r.describe();
}

// What this process prints on standard output between start and text.
struct Capture {
	int file = memfd_create("stdout", MFD_CLOEXEC);
	int saved = -1;
	~Capture()
	{
		if (saved >= 0)
			text();
		close(file);
	}
	void start()
	{
		fflush(stdout);
		if (ftruncate(file, 0) != 0)
			ADD_FAILURE() << "ftruncate: " << strerror(errno);
		lseek(file, 0, SEEK_SET);
		saved = dup(1);
		dup2(file, 1);
	}
	std::string text()
	{
		fflush(stdout);
		dup2(saved, 1);
		close(saved);
		saved = -1;
		std::string out;
		char buf[4096];
		ssize_t n;
		for (off_t at = 0; (n = pread(file, buf, sizeof buf, at)) > 0; at += n)
			out.append(buf, n);
		return out;
	}
};

// The 204-byte payload of event 34. Text fields longer than the field are
// cut to it, without a NUL.
inline std::array<unsigned char, 204> record(int32_t level, int32_t line, int32_t time,
					     std::string_view func, std::string_view text)
{
	std::array<unsigned char, 204> r{};
	memcpy(&r[0], &level, 4);
	memcpy(&r[4], &line, 4);
	memcpy(&r[8], &time, 4);
	memcpy(&r[12], func.data(), std::min<size_t>(func.size(), 32));
	memcpy(&r[44], text.data(), std::min<size_t>(text.size(), 160));
	return r;
}

// A copy of the whole segment, empty when there is none.
inline std::string segment()
{
	int id = shmget(kShmKey, 0, 0);
	if (id < 0)
		return {};
	void *at = shmat(id, nullptr, SHM_RDONLY);
	if (at == reinterpret_cast<void *>(-1))
		return {};
	std::string copy(static_cast<const char *>(at), kSegmentSize);
	shmdt(at);
	return copy;
}

// The stored lines, oldest first, as a reader finds them.
inline std::vector<std::string> lines_of(const std::string &seg)
{
	std::vector<std::string> out;
	for (size_t at = 0; at < seg.size() && seg[at] != '\0';) {
		size_t end = seg.find('\0', at);
		if (end == std::string::npos)
			end = seg.size();
		out.push_back(seg.substr(at, end - at));
		at = end + 1;
	}
	return out;
}

// Bytes the lines take, their NULs included.
inline size_t used_by(const std::vector<std::string> &lines)
{
	size_t n = 0;
	for (auto &l : lines)
		n += l.size() + 1;
	return n;
}

// True when every byte from the given offset to the end is 0.
inline bool zero_from(const std::string &seg, size_t at)
{
	return seg.find_first_not_of('\0', at) == std::string::npos;
}

} // namespace logfix
