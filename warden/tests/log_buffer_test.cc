// The shared log buffer, each case in its own IPC namespace.
#include "log_fixture.h"
#include "parts.h"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <time.h>

#include <deque>
#include <random>

namespace {

using namespace logfix;

int send(const std::array<unsigned char, 204> &r)
{
	return log_record_handler(nullptr, r.data(), r.size(), 0);
}

// A record whose stored line takes n bytes, NUL included, and tells its id:
// "<0>0" then the id in five digits and a run of one letter.
struct Sized {
	std::array<unsigned char, 204> rec;
	std::string stored;
};

Sized sized_line(size_t n, int id)
{
	// Adding 100000 and cutting the leading 1 pads with zeros: id 7 becomes "00007".
	std::string text = std::to_string(100000 + id).substr(1);
	// Five bytes go to "<0>0" and the NUL: for n = 100 the text has 95 characters. Below n = 10
	// the id itself would be cut.
	text.resize(n - 5, static_cast<char>('a' + id % 26));
	return {record(0, 1, 0, "fill", text), "<0>0" + text};
}

// Line sizes that start with prefix and add up to total.
std::vector<size_t> sizes_to(std::vector<size_t> prefix, size_t total)
{
	size_t sum = 0;
	for (size_t s : prefix)
		sum += s;
	while (sum < total) {
		size_t left = total - sum;
		// 164 is the longest line this prefix allows: 4 bytes, 159 characters of text and the NUL.
		size_t s = std::min<size_t>(164, left);
		// A rest under 10 bytes could not hold an id, so this line gives up 10 bytes to the next.
		// With 170 left, 164 would leave 6; instead the sizes are 154 and 16.
		if (left - s > 0 && left - s < 10)
			s -= 10;
		prefix.push_back(s);
		sum += s;
	}
	return prefix;
}

void use_utc()
{
	// The expected echoes are written in UTC, so the sandbox's own zone must not shift them. The
	// tzset call matters because localtime_r need not read TZ again.
	setenv("TZ", "UTC0", 1);
	tzset();
}

TEST(LogBuffer, RecordsAreEchoedAndStored)
{
	SKIP_WITHOUT_SANDBOX();
	struct Case {
		int32_t level, line, time;
		std::string func, text;
		std::string echo, stored;
	};
	// Both are longer than their fields, of which 31 and 159 characters come back out.
	const std::string f40(40, 'F'), t200(200, 'T');
	const std::vector<Case> cases = {
		{3, 42, 1700000000, "cam_init", "x", "[2023-11-14 22:13:20] cam_init():42 - x\n",
		 "<3>1700000000x"},
		{-1, -7, -5, "f", "", "[1969-12-31 23:59:55] f():-7 - \n", "<-1>-5"},
		// The widest numbers either way.
		{INT32_MIN, INT32_MAX, INT32_MIN, "f", "x", "[1901-12-13 20:45:52] f():2147483647 - x\n",
		 "<-2147483648>-2147483648x"},
		{INT32_MAX, INT32_MIN, INT32_MAX, "f", "10", "[2038-01-19 03:14:07] f():-2147483648 - 10\n",
		 "<2147483647>214748364710"},
		// Fields without their NUL are read no further than the field.
		{1, 9, 0, f40, t200, "[1970-01-01 00:00:00] " + f40.substr(0, 31) + "():9 - " +
					      t200.substr(0, 159) + "\n",
		 "<1>0" + t200.substr(0, 159)},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.stored);
		in_sandbox([&] {
			use_utc();
			ASSERT_EQ(log_buffer_init(), 0);
			Capture out;
			out.start();
			int r = send(record(c.level, c.line, c.time, c.func, c.text));
			EXPECT_EQ(out.text(), c.echo);
			EXPECT_EQ(r, 0);
			std::string seg = segment();
			ASSERT_EQ(seg.size(), kSegmentSize);
			// The stored line has no separator between time and text, so time 2147483647 with text
			// "10" reads 214748364710. The comparison takes in the closing NUL.
			EXPECT_EQ(seg.substr(0, c.stored.size() + 1), c.stored + '\0');
			EXPECT_TRUE(zero_from(seg, c.stored.size() + 1));
			log_buffer_release();
		});
	}
}

// Bytes that start or end a terminal's control sequences: C0 controls but
// tab and line feed, DEL, and the C1 controls that open or close one (DCS,
// CSI, ST, OSC, PM, APC).
bool obeyable(const std::string &text)
{
	for (unsigned char c : text)
		if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f || c == 0x90 ||
		    (c >= 0x9b && c <= 0x9f))
			return true;
	return false;
}

// What another process puts in a record must not take over the terminal the
// console is shown on: the title (OSC 0), the clipboard (OSC 52), the screen
// and cursor (CSI), the same through 8-bit C1 controls. The buffer keeps
// what was sent, for readers that want it.
TEST(LogBuffer, ControlSequencesReachTheConsoleEscapedAndTheBufferAsSent)
{
	SKIP_WITHOUT_SANDBOX();
	struct Case {
		std::string func, text;
		std::string shown_func, shown_text;
	};
	const std::vector<Case> cases = {
		{"f", "\x1b]0;owned\x07title", "f", "\\x1b]0;owned\\x07title"},
		{"f", "\x1b]52;c;cm0gLXJmIH4K\x07", "f", "\\x1b]52;c;cm0gLXJmIH4K\\x07"},
		{"f", "\x1b]52;c;aGk=\x1b\\", "f", "\\x1b]52;c;aGk=\\x1b\\"},
		{"f", "\x1b[2J\x1b[1;1H\x1b[31mred\x1b[0m", "f",
		 "\\x1b[2J\\x1b[1;1H\\x1b[31mred\\x1b[0m"},
		// C1 CSI and OSC as raw bytes, then CSI as the UTF-8 of U+009B.
		{"f", "\x9b" "2J\x9d" "0;t\x9c", "f", "\\x9b2J\\x9d0;t\\x9c"},
		{"f", "\xc2\x9b" "2J", "f", "\\xc2\\x9b2J"},
		{"f", "cr\rbs\bbel\x07" "del\x7f", "f", "cr\\x0dbs\\x08bel\\x07del\\x7f"},
		{"f", "tab\there\nand on", "f", "tab\there\nand on"},
		// UTF-8 text stays readable.
		{"f", "temp 25 \xc2\xb0" "C \xe2\x80\x94 \xe6\x97\xa5 \xf0\xa0\x80\x80",
		 "f", "temp 25 \xc2\xb0" "C \xe2\x80\x94 \xe6\x97\xa5 \xf0\xa0\x80\x80"},
		// Not well-formed: overlong, surrogate, stray continuation, beyond
		// U+10FFFF, a sequence cut at the end.
		{"f", "\xc0\xaf|\xed\xa0\x80|\x80|\xf4\x90\x80\x80|\xe2\x82", "f",
		 "\\xc0\\xaf|\\xed\\xa0\\x80|\\x80|\\xf4\\x90\\x80\\x80|\\xe2\\x82"},
		// The function name is the sender's too.
		{"f\x1b]0;x\x07", "ok", "f\\x1b]0;x\\x07", "ok"},
		// A full field of escapes: four bytes shown for each.
		{std::string(31, '\x1b'), std::string(159, '\x9b'), "", ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(::testing::PrintToString(c.text));
		in_sandbox([&] {
			use_utc();
			ASSERT_EQ(log_buffer_init(), 0);
			Capture out;
			out.start();
			EXPECT_EQ(send(record(6, 3, 0, c.func, c.text)), 0);
			const std::string echo = out.text();
			printf("console: %s\n", ::testing::PrintToString(echo).c_str());
			std::string func = c.shown_func, text = c.shown_text;
			if (func.empty()) {
				for (int i = 0; i < 31; i++)
					func += "\\x1b";
				for (int i = 0; i < 159; i++)
					text += "\\x9b";
			}
			EXPECT_EQ(echo, "[1970-01-01 00:00:00] " + func + "():3 - " + text + "\n");
			EXPECT_FALSE(obeyable(echo));
			const std::string stored = "<6>0" + c.text;
			EXPECT_EQ(segment().substr(0, stored.size() + 1), stored + '\0');
			log_buffer_release();
		});
	}
}

TEST(LogBuffer, InvalidPayloadIsRefusedWithoutEcho)
{
	SKIP_WITHOUT_SANDBOX();
	in_sandbox([] {
		ASSERT_EQ(log_buffer_init(), 0);
		unsigned char big[300] = {'x'};
		struct Case {
			const void *data;
			// The null pointer comes with the right length, so only the pointer can be the reason
			// for its refusal; the other three differ only in length.
			uint32_t len;
		} cases[] = {{nullptr, 204}, {big, 0}, {big, 203}, {big, 205}};
		for (auto c : cases) {
			SCOPED_TRACE(c.len);
			Capture out;
			out.start();
			int r = log_record_handler(nullptr, c.data, c.len, 0);
			EXPECT_EQ(out.text(), "Monitor: receive invalid log msg.\n");
			EXPECT_EQ(r, -1);
		}
		EXPECT_TRUE(zero_from(segment(), 0));
	});
}

TEST(LogBuffer, DropsTheFewestOldestLinesThatFreeTheNewLinesBytes)
{
	SKIP_WITHOUT_SANDBOX();
	struct Case {
		const char *name;
		std::vector<size_t> first; // sizes of the oldest lines
		size_t before;             // bytes in use before the last append
		size_t n;                  // size of the last line
		size_t dropped;            // oldest lines it drops
	};
	// The limit is 65535 bytes in use. Once a line does not fit, its full size is freed, not just
	// the excess: with 65436 in use and 100 to add, one byte is lacking, but 50 + 60 go because 50
	// is less than 100. Likewise 30 + 30 is enough for 60 but not for 61, which costs the third
	// line too.
	const Case cases[] = {
		{"fills to exactly 65535", {}, 65535 - 100, 100, 0},
		{"one byte more", {50, 60}, 65536 - 100, 100, 2},
		{"offset n - 1 holds a NUL", {100}, 65500, 100, 1},
		{"two lines are exactly n", {30, 30, 100}, 65535, 60, 2},
		{"two lines are one short of n", {30, 30, 100}, 65535, 61, 3},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		in_sandbox([&] {
			ASSERT_EQ(log_buffer_init(), 0);
			std::vector<std::string> want;
			Capture echo;
			echo.start();
			int id = 0;
			for (size_t s : sizes_to(c.first, c.before)) {
				auto l = sized_line(s, id++);
				EXPECT_EQ(send(l.rec), 0);
				want.push_back(l.stored);
			}
			// The fill must not drop anything itself, or the count of dropped lines below would
			// start from the wrong lines.
			ASSERT_EQ(used_by(lines_of(segment())), c.before) << "the fill dropped lines";
			auto last = sized_line(c.n, id);
			EXPECT_EQ(send(last.rec), 0);
			echo.text();

			want.erase(want.begin(), want.begin() + c.dropped);
			want.push_back(last.stored);
			std::string seg = segment();
			auto got = lines_of(seg);
			EXPECT_EQ(got, want);
			EXPECT_LE(used_by(got), 65535u);
			// Dropping lines can shorten the used part, so the bytes left behind it must have been
			// cleared.
			EXPECT_TRUE(zero_from(seg, used_by(got)));
		});
	}
}

// Against a model that knows only whole lines: when the new line does not
// fit, the oldest lines go until at least its size has been freed.
TEST(LogBuffer, RandomAppendsMatchALineModel)
{
	SKIP_WITHOUT_SANDBOX();
	in_sandbox([] {
		ASSERT_EQ(log_buffer_init(), 0);
		// The fixed seed gives the same sequence on every run, so a failing append number can be
		// reproduced.
		std::mt19937 rng(20240611);
		const int32_t levels[] = {INT32_MIN, -1, 0, 3, 7, INT32_MAX};
		std::deque<std::string> model;
		size_t used = 0;
		Capture echo;
		echo.start();
		for (int i = 0; i < 3000 && !::testing::Test::HasFailure(); i++) {
			int32_t level = levels[rng() % 6];
			int32_t time = static_cast<int32_t>(rng());
			std::string text(rng() % 160, '\0');
			// Values run from 1 to 255. A NUL inside the text would end the stored line early, and
			// the model would no longer match.
			for (auto &ch : text)
				ch = static_cast<char>(1 + rng() % 255);
			ASSERT_EQ(send(record(level, i, time, "rnd", text)), 0);

			std::string line = "<" + std::to_string(level) + ">" + std::to_string(time) + text;
			size_t n = line.size() + 1;
			if (used + n > 65535) {
				size_t freed = 0;
				// Counts whole lines against n, not against the shortage, and so may free more
				// than n.
				while (freed < n) {
					freed += model.front().size() + 1;
					model.pop_front();
				}
				used -= freed;
			}
			model.push_back(line);
			used += n;

			std::string seg = segment();
			auto got = lines_of(seg);
			EXPECT_TRUE(std::equal(got.begin(), got.end(), model.begin(), model.end()))
				<< "after append " << i;
			EXPECT_TRUE(zero_from(seg, used)) << "after append " << i;
		}
		echo.text();
		// Lines average just under 100 bytes, so 3000 of them overrun the limit several times.
		// Ending this close to it shows that the comparisons covered a full buffer.
		EXPECT_GT(used, 65535u - 200);
	});
}

// Lines of the concurrent test: "<0>0", six digits of the id, a dash, and
// a run of one letter whose length comes from the id.
std::string reader_text(int id)
{
	char head[8];
	snprintf(head, sizeof head, "%06d", id % 1000000);
	// The run is 20 to 149 letters, so with its seven leading characters the text stays below 159
	// and is never cut. Id 3 gives "000003-" and 41 times "d".
	return std::string(head) + "-" + std::string(20 + id * 7 % 130, static_cast<char>('a' + id % 26));
}

// Copies the segment under the semaphore, as a reader does, and checks that
// it holds consecutive whole lines and a zero tail. 0: good; 1: empty; 2: torn.
int check_snapshot(const char *seg, int sem)
{
	static char copy[kSegmentSize];
	// With SEM_UNDO the kernel gives the semaphore back if the reader exits while holding it, so
	// the writer is not left waiting.
	struct sembuf take = {0, -1, SEM_UNDO}, give = {0, 1, SEM_UNDO};
	if (semop(sem, &take, 1) != 0)
		return 2;
	// Only the copy is made under the semaphore; the slower checks follow after it is given back.
	memcpy(copy, seg, kSegmentSize);
	semop(sem, &give, 1);

	auto lines = lines_of(std::string(copy, kSegmentSize));
	if (lines.empty())
		return 1;
	// The first line may have any id, since older ones may have been dropped; from there on each
	// id must be one higher.
	int prev = -1;
	for (auto &l : lines) {
		// Eleven characters are "<0>0", the six digits and the dash, the least that a whole line
		// has before its run.
		if (l.size() < 11 || l.compare(0, 4, "<0>0") != 0)
			return 2;
		int id = atoi(l.c_str() + 4);
		if ((prev >= 0 && id != prev + 1) || l.substr(4) != reader_text(id))
			return 2;
		prev = id;
	}
	return zero_from(std::string(copy, kSegmentSize), used_by(lines)) ? 0 : 2;
}

TEST(LogBuffer, AnotherProcessReadingUnderTheSemaphoreSeesWholeLines)
{
	SKIP_WITHOUT_SANDBOX();
	in_sandbox([] {
		ASSERT_EQ(log_buffer_init(), 0);
		int done[2];
		ASSERT_EQ(pipe(done), 0);
		pid_t reader = fork();
		ASSERT_GE(reader, 0);
		if (reader == 0) {
			// The reader must close its own copy of the write end, or the pipe would never report
			// the parent's close.
			close(done[1]);
			int sem = semget(kSemKey, 1, 0);
			void *seg = shmat(shmget(kShmKey, 0, 0), nullptr, SHM_RDONLY);
			if (sem < 0 || seg == reinterpret_cast<void *>(-1))
				_exit(10);
			int full = 0;
			for (;;) {
				struct pollfd p = {done[0], POLLIN, 0};
				// Asked before the snapshot, so one more snapshot is always taken after the writer
				// has finished. A closed write end makes poll return more than 0 although no byte
				// was ever sent.
				bool last = poll(&p, 1, 0) > 0;
				int r = check_snapshot(static_cast<const char *>(seg), sem);
				if (r == 2)
					_exit(2);
				full += r == 0;
				// Empty snapshots are fine early on, but at least one must have held good lines,
				// or the test would have shown nothing.
				if (last)
					_exit(full > 0 ? 0 : 1);
			}
		}
		close(done[0]);
		Capture echo;
		echo.start();
		for (int id = 0; id < 20000; id++)
			if (send(record(0, 1, 0, "rd", reader_text(id))) != 0)
				break;
		echo.text();
		// This tells the reader to finish and has to come before waitpid, which would otherwise
		// wait for ever.
		close(done[1]);
		int status = 0;
		ASSERT_EQ(waitpid(reader, &status, 0), reader);
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
			<< "reader status " << status << " (exit 2: a torn or missing line)";
	});
}

// 0 makes the semaphore look held by someone, 1 makes it free again.
int set_semaphore(int value)
{
	return semctl(semget(kSemKey, 1, 0), 0, SETVAL, value);
}

TEST(LogBuffer, AFailedWaitLosesTheLineAfterTheEcho)
{
	SKIP_WITHOUT_SANDBOX();
	in_sandbox([] {
		use_utc();
		auto rec = record(2, 5, 0, "f", "lost");
		const std::string echo = "[1970-01-01 00:00:00] f():5 - lost\n";
		{
			Capture out;
			out.start();
			int r = send(rec);
			EXPECT_EQ(out.text(), echo + "wait for semaphore failed.\n") << "before set-up";
			EXPECT_EQ(r, -1);
		}
		ASSERT_EQ(log_buffer_init(), 0);
		// Someone else holds the semaphore and does not give it back.
		ASSERT_EQ(set_semaphore(0), 0);
		Capture out;
		out.start();
		// Nothing raises the count during this call, so the handler has to give up by itself.
		int r = send(rec);
		EXPECT_EQ(out.text(), echo + "wait for semaphore failed.\n");
		EXPECT_EQ(r, -1);
		EXPECT_TRUE(zero_from(segment(), 0));

		ASSERT_EQ(set_semaphore(1), 0);
		out.start();
		EXPECT_EQ(send(rec), 0);
		out.text();
		EXPECT_EQ(lines_of(segment()), std::vector<std::string>{"<2>0lost"});
		// The count is back at 1, so the handler returned the semaphore after storing the line.
		EXPECT_EQ(semctl(semget(kSemKey, 1, 0), 0, GETVAL), 1);
	});
}

TEST(LogBuffer, SetUpWipesAnOldSegmentAndReleaseRemovesBoth)
{
	SKIP_WITHOUT_SANDBOX();
	in_sandbox([] {
		int old = shmget(kShmKey, kSegmentSize, IPC_CREAT | 0600);
		ASSERT_GE(old, 0);
		void *at = shmat(old, nullptr, 0);
		ASSERT_NE(at, reinterpret_cast<void *>(-1));
		memset(at, 'o', kSegmentSize);
		shmdt(at);

		ASSERT_EQ(log_buffer_init(), 0);
		// Looking the key up with size 0 and no flags creates nothing; the same id shows that the
		// segment was not replaced.
		EXPECT_EQ(shmget(kShmKey, 0, 0), old) << "the segment is reused";
		EXPECT_TRUE(zero_from(segment(), 0));
		EXPECT_EQ(semctl(semget(kSemKey, 1, 0), 0, GETVAL), 1);

		log_buffer_release();
		EXPECT_LT(shmget(kShmKey, 0, 0), 0);
		EXPECT_EQ(errno, ENOENT);
		EXPECT_LT(semget(kSemKey, 1, 0), 0);
		EXPECT_EQ(errno, ENOENT);

		Capture out;
		out.start();
		EXPECT_EQ(send(record(0, 0, 0, "f", "x")), -1) << "stored after release";
		EXPECT_NE(out.text().find("wait for semaphore failed."), std::string::npos);
		EXPECT_EQ(log_buffer_init(), 0) << "a second set-up after release";
	});
}

TEST(LogBuffer, SetUpFailsOnASegmentTooSmall)
{
	SKIP_WITHOUT_SANDBOX();
	in_sandbox([] {
		// shmget refuses an existing segment smaller than the size asked for, so 100 bytes make
		// the first step of the set-up fail.
		ASSERT_GE(shmget(kShmKey, 100, IPC_CREAT | 0600), 0);
		Capture out;
		out.start();
		int r = log_buffer_init();
		EXPECT_EQ(out.text(), "get share memory id failed.\ninit log buffer failed.\n");
		EXPECT_EQ(r, -1);
		EXPECT_LT(semget(kSemKey, 1, 0), 0) << "no semaphore without a segment";
	});
}

} // namespace
