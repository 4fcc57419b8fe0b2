// The sandbox's watchdog device. Inside, /dev/watchdog is a plain file, and a
// seccomp filter hands every watchdog ioctl to the runner, which answers
// those on that file as the device would: it keeps the timeout and resets
// the sandbox (kills its process 1; the runner then boots it again) when no
// one has fed it for that long. It starts with the first ioctl on the file
// and stays running once started (no magic close). This machine's own
// watchdog is never opened. The same filter refuses the kernel log (it is
// this machine's) and the system calls a camera never needs.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <thread>
#include <vector>

namespace bootbed {

// In the sandbox's process 1, before it runs its program: creates the file at
// path, installs the filter and sends the filter's listener, process 1 and
// the file's identity over channel (one end of a socket pair). Returns 0 or
// an errno value. Allocates nothing: the caller may be a fork of a threaded
// process.
int watchdog_inside(const char *path, int channel);

// Copies between this process and another's memory as a driver copies to and
// from its caller: 0, EFAULT where the other's pages do not allow it, or
// ESRCH when it is gone.
int copy_from_caller(pid_t pid, unsigned long long addr, void *to, size_t n);
int copy_to_caller(pid_t pid, unsigned long long addr, const void *from, size_t n);

// The runner's side, for one boot. A thread answers from construction until
// destruction.
class Watchdog {
public:
	// channel: the other end of watchdog_inside's. card_reset: the last boot
	// ended by this watchdog, as WDIOC_GETBOOTSTATUS tells. end_fd: once
	// readable, the sandbox is ended at once (as soon as its process 1 is
	// known); it is only polled, never read.
	Watchdog(int channel, bool card_reset, int end_fd);
	~Watchdog();
	Watchdog(const Watchdog &) = delete;
	Watchdog &operator=(const Watchdog &) = delete;

	// The sandbox was reset because no one fed the watchdog.
	bool fired() const { return fired_.load(); }
	// Seconds, as last set.
	int timeout() const { return timeout_.load(); }

private:
	void serve();
	void receive();
	void answer_one();
	int act(unsigned cmd, unsigned long long arg, pid_t pid, int pidfd);
	void arm();

	int channel_;
	int end_fd_;
	int stop_fd_;
	bool card_reset_;
	int listener_ = -1;
	int pidfd_ = -1;
	dev_t dev_ = 0;
	ino_t ino_ = 0;
	bool started_ = false;
	bool armed_ = false;
	long long deadline_ms_ = 0;
	std::atomic<bool> fired_{false};
	std::atomic<int> timeout_;
	std::vector<char> request_, response_;
	std::thread thread_;
};

} // namespace bootbed
