// Boot steps on their own, then the whole boot of the warden program as
// process 1 of a sandbox, chrooted into a small root with stand-in programs.
#include "bed.h"
#include "warden.h"

#include <elf.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <algorithm>
#include <regex>

namespace {

using namespace std::chrono_literals;
using bed::lines_with;
namespace fs = bed::fs;

// --- make_dir_path ---------------------------------------------------------

TEST(MakeDirPath, CreatesMissingDirectoriesAndRefusesWhatItCannotTake)
{
	bed::ScratchDir dir;
	const std::string base = dir.path;
	fs::create_directories(base + "/have/all/three");
	// Padded to exactly 127 characters whatever the scratch directory is called: a base of 40
	// gives 40 + 1 + 86. The base must not be longer than 126, or the unsigned subtraction wraps.
	const std::string long_path = base + "/" + std::string(126 - base.size(), 'l');
	// Its first 127 characters are long_path, which the case before this one has already created,
	// so it is the result that tells a refusal from a cut.
	const std::string too_long = long_path + "x";
	struct Case {
		std::string path;
		int result;
		std::vector<std::string> exist_after;
		// False where the test made the directories itself, before the umask was cleared; their
		// mode says nothing about make_dir_path.
		bool created = true;
	} cases[] = {
		{base + "/a/b/c", 0, {base + "/a", base + "/a/b", base + "/a/b/c"}},
		{base + "/have/all/three", 0, {base + "/have/all/three"}, false},
		{base + "/x/y/", 0, {base + "/x", base + "/x/y"}},
		{long_path, 0, {long_path}},
		// Would be cut to 127 characters, which names a different directory.
		{too_long, -1, {}},
		{"", -1, {}},
	};
	// With no umask the mode found on disk is the one make_dir_path asked for, so 0777 can be
	// compared exactly.
	mode_t old = umask(0);
	for (const Case &c : cases) {
		EXPECT_EQ(make_dir_path(c.path.c_str()), c.result) << c.path;
		for (const std::string &d : c.exist_after) {
			struct stat st;
			ASSERT_EQ(stat(d.c_str(), &st), 0) << c.path << ": " << d;
			EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
			if (c.created) {
				EXPECT_EQ(st.st_mode & 07777, 0777u) << d;
			}
		}
	}
	umask(old);
	EXPECT_FALSE(fs::exists(too_long));

	testing::internal::CaptureStdout();
	EXPECT_EQ(make_dir_path(nullptr), -1);
	EXPECT_EQ(testing::internal::GetCapturedStdout(), "input dir_path null\n");
}

// --- the debugfs step --------------------------------------------------------

int debugfs_mounts()
{
	// The spaces on both sides match the whole mount point field, so a mount below it, such as
	// /sys/kernel/debug/tracing, is not counted. Call it inside the sandbox, whose mounts it
	// reports.
	return (int)lines_with(bed::slurp("/proc/self/mountinfo"), " /sys/kernel/debug ").size();
}

TEST(PreinitMount, MountsDebugfsOnlyWhereTheKernelOffersIt)
{
	SKIP_WITHOUT_SANDBOX();
	bed::ScratchDir dir;
	// Two lists in the format of /proc/filesystems. The third name used below, "missing", is never
	// written, so opening it fails; the expected message names /proc/filesystems all the same, not
	// the path passed in.
	bed::write_file(dir.path + "/with", "nodev\tsysfs\nnodev\ttmpfs\nnodev\tdebugfs\nnodev\ttracefs\n");
	bed::write_file(dir.path + "/without", "nodev\tsysfs\nnodev\ttmpfs\n\text4\n");
	struct Case {
		const char *list;
		bool hide_mount_point;
		int result;
		int mounts;
		std::string printed;
	} cases[] = {
		{"with", false, 0, 1, ""},
		{"without", false, 0, 0, ""},
		{"missing", false, -1, 0,
		 "[preinit_mount][307], open /proc/filesystems error: No such file or directory\n"},
		{"with", true, -1, 0,
		 "[preinit_mount][318], mount debugfs to /sys/kernel/debug error: No such file or "
		 "directory\n"},
	};
	for (const Case &c : cases) {
		// Opened anew for each case, which truncates the file, so the text compared at the end
		// belongs to this case alone.
		bed::Output out(dir.path);
		auto r = sandbox::run(sandbox::Options{}, [&] {
			out.capture();
			mount("sysfs", "/sys", "sysfs", 0, nullptr);
			// Detaches debugfs mounts until none is left, because the count after the step has to
			// start from zero.
			while (umount2("/sys/kernel/debug", MNT_DETACH) == 0) {
			}
			// An empty tmpfs over /sys/kernel hides the debug directory, so the mount fails with
			// "No such file or directory". The codes 20, 21 and 22 tell which step of the body
			// failed.
			if (c.hide_mount_point && mount("tmpfs", "/sys/kernel", "tmpfs", 0, nullptr) != 0)
				return 20;
			int result = preinit_mount_debugfs((dir.path + "/" + c.list).c_str());
			if (result != c.result)
				return 21;
			return debugfs_mounts() == c.mounts ? 0 : 22;
		});
		EXPECT_TRUE(r.ok()) << c.list << " " << r.describe();
		EXPECT_EQ(out.text(), c.printed) << c.list;
	}
}

// --- the whole boot ----------------------------------------------------------

#ifdef WARDEN_TEST_PROGRAM

constexpr char kAllFourteen[] = "0000000040005eff";
// Expected from the children started before the event handler is created: insmod, mknod and both
// hotplug2 runs. Main, the shell and sysctl must show kAllFourteen.
constexpr char kNone[] = "0000000000000000";

uint16_t elf_machine(const std::string &path)
{
	// The machine field lies at the same offset in 32-bit and 64-bit headers, so this also works
	// for a 32-bit program. A file that cannot be read leaves the zeroed header and gives 0.
	Elf64_Ehdr h{};
	std::ifstream(path, std::ios::binary).read(reinterpret_cast<char *>(&h), sizeof h);
	return h.e_machine;
}

// The shared libraries the program needs, with its loader.
std::vector<std::string> needed_libraries(const std::string &program)
{
	std::vector<std::string> libs;
	FILE *p = popen(("ldd " + program).c_str(), "r");
	if (!p)
		return libs;
	char line[512];
	std::regex lib("(/[^ \t]+)");
	while (fgets(line, sizeof line, p)) {
		std::cmatch m;
		std::string s = line;
		// A line "libc.so.6 => /lib/libc.so.6 (0x...)" gives the path after the arrow; the
		// loader's line has no arrow and is searched whole. The kernel's virtual library has no
		// path and so matches nothing.
		auto arrow = s.find("=>");
		std::string tail = arrow == std::string::npos ? s : s.substr(arrow);
		if (std::regex_search(tail.c_str(), m, lib))
			libs.push_back(m[1]);
	}
	pclose(p);
	return libs;
}

// The member order counts: root is built from dir.path, and the directory is removed last, after
// the pty is closed.
struct BootRoot {
	bed::ScratchDir dir;
	std::string root = dir.path + "/root";
	bed::Pty pty;

	BootRoot()
	{
		bed::make_busybox_root(root);
		fs::copy_file(WARDEN_TEST_PROGRAM, root + "/sbin/warden");
		for (const std::string &lib : needed_libraries(WARDEN_TEST_PROGRAM)) {
			// Ours come from the build tree, which may be hidden (under /tmp)
			// in the sandbox: the loader finds them in /lib.
			bool system = lib.rfind("/lib", 0) == 0 || lib.rfind("/usr/lib", 0) == 0;
			// The test is on the prefix, so /lib64 counts as a system path and keeps its place,
			// which matters for the loader because the program names it by absolute path. A
			// library at /build/libx.so goes to /lib/libx.so.
			std::string dest = system ? lib : "/lib/" + fs::path(lib).filename().string();
			fs::create_directories(root + fs::path(dest).parent_path().string());
			fs::copy_file(lib, root + dest, fs::copy_options::overwrite_existing);
		}
		// These two are links to busybox, and copy_file without an overwrite option throws when
		// the target exists, so they have to go before the probe is copied to their names.
		fs::remove(root + "/bin/ash");
		fs::remove(root + "/bin/mknod");
		for (const char *p : {"/sbin/insmod", "/bin/mknod", "/sbin/sysctl", "/sbin/hotplug2",
				      "/bin/main", "/bin/ash"})
			fs::copy_file(WARDEN_TEST_PROBE, root + p);
		bed::write_file(root + "/etc/sysctl.conf", "");
	}

	// Boots the root once and returns what was printed; how the sandbox ended goes to *result. A
	// null netlink_unit removes the variable from the environment.
	std::string boot(const char *netlink_unit, sandbox::Result *result)
	{
		// Started before the sandbox so that the console has a reader from the first write on. It
		// loops for ever, hence the text(true) below, which kills it.
		bed::ConsoleProcess drain = bed::drain_console(pty);
		bed::Output out(dir.path);
		sandbox::Options o;
		o.pid_namespace = true;
		o.root = root;
		o.binds = {{pty.slave, "dev/ttySAK0"}};
		o.timeout_seconds = 60;
		*result = sandbox::run(o, [&] {
			// The descriptor was opened outside the new root and stays usable inside it; the copy
			// made on descriptor 1 is not close-on-exec, so warden and its children inherit it.
			out.capture();
			// Process 1 starts with default dispositions, whatever ran this test.
			for (int sig = 1; sig < NSIG; sig++)
				signal(sig, SIG_DFL);
			// Blocked signals survive execl just as ignored ones do, and the children would
			// inherit them.
			sigset_t none;
			sigemptyset(&none);
			sigprocmask(SIG_SETMASK, &none, nullptr);
			setenv("PATH", "/sbin:/bin", 1);
			if (netlink_unit)
				setenv("VELA_NETLINK_UNIT", netlink_unit, 1);
			else
				unsetenv("VELA_NETLINK_UNIT");
			execl("/sbin/warden", "/sbin/warden", (char *)nullptr);
			// Reached only when execl fails.
			return 127;
		});
		drain.text(true);
		return out.text();
	}
};

struct Boot : ::testing::Test {
	void SetUp() override
	{
		SKIP_WITHOUT_SANDBOX();
		if (elf_machine(WARDEN_TEST_PROGRAM) != elf_machine(WARDEN_TEST_BUSYBOX))
			GTEST_SKIP() << "warden is built for another machine than this kernel runs";
	}
};

// Positions of the lines, in this order, each after the one before.
void expect_in_order(const std::string &text, const std::vector<std::string> &lines)
{
	// Each search starts behind the previous match, so a line listed twice must occur twice;
	// NoMessageNetwork uses this to see a second keep-alive error. A failed assertion leaves this
	// function only, not the calling test.
	size_t at = 0;
	for (const std::string &l : lines) {
		size_t found = text.find(l, at);
		ASSERT_NE(found, std::string::npos) << "missing after offset " << at << ": " << l << "\n"
						    << text;
		at = found + l.size();
	}
}

// The children's ids as process 1 printed them, in the order of the starts.
std::vector<std::string> pids_of(const std::string &text)
{
	std::vector<std::string> pids;
	// The first digit must not be 0: the child's own side of the fork prints "pid=0", and counting
	// that would list each start twice.
	std::regex re("create son pid=([1-9][0-9]*), process=");
	for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
		pids.push_back((*it)[1]);
	return pids;
}

TEST_F(Boot, RunsEveryStepInOrder)
{
	BootRoot b;
	sandbox::Result r;
	std::string text = b.boot("2", &r);
	EXPECT_EQ(r.end, sandbox::End::powered_off) << r.describe() << "\n" << text;

	std::vector<std::string> pids = pids_of(text);
	// Insmod, mknod, hotplug2 twice, main, the shell and sysctl. It must be an ASSERT, since
	// pids[0] to pids[6] are used below.
	ASSERT_EQ(pids.size(), 7u) << text;
	const std::string none(kNone), all(kAllFourteen);
	// A waited child may print before its parent's "create son" line: the
	// parent's own lines are in order, and each child's between the collects.
	expect_in_order(text, {
		"create son pid=" + pids[0] + ", process=/sbin/insmod\n",
		"monitor father collect son pid=" + pids[0] + "\n",
		"create son pid=" + pids[1] + ", process=mknod\n",
		"monitor father collect son pid=" + pids[1] + "\n",
		"create son pid=" + pids[2] + ", process=/sbin/hotplug2\n",
		"monitor father collect son pid=" + pids[2] + "\n",
		"create son pid=" + pids[3] + ", process=/sbin/hotplug2\n",
	});
	// Each waited child's lines come before its collect, the rest in order.
	expect_in_order(text, {
		"stand-in /sbin/insmod args:kvela sigign:" + none + "\n",
		"stand-in /sbin/insmod done\n",
		"monitor father collect son pid=" + pids[0] + "\n",
		"stand-in mknod args:/dev/console c 5 1 sigign:" + none + "\n",
		"stand-in mknod done\n",
		"monitor father collect son pid=" + pids[1] + "\n",
		"stand-in /sbin/hotplug2 args:--set-rules-file /etc/hotplug2-init.rules --no-persistent "
		"--set-coldplug-cmd /sbin/udevtrigger sigign:" + none + "\n",
		"stand-in /sbin/hotplug2 done\n",
		"monitor father collect son pid=" + pids[2] + "\n",
		"create son pid=" + pids[3] + ", process=/sbin/hotplug2\n",
		"Monitor: create event handler ok.\n",
		"err(wdt_init,402): No such file or directory\n",
		"create son pid=" + pids[4] + ", process=/bin/main\n",
		"create son pid=" + pids[5] + ", process=/bin/ash\n",
		"create son pid=" + pids[6] + ", process=/sbin/sysctl\n",
		"err(wdt_keep_alive,362): Bad file descriptor\n",
		"stand-in /bin/main powers off\n",
	});
	// Lines of the unwaited children, whenever they come.
	for (const std::string &line : std::vector<std::string>{
		     "stand-in /sbin/hotplug2 args:--set-rules-file /etc/hotplug2.rules --persistent "
		     "--set-coldplug-cmd /sbin/udevtrigger --max-children 1 & sigign:" + none + "\n",
		     "stand-in /bin/main args: sigign:" + all + "\n",
		     "[preinit_run_process][232], /bin/ash init session\n",
		     std::string("tty name: /dev/ttySAK0\n"),
		     "stand-in /sbin/sysctl args:-p -e sigign:" + all + "\n",
	     })
		EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;

	// Every start prints its line twice, once from each side of the fork.
	for (const char *p : {"/sbin/insmod", "mknod", "/sbin/hotplug2", "/bin/main", "/bin/ash",
			      "/sbin/sysctl"}) {
		auto lines = lines_with(text, std::string(", process=") + p);
		// Hotplug2 is started twice and so has 4 lines, 2 of them with pid=0; the others have 2
		// lines and 1. The count compares whole lines, so a child line mixed with other output
		// fails it.
		size_t n = std::string(p) == "/sbin/hotplug2" ? 4 : 2;
		EXPECT_EQ(lines.size(), n) << p << "\n" << text;
		const std::string child_line = std::string("create son pid=0, process=") + p;
		EXPECT_EQ(std::count(lines.begin(), lines.end(), child_line), (long)n / 2) << p;
	}
	// Three waited starts; the resident device manager, main, shell and sysctl are not.
	EXPECT_EQ(lines_with(text, "monitor father collect son").size(), 3u) << text;
	// The root lies in the scratch directory, so files written during the boot can still be read
	// after the sandbox has ended.
	EXPECT_EQ(bed::slurp(b.root + "/var/log/ash.sigign"), std::string(kAllFourteen) + "\n");
	for (const char *d : {"/var/run", "/var/log", "/var/lock", "/dev/shm"})
		EXPECT_TRUE(fs::is_directory(b.root + d)) << d;
	// A quiet bus: one keep-alive error a pass, one pass a second.
	size_t keep_alive = lines_with(text, "err(wdt_keep_alive,362)").size();
	EXPECT_GE(keep_alive, 1u) << text;
	EXPECT_LE(keep_alive, 6u) << text;
	EXPECT_EQ(text.find("should not be here"), std::string::npos);
}

// One damaged root: change is applied after BootRoot has built it and before the boot. The boot
// must still reach its power-off, print the lines of printed in order and none of absent.
struct Variant {
	const char *name;
	std::function<void(BootRoot &)> change;
	const char *netlink_unit;
	std::vector<std::string> printed; // in this order
	std::vector<std::string> absent;
};

// Found by GoogleTest through the argument type; without it a failing parameter would be shown as
// raw bytes.
void PrintTo(const Variant &v, std::ostream *os)
{
	*os << v.name;
}

// Deriving from Boot applies its skip conditions to each variant too.
class BootVariant : public Boot, public ::testing::WithParamInterface<Variant> {};

TEST_P(BootVariant, PrintsWhatWentWrongAndGoesOn)
{
	const Variant &v = GetParam();
	BootRoot b;
	v.change(b);
	sandbox::Result r;
	std::string text = b.boot(v.netlink_unit, &r);
	EXPECT_EQ(r.end, sandbox::End::powered_off) << r.describe() << "\n" << text;
	expect_in_order(text, v.printed);
	for (const std::string &a : v.absent)
		EXPECT_EQ(text.find(a), std::string::npos) << a << "\n" << text;
}

INSTANTIATE_TEST_SUITE_P(
	Boot, BootVariant,
	::testing::Values(
		Variant{"NoSysctlConf", [](BootRoot &b) { fs::remove(b.root + "/etc/sysctl.conf"); }, "2",
			{"/bin/ash init session\n", "err(wdt_keep_alive,362)"},
			{"process=/sbin/sysctl"}},
		Variant{"NoSys", [](BootRoot &b) { fs::remove_all(b.root + "/sys"); }, "2",
			{"[preinit_mount][285], mount sysfs error\n",
			 "[preinit_mount][318], mount debugfs to /sys/kernel/debug error: No such file or "
			 "directory\n",
			 "[main][850], monitor mount error\n", "process=/sbin/insmod\n"},
			{"[preinit_mount][279]", "[preinit_mount][292]"}},
		Variant{"NoMessageNetwork", [](BootRoot &) {}, "31",
			{"Monitor: create event handler failed.\n", "process=/bin/ash\n", "err(wdt_keep_alive,362): Bad file descriptor\n",
			 "err(wdt_keep_alive,362): Bad file descriptor\n"},
			{"Monitor: create event handler ok.", "err(wdt_init", "monitor: select error"}},
		Variant{"NoCameraApplication",
			[](BootRoot &b) {
				// Main is also what normally powers the sandbox off, so the sysctl script takes
				// that over; its two seconds leave time for the failed start to be printed.
				fs::rename(b.root + "/bin/main", b.root + "/bin/end");
				// Something must still end the boot.
				bed::write_file(b.root + "/sbin/sysctl",
						"#!/bin/sh\nsleep 2\n/bin/busybox poweroff -f\n", true);
			},
			"2",
			{"[preinit_run_process][239],execvp cmd=/bin/main error, arg_list= /bin/main\n"
			 "errno=2, No such file or directory\n"},
			{"[main][937]"}}),
	[](const auto &info) { return std::string(info.param.name); });

#endif

// Needs no sandbox: the program is run as an ordinary child, whose pid is not 1, and must exit
// with an error before it starts anything.
TEST(Warden, RefusesToBootUnlessProcessOne)
{
#ifndef WARDEN_TEST_PROGRAM
	GTEST_SKIP() << "warden is not built";
#else
	if (elf_machine(WARDEN_TEST_PROGRAM) != elf_machine(WARDEN_TEST_BUSYBOX))
		GTEST_SKIP() << "warden is built for another machine than this kernel runs";
	int out[2];
	ASSERT_EQ(pipe(out), 0);
	pid_t pid = fork();
	if (pid == 0) {
		dup2(out[1], 1);
		dup2(out[1], 2);
		execl(WARDEN_TEST_PROGRAM, "warden", (char *)nullptr);
		// 127 marks a failed execl, which the test below keeps apart from warden's own refusal.
		_exit(127);
	}
	// The parent's write end has to be closed, or the read loop would never see the end of the
	// pipe. Reading to that end before waitpid also keeps the child from blocking on a full pipe.
	close(out[1]);
	std::string text;
	char buf[256];
	for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
		text.append(buf, n);
	close(out[0]);
	int status;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_NE(WEXITSTATUS(status), 0);
	EXPECT_NE(WEXITSTATUS(status), 127) << text;
	EXPECT_NE(text.find("refusing to boot: this is process"), std::string::npos) << text;
	EXPECT_EQ(text.find("create son"), std::string::npos) << text;
#endif
}

} // namespace
