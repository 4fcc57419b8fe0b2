// Recovery actions as process 1 of a PID-namespace sandbox, where kills and
// reboots are real but contained: a reboot ends the sandbox and its parent
// sees it. Where a test needs to look at the state after an action, the
// action runs in a second process of the sandbox, whose reboot fails.
#include "supervision_fixture.h"

#include <regex>
#include <sys/stat.h>

namespace {

using namespace sup;
using Lines = std::vector<std::string>;

constexpr char kExceptionFile[] = "/tmp/exception_file";
constexpr char kLockFile[] = "/tmp/exception_file_lock";
constexpr char kHistory[] = "/tmp/exception_reboot";

// The window handed over starts at 0, so a line stamped 5 counts as much as one written just now.
// The lines come back without their time: "1,0,0,5" is compared as "1,0,0" by the tests.
std::vector<std::string> exceptions()
{
	return exception_lines(kExceptionFile, 0, time(nullptr) + 1);
}

bool exists(const std::string &path)
{
	// lstat looks at the name itself, so a symlink counts as existing even when its target is
	// gone.
	struct stat st;
	return lstat(path.c_str(), &st) == 0;
}

// A sandbox whose /tmp is a directory here, so what the actions left there
// can be read after a reboot ended it, and whose /dev is empty: the monitor
// must not find a watchdog of this machine.
struct Contained {
	// This has to stay the first member: the initializers of tmp and out both read dir.path, and
	// members are initialized in the order of their declaration.
	bed::ScratchDir dir;
	std::string tmp = dir.path + "/tmp";
	bed::Output out{dir.path};
	sandbox::Options options;
	Contained()
	{
		bed::fs::create_directories(tmp);
		bed::fs::create_directories(dir.path + "/dev");
		options.binds = {{tmp, "/tmp"}, {dir.path + "/dev", "/dev"}};
	}
	template <class F> sandbox::Result run(F body)
	{
		return run_contained([&] {
			// Output is captured before anything else runs, into the directory outside the
			// sandbox. That is how text() can still read what was printed after a reboot has ended
			// the body halfway.
			out.capture();
			install_pgrep("/tmp/bin");
			body();
		}, options);
	}
	std::string text() const { return out.text(); }
	Lines exception_lines() const
	{
		// The path is the outside view of the sandbox's /tmp/exception_file. The sup:: is needed
		// because this member hides the free function of the same name.
		return sup::exception_lines(tmp + "/exception_file", 0, time(nullptr));
	}
};

TEST(ExceptionFile, AppendsOneLinePerEventAndRemovesItsLock)
{
	SKIP_WITHOUT_SANDBOX();
	contained([] {
		// The old line is there to show that events are appended: it must still come first after
		// two more are recorded.
		bed::write_file(kExceptionFile, "1,0,0,5\n");
		time_t from = time(nullptr);
		Capture cap;
		cap.start();
		// The two numbers after the type end up in the line in the same order, so this gives
		// "7,1,0" and a time. In the tests below a restart is logged as 1,0, a reboot as 0,1 and a
		// mere report as 0,0.
		int a = record_exception_event(7, 1, 0);
		int b = record_exception_event(-8, 0, 1);
		std::string text = cap.text();
		EXPECT_EQ(a, 0);
		EXPECT_EQ(b, 0);
		EXPECT_EQ(exceptions(), (Lines{"1,0,0", "7,1,0", "-8,0,1"}));
		auto lines = file_lines(kExceptionFile);
		ASSERT_EQ(lines.size(), 3u);
		// "7,1,0," is six characters long, so what follows position 6 is the time of the event.
		EXPECT_GE(std::stol(lines[1].substr(6)), from);
		// regex_match has to cover the whole text, so one more or one fewer console message than
		// these two, or another order, fails the test.
		std::regex console(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] exception event\(type:7\) happened\.
\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] exception event\(type:-8\) happened\.
)");
		EXPECT_TRUE(std::regex_match(text, console)) << text;
		EXPECT_FALSE(exists(kLockFile));
	});
}

TEST(TmpAttacks, PlantedLinksAndPipesAtTheFixedPathsAreNotFollowed)
{
	SKIP_WITHOUT_SANDBOX();
	enum class Plant { link, fifo };
	const struct Case {
		const char *path;
		Plant plant;
		// The two paths differ in how much they matter. When the exception file itself is blocked,
		// nothing is logged and the result is -1; when only the lock cannot be made, the message
		// is printed but the line is still written and the result is 0.
		int result;
		const char *message;
		bool line_written;
	} cases[] = {
		{kExceptionFile, Plant::link, -1, "Fail to create file /tmp/exception_file", false},
		{kExceptionFile, Plant::fifo, -1, "Fail to create file /tmp/exception_file", false},
		{kLockFile, Plant::link, 0, "Fail to create file /tmp/exception_file_lock", true},
		{kLockFile, Plant::fifo, 0, "Fail to create file /tmp/exception_file_lock", true},
	};
	for (const Case &c : cases) {
		// Each case gets its own contained run, because what was planted is expected to stay and
		// would otherwise be in the way of the next case.
		contained([&] {
			bed::write_file("/tmp/victim", "precious\n");
			if (c.plant == Plant::link)
				ASSERT_EQ(symlink("/tmp/victim", c.path), 0);
			else
				ASSERT_EQ(mkfifo(c.path, 0666), 0);
			Capture cap;
			cap.start();
			int r = record_exception_event(9, 0, 0);
			std::string text = cap.text();
			EXPECT_EQ(r, c.result) << c.path;
			EXPECT_NE(text.find(c.message), std::string::npos) << c.path << ": " << text;
			EXPECT_EQ(bed::slurp("/tmp/victim"), "precious\n") << c.path;
			struct stat st;
			// lstat rather than stat, since stat would report the victim file behind the link and
			// not the link.
			ASSERT_EQ(lstat(c.path, &st), 0) << c.path;
			EXPECT_TRUE(c.plant == Plant::link ? S_ISLNK(st.st_mode) : S_ISFIFO(st.st_mode))
				<< c.path << ": what was planted stays";
			// Only in the lock cases is the exception file an ordinary file that can be read back;
			// in the others its path is the planted link or pipe.
			if (c.line_written) {
				EXPECT_EQ(exceptions(), Lines{"9,0,0"}) << c.path;
			}
		});
	}
}

TEST(TmpAttacks, MarkersAreNeverWrittenThroughALinkOrOutsideTmp)
{
	SKIP_WITHOUT_SANDBOX();
	contained([] {
		in_second_process([] {
			bed::write_file("/tmp/victim", "precious\n");
			ASSERT_EQ(symlink("/tmp/victim", "/tmp/linked_restart"), 0);
			// With this directory in place, /tmp/a/b_restart could be created as far as the file
			// system is concerned. The refusal must therefore come from the name; likewise
			// "../tmp/x" would resolve to the perfectly writable /tmp/x_restart.
			bed::fs::create_directories("/tmp/a");
			bed::write_file("/tmp/kept_restart", "left alone\n");
			const struct {
				const char *name;
				const char *message;
			} cases[] = {
				{"linked", "Fail to create file /tmp/linked_restart"},
				{"a/b", "Fail to create file /tmp/a/b_restart"},
				{"../tmp/x", "Fail to create file /tmp/../tmp/x_restart"},
				{"kept", "Monitor: event(119)"},
			};
			for (const auto &c : cases) {
				// The action kills the process, so each name needs a new one to confirm and to
				// lose.
				Sleeper victim;
				confirmed(c.name, victim.pid);
				Capture cap;
				cap.start();
				int r = action_restart(PROCESS_HANG_EXCEPTION, c.name);
				std::string text = cap.text();
				// A marker that cannot be made does not stop the action: the process is still
				// killed and the result is still 0.
				EXPECT_EQ(r, 0) << c.name;
				EXPECT_NE(text.find(c.message), std::string::npos) << c.name << ": " << text;
				EXPECT_FALSE(victim.alive()) << c.name;
			}
			EXPECT_EQ(bed::slurp("/tmp/victim"), "precious\n");
			EXPECT_TRUE(bed::fs::is_empty("/tmp/a"));
			EXPECT_FALSE(exists("/tmp/x_restart"));
			// An existing marker is not truncated.
			EXPECT_EQ(bed::slurp("/tmp/kept_restart"), "left alone\n");
		});
	});
}

TEST(TmpAttacks, AMarkerNameThatIsRefusedReachesTheConsoleEscaped)
{
	SKIP_WITHOUT_SANDBOX();
	contained([] {
		in_second_process([] {
			// Each holds a '/', so no marker is made and the path is said.
			const struct {
				// The second name is split into two literals because a hex escape takes in all the
				// hex digits that follow it: "\x9b6n" in one piece would be read as the single
				// escape \x9b6.
				const char *name;
				const char *message;
			} cases[] = {
				{"\x1b]0;owned\x07/x",
				 "Fail to create file /tmp/\\x1b]0;owned\\x07/x_restart"},
				{"a/\x1b[2J\x9b" "6n",
				 "Fail to create file /tmp/a/\\x1b[2J\\x9b6n_restart"},
			};
			for (const auto &c : cases) {
				Sleeper victim;
				confirmed(c.name, victim.pid);
				Capture cap;
				cap.start();
				EXPECT_EQ(action_restart(PROCESS_HANG_EXCEPTION, c.name), 0);
				std::string text = cap.text();
				EXPECT_NE(text.find(c.message), std::string::npos) << c.message;
				// The message check alone would also pass if the raw name were printed somewhere
				// else, so the whole output is searched for the bare escape byte.
				EXPECT_EQ(text.find('\x1b'), std::string::npos)
					<< "an escape reached the console";
				EXPECT_FALSE(victim.alive()) << c.message;
			}
		});
	});
}

TEST(Restart, NothingHappensWithoutAConfirmedProcessOrWhileItRuns)
{
	SKIP_WITHOUT_SANDBOX();
	contained([] {
		Reaper reaper;
		Sleeper running;
		confirmed("running", running.pid);
		// Three states without a process to act on: "pending" has announced its start but not its
		// completion, "stopped" has completed it and then been taken off restarting, and "unknown"
		// below was never announced.
		announce({.name = "pending", .action = kStart});
		announce({.name = "stopped", .action = kStartDone, .pid = 77});
		announce({.name = "stopped", .action = kNoRestart, .pid = 77});
		const struct {
			int code;
			const char *name;
		} cases[] = {
			{PROCESS_EXIT_EXCEPTION, "running"}, // still there: not vanished
			{PROCESS_EXIT_EXCEPTION, "unknown"}, {PROCESS_HANG_EXCEPTION, "pending"},
			{PROCESS_HANG_EXCEPTION, "stopped"}, {PROCESS_HANG_EXCEPTION, nullptr},
		};
		for (const auto &c : cases) {
			Capture cap;
			cap.start();
			// A refusal is silent: -1, nothing on the console and, as the last check shows, no
			// exception file either. This runs in process 1, so a restart carried out by mistake
			// would end the sandbox.
			int r = action_restart(c.code, c.name);
			EXPECT_EQ(cap.text(), "") << c.code << " " << (c.name ? c.name : "NULL");
			EXPECT_EQ(r, -1);
		}
		EXPECT_TRUE(running.alive());
		EXPECT_FALSE(exists(kExceptionFile));
	});
}

TEST(Restart, FailedRebootStartsTheWatchOver)
{
	SKIP_WITHOUT_SANDBOX();
	contained([] {
		in_second_process([] {
			Sleeper camera;
			// 51 is the code logged when the process hangs and 52 the one for when it exits. This
			// test raises a hang, so the line starts with 51.
			process_record *r = confirmed(CAMERA_APP_NAME, camera.pid, 51, 52);
			// A value other than 0 is planted so that the check for 0 after the action proves a
			// reset.
			r->silence = 200000000;
			// The stream watch is running and has seen 100 s of silence.
			auto p = stream_payload(3);
			stream_state_handler(nullptr, p.data(), p.size(), 0);
			const char *slot = nullptr;
			for (int tick = 0; tick < 20; tick++)
				check_stream(&slot);

			Capture cap;
			cap.start();
			int result = action_restart(PROCESS_HANG_EXCEPTION, CAMERA_APP_NAME);
			std::string text = cap.text();
			EXPECT_EQ(result, 0);
			EXPECT_NE(text.find("Monitor: event(119) happened, restart system.\n"), std::string::npos)
				<< text;
			// The failed reboot is not reported by this action, which returns 0. action_reboot
			// differs: it prints "reboot fail!" and returns -1.
			EXPECT_EQ(text.find("reboot fail"), std::string::npos) << text;
			EXPECT_EQ(exceptions(), Lines{"51,1,0"}) << "the hang code is the type";
			EXPECT_TRUE(exists("/tmp/TUVO_restart"));
			EXPECT_FALSE(camera.alive());
			EXPECT_EQ(r->pid, 0);
			EXPECT_EQ(r->alive, 0);
			EXPECT_EQ(r->silence, 0u);
			// The stream silence starts over too: 36 more ticks are quiet.
			for (int tick = 0; tick < 36; tick++)
				EXPECT_EQ(check_stream(&slot), 0) << tick;
			// The report comes on the 37th tick after the restart. Had the 20 earlier ticks still
			// counted, it would have come on the 17th, inside the quiet loop above.
			EXPECT_EQ(check_stream(&slot), NO_MAIN_STREAM_EXCEPTION);
		});
	});
}

TEST(Restart, FailedRebootRearmsTheOwnersModules)
{
	SKIP_WITHOUT_BUS();
	contained([] {
		in_second_process([] {
			Bus b;
			Sleeper camera;
			confirmed(CAMERA_APP_NAME, camera.pid);
			// Both modules get a limit of 1. They differ in their owner: the one with an empty
			// owner goes with the camera application, while "other" is not touched by the camera's
			// restart.
			for (auto [code, owner] : {std::pair{170, ""}, std::pair{171, "other"}}) {
				auto p = payload(Registration{.code = code, .module = 1, .limit = 1, .owner = owner});
				recovery_register_handler(nullptr, p.data(), p.size(), 0);
			}
			const char *slot = nullptr;
			Lines got;
			for (int tick = 0; tick < 3; tick++)
				got.push_back(std::to_string(check_module_heartbeat(&slot)));
			// With a limit of 1 the first tick is quiet and on the second both modules are over
			// it. One call returns one code, so 170 has to wait for the third tick.
			EXPECT_EQ(got, (Lines{"0", "171", "170"}));

			action_restart(PROCESS_HANG_EXCEPTION, CAMERA_APP_NAME);
			// The camera's module has its default limit of 24 again and
			// may be reported anew; its three missed queries still count.
			int tick = 4;
			for (; tick <= 24; tick++)
				ASSERT_EQ(check_module_heartbeat(&slot), 0) << tick;
			// The loop leaves tick at 25, the first count above 24. If the three earlier misses
			// had been cleared, 170 would not be due until three ticks later. 171 does not come
			// back in between, since it was already reported and its owner was not restarted.
			EXPECT_EQ(check_module_heartbeat(&slot), 170) << tick;
		});
	});
}

TEST(RebootKinds, KillTheCameraOrMainThenReportAFailedReboot)
{
	SKIP_WITHOUT_SANDBOX();
	enum class Target { camera_pid, main_by_name, none };
	const struct {
		const char *what;
		Target target;
	} cases[] = {
		{"the camera application's pid", Target::camera_pid},
		{"no camera pid: pgrep main", Target::main_by_name},
		{"neither", Target::none},
	};
	for (const auto &c : cases) {
		contained([&] {
			install_pgrep("/tmp/bin");
			in_second_process([&] {
				// The process is called "main" only where the search by name is meant to find it.
				// In the last case it is called "camera" and has no record, so neither way leads
				// to it and it survives.
				Sleeper camera(c.target == Target::main_by_name ? "main" : "camera");
				Sleeper bystander("bystander");
				if (c.target == Target::camera_pid)
					confirmed(CAMERA_APP_NAME, camera.pid);
				// The name passed to the action belongs to a process that is not the camera. Its
				// record is cleared, but the process itself must be left running.
				process_record *named = confirmed("named", bystander.pid);
				Capture cap;
				cap.start();
				int r = action_reboot(NO_MAIN_STREAM_EXCEPTION, "named");
				std::string text = cap.text();
				EXPECT_EQ(r, -1) << c.what;
				EXPECT_NE(text.find("Monitor: event(108) happened, restart system.\n"
						    "Monitor: reboot fail!\n"),
					  std::string::npos)
					<< c.what << ": " << text;
				EXPECT_EQ(exceptions(), Lines{"108,0,1"}) << c.what;
				EXPECT_EQ(camera.alive(), c.target == Target::none) << c.what;
				EXPECT_TRUE(bystander.alive()) << c.what;
				EXPECT_EQ(camera_app_pid(), 0) << c.what;
				EXPECT_EQ(named->pid, 0) << c.what << ": the named record is forgotten";
			});
		});
	}
}

TEST(DailyKinds, RebootUnlessTheFirstLineOfTheTypeIsYoungerThan24Hours)
{
	SKIP_WITHOUT_SANDBOX();
	// Ages in seconds on both sides of a day of 86400: 100 is well inside it and 90000 is an hour
	// past it.
	const long young = 100, old = 90000;
	const struct Case {
		const char *what;
		int kind;
		int code;
		const char *history; // "%y" / "%o": a young / old time; nullptr: no file
		// Kind 2 logs the code as it is. Kind 6 goes by the record confirmed below: 119 becomes
		// the hang code 33, 118 the exit code 34, and another code such as 150 stays. A young
		// history gives 0,0, whatever the kind.
		const char *line;    // the exception line
	} cases[] = {
		{"no history", 2, 108, nullptr, "108,0,1"},
		{"young", 2, 108, "108,%y\n", "108,0,0"},
		{"old", 2, 108, "108,%o\n", "108,0,1"},
		{"other types are skipped", 2, 108, "107,%y\n108,%o\n", "108,0,1"},
		{"only the first of the type counts", 2, 108, "108,%o\n108,%y\n", "108,0,1"},
		{"the first is young", 2, 108, "108,%y\n108,%o\n", "108,0,0"},
		{"unreadable line ends the search", 2, 108, "junk\n108,%y\n", "108,0,1"},
		{"no such type", 2, 108, "107,%y\n109,%y\n", "108,0,1"},
		{"restart, young: the hang code is reported", 6, 119, "119,%y\n", "33,0,0"},
		{"restart, old: restarted", 6, 119, "119,%o\n", "33,1,0"},
		{"restart, young 118: the exit code", 6, 118, "118,%y\n", "34,0,0"},
		{"restart, young, another code", 6, 150, "150,%y\n", "150,0,0"},
	};
	contained([&] {
		install_pgrep("/tmp/bin");
		in_second_process([&] {
			for (const Case &c : cases) {
				Sleeper cam;
				confirmed("cam", cam.pid, 33, 34);
				// An exit is acted on only once the process is really gone, so it is killed and
				// waited for before the check runs.
				if (c.code == PROCESS_EXIT_EXCEPTION) {
					kill(cam.pid, SIGKILL);
					EXPECT_TRUE(cam.gone()) << c.what;
				}
				// All cases share one sandbox, so both files are removed to keep the lines of one
				// case from deciding the next.
				unlink(kHistory);
				unlink(kExceptionFile);
				if (c.history) {
					std::string h = c.history;
					time_t now = time(nullptr);
					// Each mark is replaced until none is left; the digits put in hold no '%', so
					// the search ends. "108,%y" becomes 108 and the time 100 seconds ago.
					for (auto [mark, age] : {std::pair{"%y", young}, std::pair{"%o", old}})
						for (size_t at; (at = h.find(mark)) != std::string::npos;)
							h.replace(at, 2, std::to_string(now - age));
					bed::write_file(kHistory, h);
				}
				add_regular_check(c.code, c.kind);
				Capture cap;
				cap.start();
				run_regular_check(c.code, "cam");
				std::string text = cap.text();
				EXPECT_EQ(exceptions(), Lines{c.line}) << c.what << "\n" << text;
				bool opened = text.find("Fail to open file /tmp/exception_reboot") !=
					      std::string::npos;
				EXPECT_EQ(opened, c.history == nullptr) << c.what << "\n" << text;
				// The check is taken out again because the same code comes back in later cases,
				// and it may come with another kind, as a new registration.
				auto p = payload(Registration{.code = c.code, .kind = c.kind, .unregister = 1});
				recovery_register_handler(nullptr, p.data(), p.size(), 0);
			}
		});
	});
}

TEST(DailyKinds, APipeAtTheHistoryDoesNotHangTheMonitor)
{
	SKIP_WITHOUT_SANDBOX();
	contained([] {
		install_pgrep("/tmp/bin");
		in_second_process([] {
			// Opening a pipe for reading normally blocks until someone opens it for writing, and
			// nobody does here. The action has to treat it as having no young entry and go on to
			// the reboot, which fails in this process and gives -1.
			ASSERT_EQ(mkfifo(kHistory, 0666), 0);
			Capture cap;
			cap.start();
			int r = action_reboot_daily(NO_MAIN_STREAM_EXCEPTION, nullptr);
			std::string text = cap.text();
			EXPECT_EQ(r, -1);
			EXPECT_EQ(exceptions(), Lines{"108,0,1"}) << text;
		});
	});
}

TEST(Report, NoticeGoesOutOnTheBus)
{
	SKIP_WITHOUT_BUS();
	contained([] {
		// This call must come before the Bus is made. The notice cannot be sent, yet the event is
		// logged all the same, which is why 150 is among the lines at the end.
		EXPECT_EQ(action_report(150, nullptr), -1) << "no handler to send with";
		Bus b;
		EXPECT_EQ(action_report(151, "cam"), 0);
		EXPECT_EQ(b.listener.next_line(10000), "72 from 5000 len 0 ");
		EXPECT_EQ(exceptions(), (Lines{"150,0,0", "151,0,0"}));
	});
}

// As process 1: the reboot is real and ends the sandbox.
TEST(RealReboot, EachRebootingActionEndsTheSandbox)
{
	SKIP_WITHOUT_SANDBOX();
	const struct Case {
		const char *what;
		int code;
		bool vanished;
		// The time 1000 in the last case lies in the first hour of 1970, so it is older than 24
		// hours on any sensible clock.
		const char *history;
		const char *line;
		bool marker;
		bool camera = true; // the camera application has confirmed its start
	} cases[] = {
		{"silent process: restart", 119, false, nullptr, "61,1,0", true},
		{"vanished process: restart", 118, true, nullptr, "62,1,0", true},
		{"stream lost: reboot, camera killed", 108, false, nullptr, "108,0,1", false},
		{"no camera pid and no main: reboot", 109, false, nullptr, "109,0,1", false, false},
		{"daily kind, history older than 24 h", 150, false, "150,1000\n", "150,0,1", false},
	};
	for (const Case &c : cases) {
		// One sandbox per case, since the reboot ends it. What is checked afterwards is read from
		// outside, after run() has returned.
		Contained sb;
		auto r = sb.run([&] {
			Reaper reaper;
			regular_checks_init();
			add_regular_check(150, ACTION_REBOOT_DAILY);
			if (c.history)
				bed::write_file(kHistory, c.history);
			Sleeper cam;
			if (c.camera)
				confirmed(CAMERA_APP_NAME, cam.pid, 61, 62);
			if (c.vanished) {
				// The exit action refuses a process that still runs, so a kill that has not taken
				// effect would look like a missing reboot. The message tells the two apart.
				kill(cam.pid, SIGKILL);
				if (!cam.gone())
					printf("camera outlived its kill\n");
			}
			run_regular_check(c.code, CAMERA_APP_NAME);
			printf("not rebooted\n");
		});
		std::string text = sb.text();
		EXPECT_EQ(r.end, sandbox::End::rebooted) << c.what << ": " << r.describe() << "\n" << text;
		EXPECT_EQ(sb.exception_lines(), Lines{c.line}) << c.what;
		EXPECT_EQ(exists(sb.tmp + "/TUVO_restart"), c.marker) << c.what;
		EXPECT_NE(text.find("Monitor: event(" + std::to_string(c.code) + ") happened, restart system.\n"),
			  std::string::npos)
			<< c.what << ": " << text;
		EXPECT_EQ(text.find("not rebooted"), std::string::npos) << c.what;
		EXPECT_EQ(text.find("camera outlived its kill"), std::string::npos) << c.what;
	}
}

// A zombie whose parent does not collect it answers kill(pid, 0) for good:
// after a minute of waiting the restart gives up, without a reboot.
TEST(RealReboot, ProcessThatOutlivesSigkillForAMinuteIsNotRebootedFor)
{
	SKIP_WITHOUT_SANDBOX();
	Contained sb;
	// The limit has to leave room for the full minute the action waits, plus the setup.
	sb.options.timeout_seconds = 150;
	auto r = sb.run([] {
		// The process that matters is a grandchild, whose pid is known only to its parent. The
		// pipe brings it here.
		int ids[2];
		ASSERT_EQ(pipe(ids), 0);
		pid_t parent = fork();
		if (parent == 0) {
			// If SIGCHLD were ignored, a setting that fork passes on, the kernel would collect the
			// child by itself and there would be no zombie.
			signal(SIGCHLD, SIG_DFL);
			pid_t child = fork();
			if (child == 0)
				_exit(0);
			if (write(ids[1], &child, sizeof child) != sizeof child)
				_exit(1);
			// The parent has to stay alive: if it ended, the zombie would pass to process 1 and
			// could be collected there.
			for (;;)
				pause();
		}
		pid_t zombie = 0;
		ASSERT_EQ(read(ids[0], &zombie, sizeof zombie), (ssize_t)sizeof zombie);
		regular_checks_init();
		confirmed("stuck", zombie, 71, 72);
		auto start = std::chrono::steady_clock::now();
		int result = run_regular_check(PROCESS_HANG_EXCEPTION, "stuck");
		double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
		EXPECT_EQ(result, 0);
		EXPECT_GE(waited, 60.0);
		// The record keeps its pid, as the process was never seen to go.
		EXPECT_EQ(record_pid(find_process_record("stuck")), zombie);
		kill(parent, SIGKILL);
		waitpid(parent, nullptr, 0);
		printf("not rebooted\n");
	});
	std::string text = sb.text();
	EXPECT_TRUE(r.ok()) << r.describe() << "\n" << text;
	// The event is logged with the restart flag although no reboot follows, while the marker is
	// not made. The log line alone therefore does not prove that a restart was completed.
	EXPECT_EQ(sb.exception_lines(), Lines{"71,1,0"});
	EXPECT_FALSE(exists(sb.tmp + "/stuck_restart"));
	EXPECT_EQ(text.find("restart system"), std::string::npos) << text;
	EXPECT_NE(text.find("not rebooted\n"), std::string::npos) << text;
}

} // namespace

namespace {

int notices;

int count_notice(vela_handler *, const void *, uint32_t, uint32_t)
{
	notices++;
	return 0;
}

// A camera program of its own on the bus: raises a kind-3 exception, waits
// for the notice, confirms its start and ends.
[[noreturn]] void camera_program()
{
	// The exit statuses 20, 21 and 22 tell which step failed: making the handler, waiting for the
	// monitor's subscription, or waiting for the notice.
	vela_handler *h = vela_create_handler(6001);
	if (!h)
		_exit(20);
	vela_attach_event(h, EV_EXCEPTION_NOTICE, count_notice);
	// The monitor starts in parallel, so the program waits until handler 5000 is subscribed to
	// exceptions. Messages sent before that could find nobody listening.
	bool found = bus::pump_until(h, [h] {
		auto s = bus::subscriptions(h, 5000);
		return std::find(s.begin(), s.end(), EV_EXCEPTION) != s.end();
	}, 30000);
	if (!found)
		_exit(21);
	// The registration goes first so that 170 already has its report action when the exception is
	// raised.
	auto reg = payload(Registration{.code = 170, .kind = ACTION_REPORT});
	vela_send(h, EV_RECOVERY_REGISTER, reg.data(), reg.size());
	auto raise = exception_payload(170, 1, "cam");
	vela_send(h, EV_EXCEPTION, raise.data(), raise.size());
	if (!bus::pump_until(h, [] { return notices > 0; }, 30000))
		_exit(22);
	printf("camera got the notice\n");
	// The pid announced is this program's own, and it ends right after. The monitor then finds a
	// confirmed process gone, raises event 118 and logs the exit code 42, not the hang code 41.
	auto done = payload(Action{.name = "cam", .action = kStartDone, .pid = getpid(),
				   .hang = 41, .exit = 42});
	vela_send(h, 38, done.data(), done.size());
	// _exit does not flush stdio, so without this the line about the notice could be lost.
	fflush(stdout);
	_exit(0);
}

TEST(MonitorRoundTrip, RaisedExceptionIsNoticedAndAVanishedProgramRebootsTheDevice)
{
	SKIP_WITHOUT_BUS();
	Contained sb;
	auto r = sb.run([&] {
		// Forked before the monitor's threads exist.
		fflush(stdout);
		// The flush before the fork keeps the child from inheriting buffered text and printing it
		// a second time.
		pid_t camera = fork();
		if (camera == 0)
			camera_program();
		printf("camera is %d\n", (int)camera);
		if (monitor_init() != 0) {
			ADD_FAILURE() << "monitor_init";
			return;
		}
		// The loop is left only through the reboot that ends the sandbox, so the line after it
		// must not show up in the output.
		monitor_loop();
		printf("monitor loop returned\n");
	});
	std::string text = sb.text();
	EXPECT_EQ(r.end, sandbox::End::rebooted) << r.describe() << "\n" << text;
	std::smatch m;
	// The pid is known only inside the sandbox. It is taken from the printed line and must match
	// the one in the monitor's start message.
	ASSERT_TRUE(std::regex_search(text, m, std::regex("camera is ([0-9]+)\n"))) << text;
	EXPECT_NE(text.find("camera got the notice\n"), std::string::npos) << text;
	EXPECT_NE(text.find("Monitor: receive cam[" + m[1].str() + "] start done.\n"), std::string::npos)
		<< text;
	EXPECT_NE(text.find("Monitor: event(118) happened, restart system.\n"), std::string::npos) << text;
	// The order shows the whole path: first the report of the raised exception, then the restart
	// for the vanished program.
	EXPECT_EQ(sb.exception_lines(), (Lines{"170,0,0", "42,1,0"})) << text;
	EXPECT_TRUE(exists(sb.tmp + "/cam_restart"));
	EXPECT_EQ(text.find("monitor loop returned"), std::string::npos) << text;
}

} // namespace
