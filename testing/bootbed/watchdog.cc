#include "watchdog.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <linux/watchdog.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace bootbed {
namespace {

constexpr int kDefaultTimeout = 60;
// The largest timeout in seconds; in milliseconds it is 65535000, which still fits an int.
constexpr int kMaxTimeout = 65535;
constexpr char kIdentity[] = "sandbox watchdog";

#if defined(__x86_64__)
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
constexpr unsigned kArch = AUDIT_ARCH_ARM;
#elif defined(__i386__)
constexpr unsigned kArch = AUDIT_ARCH_I386;
#else
#error "no seccomp architecture for this machine"
#endif

// Sent as raw bytes from watchdog_inside() to receive(), so both ends must be built with the same
// layout.
struct Identity {
	dev_t dev;
	ino_t ino;
};

// Monotonic, so setting the wall clock neither fires the watchdog early nor holds it back.
long long now_ms()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// System calls a camera never makes, refused with EPERM as the container
// runtimes' default profiles do: the kernel's keys, asynchronous rings and
// user-mode page faults (whose bugs have handed out this machine's kernel),
// its tracing and BPF, kexec and modules (the kernel refuses those anyway),
// handles that open files by inode, accounting, swap, quotas and NUMA
// placement. The clock stays refused by the kernel itself.
const int kDenied[] = {
#define DENY(name) __NR_##name,
#ifdef __NR_io_uring_setup
	DENY(io_uring_setup) DENY(io_uring_enter) DENY(io_uring_register)
#endif
#ifdef __NR_userfaultfd
	DENY(userfaultfd)
#endif
	DENY(keyctl) DENY(add_key) DENY(request_key)
#ifdef __NR_bpf
	DENY(bpf)
#endif
	DENY(perf_event_open)
	DENY(kexec_load)
#ifdef __NR_kexec_file_load
	DENY(kexec_file_load)
#endif
	DENY(open_by_handle_at) DENY(name_to_handle_at)
	DENY(init_module) DENY(finit_module) DENY(delete_module)
#ifdef __NR_create_module
	DENY(create_module)
#endif
#ifdef __NR_get_kernel_syms
	DENY(get_kernel_syms)
#endif
#ifdef __NR_query_module
	DENY(query_module)
#endif
	DENY(acct) DENY(swapon) DENY(swapoff) DENY(quotactl)
#ifdef __NR_lookup_dcookie
	DENY(lookup_dcookie)
#endif
#ifdef __NR_uselib
	DENY(uselib)
#endif
#ifdef __NR_ustat
	DENY(ustat)
#endif
#ifdef __NR__sysctl
	DENY(_sysctl)
#endif
#ifdef __NR_iopl
	DENY(iopl) DENY(ioperm)
#endif
#ifdef __NR_vm86
	DENY(vm86)
#endif
#ifdef __NR_vm86old
	DENY(vm86old)
#endif
	DENY(mbind) DENY(set_mempolicy) DENY(move_pages)
#ifdef __NR_fanotify_init
	DENY(fanotify_init)
#endif
#undef DENY
};
constexpr size_t kDeniedCount = sizeof kDenied / sizeof kDenied[0];

// Offset of the low half of a system call argument, as the filter loads 32 bits at a time. The
// arguments start at 16 and take 8 bytes each, so argument 1, the ioctl command, is at 24.
constexpr unsigned low_word(int arg)
{
	// The kernel takes an ioctl's command as 32 bits; on a little-endian
	// machine those come first.
	return static_cast<unsigned>(offsetof(seccomp_data, args) + arg * sizeof(__u64));
}

} // namespace

int watchdog_inside(const char *path, int channel)
{
	int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
	if (fd < 0)
		return errno;
	struct stat st;
	int err = fstat(fd, &st) == 0 ? 0 : errno;
	close(fd);
	if (err)
		return err;

	// The head, one test per refused call, the tail; made on the stack:
	// the caller may be a fork of a threaded process.
	const sock_filter head[] = {
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
		// The image holds programs of this machine only; another ABI
		// would slip past the rules below.
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
#ifdef __x86_64__
		BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000, 0, 1), // x32
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
#endif
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_syslog, 0, 1),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
	};
	const sock_filter tail[] = {
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ioctl, 1, 0),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, low_word(1)),
		BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0xff00),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, WATCHDOG_IOCTL_BASE << 8, 0, 1),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	};
	constexpr size_t n_head = sizeof head / sizeof head[0], n_tail = sizeof tail / sizeof tail[0];
	sock_filter code[n_head + 2 * kDeniedCount + n_tail];
	memcpy(code, head, sizeof head);
	for (size_t i = 0; i < kDeniedCount; i++) {
		code[n_head + 2 * i] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(kDenied[i]), 0, 1);
		code[n_head + 2 * i + 1] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM);
	}
	memcpy(code + n_head + 2 * kDeniedCount, tail, sizeof tail);
	sock_fprog prog = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
	int listener = static_cast<int>(
		syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog));
	if (listener < 0) {
		err = errno;
		unlink(path);
		return err;
	}
	int pidfd = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
	if (pidfd < 0) {
		err = errno;
		close(listener);
		return err;
	}
	Identity id = {st.st_dev, st.st_ino};
	int fds[2] = {listener, pidfd};
	alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
	iovec iov = {&id, sizeof id};
	msghdr msg{};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	msg.msg_control = control;
	msg.msg_controllen = sizeof control;
	cmsghdr *c = CMSG_FIRSTHDR(&msg);
	c->cmsg_level = SOL_SOCKET;
	c->cmsg_type = SCM_RIGHTS;
	c->cmsg_len = CMSG_LEN(sizeof fds);
	memcpy(CMSG_DATA(c), fds, sizeof fds);
	err = sendmsg(channel, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof id) ? 0 : errno;
	close(listener);
	close(pidfd);
	return err;
}

// channel and end_fd remain the caller's: they are never closed here and must stay open until
// destruction. The thread starts last because serve() polls stop_fd_ from its first round.
Watchdog::Watchdog(int channel, bool card_reset, int end_fd)
	: channel_(channel), end_fd_(end_fd), card_reset_(card_reset), timeout_(kDefaultTimeout)
{
	stop_fd_ = eventfd(0, EFD_CLOEXEC);
	thread_ = std::thread([this] { serve(); });
}

Watchdog::~Watchdog()
{
	uint64_t one = 1;
	if (write(stop_fd_, &one, sizeof one) != sizeof one)
		perror("bootbed: watchdog");
	// Joined before anything is closed, as the thread may still be using these descriptors.
	thread_.join();
	for (int fd : {stop_fd_, listener_, pidfd_})
		if (fd >= 0)
			close(fd);
}

void Watchdog::serve()
{
	seccomp_notif_sizes sizes{};
	if (syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0)
		sizes = {sizeof(seccomp_notif), sizeof(seccomp_notif_resp), sizeof(seccomp_data)};
	// The kernel's records may be larger than this program knows.
	request_.resize(std::max<size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
	response_.resize(std::max<size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
	bool end_wanted = false, end_sent = false;
	for (;;) {
		pollfd p[3] = {{stop_fd_, POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}};
		// Until the sandbox sends its listener; then the listener.
		p[1].fd = listener_ < 0 ? channel_ : listener_;
		// Polled only until the first request to end: nobody reads end_fd, so it would stay
		// readable and make the loop spin.
		if (!end_wanted)
			p[2].fd = end_fd_;
		// -1 waits without limit while no deadline runs. Longer waits are cut to 1000000 ms, after
		// which the loop works out the rest anew.
		int wait = -1;
		if (armed_) {
			long long left = deadline_ms_ - now_ms();
			wait = left < 0 ? 0 : left > 1000000 ? 1000000 : static_cast<int>(left);
		}
		if (poll(p, 3, wait) < 0 && errno != EINTR)
			break;
		if (p[0].revents)
			break;
		if (p[2].revents)
			end_wanted = true;
		if (p[1].revents & POLLIN) {
			if (listener_ < 0)
				receive();
			else
				answer_one();
		} else if (p[1].revents & (POLLHUP | POLLERR | POLLNVAL)) {
			// Nothing of the sandbox is left to ask; its end stops us.
			if (listener_ >= 0)
				close(listener_);
			// poll skips negative descriptors, so only the stop and end events remain. Disarming
			// keeps a sandbox that has already gone from counting as one that missed its deadline.
			listener_ = -1;
			channel_ = -1;
			armed_ = false;
		}
		// Comes after the request of this round has been answered, so a feed picked up in the same
		// round still moves the deadline.
		if (armed_ && now_ms() >= deadline_ms_) {
			armed_ = false;
			// Set before the kill, so that whoever sees the sandbox end this way already finds
			// fired() true.
			fired_ = true;
			end_wanted = true;
		}
		// end_wanted may be set long before receive() has stored the pidfd; the kill then follows
		// in the round that brings it. Killing process 1 of a PID namespace takes every process in
		// it along.
		if (end_wanted && !end_sent && pidfd_ >= 0) {
			// A pidfd names process 1 for good, whatever reuses its number later.
			syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
			end_sent = true;
		}
	}
}

void Watchdog::receive()
{
	Identity id{};
	int fds[2] = {-1, -1};
	alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
	iovec iov = {&id, sizeof id};
	msghdr msg{};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	msg.msg_control = control;
	msg.msg_controllen = sizeof control;
	ssize_t n = recvmsg(channel_, &msg, MSG_CMSG_CLOEXEC);
	cmsghdr *c = n > 0 ? CMSG_FIRSTHDR(&msg) : nullptr;
	// Both descriptors or nothing: a closed channel gives n == 0 and ends up here as well.
	if (n != static_cast<ssize_t>(sizeof id) || !c || c->cmsg_type != SCM_RIGHTS ||
	    c->cmsg_len != CMSG_LEN(sizeof fds)) {
		// No watchdog this boot (the sandbox could not set it up).
		channel_ = -1;
		return;
	}
	memcpy(fds, CMSG_DATA(c), sizeof fds);
	listener_ = fds[0];
	pidfd_ = fds[1];
	dev_ = id.dev;
	ino_ = id.ino;
}

void Watchdog::arm()
{
	armed_ = true;
	deadline_ms_ = now_ms() + timeout_.load() * 1000LL;
}

void Watchdog::answer_one()
{
	auto *req = reinterpret_cast<seccomp_notif *>(request_.data());
	auto *resp = reinterpret_cast<seccomp_notif_resp *>(response_.data());
	std::fill(request_.begin(), request_.end(), 0);
	std::fill(response_.begin(), response_.end(), 0);
	if (ioctl(listener_, SECCOMP_IOCTL_NOTIF_RECV, req) != 0)
		return; // the caller went meanwhile
	resp->id = req->id;

	int fd = static_cast<int>(req->data.args[0]);
	char path[64];
	snprintf(path, sizeof path, "/proc/%u/fd/%d", req->pid, fd);
	struct stat st;
	bool ours = stat(path, &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
	// Held from before the check below: while it says the caller lives, its
	// number names no other process.
	int caller = ours ? static_cast<int>(syscall(SYS_pidfd_open, req->pid, 0)) : -1;
	// Checked after looking: what was seen belongs to the caller, not to a
	// later process with its number.
	if (ioctl(listener_, SECCOMP_IOCTL_NOTIF_ID_VALID, &req->id) == 0) {
		if (!ours) {
			// Not the watchdog: the kernel carries it out as asked.
			resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
		} else {
			int err = caller < 0 ? ESRCH
					     : act(static_cast<unsigned>(req->data.args[1]), req->data.args[2],
						   static_cast<pid_t>(req->pid), caller);
			resp->error = err ? -err : 0;
		}
		ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, resp);
	}
	if (caller >= 0)
		close(caller);
}

namespace {

// The caller still runs (not yet ended, so its number is still its own).
bool alive(int pidfd)
{
	pollfd p = {pidfd, POLLIN, 0};
	return poll(&p, 1, 0) == 0;
}

} // namespace

int copy_from_caller(pid_t pid, unsigned long long addr, void *to, size_t n)
{
	iovec local = {to, n};
	iovec remote = {reinterpret_cast<void *>(static_cast<uintptr_t>(addr)), n};
	ssize_t got = process_vm_readv(pid, &local, 1, &remote, 1, 0);
	if (got == static_cast<ssize_t>(n))
		return 0;
	return got < 0 && errno == ESRCH ? ESRCH : EFAULT;
}

int copy_to_caller(pid_t pid, unsigned long long addr, const void *from, size_t n)
{
	iovec local = {const_cast<void *>(from), n};
	iovec remote = {reinterpret_cast<void *>(static_cast<uintptr_t>(addr)), n};
	ssize_t put = process_vm_writev(pid, &local, 1, &remote, 1, 0);
	if (put == static_cast<ssize_t>(n))
		return 0;
	return put < 0 && errno == ESRCH ? ESRCH : EFAULT;
}

// Carries out one ioctl on the watchdog file; returns 0 or an errno value.
// As a driver's copy_from_user and copy_to_user: through the caller's own
// page protections, so a read-only or unmapped address fails with EFAULT
// (/proc/PID/mem would have written through them).
int Watchdog::act(unsigned cmd, unsigned long long arg, pid_t pid, int pidfd)
{
	auto get = [&](int *v) { return alive(pidfd) && copy_from_caller(pid, arg, v, sizeof *v) == 0; };
	auto put = [&](const void *v, size_t n) {
		return alive(pidfd) ? copy_to_caller(pid, arg, v, n) : ESRCH;
	};
	if (!started_) {
		started_ = true;
		arm();
	}
	int v = 0;
	switch (cmd) {
	case WDIOC_GETSUPPORT: {
		watchdog_info info{};
		info.options = WDIOF_SETTIMEOUT | WDIOF_KEEPALIVEPING | WDIOF_CARDRESET;
		memcpy(info.identity, kIdentity, sizeof kIdentity);
		return put(&info, sizeof info);
	}
	case WDIOC_GETSTATUS:
		return put(&v, sizeof v);
	case WDIOC_GETBOOTSTATUS:
		v = card_reset_ ? WDIOF_CARDRESET : 0;
		return put(&v, sizeof v);
	case WDIOC_SETOPTIONS:
		if (!get(&v))
			return EFAULT;
		if (v & WDIOS_DISABLECARD)
			armed_ = false;
		if (v & WDIOS_ENABLECARD)
			arm();
		return 0;
	case WDIOC_KEEPALIVE:
		if (armed_)
			arm();
		return 0;
	case WDIOC_SETTIMEOUT:
		if (!get(&v))
			return EFAULT;
		if (v < 1 || v > kMaxTimeout)
			return EINVAL;
		timeout_ = v;
		if (armed_)
			arm();
		return put(&v, sizeof v);
	case WDIOC_GETTIMEOUT:
		v = timeout_;
		return put(&v, sizeof v);
	case WDIOC_GETTIMELEFT: {
		// Whole seconds, rounded up: just fed, it says the full timeout.
		long long left = armed_ ? deadline_ms_ - now_ms() : 0;
		v = left > 0 ? static_cast<int>((left + 999) / 1000) : 0;
		return put(&v, sizeof v);
	}
	default:
		return ENOTTY;
	}
}

} // namespace bootbed
