// The resident monitor: its set-up, the select loop over the message handler,
// the two periodic timers and the hardware watchdog.
#include "console_text.h"
#include "parts.h"
#include "policy.h"
#include "registry.h"
#include "supervision.h"
#include "warden.h"

#include <breltimer/breltimer.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/watchdog.h>
#include <plinth/time.h>
#ifdef WARDEN_CHECK_STALL
#include <signal.h>
#endif
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/select.h>
#include <unistd.h>

#include <atomic>

namespace {

constexpr int kWatchdogTimeout = 180;
constexpr uint64_t kCheckPeriodNs = 5000000000ull;
constexpr uint64_t kProcessPeriodNs = 1000000000ull;


vela_handler *handler;
// Opened by the monitor thread before the timers run; fed from both.
std::atomic<int> wdt_fd{-1};

// The longest time between two feeds so far, for the console and the tests.
pthread_mutex_t feed_lock = PTHREAD_MUTEX_INITIALIZER;
uint64_t last_feed_us;    // feed_lock
uint64_t longest_gap_us;  // feed_lock
pthread_t reaper_thread;
bool reaper_joinable;
brel_timer check_timer;
brel_timer process_timer;

void wdt_error(const char *func, int line)
{
	printf("err(%s,%d): %s\n", func, line, strerror(errno));
}

void wdt_enable()
{
	int options = WDIOS_ENABLECARD;
	if (ioctl(wdt_fd.load(), WDIOC_SETOPTIONS, &options) < 0)
		wdt_error("wdt_enable", 390);
}

void wdt_set_timeout()
{
	int timeout = kWatchdogTimeout;
	if (ioctl(wdt_fd.load(), WDIOC_SETTIMEOUT, &timeout) < 0)
		wdt_error("wdt_set_timeout", 375);
}

void wdt_init()
{
	wdt_fd = open("/dev/watchdog", O_WRONLY | O_CLOEXEC);
	if (wdt_fd < 0) {
		wdt_error("wdt_init", 402);
		return;
	}
	wdt_enable();
	wdt_set_timeout();
}

// Uptime of the last feed that the device took, -1 before the first; only shown.
std::atomic<int32_t> wdt_fed_at{-1};

void note_feed()
{
	uint64_t now = tuvo_get_us();
	pthread_mutex_lock(&feed_lock);
	if (last_feed_us && now > last_feed_us && now - last_feed_us > longest_gap_us)
		longest_gap_us = now - last_feed_us;
	last_feed_us = now;
	pthread_mutex_unlock(&feed_lock);
}

void wdt_keep_alive()
{
	int dummy = 0;
	note_feed();
	if (ioctl(wdt_fd.load(), WDIOC_KEEPALIVE, &dummy) < 0)
		wdt_error("wdt_keep_alive", 362);
	else
		wdt_fed_at.store(int32_t(get_sys_uptime()));
}

void check_vanished(const process_record &record)
{
	run_regular_check(PROCESS_EXIT_EXCEPTION, record.name);
}

#ifdef WARDEN_CHECK_STALL
// Set by SIGRTMAX in the build for the board's unattended check.
volatile sig_atomic_t stall_asked;
#endif

// A stalled monitor stalls its checks too, as a hung process 1 would: the
// loop no longer reads camsim's reports, and their silence would otherwise
// reboot the board before softdog does, by chance of the reports' phase.
bool checks_stalled()
{
#ifdef WARDEN_CHECK_STALL
	return stall_asked != 0;
#else
	return false;
#endif
}

// Runs on the timer thread. Re-arming at the end measures the period from
// the end of one round of checks to the next.
int regular_check_timer(void *)
{
	if (checks_stalled())
		return 0;
	const char *name = nullptr;
	for (auto check : {check_stream, check_module_heartbeat, check_process_alive}) {
		int code = check(&name);
		if (code != 0)
			run_regular_check(code, name);
	}
	brel_set_timer(&check_timer, kCheckPeriodNs, 0);
	return 0;
}

int process_check_timer(void *)
{
	if (checks_stalled())
		return 0;
	registry_for_each(check_vanished);
	brel_set_timer(&process_timer, kProcessPeriodNs, 0);
	return 0;
}

#ifdef WARDEN_CHECK_STALL
// Only in the build for the board's unattended check: SIGRTMAX to process 1
// stalls the monitor loop for good, so the check can see the watchdog reset
// the board. Any thread may take the signal; the loop looks at the flag
// after each select, before it feeds the watchdog.
void on_stall_signal(int)
{
	stall_asked = 1;
}

void arm_stall_signal()
{
	struct sigaction sa = {};
	sa.sa_handler = on_stall_signal;
	sa.sa_flags = SA_RESTART;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGRTMAX, &sa, nullptr);
}

[[noreturn]] void stall()
{
	puts("Monitor: stalled for the check: the watchdog is no longer fed.");
	for (;;)
		pause();
}
#endif

} // namespace

void watchdog_feed_quietly(void)
{
	int dummy = 0;
	note_feed();
	int fd = wdt_fd.load();
	if (fd >= 0 && ioctl(fd, WDIOC_KEEPALIVE, &dummy) == 0)
		wdt_fed_at.store(int32_t(get_sys_uptime()));
}

uint64_t monitor_longest_feed_gap_us(void)
{
	pthread_mutex_lock(&feed_lock);
	uint64_t gap = longest_gap_us;
	pthread_mutex_unlock(&feed_lock);
	return gap;
}

int monitor_init(void)
{
	prctl(PR_SET_NAME, "Monitor", 0, 0, 0);

	reaper_running.store(true);
	if (pthread_create(&reaper_thread, nullptr, recycle_zombie, nullptr) != 0) {
		reaper_running.store(false);
		printf("FATAL!!Monitor create recycle pid thread fail!!!");
		fflush(stdout);
		return -1;
	}
	reaper_joinable = true;

	handler = vela_create_handler(MSG_MONITOR_ID);
	if (!handler) {
		puts("Monitor: create event handler failed.");
		return -1;
	}
	puts("Monitor: create event handler ok.");
	// Before the log buffer, whose permissions follow the setting.
	policy_load(WARDEN_POLICY_PATH);

	vela_attach_event(handler, MSG_EVENT_LOG_RECORD, log_record_handler);
	vela_attach_event(handler, MSG_EVENT_PROCESS_ACTION, process_action_handler);
	vela_attach_event(handler, MSG_EVENT_UPGRADE_LOCK, text_lock_handler);
	regular_checks_init();
	recovery_modules_init(handler);
	vela_attach_event(handler, MSG_EVENT_STATUS_QUERY, status_query_handler);
	if (log_buffer_init() != 0) {
		vela_destroy_handler(handler);
		handler = nullptr;
		return -1;
	}

	check_timer.callback = regular_check_timer;
	check_timer.arg = nullptr;
	if (brel_create_timer(&check_timer) == 0 &&
	    brel_set_timer(&check_timer, kCheckPeriodNs, 0) == 0) {
		process_timer.callback = process_check_timer;
		process_timer.arg = nullptr;
		if (brel_create_timer(&process_timer) == 0)
			brel_set_timer(&process_timer, kProcessPeriodNs, 0);
	}

	wdt_init();
	return 0;
}

void monitor_loop(void)
{
	// Without a handler (its set-up failed) the loop still runs: it waits the
	// second out on no descriptor and goes on feeding the watchdog and
	// checking, so process 1 and the console shell stay up.
	int fd = handler ? vela_get_sockfd(handler) : -1;
	if (fd >= FD_SETSIZE) {
		// select cannot watch it; writing its bit would run past the set.
		printf("Monitor: handler descriptor %d is beyond select's reach.\n", fd);
		fd = -1;
	}
#ifdef WARDEN_CHECK_STALL
	arm_stall_signal();
#endif
	for (;;) {
		fd_set readable;
		FD_ZERO(&readable);
		if (fd >= 0)
			FD_SET(fd, &readable);
		struct timeval timeout = {1, 0};
		int n = select(fd + 1, &readable, nullptr, nullptr, &timeout);
#ifdef WARDEN_CHECK_STALL
		if (stall_asked)
			stall();
#endif
		if (n < 0)
			break;

		wdt_keep_alive();
		policy_tick();

		registry_for_each([n](process_record &record) {
			if (record.start_time != -1 &&
			    (uint32_t)(get_sys_uptime() - record.start_time) > record.start_timeout) {
				printf("%s start timeout.\n", shown_name(record.name).text());
				record.start_time = -1;
			}
			if (n == 0)
				check_vanished(record);
		});

		if (n > 0 && fd >= 0 && FD_ISSET(fd, &readable))
			vela_receive(handler);
	}

	puts("monitor: select error, abort.");
	if (reaper_running.load()) {
		reaper_running.store(false);
		if (reaper_joinable)
			pthread_join(reaper_thread, nullptr);
		reaper_joinable = false;
	}
	log_buffer_release();
	if (handler) {
		vela_destroy_handler(handler);
		handler = nullptr;
	}
}

void watchdog_status(int32_t *timeout, int32_t *fed_at)
{
	*timeout = wdt_fd.load() >= 0 ? kWatchdogTimeout : -1;
	*fed_at = wdt_fed_at.load();
}
