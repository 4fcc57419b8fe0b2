// The shared log buffer against a model of it: 10^6 log records of random
// levels, times and text lengths go through the monitor's handler; after
// every append the segment's bytes in use and its newest and oldest lines
// agree with the model (a list of whole lines from which the fewest oldest
// are dropped to make room), and every 64 appends the whole segment does.
// Meanwhile a reader process, like the log viewer, takes the semaphore and
// copies the segment again and again: it must never see a torn line.
#include "private_ns.h"

#include "parts.h"

#include <fcntl.h>
#include <kvela/payloads.h>
#include <signal.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>

namespace {

constexpr size_t kSegment = 65536, kCapacity = kSegment - 1;
constexpr long kAppends = 1000000;

// A line says its own number and length, so a reader can tell a whole one:
// "<level>seconds#seq:len:" then filler derived from seq up to len characters.
std::string text_for(uint32_t seq, size_t len)
{
	std::string t = "#" + std::to_string(seq) + ":" + std::to_string(len) + ":";
	while (t.size() < len)
		t += char('a' + (seq + t.size()) % 26);
	return t.substr(0, std::max(len, t.size()));
}

// Whole means: the filler matches the number and the length it claims.
bool whole(const char *line, size_t n)
{
	const char *hash = static_cast<const char *>(memchr(line, '#', n));
	if (line[0] != '<' || !hash)
		return false;
	unsigned long seq, len;
	int used = 0;
	if (sscanf(hash, "#%lu:%lu:%n", &seq, &len, &used) != 2 || used == 0)
		return false;
	size_t text_len = n - (hash - line);
	return text_len == std::max<size_t>(len, used) &&
	       std::string(hash, text_len) == text_for(uint32_t(seq), len);
}

// The reader: copies under the semaphore, checks every line, counts.
int reader(int sem, const char *seg)
{
	static char copy[kSegment];
	long copies = 0, lines = 0;
	for (;;) {
		sembuf take = {0, -1, SEM_UNDO}, give = {0, 1, SEM_UNDO};
		if (semop(sem, &take, 1) != 0)
			break;
		memcpy(copy, seg, kSegment);
		semop(sem, &give, 1);
		copies++;
		for (size_t at = 0; at < kCapacity && copy[at];) {
			size_t n = strnlen(copy + at, kCapacity - at);
			if (!whole(copy + at, n)) {
				fprintf(stderr, "reader: torn line at %zu: %.*s\n", at, int(n), copy + at);
				return 1;
			}
			lines++;
			at += n + 1;
		}
		if (copy[kCapacity] != 0)
			return 1;
		if (getppid() == 1)
			break;
		char stop;
		if (read(3, &stop, 1) == 0)
			break;
	}
	fprintf(stderr, "reader: %ld copies, %ld lines checked, none torn\n", copies, lines);
	return 0;
}

} // namespace

int main()
{
	std::string why = fuzz::enter_private_namespaces();
	if (!why.empty()) {
		fprintf(stderr, "fault_log_ring: no namespaces of its own here: %s\n", why.c_str());
		return 1;
	}
	if (!freopen("/dev/null", "w", stdout)) // the console echo
		return 1;
	if (log_buffer_init() != 0)
		return 1;
	int shm = shmget(444348, kSegment, 0), sem = semget(444347, 1, 0);
	const char *seg = static_cast<const char *>(shmat(shm, nullptr, SHM_RDONLY));
	if (shm < 0 || sem < 0 || seg == reinterpret_cast<const char *>(-1))
		return 1;

	// The reader stops when the pipe's write end closes.
	int stop[2];
	if (pipe(stop) != 0)
		return 1;
	pid_t child = fork();
	if (child == 0) {
		close(stop[1]);
		dup2(stop[0], 3);
		fcntl(3, F_SETFL, O_NONBLOCK);
		_exit(reader(sem, seg));
	}
	close(stop[0]);

	std::mt19937 rng(20240601);
	std::deque<std::string> model;
	size_t used = 0;
	long drops = 0, mismatches = 0;
	auto t0 = std::chrono::steady_clock::now();
	for (long i = 0; i < kAppends && mismatches == 0; i++) {
		int32_t level = int32_t(rng() % 8), line = int32_t(rng()), seconds = int32_t(rng());
		size_t len = rng() % 160;
		std::string text = text_for(uint32_t(i), len).substr(0, 159);
		msg_log_record rec = {.level = level, .line = line, .time = seconds,
				      .function = "fault_log_ring", .text = {}};
		memcpy(rec.text, text.data(), text.size());
		if (log_record_handler(nullptr, &rec, sizeof rec, 0) != 0) {
			fprintf(stderr, "append %ld refused\n", i);
			return 1;
		}

		std::string stored = "<" + std::to_string(level) + ">" + std::to_string(seconds) + text;
		size_t n = stored.size() + 1;
		if (used + n > kCapacity) {
			size_t dropped = 0;
			while (dropped < n) {
				dropped += model.front().size() + 1;
				model.pop_front();
				drops++;
			}
			used -= dropped;
		}
		model.push_back(stored);
		used += n;

		size_t seg_used = 0;
		while (seg_used < kCapacity && seg[seg_used])
			seg_used += strnlen(seg + seg_used, kCapacity - seg_used) + 1;
		bool same = seg_used == used && strcmp(seg, model.front().c_str()) == 0 &&
			    strcmp(seg + used - n, stored.c_str()) == 0;
		if (same && i % 64 == 0) {
			size_t at = 0;
			for (const std::string &l : model) {
				same = same && memcmp(seg + at, l.c_str(), l.size() + 1) == 0;
				at += l.size() + 1;
			}
			for (; at < kSegment && same; at++)
				same = seg[at] == 0;
		}
		if (!same) {
			fprintf(stderr, "append %ld: segment and model differ (used %zu vs %zu)\n", i,
				seg_used, used);
			mismatches++;
		}
	}
	double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
	close(stop[1]);
	int status = 0;
	waitpid(child, &status, 0);
	fprintf(stderr, "log ring: %ld appends in %.1f s, %ld oldest lines dropped, %zu lines kept, "
		"%zu bytes in use, %ld disagreements with the model\n",
		kAppends, seconds, drops, model.size(), used, mismatches);
	log_buffer_release();
	bool ok = mismatches == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
	fprintf(stderr, "fault_log_ring: %s\n", ok ? "ok" : "FAILED");
	return ok ? 0 : 1;
}
