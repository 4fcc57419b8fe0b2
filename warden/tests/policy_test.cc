// Who may command the monitor: the whole monitor as process 1 of a sandbox,
// frames sent over the bus by processes of their own, some of them with the
// spare id inside (not root, no capabilities); floods from root; the setting.
#include "policy.h"
#include "supervision_fixture.h"

extern "C" {
#include <kvela/frame.h>
}

#include <grp.h>
#include <poll.h>
#include <linux/netlink.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <functional>
#include <regex>

namespace {

using namespace std::chrono_literals;
using bed::lines_with;
using sup::Action;
using sup::kAlive;
using sup::kStart;
using sup::kStartDone;

constexpr uint32_t kMonitor = 5000;
constexpr const char kEndMark[] = "end of frames";

struct Frame {
	uint16_t event;
	std::vector<unsigned char> bytes;
};

template <size_t N> Frame frame(uint16_t event, const std::array<unsigned char, N> &p)
{
	return {event, std::vector<unsigned char>(p.begin(), p.end())};
}

Frame action(const Action &a)
{
	return frame(38, sup::payload(a));
}

Frame exception_frame(uint16_t event, int32_t code, int32_t how, std::string_view name)
{
	return frame(event, sup::exception_payload(code, how, name));
}

// A log record whose text marks the end of a sender's frames: once the
// monitor has stored it, it has handled all that came before.
Frame end_mark()
{
	std::array<unsigned char, 204> p{};
	sup::put_i32(&p[0], 6);
	sup::put_text(&p[44], kEndMark, 160);
	return frame(34, p);
}

// What a sender knows when it builds its frames.
struct Known {
	pid_t self;
	pid_t victim;
};
using Script = std::function<std::vector<Frame>(const Known &)>;

// The capabilities a process holds, from its status file.
std::string effective_caps()
{
	for (const std::string &l : lines_with(bed::slurp("/proc/self/status"), "CapEff:"))
		return l.substr(l.find_first_not_of(" \t", 7));
	return "?";
}

// Sends frames to the monitor as any process can: a netlink socket of its
// own at port id, no groups joined (which needs a capability), each frame
// built as the handlers build theirs. 0 when every frame went.
int send_raw(uint32_t id, const std::vector<Frame> &frames)
{
	int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_USERSOCK);
	sockaddr_nl me{};
	me.nl_family = AF_NETLINK;
	me.nl_pid = id;
	if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&me), sizeof me) != 0)
		return -1;
	sockaddr_nl to{};
	to.nl_family = AF_NETLINK;
	to.nl_pid = kMonitor;
	int failed = 0;
	for (const Frame &f : frames) {
		alignas(8) static unsigned char buf[MSG_FRAME_MAX];
		int size = msg_frame_build(buf, sizeof buf, id, kMonitor, f.event, f.bytes.data(),
					   f.bytes.size());
		msg_envelope env{};
		env.len = static_cast<uint32_t>(size);
		env.type = MSG_NETLINK_TYPE;
		env.pid = id;
		iovec iov[2] = {{&env, sizeof env}, {buf, static_cast<size_t>(size)}};
		msghdr m{};
		m.msg_name = &to;
		m.msg_namelen = sizeof to;
		m.msg_iov = iov;
		m.msg_iovlen = 2;
		failed += size < 0 || sendmsg(fd, &m, 0) < 0;
	}
	close(fd);
	return failed ? -1 : 0;
}

// A process that sends its frames to the monitor once told, as root of the
// sandbox or as its spare id without any capability. Forked before the
// monitor's threads exist. The reaper of process 1 collects it, so it says
// how it ended through a pipe.
struct Sender {
	pid_t pid = -1;
	int go[2] = {-1, -1};
	int done[2] = {-1, -1};
	Sender(bool unprivileged, uint32_t id, pid_t victim, Script script)
	{
		if (pipe(go) != 0 || pipe(done) != 0)
			return;
		fflush(stdout);
		pid = fork();
		if (pid != 0) {
			close(go[0]);
			close(done[1]);
			return;
		}
		close(go[1]);
		close(done[0]);
		auto end = [this](char status) {
			if (write(done[1], &status, 1) != 1)
				_exit(99);
			_exit(0);
		};
		if (unprivileged) {
			gid_t g = sandbox::spare_id();
			uid_t u = sandbox::spare_id();
			if (setgroups(0, nullptr) != 0 || setresgid(g, g, g) != 0 ||
			    setresuid(u, u, u) != 0 || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
				end(30);
			if (effective_caps() != "0000000000000000")
				end(31);
		}
		std::vector<Frame> frames = script({getpid(), victim});
		frames.push_back(end_mark());
		char c;
		if (read(go[0], &c, 1) != 1)
			end(32);
		end(send_raw(id, frames) == 0 ? 0 : 34);
	}
	void start() const
	{
		if (write(go[1], "g", 1) != 1)
			perror("tell the sender");
	}
	// Its status, or -1 when it said nothing in time (then it is killed).
	int finish(int limit_ms = 60000)
	{
		pollfd p = {done[0], POLLIN, 0};
		char status = -1;
		if (poll(&p, 1, limit_ms) != 1 || read(done[0], &status, 1) != 1) {
			kill(pid, SIGKILL);
			return -1;
		}
		return status;
	}
};

// The log buffer holds this text.
bool stored(const char *text)
{
	int id = shmget(444348, 0, 0);
	void *at = id >= 0 ? shmat(id, nullptr, SHM_RDONLY) : reinterpret_cast<void *>(-1);
	if (at == reinterpret_cast<void *>(-1))
		return false;
	const char *seg = static_cast<const char *>(at);
	bool found = false;
	for (size_t off = 0; off < 65535 && seg[off] && !found; off += strlen(seg + off) + 1)
		found = strstr(seg + off, text) != nullptr;
	shmdt(at);
	return found;
}

// The only socket process 1 has is the message handler's: closing it ends
// the monitor loop.
void close_handler_socket()
{
	for (auto &e : bed::fs::directory_iterator("/proc/self/fd")) {
		std::error_code ec;
		auto target = bed::fs::read_symlink(e.path(), ec).string();
		if (target.rfind("socket:", 0) == 0)
			close(std::stoi(e.path().filename().string()));
	}
}

bool bus_here()
{
	int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_USERSOCK);
	if (fd < 0)
		return false;
	close(fd);
	return true;
}

#define SKIP_WITHOUT_SPARE_ID()                                                              \
	do {                                                                                 \
		SKIP_WITHOUT_SANDBOX();                                                      \
		if (!bus_here())                                                             \
			GTEST_SKIP() << "netlink unit 2 cannot be opened here";             \
		if (geteuid() != 0)                                                          \
			GTEST_SKIP() << "a process that is not root inside the sandbox needs " \
					"a sandbox started by root";                         \
	} while (0)

// The monitor as process 1 of a sandbox with the given setting, one sender
// and a victim (a child that sleeps), until the sender's frames are handled
// or the device reboots.
struct MonitorRun {
	bed::ScratchDir dir;
	bed::Output out{dir.path};
	sandbox::Result result;
	std::string text;

	MonitorRun(const std::string &setting, bool unprivileged, Script script)
	{
		bed::fs::create_directories(dir.path + "/dev");
		bed::fs::create_directories(dir.path + "/tmp");
		bed::fs::create_directories(dir.path + "/etc");
		if (!setting.empty())
			bed::write_file(dir.path + "/etc/warden.conf", setting);
		sandbox::Options o;
		o.pid_namespace = true;
		o.spare_id = true;
		o.timeout_seconds = 120;
		// No watchdog of this machine, no setting of this machine.
		o.binds = {{dir.path + "/dev", "/dev"},
			   {dir.path + "/tmp", "/tmp"},
			   {dir.path + "/etc", "/etc"}};
		result = sandbox::run(o, [&] {
			out.capture();
			setenv("VELA_NETLINK_UNIT", "2", 1);
			sup::Sleeper victim("victim");
			Sender sender(unprivileged, 7001, victim.pid, script);
			if (monitor_init() != 0)
				return 10;
			printf("victim is %d, sender is %d\n", (int)victim.pid, (int)sender.pid);
			int rc = 0;
			std::thread driver([&] {
				uint64_t from = tuvo_get_us();
				sender.start();
				int status = sender.finish(120000);
				bool handled = bed::wait_until([] { return stored(kEndMark); }, 60s);
				printf("sender status %d, frames %s in %llu ms\n", status,
				       handled ? "handled" : "not all handled",
				       (unsigned long long)(tuvo_get_us() - from) / 1000);
				printf("refused %lu in all; victim %s; %d records; longest feed gap %llu us\n",
				       policy_refusals(), victim.alive() ? "alive" : "gone",
				       registry_size(),
				       (unsigned long long)monitor_longest_feed_gap_us());
				rc = status == 0 && handled ? 0 : 11;
				fflush(stdout);
				close_handler_socket();
			});
			monitor_loop();
			driver.join();
			return rc;
		});
		text = out.text();
	}
	bool rebooted() const { return result.end == sandbox::End::rebooted; }
	unsigned long refused() const
	{
		std::smatch m;
		if (!std::regex_search(text, m, std::regex("refused ([0-9]+) in all;")))
			return ~0ul;
		return std::stoul(m[1]);
	}
	bool victim_alive() const { return text.find("victim alive") != std::string::npos; }
	long long feed_gap_us() const
	{
		std::smatch m;
		if (!std::regex_search(text, m, std::regex("longest feed gap ([0-9]+) us")))
			return -1;
		return std::stoll(m[1]);
	}
};

// The frames that, from anyone, made the monitor kill and reboot for them.
struct Hostile {
	const char *name;
	Script script;
	unsigned long frames; // each one is refused from a process without privileges
	// What the same frames do from root.
	std::function<void(const MonitorRun &)> from_root;
};

std::vector<Frame> distinct_names(int n, int32_t pid)
{
	std::vector<Frame> f;
	for (int i = 0; i < n; i++)
		f.push_back(action({.name = "n" + std::to_string(i), .action = kStartDone, .pid = pid}));
	return f;
}

const Hostile kHostile[] = {
	{"camera named as the victim, then raise 109",
	 [](const Known &k) {
		 return std::vector<Frame>{
			 action({.name = "TUVO", .action = kStartDone, .pid = k.victim}),
			 exception_frame(71, 109, 1, ""),
		 };
	 },
	 2,
	 [](const MonitorRun &r) {
		 EXPECT_TRUE(r.rebooted()) << r.result.describe() << "\n" << r.text;
		 EXPECT_NE(r.text.find("Monitor: event(109) happened, restart system."),
			   std::string::npos)
			 << r.text;
	 }},
	{"process 1 named, then raise 119 four times over",
	 [](const Known &) {
		 std::vector<Frame> f{action({.name = "X", .action = kStartDone, .pid = 1}),
				      action({.name = "X", .action = kAlive, .pid = 1})};
		 for (int i = 0; i < 6; i++)
			 f.push_back(exception_frame(71, 119, 4, "X"));
		 return f;
	 },
	 8,
	 [](const MonitorRun &r) {
		 // Never a signal to pid 1, and no minute's wait for it to go.
		 EXPECT_FALSE(r.rebooted()) << r.result.describe() << "\n" << r.text;
		 EXPECT_EQ(lines_with(r.text, "Monitor: will not signal pid 1").size(), 6u) << r.text;
		 EXPECT_GE(r.feed_gap_us(), 0) << r.text;
		 EXPECT_LT(r.feed_gap_us(), 5000000) << r.text;
	 }},
	{"the camera named as the sender itself",
	 [](const Known &k) {
		 return std::vector<Frame>{
			 action({.name = "TUVO", .action = kStartDone, .pid = k.self})};
	 },
	 1,
	 [](const MonitorRun &r) {
		 EXPECT_EQ(lines_with(r.text, "Monitor: receive TUVO[").size(), 1u) << r.text;
	 }},
	{"a check registered and raised, then modules and streams",
	 [](const Known &) {
		 return std::vector<Frame>{
			 frame(70, sup::payload(sup::Registration{.code = 150, .kind = ACTION_REBOOT})),
			 exception_frame(69, 150, 1, "X"),
			 frame(61, sup::stream_payload(-1)),
			 exception_frame(71, 150, 1, "X"),
		 };
	 },
	 4,
	 [](const MonitorRun &r) {
		 EXPECT_TRUE(r.rebooted()) << r.result.describe() << "\n" << r.text;
		 EXPECT_NE(r.text.find("Monitor: event(150) happened, restart system."),
			   std::string::npos)
			 << r.text;
	 }},
	{"two thousand distinct names",
	 [](const Known &) { return distinct_names(2000, 0); },
	 2000,
	 [](const MonitorRun &r) {
		 EXPECT_NE(r.text.find("; 256 records;"), std::string::npos) << r.text;
		 EXPECT_EQ(lines_with(r.text, "Monitor: process registry full (256)").size(), 1u);
	 }},
};

class HostileFrames : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostileFrames, FromAProcessWithoutPrivilegesAreRefusedAndSaidOnce)
{
	SKIP_WITHOUT_SPARE_ID();
	const Hostile &c = GetParam();
	MonitorRun r("", true, c.script);
	ASSERT_TRUE(r.result.ok()) << r.result.describe() << "\n" << r.text;
	EXPECT_EQ(r.refused(), c.frames) << r.text;
	EXPECT_TRUE(r.victim_alive()) << r.text;
	EXPECT_NE(r.text.find("; 0 records;"), std::string::npos) << r.text;
	EXPECT_EQ(r.text.find("restart system"), std::string::npos) << r.text;
	auto said = lines_with(r.text, "Monitor: refused ");
	// Once a minute per sender, however many frames.
	EXPECT_EQ(said.size(), 1u) << r.text;
	for (const std::string &l : said)
		printf("%s: %s\n", c.name, l.c_str());
	printf("%s: %s\n", c.name, lines_with(r.text, "in all;")[0].c_str());
}

TEST_P(HostileFrames, FromRootDoWhatTheyAsk)
{
	SKIP_WITHOUT_SPARE_ID();
	const Hostile &c = GetParam();
	MonitorRun r("", false, c.script);
	EXPECT_EQ(lines_with(r.text, "Monitor: refused ").size(), 0u) << r.text;
	c.from_root(r);
	printf("%s, from root: %s", c.name, r.rebooted() ? "rebooted" : "no reboot");
	for (const std::string &l : lines_with(r.text, "in all;"))
		printf("; %s", l.c_str());
	printf("\n");
}

INSTANTIATE_TEST_SUITE_P(Table, HostileFrames, ::testing::ValuesIn(kHostile),
			 [](const ::testing::TestParamInfo<Hostile> &i) {
				 return "Case" + std::to_string(i.index);
			 });

// The setting widens who may command, and a sender other than root still
// names only its own pid.
struct Widened {
	const char *setting;
	bool names_victim;
	unsigned long refused;
	int records;
};

class Setting : public ::testing::TestWithParam<Widened> {};

TEST_P(Setting, LetsTheSpareIdInAsWritten)
{
	SKIP_WITHOUT_SPARE_ID();
	const Widened &c = GetParam();
	MonitorRun r(c.setting, true, [&c](const Known &k) {
		return std::vector<Frame>{action(
			{.name = "cam", .action = kStart, .pid = c.names_victim ? k.victim : k.self})};
	});
	ASSERT_TRUE(r.result.ok()) << r.result.describe() << "\n" << r.text;
	EXPECT_EQ(r.refused(), c.refused) << r.text;
	EXPECT_NE(r.text.find("; " + std::to_string(c.records) + " records;"), std::string::npos)
		<< r.text;
	EXPECT_TRUE(r.victim_alive()) << r.text;
}

INSTANTIATE_TEST_SUITE_P(Table, Setting,
			 ::testing::Values(Widened{"allow uid 1000\n", false, 0, 1},
					   Widened{"# by group\nallow gid 1000 # camera\n", false, 0, 1},
					   Widened{"allow uid 1000\n", true, 1, 0},
					   Widened{"allow uid 1001\nallow gid 1001\n", false, 1, 0},
					   Widened{"allow all\n", true, 0, 1}));

// Floods from an allowed sender leave the loop feeding the watchdog.
TEST(Flood, DistinctNamesKeepTheRegistryAtItsCapAndTheWatchdogFed)
{
	SKIP_WITHOUT_SPARE_ID();
	MonitorRun r("", false, [](const Known &) { return distinct_names(156000, 0); });
	ASSERT_TRUE(r.result.ok()) << r.result.describe() << "\n" << r.text;
	EXPECT_NE(r.text.find("; 256 records;"), std::string::npos) << r.text;
	EXPECT_EQ(lines_with(r.text, "Monitor: process registry full (256)").size(), 1u);
	long long gap = r.feed_gap_us();
	for (const std::string &l : lines_with(r.text, "frames handled in"))
		printf("156000 distinct names: %s\n", l.c_str());
	printf("156000 distinct names: longest gap between watchdog feeds %lld us\n", gap);
	EXPECT_GE(gap, 0) << r.text;
	EXPECT_LT(gap, 2000000) << r.text;
}

// Kills whose process stays (a zombie its parent does not collect) wait up
// to a minute each; the watchdog is fed throughout. Watched for a while, not
// to the end: the body ends the sandbox itself.
TEST(Flood, KillsThatWaitKeepTheWatchdogFed)
{
	SKIP_WITHOUT_SPARE_ID();
	bed::ScratchDir dir;
	bed::Output out(dir.path);
	bed::fs::create_directories(dir.path + "/dev");
	bed::fs::create_directories(dir.path + "/tmp");
	bed::fs::create_directories(dir.path + "/etc");
	sandbox::Options o;
	o.pid_namespace = true;
	o.timeout_seconds = 120;
	o.binds = {{dir.path + "/dev", "/dev"}, {dir.path + "/tmp", "/tmp"}, {dir.path + "/etc", "/etc"}};
	auto result = sandbox::run(o, [&] {
		out.capture();
		setenv("VELA_NETLINK_UNIT", "2", 1);
		// A parent that never collects its two children.
		int p[2];
		if (pipe(p) != 0)
			return 20;
		fflush(stdout);
		pid_t parent = fork();
		if (parent == 0) {
			pid_t kids[2];
			for (pid_t &k : kids)
				if ((k = fork()) == 0)
					for (;;)
						pause();
			if (write(p[1], kids, sizeof kids) != sizeof kids)
				_exit(1);
			for (;;)
				pause();
		}
		pid_t kids[2];
		if (read(p[0], kids, sizeof kids) != sizeof kids)
			return 21;
		Sender sender(false, 7002, 0, [kids](const Known &) {
			std::vector<Frame> f;
			for (int i = 0; i < 2; i++) {
				std::string name = "z" + std::to_string(i);
				f.push_back(action({.name = name, .action = kStartDone, .pid = kids[i]}));
				f.push_back(action({.name = name, .action = kAlive, .pid = kids[i]}));
				f.push_back(exception_frame(71, 119, 1, name));
			}
			return f;
		});
		if (monitor_init() != 0)
			return 10;
		std::thread driver([&] {
			sender.start();
			sender.finish();
			// Both kills sent, the monitor stuck in the first wait: watch it
			// for eight seconds of that minute.
			bool waiting = bed::wait_until(
				[&] { return kill(kids[0], 0) == 0 && bed::slurp("/proc/" +
					std::to_string(kids[0]) + "/stat").find(") Z ") != std::string::npos; },
				30s);
			uint64_t from = tuvo_get_us();
			bed::wait_until([&] { return tuvo_get_us() - from > 8000000; }, 20s);
			unsigned long long gap = monitor_longest_feed_gap_us();
			printf("zombie %s; longest feed gap %llu us\n", waiting ? "seen" : "not seen", gap);
			fflush(stdout);
			_exit(waiting && gap < 2000000 ? 0 : 12);
		});
		monitor_loop();
		driver.join();
		return 13;
	});
	std::string text = out.text();
	EXPECT_TRUE(result.ok()) << result.describe() << "\n" << text;
	for (const std::string &l : lines_with(text, "longest feed gap"))
		printf("two kill-and-waits on zombies: %s\n", l.c_str());
}

// Whatever a record names, warden never signals process 1, itself or one
// of its own threads; the restart then neither waits nor reboots.
TEST(Kills, NeverReachWardenItself)
{
	SKIP_WITHOUT_SANDBOX();
	sup::contained([] {
		sup::in_second_process([] {
			std::atomic<bool> stop{false};
			std::atomic<pid_t> tid{0};
			std::thread other([&] {
				tid = static_cast<pid_t>(syscall(SYS_gettid));
				while (!stop)
					usleep(1000);
			});
			bed::wait_until([&] { return tid.load() != 0; }, 10s);
			const struct {
				const char *what;
				pid_t pid;
			} cases[] = {{"process 1", 1}, {"warden", getpid()}, {"a thread of warden", tid}};
			for (const auto &c : cases) {
				std::string name = std::string("k") + std::to_string(c.pid);
				sup::confirmed(name, c.pid);
				sup::Capture cap;
				cap.start();
				uint64_t from = tuvo_get_us();
				int rc = action_restart(PROCESS_HANG_EXCEPTION, name.c_str());
				uint64_t took = tuvo_get_us() - from;
				std::string text = cap.text();
				printf("%s (pid %d): %s", c.what, (int)c.pid,
				       lines_with(text, "will not signal").empty() ? "signalled?\n"
										   : (lines_with(text, "will not signal")[0] + "\n").c_str());
				EXPECT_EQ(rc, 0) << c.what;
				EXPECT_EQ(lines_with(text, "Monitor: will not signal pid " +
								   std::to_string(c.pid))
						  .size(),
					  1u)
					<< c.what << "\n" << text;
				EXPECT_EQ(text.find("restart system"), std::string::npos) << text;
				EXPECT_LT(took, 10000000u) << c.what;
			}
			stop = true;
			other.join();
		});
	});
}

// The setting file: what each line does, and bad lines said once and skipped.
struct SettingCase {
	std::string text;
	bool all;
	gid_t log_group;
	std::vector<std::string> said;
};

class SettingFile : public ::testing::TestWithParam<SettingCase> {};

TEST_P(SettingFile, TakesGoodLinesAndSaysEachBadOne)
{
	const SettingCase &c = GetParam();
	bed::ScratchDir dir;
	std::string path = dir.path + "/warden.conf";
	bed::write_file(path, c.text);
	logfix::Capture cap;
	cap.start();
	policy_load(path.c_str());
	std::string text = cap.text();
	EXPECT_EQ(policy_open_to_all(), c.all);
	EXPECT_EQ(policy_log_group(), c.log_group);
	std::vector<std::string> said;
	for (const std::string &l : lines_with(text, "Monitor: "))
		said.push_back(l.substr(l.find(".conf:") + 6));
	EXPECT_EQ(said, c.said) << text;
	policy_load("/nonexistent/warden.conf");
	EXPECT_FALSE(policy_open_to_all());
	EXPECT_EQ(policy_log_group(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
	Table, SettingFile,
	::testing::Values(
		SettingCase{"", false, 0, {}},
		SettingCase{"# nothing\n\n   \t\n", false, 0, {}},
		SettingCase{"allow uid 5\nallow gid 7\nlog group 44\n", false, 44, {}},
		SettingCase{"allow all # as before\n", true, 0, {}},
		SettingCase{"allow everyone\nlog group\nallow uid -1\nallow uid 4294967295\nlog group x\n"
		      "deny uid 3\nallow uid 1 2\nlog group 9",
		      false, 9,
		      {"1: expected 'allow uid N', 'allow gid N' or 'allow all', ignored.",
		       "2: expected 'log group N', ignored.", "3: not an id, ignored.",
		       "4: not an id, ignored.", "5: not an id, ignored.",
		       "6: unknown setting, ignored.",
		       "7: expected 'allow uid N', 'allow gid N' or 'allow all', ignored."}},
		SettingCase{std::string("allow uid 1 ") + std::string(300, 'x') + "\nallow all\n",
		      true, 0, {"1: line too long, ignored."}}));

// The log buffer's objects: only the monitor and the log group get in.
TEST(LogBuffer, ObjectsAreForTheLogGroupUnlessOpenToAll)
{
	SKIP_WITHOUT_SPARE_ID();
	for (const char *setting : {"", "log group 1000\n", "allow all\n"}) {
		bed::ScratchDir dir;
		std::string path = dir.path + "/warden.conf";
		bed::write_file(path, setting);
		sandbox::Options o;
		o.spare_id = true;
		o.pid_namespace = true;
		auto r = sandbox::run(o, [&] {
			policy_load(path.c_str());
			if (log_buffer_init() != 0)
				return 10;
			struct shmid_ds ds;
			int id = shmget(444348, 0, 0);
			if (id < 0 || shmctl(id, IPC_STAT, &ds) != 0)
				return 11;
			printf("%s: mode %o group %u\n", setting, ds.shm_perm.mode & 0777,
			       (unsigned)ds.shm_perm.gid);
			bool open = policy_open_to_all();
			if ((ds.shm_perm.mode & 0777) != (open ? 0666u : 0660u) ||
			    ds.shm_perm.gid != policy_log_group())
				return 12;
			// A process of the spare id: in only when its group is the log group.
			fflush(stdout);
			pid_t pid = fork();
			if (pid == 0) {
				gid_t g = sandbox::spare_id();
				if (setgroups(0, nullptr) != 0 || setresgid(g, g, g) != 0 ||
				    setresuid(g, g, g) != 0)
					_exit(30);
				int sem = semget(444347, 0, 0);
				struct sembuf op = {0, -1, 0};
				struct timespec none = {0, 0};
				int r = sem < 0 ? -1 : semtimedop(sem, &op, 1, &none);
				_exit(r == 0 ? 0 : errno == EACCES ? 1 : 2);
			}
			int status;
			waitpid(pid, &status, 0);
			bool inside = open || policy_log_group() == sandbox::spare_id();
			printf("%s: spare id %s\n", setting,
			       WEXITSTATUS(status) == 0 ? "took the semaphore" : "refused");
			if (WEXITSTATUS(status) != (inside ? 0 : 1))
				return 13;
			// The monitor still writes (what a member of the group took
			// is given back first).
			if (inside) {
				int sem = semget(444347, 0, 0);
				struct sembuf up = {0, 1, 0};
				semop(sem, &up, 1);
			}
			std::array<unsigned char, 204> rec{};
			sup::put_text(&rec[44], "still written", 160);
			if (log_record_handler(nullptr, rec.data(), rec.size(), 0) != 0 ||
			    !stored("still written"))
				return 14;
			log_buffer_release();
			return 0;
		});
		EXPECT_TRUE(r.ok()) << setting << ": " << r.describe();
	}
}

} // namespace
