// Who may command the monitor. Any process on the device can put a frame on
// the bus; only those the setting allows may create or change records,
// register checks and modules, raise codes and so lead to kills and reboots.
#include "policy.h"

#include <errno.h>
#include <fcntl.h>
#include <plinth/time.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

namespace {

constexpr int kMaxIds = 32;
constexpr size_t kLineSize = 256;
constexpr long kSayEvery = 60;

struct setting {
	bool all = false;
	uint32_t uids[kMaxIds];
	int n_uids = 0;
	uint32_t gids[kMaxIds];
	int n_gids = 0;
	gid_t log_group = 0;
};

setting current;

// One sender's refusals: said when the first comes, then at most once a
// minute with the count of those not said yet.
struct refusal_slot {
	bool used;
	uint32_t port;
	vela_sender who;
	bool who_known;
	uint16_t event;
	int32_t named_pid; // 0: refused for who it is, not for the pid it named
	unsigned long pending;
	long said_at;
};

// A sender that opens new ports cannot grow this: beyond it, refusals of
// unknown senders share the last slot.
constexpr int kSlots = 16;
refusal_slot slots[kSlots];
std::atomic<unsigned long> refused_total{0};

bool parse_id(const char *text, uint32_t *out)
{
	if (!text || *text < '0' || *text > '9')
		return false;
	char *end = nullptr;
	errno = 0;
	unsigned long long v = strtoull(text, &end, 10);
	// (uid_t)-1 means "no id" to the system calls.
	if (errno || *end || v >= 0xffffffffull)
		return false;
	*out = static_cast<uint32_t>(v);
	return true;
}

bool add_id(uint32_t *ids, int *n, uint32_t id)
{
	for (int i = 0; i < *n; i++)
		if (ids[i] == id)
			return true;
	if (*n >= kMaxIds)
		return false;
	ids[(*n)++] = id;
	return true;
}

// The error of one line of the setting, or NULL when it was taken.
const char *take_line(setting &s, char *line)
{
	if (char *hash = strchr(line, '#'))
		*hash = '\0';
	const char *word[4] = {};
	int n = 0;
	for (char *save = nullptr, *t = strtok_r(line, " \t\r\n", &save); t;
	     t = strtok_r(nullptr, " \t\r\n", &save)) {
		if (n == 4)
			return "too many words";
		word[n++] = t;
	}
	if (n == 0)
		return nullptr;
	uint32_t id;
	if (strcmp(word[0], "allow") == 0) {
		if (n == 2 && strcmp(word[1], "all") == 0) {
			s.all = true;
			return nullptr;
		}
		bool uid = n == 3 && strcmp(word[1], "uid") == 0;
		bool gid = n == 3 && strcmp(word[1], "gid") == 0;
		if (!uid && !gid)
			return "expected 'allow uid N', 'allow gid N' or 'allow all'";
		if (!parse_id(word[2], &id))
			return "not an id";
		if (!(uid ? add_id(s.uids, &s.n_uids, id) : add_id(s.gids, &s.n_gids, id)))
			return "too many ids";
		return nullptr;
	}
	if (strcmp(word[0], "log") == 0) {
		if (n != 3 || strcmp(word[1], "group") != 0)
			return "expected 'log group N'";
		if (!parse_id(word[2], &id))
			return "not an id";
		s.log_group = id;
		return nullptr;
	}
	return "unknown setting";
}

bool allowed(const vela_sender &s)
{
	if (s.uid == 0 || s.uid == getuid())
		return true;
	for (int i = 0; i < current.n_uids; i++)
		if (current.uids[i] == s.uid)
			return true;
	for (int i = 0; i < current.n_gids; i++)
		if (current.gids[i] == s.gid)
			return true;
	return false;
}

void say(refusal_slot &r, long now)
{
	if (r.who_known)
		printf("Monitor: refused %lu frame(s) from handler %u (pid %d, uid %u, gid %u), "
		       "last event %u",
		       r.pending, r.port, (int)r.who.pid, r.who.uid, r.who.gid, r.event);
	else
		printf("Monitor: refused %lu frame(s) from handler %u (no credentials), last event %u",
		       r.pending, r.port, r.event);
	if (r.named_pid)
		printf(" naming pid %d", (int)r.named_pid);
	printf("; %lu in all.\n", refused_total.load());
	r.pending = 0;
	r.said_at = now;
}

refusal_slot &slot_for(uint32_t port, long now)
{
	refusal_slot *free_slot = nullptr;
	for (int i = 0; i < kSlots - 1; i++) {
		refusal_slot &r = slots[i];
		if (r.used && r.port == port)
			return r;
		// A sender whose refusals were all said over a minute ago may go.
		if (!free_slot && (!r.used || (r.pending == 0 && now - r.said_at >= kSayEvery)))
			free_slot = &r;
	}
	if (free_slot) {
		*free_slot = {};
		free_slot->used = true;
		free_slot->port = port;
		free_slot->said_at = now - kSayEvery;
		return *free_slot;
	}
	refusal_slot &rest = slots[kSlots - 1];
	if (!rest.used) {
		rest.used = true;
		rest.said_at = now - kSayEvery;
	}
	rest.port = port;
	return rest;
}

bool refuse(uint32_t port, const vela_sender *who, uint16_t event, int32_t named_pid)
{
	refused_total.fetch_add(1);
	long now = get_sys_uptime();
	refusal_slot &r = slot_for(port, now);
	r.who_known = who != nullptr;
	if (who)
		r.who = *who;
	r.event = event;
	r.named_pid = named_pid;
	r.pending++;
	if (now - r.said_at >= kSayEvery)
		say(r, now);
	return false;
}

} // namespace

void policy_load(const char *path)
{
	setting s;
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	FILE *f = fd >= 0 ? fdopen(fd, "r") : nullptr;
	if (!f) {
		if (fd >= 0)
			close(fd);
		if (errno != ENOENT)
			printf("Monitor: cannot read %s: %s; only root may command the monitor.\n", path,
			       strerror(errno));
		current = s;
		return;
	}
	char line[kLineSize];
	for (int no = 1; fgets(line, sizeof line, f); no++) {
		size_t n = strlen(line);
		bool whole = n > 0 && line[n - 1] == '\n';
		if (!whole && !feof(f)) {
			// Too long for any setting: skip the rest of it.
			int c;
			while ((c = fgetc(f)) != EOF && c != '\n') {
			}
			printf("Monitor: %s:%d: line too long, ignored.\n", path, no);
			continue;
		}
		if (const char *error = take_line(s, line))
			printf("Monitor: %s:%d: %s, ignored.\n", path, no, error);
	}
	fclose(f);
	current = s;
}

bool policy_open_to_all(void)
{
	return current.all;
}

gid_t policy_log_group(void)
{
	return current.log_group;
}

bool policy_admit(vela_handler *h, uint32_t sender, uint16_t event, const int32_t *named_pid)
{
	if (!h || sender == 0 || current.all)
		return true;
	vela_sender who;
	if (vela_current_sender(h, &who) != 0)
		return refuse(sender, nullptr, event, 0);
	if (!allowed(who))
		return refuse(sender, &who, event, 0);
	if (named_pid && who.uid != 0 && *named_pid != 0 && *named_pid != who.pid)
		return refuse(sender, &who, event, *named_pid);
	return true;
}

void policy_tick(void)
{
	long now = -1;
	for (refusal_slot &r : slots) {
		if (!r.used || r.pending == 0)
			continue;
		if (now < 0)
			now = get_sys_uptime();
		if (now - r.said_at >= kSayEvery)
			say(r, now);
	}
}

unsigned long policy_refusals(void)
{
	return refused_total.load();
}
