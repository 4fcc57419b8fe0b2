// Helpers for tests that need the message network: a private network
// namespace where netlink unit 2 stands in for the kernel module's unit.
#pragma once

#include <sandbox/gtest.h>
#include <vela/vela.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace bus {

// Empty when netlink unit 2 can be opened here; qemu-user refuses it.
std::string unavailable_reason();

#define SKIP_WITHOUT_BUS()                                                  \
	do {                                                                \
		SKIP_WITHOUT_SANDBOX();                                     \
		std::string bus_why_ = ::bus::unavailable_reason();          \
		if (!bus_why_.empty())                                      \
			GTEST_SKIP() << bus_why_;                           \
	} while (0)

// Failures inside the sandboxed child, which gtest cannot see: printed, counted,
// and returned as the child's exit code.
extern int failures;
#define BUS_CHECK(cond)                                                        \
	do {                                                                   \
		if (!(cond)) {                                                 \
			std::printf("%s:%d: check failed: %s\n", __FILE__, __LINE__, \
				    #cond);                                    \
			std::fflush(stdout);                                   \
			::bus::failures++;                                     \
		}                                                              \
	} while (0)
#define BUS_CHECK_EQ(a, b)                                                         \
	do {                                                                       \
		auto bus_a_ = (a);                                                 \
		auto bus_b_ = (b);                                                 \
		if (!(bus_a_ == bus_b_)) {                                         \
			std::printf("%s:%d: %s == %s failed: %s vs %s\n", __FILE__,      \
				    __LINE__, #a, #b, ::bus::show(bus_a_).c_str(),  \
				    ::bus::show(bus_b_).c_str());                  \
			std::fflush(stdout);                                       \
			::bus::failures++;                                         \
		}                                                                  \
	} while (0)

std::string show(long long v);
std::string show(const std::string &s);
std::string show(const std::vector<uint32_t> &v);
std::string show(const std::vector<std::string> &v);

// Runs body in a sandbox with VELA_NETLINK_UNIT=2; the test fails with the
// body's failures.
void run(const std::function<void()> &body, int timeout_seconds = 60);

std::string hex(const void *data, size_t len);

// Waits up to timeout_ms for the handler's socket and receives; true when it was readable.
bool pump(vela_handler *h, int timeout_ms);
// Pumps until pred holds or timeout_ms pass.
bool pump_until(vela_handler *h, const std::function<bool()> &pred, int timeout_ms = 5000);
std::vector<uint32_t> subscriptions(vela_handler *h, uint32_t id);

// A handler in a process of its own. Each callback writes a line
// "<event> from <sender> len <n> <hex>"; commands: "detach E", "send E HEX", "quit".
class Peer {
public:
	Peer(uint32_t id, std::vector<uint16_t> events);
	~Peer();
	Peer(const Peer &) = delete;
	Peer &operator=(const Peer &) = delete;

	void command(const std::string &line);
	// The next line, or "" after timeout_ms.
	std::string next_line(int timeout_ms = 5000);
	// Quits and waits for the exit; the exit code.
	int finish();

private:
	int pid_ = -1;
	int cmd_ = -1;
	int out_ = -1;
	std::string buffered_;
};

// Runs argv in a child whose standard output is a pipe; kills it by pid in the destructor.
class Child {
public:
	explicit Child(const std::vector<std::string> &argv);
	~Child();
	std::string next_line(int timeout_ms = 5000);
	// Waits for the exit; the exit code, or -1 after timeout_ms (then killed).
	int wait(int timeout_ms = 10000);
	std::string rest(int timeout_ms = 5000); // everything until the end of output

private:
	int pid_ = -1;
	int out_ = -1;
	std::string buffered_;
};

} // namespace bus
