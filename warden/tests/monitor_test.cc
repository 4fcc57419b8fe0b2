// The monitor's set-up, loop and timers, as process 1 of a sandbox, with a
// recorder between the monitor and the supervision checks.
#include "bed.h"
#include "log_fixture.h"
#include "registry.h"
#include "warden.h"

#include <plinth/time.h>
#include <string.h>
#include <linux/netlink.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <vela/vela.h>

namespace {

struct Call {
	int code;
	std::string name;
	bool on_monitor_thread;
};
std::mutex calls_lock;
std::vector<Call> calls;
pthread_t monitor_thread;

} // namespace

// Between the monitor and the real checks (linked with --wrap): what the
// monitor asked for, and codes of our choosing.
extern "C" {
int __wrap_run_regular_check(int code, const char *name)
{
	std::lock_guard<std::mutex> l(calls_lock);
	calls.push_back({code, name ? name : "(null)", pthread_equal(pthread_self(), monitor_thread) != 0});
	return 0;
}
int __wrap_check_stream(const char **slot)
{
	*slot = "stream";
	return 0;
}
int __wrap_check_module_heartbeat(const char **)
{
	return 108;
}
int __wrap_check_process_alive(const char **slot)
{
	*slot = "cam";
	return 119;
}
}

namespace {

using namespace std::chrono_literals;
using bed::lines_with;

// The monitor as process 1, with an empty /dev: it must never enable a
// watchdog of this machine.
sandbox::Options monitor_sandbox(const bed::ScratchDir &dir)
{
	sandbox::Options o;
	o.pid_namespace = true;
	o.timeout_seconds = 60;
	bed::fs::create_directories(dir.path + "/dev");
	o.binds = {{dir.path + "/dev", "/dev"}};
	return o;
}

// The only socket process 1 has is the message handler's.
void close_handler_socket()
{
	for (auto &e : bed::fs::directory_iterator("/proc/self/fd")) {
		std::error_code ec;
		auto target = bed::fs::read_symlink(e.path(), ec).string();
		if (target.rfind("socket:", 0) == 0)
			close(std::stoi(e.path().filename().string()));
	}
}

TEST(Monitor, LoopAndTimersRunTheChecksUntilSelectFails)
{
	SKIP_WITHOUT_SANDBOX();
	if (int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_USERSOCK); fd >= 0)
		close(fd);
	else
		GTEST_SKIP() << "netlink unit 2 cannot be opened here (" << strerror(errno)
			     << "); qemu-user passes only the route, uevent and audit units";
	bed::ScratchDir dir;
	bed::Output out(dir.path);
	sandbox::Options o = monitor_sandbox(dir);
	auto r = sandbox::run(o, [&] {
		out.capture();
		setenv("VELA_NETLINK_UNIT", "2", 1);
		monitor_thread = pthread_self();
		if (monitor_init() != 0)
			return 10;
		// The shared log buffer is set up with the handler and goes with the loop.
		if (shmget(444348, 0, 0) < 0 || semget(444347, 0, 0) < 0)
			return 11;
		static process_record late{}, fine{};
		strcpy(late.name, "late");
		late.start_time = get_sys_uptime() - 10;
		late.start_timeout = 2;
		strcpy(fine.name, "fine");
		fine.start_time = get_sys_uptime();
		fine.start_timeout = 120;
		registry_add_front(&late);
		registry_add_front(&fine);
		// Ends the loop once the 5 s tick has run and both the loop and the
		// process timer have checked four times.
		std::thread stop([] {
			bed::wait_until(
				[] {
					std::lock_guard<std::mutex> l(calls_lock);
					int tick = 0, loop = 0, timer = 0;
					for (const Call &c : calls)
						if (c.code != 118)
							tick++;
						else if (c.name == "late")
							(c.on_monitor_thread ? loop : timer)++;
					return tick >= 2 && loop >= 4 && timer >= 4;
				},
				30s);
			close_handler_socket();
		});
		monitor_loop();
		stop.join();
		if (shmget(444348, 0, 0) >= 0 || semget(444347, 0, 0) >= 0)
			return 12;
		printf("loop returned, reaper %s\n", reaper_running.load() ? "running" : "stopped");
		std::lock_guard<std::mutex> l(calls_lock);
		for (const Call &c : calls)
			printf("check %d %s %s\n", c.code, c.name.c_str(), c.on_monitor_thread ? "loop" : "timer");
		return 0;
	});
	ASSERT_TRUE(r.ok()) << r.describe();
	std::string text = out.text();

	EXPECT_EQ(lines_with(text, "late start timeout.").size(), 1u) << text;
	EXPECT_EQ(lines_with(text, "fine start timeout.").size(), 0u) << text;
	// A quiet bus: both the loop and the process timer check each process every second.
	for (const char *name : {"late", "fine"})
		for (const char *where : {"loop", "timer"}) {
			size_t n = lines_with(text, std::string("check 118 ") + name + " " + where).size();
			EXPECT_GE(n, 3u) << name << " " << where << "\n" << text;
			EXPECT_LE(n, 7u) << name << " " << where << "\n" << text;
		}
	// The 5 s tick: each non-zero code with the name slot as the checks left it.
	auto check_tick = lines_with(text, "check 1");
	std::vector<std::string> tick;
	for (const std::string &l : check_tick)
		if (l.find("check 118") == std::string::npos)
			tick.push_back(l);
	EXPECT_EQ(tick, (std::vector<std::string>{"check 108 stream timer", "check 119 cam timer"}))
		<< text;

	size_t keep_alive = lines_with(text, "err(wdt_keep_alive,362): Bad file descriptor").size();
	EXPECT_GE(keep_alive, 4u) << text;
	EXPECT_LE(keep_alive, 8u) << text;
	EXPECT_NE(text.find("Monitor: create event handler ok.\n"
			    "err(wdt_init,402): No such file or directory\n"),
		  std::string::npos)
		<< text;
	EXPECT_NE(text.find("monitor: select error, abort.\nloop returned, reaper stopped\n"),
		  std::string::npos)
		<< text;
}

TEST(Monitor, StartTimeoutShowsTheNameEscaped)
{
	SKIP_WITHOUT_SANDBOX();
	if (int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_USERSOCK); fd >= 0)
		close(fd);
	else
		GTEST_SKIP() << "netlink unit 2 cannot be opened here (" << strerror(errno)
			     << "); qemu-user passes only the route, uevent and audit units";
	const struct {
		const char *name, *shown;
	} late[] = {
		{"\x1b]0;owned\x07", "\\x1b]0;owned\\x07 start timeout.\n"},
		{"\x9b" "2J\xc2\x9d", "\\x9b2J\\xc2\\x9d start timeout.\n"},
	};
	bed::ScratchDir dir;
	bed::Output out(dir.path);
	sandbox::Options o = monitor_sandbox(dir);
	auto r = sandbox::run(o, [&] {
		out.capture();
		setenv("VELA_NETLINK_UNIT", "2", 1);
		monitor_thread = pthread_self();
		if (monitor_init() != 0)
			return 10;
		static process_record records[2]{};
		for (int i = 0; i < 2; i++) {
			strcpy(records[i].name, late[i].name);
			records[i].start_time = get_sys_uptime() - 10;
			records[i].start_timeout = 2;
			registry_add_front(&records[i]);
		}
		std::thread stop([&] {
			auto both_said = [&] {
				return lines_with(out.text(), "start timeout.").size() >= 2;
			};
			bed::wait_until(both_said, 30s);
			close_handler_socket();
		});
		monitor_loop();
		stop.join();
		return 0;
	});
	ASSERT_TRUE(r.ok()) << r.describe();
	const std::string text = out.text();
	EXPECT_EQ(text.find('\x1b'), std::string::npos) << "an escape reached the console";
	for (const auto &l : late)
		EXPECT_NE(text.find(l.shown), std::string::npos) << l.shown;
}

// Another process sends log records meant for the terminal the console is
// shown on (its title, its clipboard, its screen, an answer typed back). The
// console shows them harmless; the buffer keeps them as they were sent.
TEST(Monitor, RecordsFromAnotherProcessReachTheConsoleEscaped)
{
	SKIP_WITHOUT_SANDBOX();
	if (int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_USERSOCK); fd >= 0)
		close(fd);
	else
		GTEST_SKIP() << "netlink unit 2 cannot be opened here (" << strerror(errno)
			     << "); qemu-user passes only the route, uevent and audit units";
	const struct {
		std::string sent, shown;
	} records[] = {
		{"\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
		{"\x1b]52;c;cm0gLXJmIH4K\x07", "\\x1b]52;c;cm0gLXJmIH4K\\x07"},
		{"\x1b[2J\x1b[H\x1b[6n", "\\x1b[2J\\x1b[H\\x1b[6n"},
		{"\x9b" "6n\x9d" "0;t\x9c", "\\x9b6n\\x9d0;t\\x9c"},
		{"\xc2\x9d" "0;t\x07", "\\xc2\\x9d0;t\\x07"},
		{"done", "done"},
	};
	bed::ScratchDir dir;
	bed::Output out(dir.path);
	sandbox::Options o = monitor_sandbox(dir);
	auto r = sandbox::run(o, [&] {
		out.capture();
		setenv("VELA_NETLINK_UNIT", "2", 1);
		setenv("TZ", "UTC0", 1);
		tzset();
		// The sender starts before process 1 has threads; it tries until
		// the monitor takes its frames.
		pid_t sender = fork();
		if (sender == 0) {
			vela_handler *h = vela_create_handler(6300);
			if (!h)
				_exit(1);
			for (const auto &rec : records) {
				auto payload = logfix::record(6, 1, 0, "sender", rec.sent);
				bool sent = bed::wait_until(
					[&] { return vela_sendto(h, 34, payload.data(), 204, 5000) == 0; },
					30s);
				if (!sent)
					_exit(2);
			}
			vela_destroy_handler(h);
			_exit(0);
		}
		if (sender < 0 || monitor_init() != 0)
			return 10;
		std::thread stop([&] {
			bed::wait_until([&] { return out.text().find("- done\n") != std::string::npos; },
					30s);
			bool as_sent = true;
			std::vector<std::string> stored = logfix::lines_of(logfix::segment());
			for (const auto &rec : records)
				as_sent = as_sent && std::count(stored.begin(), stored.end(), "<6>0" + rec.sent) == 1;
			printf("buffer holds the records as sent: %s\n", as_sent ? "yes" : "no");
			close_handler_socket();
		});
		monitor_loop();
		stop.join();
		kill(sender, SIGKILL); // ours, by its pid, if it is still there
		return 0;
	});
	ASSERT_TRUE(r.ok()) << r.describe();
	const std::string text = out.text();
	// Nothing on the console a terminal would act on: it is all plain ASCII
	// here. A failure shows it as hex, not to this terminal.
	std::string reached, shown;
	char hex[8];
	for (unsigned char c : text) {
		bool control = (c < 0x20 && c != '\n') || c >= 0x7f;
		snprintf(hex, sizeof hex, "<%02x>", c);
		reached += control ? hex : "";
		shown += control ? std::string(hex) : std::string(1, char(c));
	}
	EXPECT_EQ(reached, "") << "bytes that reached the console";
	for (const auto &rec : records)
		EXPECT_NE(text.find("[1970-01-01 00:00:00] sender():1 - " + rec.shown + "\n"),
			  std::string::npos)
			<< rec.shown << "\n" << shown;
	EXPECT_NE(text.find("buffer holds the records as sent: yes\n"), std::string::npos) << shown;
}

} // namespace
