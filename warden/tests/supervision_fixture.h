// Fixtures for the supervision tests: a sandboxed process 1 whose failed
// expectations count in the test, the payloads of the monitor's events, and
// helpers to drive records and checks.
#pragma once

#include "bed.h"
#include "log_fixture.h"
#include "parts.h"
#include "supervision.h"
#include "warden.h"

#include <bus.h>
#include <plinth/time.h>
#include <sys/prctl.h>

#include <array>
#include <source_location>

namespace sup {

using logfix::Capture;

// Failed expectations of the running test so far, in this process.
inline int failures_so_far()
{
	const ::testing::TestResult *r =
		::testing::UnitTest::GetInstance()->current_test_info()->result();
	int n = 0;
	for (int i = 0; i < r->total_part_count(); i++)
		n += r->GetTestPartResult(i).failed();
	return n;
}

// Runs body as process 1 of a fresh sandbox (own PID, mount, IPC and network
// namespaces, private /tmp), so every test starts from the monitor's initial
// state and nothing it kills, writes or reboots is the machine's. The result
// is ok when the body returned without a failed expectation.
template <class F> sandbox::Result run_contained(F body, sandbox::Options o)
{
	o.pid_namespace = true;
	int before = failures_so_far();
	return sandbox::run(o, [&] {
		setenv("VELA_NETLINK_UNIT", "2", 1);
		body();
		fflush(stdout);
		return failures_so_far() > before || bus::failures ? 1 : 0;
	});
}

// The same, for a body that must neither fail nor reboot.
template <class F>
void contained(F body, sandbox::Options o = {},
	       std::source_location where = std::source_location::current())
{
	if (o.timeout_seconds == 60)
		o.timeout_seconds = 90;
	auto r = run_contained(body, o);
	if (!r.ok())
		ADD_FAILURE_AT(where.file_name(), where.line()) << "sandboxed body: " << r.describe();
}

// Runs body in a second process of the sandbox, with the reaper collecting
// its children as warden does. It is not process 1, so a reboot fails there
// and the actions take their reboot-failure path.
template <class F> void in_second_process(F body)
{
	int before = failures_so_far();
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0) {
		pthread_t reaper;
		reaper_running.store(true);
		pthread_create(&reaper, nullptr, recycle_zombie, nullptr);
		body();
		fflush(stdout);
		_exit(failures_so_far() > before || bus::failures ? 1 : 0);
	}
	int status = -1;
	waitpid(pid, &status, 0);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
		<< "the second process failed (status " << status << ")";
}

// The reaper in process 1, as warden runs it.
struct Reaper {
	pthread_t thread;
	Reaper()
	{
		reaper_running.store(true);
		pthread_create(&thread, nullptr, recycle_zombie, nullptr);
	}
	~Reaper()
	{
		reaper_running.store(false);
		pthread_join(thread, nullptr);
	}
};

inline void put_i32(unsigned char *p, int32_t v)
{
	memcpy(p, &v, 4);
}

// A text field as a sender fills it: cut to the field, without a NUL when
// it fills the field.
inline void put_text(unsigned char *p, std::string_view s, size_t size)
{
	memcpy(p, s.data(), std::min(s.size(), size));
}

constexpr int32_t kStart = 1, kStartDone = 2, kAlive = 3, kNoRestart = 4;

struct Action {
	std::string name;
	int32_t action = kStart;
	int32_t pid = 0;
	uint32_t timeout = 0;
	int32_t hang = 0;
	int32_t exit = 0;
	std::string text;
};

inline std::array<unsigned char, 148> payload(const Action &a)
{
	std::array<unsigned char, 148> p{};
	put_text(&p[0], a.name, 64);
	put_i32(&p[64], a.action);
	put_i32(&p[68], a.pid);
	put_i32(&p[72], static_cast<int32_t>(a.timeout));
	put_i32(&p[76], a.hang);
	put_i32(&p[80], a.exit);
	put_text(&p[84], a.text, 64);
	return p;
}

// Events 69 and 71.
inline std::array<unsigned char, 72> exception_payload(int32_t code, int32_t raise,
						       std::string_view name)
{
	std::array<unsigned char, 72> p{};
	put_i32(&p[0], code);
	put_i32(&p[4], raise);
	put_text(&p[8], name, 64);
	return p;
}

// Event 70.
struct Registration {
	int32_t code = 0;
	int32_t kind = 0;
	int32_t module = 0;
	int32_t limit = 0;
	int32_t unregister = 0;
	std::string owner;
};

inline std::array<unsigned char, 84> payload(const Registration &r)
{
	std::array<unsigned char, 84> p{};
	put_i32(&p[0], r.code);
	put_i32(&p[4], r.kind);
	put_i32(&p[8], r.module);
	put_i32(&p[12], r.limit);
	put_i32(&p[16], r.unregister);
	put_text(&p[20], r.owner, 64);
	return p;
}

// Event 61.
inline std::array<unsigned char, 8> stream_payload(int32_t mask)
{
	std::array<unsigned char, 8> p{};
	put_i32(&p[0], mask);
	put_i32(&p[4], 0x5a5a5a5a);
	return p;
}

template <size_t N> int send38(const std::array<unsigned char, N> &p)
{
	return process_action_handler(nullptr, p.data(), N, 0);
}

inline int announce(const Action &a)
{
	return send38(payload(a));
}

// A record confirmed with this pid and watched for silence.
inline process_record *confirmed(const std::string &name, int32_t pid, int32_t hang = 0,
				 int32_t exit = 0)
{
	announce({.name = name, .action = kStartDone, .pid = pid, .hang = hang, .exit = exit});
	announce({.name = name, .action = kAlive, .pid = pid});
	return find_process_record(name.c_str());
}

inline int register_check(int32_t code, int32_t kind)
{
	auto p = payload(Registration{.code = code, .kind = kind});
	return recovery_register_handler(nullptr, p.data(), p.size(), 0);
}

// The monitor's handler on the bus (recovery_modules_init), with a listener
// for its heartbeat queries and exception notices: handler 6000 in a process
// of its own, whose events the monitor has learnt.
struct Bus {
	vela_handler *monitor = vela_create_handler(5000);
	bus::Peer listener{6000, {EV_MODULE_QUERY, EV_EXCEPTION_NOTICE}};
	Bus()
	{
		EXPECT_NE(monitor, nullptr) << strerror(errno);
		recovery_modules_init(monitor);
		EXPECT_TRUE(bus::pump_until(monitor, [&] {
			auto s = bus::subscriptions(monitor, 6000);
			return std::find(s.begin(), s.end(), EV_EXCEPTION_NOTICE) != s.end();
		}, 20000)) << "the monitor never learnt the listener's events";
	}
	~Bus() { vela_destroy_handler(monitor); }
};

// A child that sleeps until it is killed; the test ends it by pid if not.
struct Sleeper {
	pid_t pid;
	explicit Sleeper(const char *name = "sleeper")
	{
		fflush(stdout);
		pid = fork();
		if (pid == 0) {
			prctl(PR_SET_NAME, name, 0, 0, 0);
			for (;;)
				pause();
		}
	}
	~Sleeper()
	{
		if (pid > 0 && kill(pid, 0) == 0) {
			kill(pid, SIGKILL);
			waitpid(pid, nullptr, WNOHANG);
		}
	}
	bool alive() const { return kill(pid, 0) == 0; }
	// Once a kill has ended it and the reaper has collected it.
	bool gone(std::chrono::seconds limit = std::chrono::seconds(10)) const
	{
		return bed::wait_until([this] { return !alive(); }, limit);
	}
};

// The lines of a file, empty when there is none.
inline std::vector<std::string> file_lines(const std::string &path)
{
	std::vector<std::string> out;
	std::istringstream in(bed::slurp(path));
	for (std::string line; std::getline(in, line);)
		out.push_back(line);
	return out;
}

// "type,restart,reboot" of each exception line; its time must lie between
// the two given times.
inline std::vector<std::string> exception_lines(const std::string &path, time_t from, time_t to)
{
	std::vector<std::string> out;
	for (const std::string &line : file_lines(path)) {
		size_t comma = line.rfind(',');
		long t = comma == std::string::npos ? -1 : std::stol(line.substr(comma + 1));
		EXPECT_TRUE(t >= from && t <= to) << line;
		out.push_back(line.substr(0, comma));
	}
	return out;
}

// A pgrep for "pgrep main" that needs nothing but a shell and /proc: the
// ids of processes whose name holds the pattern. Put first in PATH.
inline void install_pgrep(const std::string &dir)
{
	bed::write_file(dir + "/pgrep",
			"#!/bin/sh\n"
			"for d in /proc/[0-9]*; do\n"
			"  read -r c < \"$d/comm\" 2>/dev/null || continue\n"
			"  case \"$c\" in *\"$1\"*) echo \"${d#/proc/}\";; esac\n"
			"done\n",
			true);
	setenv("PATH", (dir + ":" + getenv("PATH")).c_str(), 1);
}

} // namespace sup
