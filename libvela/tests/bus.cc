/*
 * Runs a test body in a sandboxed child and gives it other processes to talk to over pipes. run()
 * counts the checks that fail in the child and turns them into its exit code. A Peer forks a
 * process that owns one handler, writes its callbacks as text lines to one pipe and takes commands
 * from another, while a Child executes a program and captures its output. Both share read_line()
 * for lines with a deadline and wait_pid() for reaping. A test's own handler gets no background
 * receiver from these helpers; pump() and pump_until() receive for it when called.
 */
#include "bus.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bus {

int failures = 0;

std::string unavailable_reason()
{
	int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_USERSOCK);
	if (fd < 0)
		return std::string("netlink unit 2 cannot be opened here (") + std::strerror(errno) +
		       "); qemu-user passes only the route, uevent and audit units";
	close(fd);
	return "";
}

std::string show(long long v) { return std::to_string(v); }
std::string show(const std::string &s) { return "\"" + s + "\""; }
std::string show(const std::vector<uint32_t> &v)
{
	std::string out = "{";
	for (uint32_t x : v)
		out += (out.size() > 1 ? " " : "") + std::to_string(x);
	return out + "}";
}
std::string show(const std::vector<std::string> &v)
{
	std::string out = "{";
	for (auto &x : v)
		out += (out.size() > 1 ? ", " : "") + show(x);
	return out + "}";
}

void run(const std::function<void()> &body, int timeout_seconds)
{
	sandbox::Options options;
	options.timeout_seconds = timeout_seconds;
	sandbox::Result r = sandbox::run(options, [&] {
		setenv("VELA_NETLINK_UNIT", "2", 1);
		failures = 0;
		body();
		std::fflush(stdout);
		// An exit status keeps only eight bits, so 256 failures would read as 0 and pass; the cap
		// keeps any count above 100 a failure.
		return failures > 100 ? 100 : failures;
	});
	EXPECT_TRUE(r.ok()) << r.describe();
}

std::string hex(const void *data, size_t len)
{
	static const char digits[] = "0123456789abcdef";
	auto *p = static_cast<const uint8_t *>(data);
	std::string out;
	for (size_t i = 0; i < len; i++) {
		out += digits[p[i] >> 4];
		out += digits[p[i] & 15];
	}
	return out;
}

namespace {

using clock = std::chrono::steady_clock;

// Never negative, because poll() takes a negative timeout as no limit. Less than a whole
// millisecond counts as 0.
int remaining_ms(clock::time_point end)
{
	auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now()).count();
	return left > 0 ? int(left) : 0;
}

// Reads from fd until a whole line is buffered or the time is up.
std::string read_line(int fd, std::string &buffered, int timeout_ms)
{
	auto end = clock::now() + std::chrono::milliseconds(timeout_ms);
	for (;;) {
		// One read can bring several lines or part of one, so the buffer is searched before the
		// descriptor is polled. With "ready\n40 fr" buffered, "ready" is returned and "40 fr"
		// waits for the next call.
		size_t nl = buffered.find('\n');
		if (nl != std::string::npos) {
			std::string line = buffered.substr(0, nl);
			buffered.erase(0, nl + 1);
			return line;
		}
		pollfd p{fd, POLLIN, 0};
		int left = remaining_ms(end);
		// A timeout keeps the partial line in buffered. The caller cannot tell it from end of
		// input, a read error or an empty line, which give "" too.
		if (left == 0 || poll(&p, 1, left) <= 0)
			return "";
		char buf[512];
		ssize_t n = read(fd, buf, sizeof(buf));
		if (n <= 0)
			return "";
		buffered.append(buf, size_t(n));
	}
}

void write_all(int fd, const std::string &s)
{
	size_t done = 0;
	while (done < s.size()) {
		ssize_t n = write(fd, s.data() + done, s.size() - done);
		if (n <= 0)
			return;
		done += size_t(n);
	}
}

// Polls waitpid() so the wait can end at the deadline. pid is set to -1 once reaped, so a later
// call or the destructor cannot signal a number the system has given to another process.
int wait_pid(int &pid, int timeout_ms)
{
	if (pid <= 0)
		return -1;
	auto end = clock::now() + std::chrono::milliseconds(timeout_ms);
	for (;;) {
		int status = 0;
		pid_t r = waitpid(pid, &status, WNOHANG);
		if (r == pid) {
			pid = -1;
			return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
		}
		if (remaining_ms(end) == 0) {
			kill(pid, SIGKILL);
			waitpid(pid, nullptr, 0);
			pid = -1;
			return -1;
		}
		usleep(5000);
	}
}

int peer_out = -1;

int peer_callback(vela_handler *h, const void *data, uint32_t len, uint32_t sender)
{
	write_all(peer_out, std::to_string(vela_current_event(h)) + " from " +
				    std::to_string(sender) + " len " + std::to_string(len) + " " +
				    hex(data, len) + "\n");
	return 0;
}

std::vector<uint8_t> unhex(const std::string &s)
{
	std::vector<uint8_t> out;
	for (size_t i = 0; i + 1 < s.size(); i += 2)
		out.push_back(uint8_t(std::stoul(s.substr(i, 2), nullptr, 16)));
	return out;
}

[[noreturn]] void peer_main(uint32_t id, const std::vector<uint16_t> &events, int cmd)
{
	vela_handler *h = vela_create_handler(id);
	if (!h) {
		write_all(peer_out, std::string("create failed: ") + std::strerror(errno) + "\n");
		_exit(1);
	}
	for (uint16_t e : events)
		vela_attach_event(h, e, peer_callback);
	// Written after the attach calls, so the constructor that waits for this line returns with the
	// callbacks in place.
	write_all(peer_out, "ready\n");
	std::string pending;
	for (;;) {
		pollfd p[2] = {{vela_get_sockfd(h), POLLIN, 0}, {cmd, POLLIN, 0}};
		if (poll(p, 2, 30000) <= 0)
			break; // nobody talks to us any more: end rather than linger
		if (p[0].revents)
			vela_receive(h);
		if (!p[1].revents)
			continue;
		std::string line = read_line(cmd, pending, 1000);
		if (line.empty() || line == "quit")
			break;
		if (line.rfind("detach ", 0) == 0) {
			int rc = vela_detach_event(h, uint16_t(std::stoul(line.substr(7))), peer_callback);
			write_all(peer_out, "detached " + std::to_string(rc) + "\n");
		} else if (line.rfind("send ", 0) == 0) {
			// In "send 40 0102" the second space is at index 7 and the payload starts at 8; "send
			// 68" has none and sends an empty payload. stoul() stops at the space.
			size_t sp = line.find(' ', 5);
			auto data = unhex(sp == std::string::npos ? "" : line.substr(sp + 1));
			int rc = vela_send(h, uint16_t(std::stoul(line.substr(5))), data.data(),
					   uint32_t(data.size()));
			write_all(peer_out, "sent " + std::to_string(rc) + "\n");
		}
	}
	vela_destroy_handler(h);
	write_all(peer_out, "bye\n");
	_exit(0);
}

} // namespace

bool pump(vela_handler *h, int timeout_ms)
{
	pollfd p{vela_get_sockfd(h), POLLIN, 0};
	if (poll(&p, 1, timeout_ms) <= 0)
		return false;
	vela_receive(h);
	return true;
}

bool pump_until(vela_handler *h, const std::function<bool()> &pred, int timeout_ms)
{
	auto end = clock::now() + std::chrono::milliseconds(timeout_ms);
	while (!pred()) {
		int left = remaining_ms(end);
		if (left == 0)
			return false;
		// Short slices let pred be tested again about every 50 ms, even when it watches something
		// other than this handler's socket.
		pump(h, left < 50 ? left : 50);
	}
	return true;
}

std::vector<uint32_t> subscriptions(vela_handler *h, uint32_t id)
{
	std::vector<uint32_t> out(2048);
	int n = vela_subscriber_events(h, id, out.data(), uint32_t(out.size()));
	out.resize(n < 0 ? 0 : size_t(n));
	return out;
}

Peer::Peer(uint32_t id, std::vector<uint16_t> events)
{
	int cmd[2], out[2];
	if (pipe2(cmd, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) {
		BUS_CHECK(!"pipe");
		return;
	}
	std::fflush(stdout);
	pid_ = fork();
	if (pid_ == 0) {
		// Each side closes the ends it does not use. A write end left open here would keep its
		// pipe from ever reaching end of input.
		close(cmd[1]);
		close(out[0]);
		peer_out = out[1];
		peer_main(id, events, cmd[0]);
	}
	close(cmd[0]);
	close(out[1]);
	cmd_ = cmd[1];
	out_ = out[0];
	// A failed fork() shows up here too: no writer is left, so the read ends at once with "".
	BUS_CHECK_EQ(next_line(), std::string("ready"));
}

Peer::~Peer()
{
	if (pid_ > 0) {
		kill(pid_, SIGKILL);
		waitpid(pid_, nullptr, 0);
	}
	if (cmd_ >= 0)
		close(cmd_);
	if (out_ >= 0)
		close(out_);
}

void Peer::command(const std::string &line)
{
	write_all(cmd_, line + "\n");
}

std::string Peer::next_line(int timeout_ms)
{
	return read_line(out_, buffered_, timeout_ms);
}

int Peer::finish()
{
	command("quit");
	return wait_pid(pid_, 10000);
}

Child::Child(const std::vector<std::string> &argv)
{
	int out[2];
	if (pipe2(out, O_CLOEXEC)) {
		BUS_CHECK(!"pipe");
		return;
	}
	std::fflush(stdout);
	pid_ = fork();
	if (pid_ == 0) {
		// dup2() leaves close-on-exec off on descriptor 1, so the output pipe survives execv()
		// while the original descriptors close.
		dup2(out[1], 1);
		std::vector<char *> args;
		for (auto &a : argv)
			args.push_back(const_cast<char *>(a.c_str()));
		args.push_back(nullptr);
		execv(args[0], args.data());
		_exit(127);
	}
	close(out[1]);
	out_ = out[0];
}

Child::~Child()
{
	if (pid_ > 0) {
		kill(pid_, SIGKILL);
		waitpid(pid_, nullptr, 0);
	}
	if (out_ >= 0)
		close(out_);
}

std::string Child::next_line(int timeout_ms)
{
	return read_line(out_, buffered_, timeout_ms);
}

int Child::wait(int timeout_ms)
{
	return wait_pid(pid_, timeout_ms);
}

std::string Child::rest(int timeout_ms)
{
	auto end = clock::now() + std::chrono::milliseconds(timeout_ms);
	for (;;) {
		pollfd p{out_, POLLIN, 0};
		int left = remaining_ms(end);
		if (left == 0 || poll(&p, 1, left) <= 0)
			break;
		char buf[512];
		ssize_t n = read(out_, buf, sizeof(buf));
		if (n <= 0)
			break;
		buffered_.append(buf, size_t(n));
	}
	std::string all;
	// The swap empties the buffer, so a second call returns only newer output.
	all.swap(buffered_);
	return all;
}

} // namespace bus
