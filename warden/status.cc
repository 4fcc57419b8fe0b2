// The monitor's status, for people: a read-only query that any handler may
// send (event 96), answered to the sender alone (event 97), and the moments
// of the boot steps it reports.
#include "parts.h"
#include "policy.h"
#include "supervision.h"
#include "warden.h"

#include <kvela/frame.h>
#include <plinth/time.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <climits>
#include <atomic>

namespace {

struct step {
	const char *name;
	uint64_t at_us; // monotonic
};

// Written only by the boot sequence before the monitor loop starts, read by
// the monitor thread after: the count is published with a release store.
constexpr int kMaxSteps = 16;
step steps[kMaxSteps];
std::atomic<int> step_count{0};

uint64_t monotonic_us()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

int32_t since(int32_t then)
{
	return then < 0 ? -1 : int32_t(get_sys_uptime() - then);
}

// One answer: replies of up to a frame each, the last one marked.
class answer {
public:
	answer(vela_handler *h, uint32_t to, uint32_t cookie) : h_(h), to_(to), cookie_(cookie) {}

	// Records of one type; full frames go out as they fill.
	template <typename T> void add(uint16_t type, const T &record)
	{
		if (type_ != type || used_ + sizeof record > sizeof frame_ - sizeof(head_))
			flush(false);
		type_ = type;
		memcpy(frame_ + sizeof(head_) + used_, &record, sizeof record);
		used_ += sizeof record;
		count_++;
	}

	void finish() { flush(true); }

private:
	void flush(bool last)
	{
		if (!count_ && !last)
			return;
		head_ = {cookie_, seq_++, uint16_t(last ? 1 : 0), uint16_t(count_ ? type_ : 0),
			 count_};
		memcpy(frame_, &head_, sizeof head_);
		// A reader that went away loses its answer; nothing else depends on it.
		vela_sendto(h_, MSG_EVENT_STATUS_REPLY, frame_, uint32_t(sizeof head_ + used_), to_);
		used_ = 0;
		count_ = 0;
	}

	vela_handler *h_;
	uint32_t to_;
	uint32_t cookie_;
	msg_status_head head_{};
	uint16_t seq_ = 0;
	uint16_t type_ = 0;
	uint16_t count_ = 0;
	size_t used_ = 0;
	unsigned char frame_[MSG_MAX_PAYLOAD];
};

void answer_state(answer &a)
{
	msg_status_summary sum{};
	sum.uptime = int32_t(get_sys_uptime());
	int32_t fed_at;
	watchdog_status(&sum.watchdog_timeout, &fed_at);
	sum.since_feed = since(fed_at);
	int32_t main_at, sub_at;
	streams_status(&sum.stream_watch, &main_at, &sub_at);
	sum.since_stream[0] = since(main_at);
	sum.since_stream[1] = since(sub_at);
	registry_for_each([&](process_record &) { sum.processes++; });
	// Counted again below; a list that changes in between only shifts the counts.
	static msg_status_check checks[MAX_REGULAR_CHECKS];
	static msg_status_module modules[MAX_RECOVERY_MODULES];
	sum.checks = checks_status(checks, MAX_REGULAR_CHECKS);
	sum.modules = modules_status(modules, MAX_RECOVERY_MODULES);
	sum.refused = int32_t(std::min<unsigned long>(policy_refusals(), INT32_MAX));
	a.add(MSG_STATUS_SUMMARY, sum);
	registry_for_each([&](process_record &r) {
		msg_status_process p;
		record_status(&r, &p);
		a.add(MSG_STATUS_PROCESS, p);
	});
	for (int i = 0; i < std::min(sum.checks, MAX_REGULAR_CHECKS); i++)
		a.add(MSG_STATUS_CHECK, checks[i]);
	for (int i = 0; i < std::min(sum.modules, MAX_RECOVERY_MODULES); i++)
		a.add(MSG_STATUS_MODULE, modules[i]);
}

void answer_boot(answer &a)
{
	int n = step_count.load(std::memory_order_acquire);
	for (int i = 0; i < n; i++) {
		msg_status_boot_step s{};
		snprintf(s.name, sizeof s.name, "%s", steps[i].name);
		s.start_us = uint32_t(steps[i].at_us - steps[0].at_us);
		s.duration_us = i + 1 < n ? uint32_t(steps[i + 1].at_us - steps[i].at_us) : 0;
		a.add(MSG_STATUS_BOOT_STEP, s);
	}
}

} // namespace

void boot_step(const char *name)
{
	int n = step_count.load(std::memory_order_relaxed);
	if (n == kMaxSteps)
		return;
	steps[n] = {name, monotonic_us()};
	step_count.store(n + 1, std::memory_order_release);
}

int status_query_handler(vela_handler *h, const void *data, uint32_t len, uint32_t sender)
{
	if (!data || len != MSG_STATUS_QUERY_SIZE)
		return -1;
	msg_status_query q;
	memcpy(&q, data, sizeof q);
	answer a(h, sender, q.cookie);
	if (q.what == MSG_STATUS_WHAT_STATE)
		answer_state(a);
	else if (q.what == MSG_STATUS_WHAT_BOOT)
		answer_boot(a);
	a.finish();
	return 0;
}
