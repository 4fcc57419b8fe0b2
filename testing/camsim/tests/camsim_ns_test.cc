// camsim and camsimctl in a sandbox of their own (its own /tmp), with a peer
// standing in for the monitor.
#include "bus.h"
#include "control.h"

#include <kvela/frame.h>
#include <vela/monitor.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using bus::Peer;

// A frame as the peer prints it: "<event> from <sender> len <n> <hex>".
struct Frame {
	int event = -1;
	std::vector<uint8_t> payload;

	explicit Frame(const std::string &line)
	{
		unsigned sender = 0, len = 0;
		char hex[2 * 8192 + 1] = "";
		if (std::sscanf(line.c_str(), "%d from %u len %u %16384s", &event, &sender, &len,
				hex) < 3)
			return;
		for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
			char byte[3] = {hex[i], hex[i + 1], 0};
			payload.push_back(uint8_t(std::strtoul(byte, nullptr, 16)));
		}
	}
	int32_t i32(size_t offset) const
	{
		int32_t v = 0;
		if (offset + 4 <= payload.size())
			std::memcpy(&v, payload.data() + offset, 4);
		return v;
	}
	std::string name(size_t offset) const
	{
		if (offset + MSG_NAME_SIZE > payload.size())
			return "?";
		return std::string(reinterpret_cast<const char *>(payload.data() + offset),
				   strnlen(reinterpret_cast<const char *>(payload.data() + offset),
					   MSG_NAME_SIZE));
	}
	// 38: the action; 61: the mask; 69, 71: the code; 70: code and module.
	std::string what() const
	{
		switch (event) {
		case MSG_EVENT_PROCESS_ACTION:
			return "38 " + name(offsetof(msg_process_action, name)) + " " +
			       std::to_string(i32(offsetof(msg_process_action, action)));
		case MSG_EVENT_STREAM_STATE:
			return "61 " + std::to_string(i32(offsetof(msg_stream_state, mask)));
		case MSG_EVENT_MODULE_REPLY:
		case MSG_EVENT_EXCEPTION:
			return std::to_string(event) + " " +
			       std::to_string(i32(offsetof(msg_exception, code))) + " " +
			       std::to_string(i32(offsetof(msg_exception, raise))) + " " +
			       name(offsetof(msg_exception, name));
		case MSG_EVENT_RECOVERY_REG:
			return "70 " + std::to_string(i32(offsetof(msg_recovery, code))) + " " +
			       std::to_string(i32(offsetof(msg_recovery, kind))) + " " +
			       std::to_string(i32(offsetof(msg_recovery, module))) + " " +
			       std::to_string(i32(offsetof(msg_recovery, limit))) + " " +
			       std::to_string(i32(offsetof(msg_recovery, unregister))) + " " +
			       name(offsetof(msg_recovery, owner));
		}
		return std::to_string(event);
	}
};

// What the monitor gets, with the periodic frames (alive, stream state)
// counted rather than returned.
struct MonitorView {
	Peer &peer;
	int alive = 0, streams = 0, last_mask = -9;

	// One line: "" after timeout_ms, "periodic" for a counted frame, else
	// the peer's "sent" line or the frame's what().
	std::string step(int timeout_ms)
	{
		std::string l = peer.next_line(timeout_ms);
		if (l.empty() || l.rfind("sent ", 0) == 0)
			return l;
		Frame f(l);
		if (f.event == 38 && f.i32(64) == VELA_PROCESS_ALIVE) {
			alive++;
		} else if (f.event == 61) {
			streams++;
			last_mask = f.i32(0);
		} else {
			return f.what();
		}
		return "periodic";
	}

	template <class Pred> bool steps_until(Pred done, std::string *got, int timeout_ms)
	{
		auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
		for (;;) {
			auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
					    end - std::chrono::steady_clock::now())
					    .count();
			if (left <= 0)
				return false;
			*got = step(int(left));
			if (done(*got))
				return true;
			if (got->empty())
				return false;
		}
	}

	// The next frame that is not a periodic one, or "".
	std::string next(int timeout_ms = 5000)
	{
		std::string got;
		steps_until([](const std::string &g) { return g != "periodic"; }, &got, timeout_ms);
		return got == "periodic" ? "" : got;
	}

	// Reads until pred holds; false when any other frame came first or the
	// time ran out.
	bool until(const std::function<bool()> &pred, int timeout_ms = 10000)
	{
		if (pred())
			return true;
		std::string got;
		bool ok = steps_until([&](const std::string &g) { return g != "periodic" || pred(); },
				      &got, timeout_ms);
		if (ok && got != "periodic")
			std::printf("unexpected frame: %s\n", got.c_str());
		return ok && got == "periodic";
	}
};

// camsimctl with its arguments: its exit code and what it printed.
std::pair<int, std::string> ctl(const std::vector<std::string> &args)
{
	int p[2];
	if (pipe(p) != 0)
		return {-1, "pipe"};
	std::fflush(stdout);
	pid_t pid = fork();
	if (pid == 0) {
		dup2(p[1], 1);
		dup2(p[1], 2);
		std::vector<char *> argv{const_cast<char *>(CAMSIMCTL_PATH)};
		for (auto &a : args)
			argv.push_back(const_cast<char *>(a.c_str()));
		argv.push_back(nullptr);
		execv(argv[0], argv.data());
		_exit(127);
	}
	close(p[1]);
	std::string out;
	char buf[256];
	for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;)
		out.append(buf, size_t(n));
	close(p[0]);
	int status = 0;
	waitpid(pid, &status, 0);
	return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// camsim's own console lines, skipping those of no interest here.
std::string camsim_says(bus::Child &camsim, const std::string &want)
{
	for (int n = 0; n < 100; n++) {
		std::string l = camsim.next_line(10000);
		if (l.empty() || l.find(want) != std::string::npos)
			return l;
	}
	return "";
}

bool is_fifo(const char *path)
{
	struct stat st;
	return lstat(path, &st) == 0 && S_ISFIFO(st.st_mode);
}

TEST(Camsim, AnnouncesItselfAndMisbehavesOnCommand)
{
	SKIP_WITHOUT_BUS();
	bus::run(
		[] {
			Peer peer(VELA_MONITOR_ID, {38, 61, 69, 70, 71});
			MonitorView monitor{peer};
			setenv("CAMSIM_PERIOD_MS", "200", 1);
			bus::Child camsim({CAMSIM_PATH});
			BUS_CHECK(camsim_says(camsim, "camera application simulator") != "");

			// Start, start done, its check and its module, in this order.
			BUS_CHECK_EQ(monitor.next(), std::string("38 TUVO 1"));
			BUS_CHECK_EQ(monitor.next(), std::string("38 TUVO 2"));
			BUS_CHECK_EQ(monitor.next(), std::string("70 210 3 0 0 0 "));
			BUS_CHECK_EQ(monitor.next(), std::string("70 220 3 1 3 0 "));
			BUS_CHECK(monitor.until([&] { return monitor.alive >= 2 && monitor.streams >= 2; }));
			BUS_CHECK_EQ(monitor.last_mask, 3);

			// Heartbeats: answered, then not once told to stop.
			peer.command("send 68");
			BUS_CHECK_EQ(monitor.next(), std::string("sent 0"));
			BUS_CHECK_EQ(monitor.next(), std::string("69 220 0 TUVO"));
			BUS_CHECK_EQ(ctl({"heartbeat", "stop"}).first, 0);
			BUS_CHECK(camsim_says(camsim, "heartbeat answers stopped") != "");
			peer.command("send 68");
			BUS_CHECK_EQ(monitor.next(), std::string("sent 0"));
			// Two periods later the query has long been read: no reply came.
			int seen = monitor.alive;
			BUS_CHECK(monitor.until([&] { return monitor.alive >= seen + 2; }));

			// Streams: only the main one, then none (alive messages go on).
			BUS_CHECK_EQ(ctl({"stream", "main"}).first, 0);
			BUS_CHECK(camsim_says(camsim, "streams reported: main") != "");
			seen = monitor.streams;
			BUS_CHECK(monitor.until([&] { return monitor.streams > seen + 1; }));
			BUS_CHECK_EQ(monitor.last_mask, 1);
			BUS_CHECK_EQ(ctl({"stream", "none"}).first, 0);
			BUS_CHECK(camsim_says(camsim, "streams reported: none") != "");
			seen = monitor.alive;
			// One report may have been on its way.
			BUS_CHECK(monitor.until([&] { return monitor.alive >= seen + 1; }));
			int streams = monitor.streams;
			BUS_CHECK(monitor.until([&] { return monitor.alive >= seen + 3; }));
			BUS_CHECK_EQ(monitor.streams, streams);

			// Alive messages stop; stream reports go on.
			BUS_CHECK_EQ(ctl({"stream", "both"}).first, 0);
			BUS_CHECK_EQ(ctl({"alive", "stop"}).first, 0);
			BUS_CHECK(camsim_says(camsim, "alive messages stopped") != "");
			seen = monitor.streams;
			BUS_CHECK(monitor.until([&] { return monitor.streams >= seen + 1; }));
			int alive = monitor.alive;
			BUS_CHECK(monitor.until([&] { return monitor.streams >= seen + 3; }));
			BUS_CHECK_EQ(monitor.alive, alive);

			// One-off messages.
			BUS_CHECK_EQ(ctl({"raise", "210"}).first, 0);
			BUS_CHECK_EQ(monitor.next(), std::string("71 210 1 "));
			BUS_CHECK_EQ(ctl({"check", "230", "5"}).first, 0);
			BUS_CHECK_EQ(monitor.next(), std::string("70 230 5 0 0 0 "));
			BUS_CHECK_EQ(ctl({"no-restart"}).first, 0);
			BUS_CHECK_EQ(monitor.next(), std::string("38 TUVO 4"));

			// Lines that are not commands, written past camsimctl.
			int fd = open(camsim::kControlPath, O_WRONLY | O_NONBLOCK);
			std::string junk = "frobnicate\n" + std::string(300, 'x') + "\nraise 211\n";
			BUS_CHECK(write(fd, junk.data(), junk.size()) == ssize_t(junk.size()));
			close(fd);
			BUS_CHECK(camsim_says(camsim, "unknown command 'frobnicate'") != "");
			BUS_CHECK(camsim_says(camsim, "command too long, ignored") != "");
			BUS_CHECK_EQ(monitor.next(), std::string("71 211 1 "));

			BUS_CHECK_EQ(ctl({"exit"}).first, 0);
			BUS_CHECK_EQ(camsim.wait(), 0);
			BUS_CHECK(!is_fifo(camsim::kControlPath));
			auto after = ctl({"raise", "210"});
			BUS_CHECK_EQ(after.first, 1);
			BUS_CHECK(after.second.find("camsim is not running") != std::string::npos);
		},
		120);
}

TEST(Camsim, ControlPathHoldsOnlyItsOwnFifo)
{
	SKIP_WITHOUT_BUS();
	bus::run([] {
		const char *path = camsim::kControlPath;
		const char *victim = "/tmp/victim";
		auto write_file = [](const char *p, const char *text) {
			int fd = open(p, O_WRONLY | O_CREAT | O_TRUNC, 0644);
			BUS_CHECK(fd >= 0 && write(fd, text, strlen(text)) == ssize_t(strlen(text)));
			close(fd);
		};
		auto content = [](const char *p) {
			char buf[64] = "";
			int fd = open(p, O_RDONLY);
			ssize_t n = fd >= 0 ? read(fd, buf, sizeof buf - 1) : -1;
			close(fd);
			return std::string(buf, n > 0 ? size_t(n) : 0);
		};
		write_file(victim, "keep");

		// camsimctl writes into nothing but a FIFO of its user.
		struct Planted {
			const char *what;
			std::function<void()> plant;
		};
		const Planted planted[] = {
			{"a link to a file", [&] { BUS_CHECK(symlink(victim, path) == 0); }},
			{"a plain file", [&] { write_file(path, "keep"); }},
			{"a FIFO of another user", [&] {
				 BUS_CHECK(mkfifo(path, 0666) == 0);
				 BUS_CHECK(chown(path, 12345, 12345) == 0 || errno == EINVAL);
			 }},
		};
		for (const Planted &p : planted) {
			unlink(path);
			p.plant();
			struct stat st;
			if (lstat(path, &st) == 0 && S_ISFIFO(st.st_mode) && st.st_uid == geteuid())
				continue; // no other user to give it to here
			// A FIFO needs a reader, or the open fails before any check.
			int reader = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
			auto r = ctl({"exit"});
			BUS_CHECK_EQ(r.first, 1);
			if (r.first != 1)
				std::printf("planted %s: %s\n", p.what, r.second.c_str());
			if (reader >= 0)
				close(reader);
		}
		BUS_CHECK_EQ(content(victim), std::string("keep"));

		// camsim replaces a link planted at its path with its own FIFO and
		// leaves the link's target alone.
		unlink(path);
		BUS_CHECK(symlink(victim, path) == 0);
		setenv("CAMSIM_PERIOD_MS", "200", 1);
		bus::Child camsim({CAMSIM_PATH});
		BUS_CHECK(camsim_says(camsim, "camera application simulator") != "");
		BUS_CHECK(is_fifo(path));
		BUS_CHECK_EQ(content(victim), std::string("keep"));
		struct stat st;
		BUS_CHECK(lstat(path, &st) == 0 && (st.st_mode & 0777) == 0600);
		BUS_CHECK_EQ(ctl({"exit"}).first, 0);
		BUS_CHECK_EQ(camsim.wait(), 0);
	});
}

TEST(Camsim, CamsimctlRefusesWhatIsNotACommand)
{
	SKIP_WITHOUT_BUS();
	bus::run([] {
		struct Case {
			std::vector<std::string> args;
			int code;
			const char *says;
		};
		const Case cases[] = {
			{{}, 2, "no command given"},
			{{"reboot"}, 2, "unknown command 'reboot'"},
			{{"alive"}, 2, "expected start or stop, not ''"},
			{{"raise", "abc"}, 2, "bad CODE (a number other than 0) 'abc'"},
			{{"raise", "0"}, 2, "bad CODE (a number other than 0) '0'"},
			{{"check", "210", "4"}, 2, "bad KIND (1, 2, 3, 5 or 6) '4'"},
			{{"raise", std::string(200, '1')}, 2, "command too long"},
			{{"raise", "210"}, 1, "camsim is not running"},
			{{"--help"}, 0, "heartbeat stop"},
			{{"--version"}, 0, "camsimctl 1.0.0"},
		};
		for (const Case &c : cases) {
			auto r = ctl(c.args);
			BUS_CHECK_EQ(r.first, c.code);
			if (r.second.find(c.says) == std::string::npos)
				std::printf("camsimctl said: %s\n", r.second.c_str());
			BUS_CHECK(r.second.find(c.says) != std::string::npos);
		}
	});
}

} // namespace
