// logview against the monitor's own log buffer, each case in a sandbox.
#include "log_fixture.h"
#include "parts.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <grp.h>
#include <sys/wait.h>

#include <chrono>

namespace {

using namespace logfix;

// A started logview with the read ends of its output pipes. Whoever spawns it has to reap pid and
// close both descriptors; pid stays -1 if the pipes could not be made.
struct Child {
	pid_t pid = -1;
	int out = -1;
	int err = -1;
};

// uid: when not root, logview runs as that user and group, without groups.
Child spawn(const std::vector<std::string> &args, uid_t uid = 0)
{
	std::vector<std::string> all = {LOGVIEW_ARGV};
	all.insert(all.end(), args.begin(), args.end());
	// The pointers lead into the strings of all, which must not change from here until the exec.
	std::vector<char *> argv;
	for (auto &a : all)
		argv.push_back(a.data());
	argv.push_back(nullptr);

	int out[2], err[2];
	// dup2 clears the close-on-exec flag on descriptors 1 and 2 only, so the program starts
	// without the other pipe ends.
	if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
		return {};
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0) {
		dup2(out[1], 1);
		dup2(err[1], 2);
		// Groups go first, then the gid, then the uid: once the uid is no longer root the other
		// two calls would be refused. 126 and 127 keep a failed setup or exec apart from logview's
		// own 0, 1 and 2.
		if (uid != 0 && (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
				 setresuid(uid, uid, uid) != 0))
			_exit(126);
		execvp(argv[0], argv.data());
		_exit(127);
	}
	// As long as the parent held a write end, read_all would wait forever for the end of the
	// output.
	close(out[1]);
	close(err[1]);
	return {pid, out[0], err[0]};
}

// Reads to the end of file and closes fd, so the caller must not close it again.
std::string read_all(int fd)
{
	std::string s;
	char buf[4096];
	ssize_t n;
	while ((n = read(fd, buf, sizeof buf)) > 0)
		s.append(buf, n);
	close(fd);
	return s;
}

struct Outcome {
	int status = -1; // exit code, or -1
	std::string out, err;
};

// Runs logview to its end. Standard output is drained before standard error is read, so this suits
// runs whose messages fit in a pipe. A run ended by a signal has status -1.
Outcome run(const std::vector<std::string> &args, uid_t uid = 0)
{
	Child c = spawn(args, uid);
	Outcome r;
	if (c.pid < 0)
		return r;
	r.out = read_all(c.out);
	r.err = read_all(c.err);
	int st = 0;
	waitpid(c.pid, &st, 0);
	r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
	return r;
}

// Stores the texts through the monitor's handler, its echo kept off the log.
void store(const std::vector<std::string> &texts)
{
	Capture echo;
	echo.start();
	for (auto &t : texts)
		EXPECT_EQ(log_record_handler(nullptr, record(6, 1, 0, "t", t).data(), 204, 0), 0) << t;
	echo.text();
}

// Each text depends on its number alone, so texts(602, 1) equals the last of texts(3, 600).
// Lengths vary to make lines of different sizes: number 30 gets 120 + 2 letters 'e' after its
// 11-character head, 133 in all.
std::vector<std::string> texts(int first, int count)
{
	std::vector<std::string> out;
	for (int i = first; i < first + count; i++) {
		char head[32];
		snprintf(head, sizeof head, "line %05d ", i % 100000);
		out.push_back(head + std::string(120 + i % 28, static_cast<char>('a' + i % 26)));
	}
	return out;
}

std::string printed(const std::vector<std::string> &stored)
{
	std::string s;
	for (auto &l : stored)
		s += l + "\n";
	return s;
}

// What -r prints for texts that went through store, which gives them level 6 and time 0.
std::string as_stored(const std::vector<std::string> &texts)
{
	std::vector<std::string> lines;
	for (auto &t : texts)
		lines.push_back("<6>0" + t);
	return printed(lines);
}

TEST(Logview, WithoutABufferItSaysSo)
{
	SKIP_WITHOUT_SANDBOX();
	in_sandbox([] {
		// No buffer was made in this sandbox, so the lookup of the key fails with ENOENT.
		Outcome r = run({});
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err.rfind("logview: no log buffer", 0), 0u) << r.err;
	});
}

// The buffer is for the monitor and its log group: anyone else is told why
// and which group it needs, and the monitor goes on storing.
TEST(Logview, OutsideTheLogGroupItSaysWhichGroupItNeeds)
{
	SKIP_WITHOUT_SANDBOX();
	if (geteuid() != 0)
		GTEST_SKIP() << "a user other than root inside the sandbox needs a sandbox started by root";
	sandbox::Options o;
	o.spare_id = true;
	auto result = sandbox::run(o, [] {
		if (log_buffer_init() != 0)
			return 10;
		store({"before"});
		Outcome r = run({"-r"}, sandbox::spare_id());
		printf("logview as uid %u: status %d: %s", (unsigned)sandbox::spare_id(), r.status,
		       r.err.c_str());
		// The memory is named, not the semaphore, because open_buffer asks for the segment's state
		// before it looks for the semaphore.
		bool told = r.status == 1 && r.out.empty() &&
			    r.err.rfind("logview: permission denied for the log buffer's memory (key "
					"444348): mode 660, readers need group 0",
					0) == 0 &&
			    r.err.find("you are uid 1000 gid 1000") != std::string::npos;
		store({"after"});
		Outcome root = run({"-r"});
		bool stored = root.status == 0 && root.out == "<6>0before\n<6>0after\n";
		log_buffer_release();
		// The number tells which step failed: 10 making the buffer, 11 the refusal and its
		// message, 12 the stored lines as root reads them.
		return told ? stored ? 0 : 12 : 11;
	});
	EXPECT_TRUE(result.ok()) << result.describe();
}

TEST(Logview, BadArgumentsAreRefusedWithTheReason)
{
	SKIP_WITHOUT_SANDBOX();
	in_sandbox([] {
		const std::string hint = "\nusage: logview [-f] [-r] [-n LINES] [-p LEVEL] [-e TEXT] "
					 "[-i MSEC]\n";
		// No buffer exists here either. Status 2 instead of 1 shows that arguments are checked
		// before the buffer is opened. The -fx case makes sure that the message names the unknown
		// letter, not the word it stands in.
		const struct {
			std::vector<std::string> args;
			const char *reason;
		} cases[] = {
			{{"-i", "0"}, "-i wants milliseconds from 1 to 60000, not '0'"},
			{{"-i", "5x"}, "-i wants milliseconds from 1 to 60000, not '5x'"},
			{{"-n", "-1"}, "-n wants a number of records from 0, not '-1'"},
			{{"-p", "loud"}, "-p wants a level, 0 to 7 or a name such as err, not 'loud'"},
			{{"-p", "8"}, "-p wants a level, 0 to 7 or a name such as err, not '8'"},
			{{"-x"}, "unknown option '-x'"},
			{{"-fx"}, "unknown option '-x'"},
			{{"--loud"}, "unknown option '--loud'"},
			{{"-n"}, "option '-n' needs a value"},
			{{"foo"}, "unexpected argument 'foo': logview takes options only"},
		};
		for (const auto &c : cases) {
			Outcome r = run(c.args);
			EXPECT_EQ(r.status, 2) << c.args.back();
			EXPECT_EQ(r.err, "logview: " + std::string(c.reason) + hint) << c.args.back();
			EXPECT_EQ(r.out, "") << c.args.back();
		}
		// Asked for, the usage and the version go to standard output.
		for (const char *help : {"--help", "-h"}) {
			Outcome r = run({help});
			EXPECT_EQ(r.status, 0);
			EXPECT_EQ(r.out.rfind("usage: logview [-f]", 0), 0u) << r.out;
			EXPECT_EQ(r.err, "");
		}
		Outcome v = run({"--version"});
		EXPECT_EQ(v.status, 0);
		EXPECT_EQ(v.out, "logview " PLINTH_VERSION "\n");
	});
}

TEST(Logview, PrintsTheStoredLinesOldestFirst)
{
	SKIP_WITHOUT_SANDBOX();
	in_sandbox([] {
		ASSERT_EQ(log_buffer_init(), 0);
		// A buffer without records is not an error: nothing is printed and the status is 0.
		Outcome empty = run({});
		EXPECT_EQ(empty.status, 0);
		EXPECT_EQ(empty.out, "");

		store(texts(0, 3));
		Outcome r = run({"-r"});
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.out, as_stored(texts(0, 3)));

		// Past the capacity the oldest lines are gone.
		store(texts(3, 600));
		// The 603 lines take at least 136 bytes each, prefix and NUL included, so 82008 or more:
		// too many for the 65536 bytes logview copies.
		r = run({"--raw"});
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.out, printed(lines_of(segment())));
		EXPECT_NE(r.out.rfind("<6>0line 00000 ", 0), 0u) << "the oldest line is still there";
		std::string last = as_stored(texts(602, 1));
		// min keeps the start at 0 when the output is shorter than the expected line; otherwise
		// the subtraction would wrap and substr would throw.
		EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), last.size())), last);
	});
}

// Stores records with their own levels and times, the echo kept off the log.
void store_records(const std::vector<std::pair<int, std::string>> &records)
{
	Capture echo;
	echo.start();
	// 03:04:54 UTC on 2026-12-21, one second more for each record. The count starts over with each
	// call, so a second batch carries earlier times than the end of the first.
	int32_t t = 1797822294;
	for (auto &[level, text] : records)
		EXPECT_EQ(log_record_handler(nullptr, record(level, 7, t++, "f", text).data(), 204, 0), 0);
	echo.text();
}

TEST(Logview, ShowsRecordsWithTheirDateAndFiltersThem)
{
	SKIP_WITHOUT_SANDBOX();
	in_sandbox([] {
		ASSERT_EQ(log_buffer_init(), 0);
		// The spawned logview inherits TZ, which fixes the dates it prints wherever the test runs.
		setenv("TZ", "UTC0", 1);
		// The last text starts with a digit on purpose. It is stored as "<6>17978222982 streams
		// up", and the parser stops after ten digits, which leaves the 2 to the text.
		store_records({{6, "camsim: started"},
			       {3, "motor: stalled"},
			       {7, "camsim: frame"},
			       {4, "camsim: late"},
			       {6, "2 streams up"}});
		const std::string all = "[2026-12-21 03:04:54] info    camsim: started\n"
					"[2026-12-21 03:04:55] err     motor: stalled\n"
					"[2026-12-21 03:04:56] debug   camsim: frame\n"
					"[2026-12-21 03:04:57] warning camsim: late\n"
					"[2026-12-21 03:04:58] info    2 streams up\n";
		// Filters come before -n. Of the three camsim records, "-p info" drops the debug one, and
		// "-n 1" then keeps the later of the remaining two. Asking for 9 of 5 records gives them
		// all.
		const struct {
			std::vector<std::string> args;
			std::string out;
		} cases[] = {
			{{}, all},
			{{"-n", "2"},
			 "[2026-12-21 03:04:57] warning camsim: late\n"
			 "[2026-12-21 03:04:58] info    2 streams up\n"},
			{{"-n", "0"}, ""},
			{{"-n", "9"}, all},
			{{"-p", "warning"},
			 "[2026-12-21 03:04:55] err     motor: stalled\n"
			 "[2026-12-21 03:04:57] warning camsim: late\n"},
			{{"-p", "3"}, "[2026-12-21 03:04:55] err     motor: stalled\n"},
			{{"-e", "camsim"},
			 "[2026-12-21 03:04:54] info    camsim: started\n"
			 "[2026-12-21 03:04:56] debug   camsim: frame\n"
			 "[2026-12-21 03:04:57] warning camsim: late\n"},
			// The last of the records that pass the filters.
			{{"-e", "camsim", "-p", "info", "-n", "1"},
			 "[2026-12-21 03:04:57] warning camsim: late\n"},
			{{"--raw", "--priority=err"}, "<3>1797822295motor: stalled\n"},
			{{"-e", "nothing like it"}, ""},
		};
		for (const auto &c : cases) {
			Outcome r = run(c.args);
			EXPECT_EQ(r.status, 0) << r.err;
			std::string args;
			for (const auto &a : c.args)
				args += " " + a;
			EXPECT_EQ(r.out, c.out) << "logview" << args;
		}
		log_buffer_release();
	});
}

// A record's control sequences reach the reader's terminal only when asked
// for with -r; otherwise they are shown as \xNN.
TEST(Logview, EscapesControlCharactersUnlessRaw)
{
	SKIP_WITHOUT_SANDBOX();
	in_sandbox([] {
		ASSERT_EQ(log_buffer_init(), 0);
		setenv("TZ", "UTC0", 1);
		// csi is written as two literals because a hex escape takes every hex digit that follows:
		// in one piece, the 3 and the 1 would belong to \x9b.
		const std::string title = "\x1b]0;owned\x07", clip = "\x1b]52;c;aGk=\x07",
				  csi = "\x1b[2J\x9b" "31m";
		store_records({{6, title}, {6, clip}, {6, csi}});
		Outcome shown = run({});
		EXPECT_EQ(shown.status, 0) << shown.err;
		EXPECT_EQ(shown.out, "[2026-12-21 03:04:54] info    \\x1b]0;owned\\x07\n"
				     "[2026-12-21 03:04:55] info    \\x1b]52;c;aGk=\\x07\n"
				     "[2026-12-21 03:04:56] info    \\x1b[2J\\x9b31m\n");
		Outcome raw = run({"-r"});
		EXPECT_EQ(raw.status, 0) << raw.err;
		EXPECT_EQ(raw.out, "<6>1797822294" + title + "\n<6>1797822295" + clip +
					   "\n<6>1797822296" + csi + "\n");
		log_buffer_release();
	});
}

// Reads from fd until text ends with tail or the time is up.
bool read_until_tail(int fd, std::string *text, const std::string &tail)
{
	// One deadline covers the whole call, however many reads it takes.
	auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
	// text builds up over several calls, so the tail is checked before reading: it may have
	// arrived already.
	while (!(text->size() >= tail.size() &&
		 text->compare(text->size() - tail.size(), tail.size(), tail) == 0)) {
		auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
			end - std::chrono::steady_clock::now());
		if (left.count() <= 0)
			return false;
		struct pollfd p = {fd, POLLIN, 0};
		// A timeout or an interrupted poll goes back to the loop's test, where the deadline
		// decides.
		if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
			continue;
		char buf[4096];
		ssize_t n = read(fd, buf, sizeof buf);
		// End of file means that logview ended before it printed the tail.
		if (n <= 0)
			return false;
		text->append(buf, n);
	}
	return true;
}

TEST(Logview, FollowStartsFromTheLastRecordsAsked)
{
	SKIP_WITHOUT_SANDBOX();
	in_sandbox([] {
		ASSERT_EQ(log_buffer_init(), 0);
		setenv("TZ", "UTC0", 1);
		store_records({{6, "one"}, {6, "two"}, {3, "three"}});
		Child c = spawn({"-f", "-n", "1", "-p", "err", "-i", "20"});
		ASSERT_GT(c.pid, 0);
		std::string seen;
		// This wait has to come before the next records are stored. If "five" were already in the
		// first copy, "-n 1" would print it and leave out "three".
		EXPECT_TRUE(read_until_tail(c.out, &seen, "err     three\n"));
		store_records({{6, "four"}, {2, "five"}});
		EXPECT_TRUE(read_until_tail(c.out, &seen, "crit    five\n"));
		// "four" is missing because info is less urgent than err. "five" shows an earlier time
		// than "three" but comes after it: the order is that of storing, not of the dates.
		EXPECT_EQ(seen, "[2026-12-21 03:04:56] err     three\n"
				"[2026-12-21 03:04:55] crit    five\n");
		kill(c.pid, SIGKILL); // ours, by its pid
		waitpid(c.pid, nullptr, 0);
		close(c.out);
		close(c.err);
		log_buffer_release();
	});
}

TEST(Logview, FollowPrintsEachNewLineOnceAcrossDrops)
{
	SKIP_WITHOUT_SANDBOX();
	in_sandbox([] {
		ASSERT_EQ(log_buffer_init(), 0);
		store(texts(0, 2));
		Child c = spawn({"-f", "-r", "-i", "20"});
		ASSERT_GT(c.pid, 0);
		std::string seen;
		EXPECT_TRUE(read_until_tail(c.out, &seen, as_stored(texts(1, 1))));
		// Bursts of about 15 KiB: the reader keeps up between them while
		// the buffer drops its oldest lines from the fifth on.
		int next = 2;
		// Waiting for the last line of each burst leaves lines common to two successive copies,
		// from which logview finds the new ones. A failure ends the loop, so that the remaining
		// bursts do not each wait out their 30 seconds.
		for (int burst = 0; burst < 8 && !::testing::Test::HasFailure(); burst++) {
			store(texts(next, 100));
			next += 100;
			EXPECT_TRUE(read_until_tail(c.out, &seen, as_stored(texts(next - 1, 1))))
				<< "burst " << burst;
		}
		// Comparing the whole output, 802 lines, catches a line printed twice as well as one left
		// out. The check after it makes sure that the buffer did drop lines meanwhile.
		EXPECT_EQ(seen, as_stored(texts(0, next)));
		EXPECT_LT(lines_of(segment()).size(), static_cast<size_t>(next)) << "nothing dropped";

		// When the monitor's loop ends, the buffer goes and so does the reader.
		log_buffer_release();
		int st = 0;
		pid_t done = 0;
		// Polls for at most about 6 seconds, 300 times 20 ms, so a reader that goes on fails the
		// test instead of hanging it.
		for (int i = 0; i < 300 && done == 0; i++) {
			done = waitpid(c.pid, &st, WNOHANG);
			if (done == 0)
				usleep(20000);
		}
		if (done != c.pid) {
			kill(c.pid, SIGKILL);
			waitpid(c.pid, &st, 0);
			ADD_FAILURE() << "logview -f went on after the buffer was removed";
		}
		EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
		EXPECT_EQ(read_all(c.err), "logview: the log buffer was removed\n");
		close(c.out);
	});
}

TEST(Logview, FollowStopsOnCtrlCThoughStartedWithItIgnored)
{
	SKIP_WITHOUT_SANDBOX();
	in_sandbox([] {
		ASSERT_EQ(log_buffer_init(), 0);
		store(texts(0, 1));
		// As everything process 1 starts.
		signal(SIGINT, SIG_IGN);
		// An ignored signal stays ignored across fork and exec, so logview starts with SIGINT
		// ignored. The test itself goes back to the default right after.
		Child c = spawn({"-f", "-r", "-i", "20"});
		signal(SIGINT, SIG_DFL);
		ASSERT_GT(c.pid, 0);
		std::string seen;
		// Output proves that logview is past the point where it restores SIGINT. A signal sent
		// earlier could still be ignored and lost.
		EXPECT_TRUE(read_until_tail(c.out, &seen, as_stored(texts(0, 1))));
		kill(c.pid, SIGINT); // ours, by its pid
		int st = 0;
		pid_t done = 0;
		for (int i = 0; i < 1500 && done == 0; i++) {
			done = waitpid(c.pid, &st, WNOHANG);
			if (done == 0)
				usleep(20000);
		}
		if (done != c.pid) {
			kill(c.pid, SIGKILL);
			waitpid(c.pid, &st, 0);
		}
		// If the loop ran out, st holds the SIGKILL from above and this check fails.
		EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGINT) << st;
		close(c.out);
		close(c.err);
		log_buffer_release();
	});
}

} // namespace
