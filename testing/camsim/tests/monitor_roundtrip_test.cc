// The monitor's client calls against the real monitor: the monitor runs as
// process 1 of a PID-namespace sandbox, a client process of the same sandbox
// makes each call and watches the monitor's console and /tmp/exception_file.
// It ends with an exception whose action reboots, which ends the sandbox.
#include "bus.h"
#include "warden.h"

#include <vela/monitor.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

std::string slurp(const std::string &path)
{
	std::ifstream in(path);
	std::stringstream s;
	s << in.rdbuf();
	return s.str();
}

// The client's view: what it has read of the console so far, its verdicts
// (a file, since the reboot ends it without an exit code), and the bus.
struct Client {
	std::string console_path, results_path;
	size_t console_seen = 0;
	vela_handler *h = nullptr;
	int queries = 0, notices = 0;

	void note(const std::string &line)
	{
		int fd = open(results_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
		std::string l = line + "\n";
		if (fd < 0 || write(fd, l.data(), l.size()) != ssize_t(l.size()))
			std::perror("results");
		close(fd);
	}
	void check(bool ok, const std::string &what)
	{
		if (!ok)
			note("FAIL " + what);
	}

	// Pumps the bus (so heartbeat queries are answered) until pred holds.
	bool pump_until(const std::function<bool()> &pred, int seconds)
	{
		auto end = clock_type::now() + std::chrono::seconds(seconds);
		while (!pred()) {
			if (clock_type::now() > end)
				return false;
			bus::pump(h, 50);
		}
		return true;
	}

	// Waits for text on the console after what was matched before.
	bool console(const std::string &text, int seconds = 20)
	{
		return pump_until(
			[&] {
				std::string all = slurp(console_path);
				size_t at = all.find(text, console_seen);
				if (at == std::string::npos)
					return false;
				console_seen = at + text.size();
				return true;
			},
			seconds);
	}

	// The exception file's lines, without their times.
	static std::vector<std::string> exceptions()
	{
		std::vector<std::string> out;
		std::istringstream in(slurp("/tmp/exception_file"));
		for (std::string l; std::getline(in, l);)
			out.push_back(l.substr(0, l.rfind(',')));
		return out;
	}
	static size_t count(const std::vector<std::string> &lines, const std::string &line)
	{
		return size_t(std::count(lines.begin(), lines.end(), line));
	}
};

Client *client;

int count_query(vela_handler *, const void *, uint32_t, uint32_t)
{
	client->queries++;
	return 0;
}

int count_notice(vela_handler *, const void *, uint32_t len, uint32_t sender)
{
	if (len == 0 && sender == VELA_MONITOR_ID)
		client->notices++;
	return 0;
}

int never_well(void *)
{
	return 0;
}

void run_client(Client &c)
{
	client = &c;
	c.h = vela_create_handler(6100);
	if (!c.h) {
		c.note("FAIL no handler");
		return;
	}
	vela_attach_event(c.h, VELA_EV_MODULE_QUERY, count_query);
	vela_attach_event(c.h, VELA_EV_EXCEPTION_NOTICE, count_notice);
	c.check(c.console("Monitor: create event handler ok.", 30), "monitor up");
	const std::string pid = std::to_string(getpid());

	// Process actions.
	c.check(vela_announce_start(c.h, VELA_CAMERA_APP, 0, 119, 118, "round trip") == 0, "start");
	c.check(c.console("Monitor: receive process TUVO start. (uptime:"), "start line");
	c.check(vela_announce_start_done(c.h, VELA_CAMERA_APP, 0, 119, 118, "up") == 0, "done");
	c.check(c.console("Monitor: receive TUVO[" + pid + "] start done.\n"), "start done line");
	c.check(vela_announce_alive(c.h, VELA_CAMERA_APP, 0) == 0, "alive");
	c.check(vela_announce_alive(c.h, "ghost", 0) == 0, "alive of a stranger");
	c.check(c.console("Monitor: receive unknown process ghost[" + pid + "] alive. \n"),
		"unknown alive line");
	const std::string cut(63, 'n');
	c.check(vela_announce_start(c.h, (cut + "ame").c_str(), 5, 0, 0, nullptr) == 0, "long");
	c.check(c.console("Monitor: receive process " + cut + " start. (uptime:"), "cut name");
	c.check(vela_announce_no_restart(c.h, "enc", 0) == 0, "no restart");
	c.check(c.console("Monitor: receive enc[" + pid + "] no restart. (uptime:"), "no restart line");

	// A check that reports: its line in the file and a notice on the bus.
	c.check(vela_register_check(c.h, 210, VELA_ACTION_REPORT) == 0, "check");
	c.check(vela_register_check(c.h, 210, VELA_ACTION_REPORT) == 0, "check again");
	c.check(c.console("Monitor: regular check handle add error, already add."), "one entry");
	c.check(vela_raise_exception(c.h, 210, nullptr) == 0, "raise");
	c.check(c.console("exception event(type:210) happened."), "raise line");
	c.check(c.pump_until([&] { return c.notices == 1; }, 20), "notice 72");
	c.check(Client::exceptions() == std::vector<std::string>{"210,0,0"}, "210 recorded");
	// Unregistered, the code does nothing: the next line is the next check's.
	c.check(vela_unregister_check(c.h, 210, VELA_ACTION_REPORT) == 0, "unregister");
	c.check(vela_raise_exception(c.h, 210, nullptr) == 0, "raise unregistered");
	c.check(vela_register_check(c.h, 211, VELA_ACTION_REPORT) == 0, "check 211");
	c.check(vela_raise_exception(c.h, 211, "cam") == 0, "raise 211");
	c.check(c.console("exception event(type:211) happened."), "211 line");
	c.check(Client::exceptions() == std::vector<std::string>{"210,0,0", "211,0,0"},
		"unregistered code recorded nothing");

	c.check(vela_report_stream(c.h, VELA_STREAM_MAIN | VELA_STREAM_SUB) == 0, "stream");
	c.check(vela_report_stream(c.h, VELA_STREAM_STOP_WATCH) == 0, "stop watch");
	c.check(c.console("Monitor: receive msg stop check stream."), "stop watch line");

	// Modules: one never well, one answered, one gone again before the
	// first query. Only the first is reported, once its queries go unanswered.
	c.check(vela_register_module(c.h, 220, VELA_ACTION_REPORT, 1, nullptr, never_well,
				     nullptr) == 0, "module 220");
	c.check(vela_register_module(c.h, 221, VELA_ACTION_REPORT, 1, "cam", nullptr, nullptr) == 0,
		"module 221");
	c.check(vela_register_module(c.h, 221, VELA_ACTION_REPORT, 1, "cam", nullptr, nullptr) == 0,
		"module 221 again");
	c.check(c.console("Monitor: register_auto_recovery_module, module already registered."),
		"one module");
	c.check(vela_register_module(c.h, 222, VELA_ACTION_REPORT, 1, nullptr, nullptr, nullptr) ==
			0, "module 222");
	c.check(vela_unregister_module(c.h, 222, 0, nullptr) == 0, "module 222 gone");
	// Four ticks of 5 s at most, and the 5 s of the first.
	c.check(c.pump_until([&] { return Client::count(Client::exceptions(), "220,0,0") == 1; }, 45),
		"220 reported");
	int seen = c.queries;
	c.check(c.pump_until([&] { return c.queries >= seen + 2; }, 30), "queries go on");
	auto lines = Client::exceptions();
	c.check(Client::count(lines, "220,0,0") == 1, "220 reported once");
	c.check(Client::count(lines, "221,0,0") == 0, "221 answered");
	c.check(Client::count(lines, "222,0,0") == 0, "222 unregistered");

	// The camera application's default check 109 reboots, killing it first.
	vela_forget_modules(c.h);
	c.note("raising 109");
	vela_raise_exception(c.h, 109, nullptr);
	c.console("never", 30);
	c.note("FAIL still running after 109");
}

TEST(ClientCalls, EachHasItsEffectOnTheRealMonitor)
{
	SKIP_WITHOUT_BUS();
	std::string dir = std::string(ROUNDTRIP_SCRATCH) + "/run-XXXXXX";
	fs::create_directories(ROUNDTRIP_SCRATCH);
	ASSERT_NE(mkdtemp(dir.data()), nullptr);
	fs::create_directories(dir + "/proc");
	fs::create_directories(dir + "/tmp");
	Client c;
	// Inside, the scratch directory is the root: the monitor meets no device
	// of this machine (no /dev/watchdog to arm), only its own /proc and /tmp.
	c.console_path = "/console";
	c.results_path = "/results";

	sandbox::Options o;
	o.pid_namespace = true;
	o.root = dir;
	o.timeout_seconds = 150;
	sandbox::Result r = sandbox::run(o, [&] {
		setenv("VELA_NETLINK_UNIT", "2", 1);
		int out = open(c.console_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
		dup2(out, 1);
		close(out);
		setvbuf(stdout, nullptr, _IOLBF, 0);
		// Forked before the monitor has threads; it is the camera application.
		pid_t pid = fork();
		if (pid == 0) {
			run_client(c);
			_exit(0);
		}
		if (monitor_init() != 0)
			return 10;
		monitor_loop();
		return 11;
	});
	std::string console = slurp(dir + c.console_path);
	std::string results = slurp(dir + c.results_path);
	EXPECT_NE(console.find("err(wdt_init,402): No such file or directory"), std::string::npos)
		<< console;
	EXPECT_EQ(r.end, sandbox::End::rebooted) << r.describe() << "\n" << console;
	EXPECT_EQ(results, "raising 109\n") << console;
	EXPECT_NE(console.find("exception event(type:109) happened.\n"), std::string::npos) << console;
	EXPECT_NE(console.find("Monitor: event(109) happened, restart system.\n"), std::string::npos)
		<< console;
	std::error_code ec;
	fs::remove_all(dir, ec);
}

} // namespace
