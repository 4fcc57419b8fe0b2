// Private to libplinth: the descriptor holder its areas share.
#pragma once

#include <unistd.h>

namespace plinth {

// Owns one descriptor (or -1) and closes it on every way out.
class unique_fd {
public:
	explicit unique_fd(int fd) : fd_(fd) {}
	unique_fd(const unique_fd &) = delete;
	unique_fd &operator=(const unique_fd &) = delete;
	~unique_fd()
	{
		if (fd_ >= 0)
			close(fd_);
	}
	int get() const { return fd_; }
	bool ok() const { return fd_ >= 0; }
	// Closes now, for callers that must know whether the close worked.
	int close_now()
	{
		const int rc = close(fd_);
		fd_ = -1;
		return rc;
	}

private:
	int fd_;
};

} // namespace plinth
