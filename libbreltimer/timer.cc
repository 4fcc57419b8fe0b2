// A single timer thread sleeps until the earliest armed expiry and runs the
// callbacks of the timers that are due, one at a time, without the lock held.
#include <breltimer/breltimer.h>

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <time.h>

namespace {

constexpr uint64_t kNsPerSecond = 1000000000ull;

struct timer_state {
	brel_timer *record;
	timer_state *next; // every created timer, armed or not
	uint64_t expiry;   // monotonic nanoseconds
	uint64_t interval;
	bool armed;
	bool deleted; // deleted by its own callback: the thread frees it afterwards
};

// Guards every timer_state and the fields below.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
// Signalled when a timer is armed and when a callback has returned.
pthread_cond_t changed;
timer_state *timers;
timer_state *running;
bool thread_started;
pthread_t thread;

struct Guard {
	Guard() { pthread_mutex_lock(&lock); }
	~Guard() { pthread_mutex_unlock(&lock); }
	Guard(const Guard &) = delete;
	Guard &operator=(const Guard &) = delete;
};

uint64_t now_ns()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t)ts.tv_sec * kNsPerSecond + (uint64_t)ts.tv_nsec;
}

uint64_t add_saturated(uint64_t a, uint64_t b)
{
	return a + b < a ? UINT64_MAX : a + b;
}

// Waits on the monotonic clock until at most the given time; time_t may be 32 bits.
void wait_until(uint64_t when)
{
	uint64_t sec = when / kNsPerSecond;
	struct timespec ts;
	constexpr uint64_t max_sec = (uint64_t)1 << (sizeof(time_t) * 8 - 2);
	ts.tv_sec = (time_t)(sec < max_sec ? sec : max_sec);
	ts.tv_nsec = (long)(when % kNsPerSecond);
	pthread_cond_timedwait(&changed, &lock, &ts);
}

timer_state *earliest_armed()
{
	timer_state *best = nullptr;
	for (timer_state *t = timers; t; t = t->next)
		if (t->armed && (!best || t->expiry < best->expiry))
			best = t;
	return best;
}

void unlink_timer(timer_state *state)
{
	for (timer_state **p = &timers; *p; p = &(*p)->next) {
		if (*p == state) {
			*p = state->next;
			return;
		}
	}
}

void *timer_thread(void *)
{
	prctl(PR_SET_NAME, "brel_timer", 0, 0, 0);
	Guard guard;
	for (;;) {
		timer_state *t = earliest_armed();
		if (!t) {
			pthread_cond_wait(&changed, &lock);
			continue;
		}
		uint64_t now = now_ns();
		if (now < t->expiry) {
			wait_until(t->expiry);
			continue;
		}
		t->armed = false;
		running = t;
		int (*callback)(void *) = t->record->callback;
		void *arg = t->record->arg;
		pthread_mutex_unlock(&lock);
		callback(arg);
		pthread_mutex_lock(&lock);
		running = nullptr;
		if (t->deleted) {
			free(t);
		} else if (!t->armed && t->interval) {
			// Missed periods are skipped, not run in a burst.
			uint64_t next = add_saturated(t->expiry, t->interval);
			t->expiry = next > now ? next : add_saturated(now, t->interval);
			t->armed = true;
		}
		pthread_cond_broadcast(&changed);
	}
	return nullptr;
}

// Callers hold the lock.
int start_thread()
{
	if (thread_started)
		return 0;
	pthread_condattr_t attr;
	pthread_condattr_init(&attr);
	pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
	pthread_cond_init(&changed, &attr);
	pthread_condattr_destroy(&attr);

	// Signals for the process belong to its other threads.
	sigset_t all, old;
	sigfillset(&all);
	pthread_sigmask(SIG_SETMASK, &all, &old);
	int err = pthread_create(&thread, nullptr, timer_thread, nullptr);
	pthread_sigmask(SIG_SETMASK, &old, nullptr);
	if (err != 0) {
		pthread_cond_destroy(&changed);
		errno = err;
		return -1;
	}
	pthread_detach(thread);
	thread_started = true;
	return 0;
}

} // namespace

extern "C" {

BRELTIMER_API int brel_create_timer(struct brel_timer *timer)
{
	if (!timer) {
		errno = EINVAL;
		return -1;
	}
	Guard guard;
	if (start_thread() != 0)
		return -1;
	auto *state = static_cast<timer_state *>(calloc(1, sizeof(timer_state)));
	if (!state) {
		errno = ENOMEM;
		return -1;
	}
	state->record = timer;
	state->next = timers;
	timers = state;
	timer->priv = state;
	return 0;
}

BRELTIMER_API int brel_set_timer(struct brel_timer *timer, uint64_t first_ns, uint64_t interval_ns)
{
	if (!timer || !timer->priv || !timer->callback) {
		errno = EINVAL;
		return -1;
	}
	Guard guard;
	auto *state = static_cast<timer_state *>(timer->priv);
	state->expiry = add_saturated(now_ns(), first_ns);
	state->interval = interval_ns;
	state->armed = true;
	pthread_cond_broadcast(&changed);
	return 0;
}

BRELTIMER_API int brel_delete_timer(struct brel_timer *timer)
{
	if (!timer || !timer->priv) {
		errno = EINVAL;
		return -1;
	}
	Guard guard;
	auto *state = static_cast<timer_state *>(timer->priv);
	timer->priv = nullptr;
	unlink_timer(state);
	state->armed = false;
	if (running == state) {
		if (pthread_equal(pthread_self(), thread)) {
			state->deleted = true;
			return 0;
		}
		while (running == state)
			pthread_cond_wait(&changed, &lock);
	}
	free(state);
	return 0;
}

} // extern "C"
