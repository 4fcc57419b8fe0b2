// Waiting for an event loop to have looked at everything that was there
// before, instead of sleeping: each pass of a loop selects, serves every
// readable socket once, then runs its due timers, so a one-shot timer added
// after the previous one has run marks one more whole pass.
#pragma once

#include <plinth/inet.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace loop_test {

struct PassMark {
	std::mutex m;
	std::condition_variable cv;
	bool ran = false;

	static void run(void *arg)
	{
		auto *p = static_cast<PassMark *>(arg);
		std::lock_guard<std::mutex> l(p->m);
		p->ran = true;
		p->cv.notify_all();
	}
};

// add(callback, arg) registers a one-shot timer of 1 ms on the loop. True
// once `passes` marks have run in turn. A datagram queued before the call
// has been read once three have: the first may run in a pass whose select
// came before the datagram, the second in that same pass's timer walk, the
// third only in a later pass, which served the socket first. Sockets are
// served once per pass: add one pass for each further datagram queued.
inline bool loop_passes(const std::function<int(inet_timer_cb, void *)> &add, int passes,
			std::chrono::seconds limit = std::chrono::seconds(20))
{
	for (int i = 0; i < passes; i++) {
		// Left to the loop if it never runs it: the test has failed by then.
		auto *mark = new PassMark;
		if (add(PassMark::run, mark) < 0)
			return false;
		std::unique_lock<std::mutex> l(mark->m);
		if (!mark->cv.wait_for(l, limit, [&] { return mark->ran; }))
			return false;
		l.unlock();
		delete mark;
	}
	return true;
}

// The process-wide loop.
inline bool global_loop_passes(int passes)
{
	return loop_passes(
		[](inet_timer_cb cb, void *arg) {
			return inet_add_high_precision_timer(cb, arg, 1, INET_TIMER_ONCE);
		},
		passes);
}

// A loop of its own.
inline bool core_loop_passes(inet_handler *h, int passes)
{
	return loop_passes(
		[h](inet_timer_cb cb, void *arg) {
			return inet_add_high_precision_timer_core(h, cb, arg, 1, INET_TIMER_ONCE);
		},
		passes);
}

} // namespace loop_test
