// A simulated camera application for images: it announces itself to the
// monitor as the camera application ("TUVO": start, start done, then alive
// messages) and sends a log record now and then.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <vela/vela.h>

namespace {

constexpr uint32_t kMonitorId = 5000;
constexpr uint16_t kEvLog = 34;
constexpr uint16_t kEvProcessAction = 38;
constexpr int kAliveEverySeconds = 10;
constexpr int kLogEveryAlive = 6;

enum Action : int32_t { start = 1, start_done = 2, alive = 3 };

struct process_action {
	char name[64];
	int32_t action;
	int32_t pid;
	uint32_t start_timeout;
	int32_t hang_code;
	int32_t exit_code;
	char text[64];
};
static_assert(sizeof(process_action) == 148);

struct log_record {
	int32_t level;
	int32_t line;
	int32_t time;
	char function[32];
	char text[160];
};
static_assert(sizeof(log_record) == 204);

void send_action(vela_handler *h, Action action, const char *text)
{
	process_action a;
	memset(&a, 0, sizeof a);
	snprintf(a.name, sizeof a.name, "TUVO");
	a.action = action;
	a.pid = (int32_t)getpid();
	snprintf(a.text, sizeof a.text, "%s", text);
	if (vela_send(h, kEvProcessAction, &a, sizeof a) != 0)
		printf("camsim: action %d not sent\n", (int)action);
}

void send_log(vela_handler *h, int line, const char *text)
{
	log_record r;
	memset(&r, 0, sizeof r);
	r.level = 6;
	r.line = line;
	r.time = (int32_t)time(nullptr);
	snprintf(r.function, sizeof r.function, "%s", "camsim");
	snprintf(r.text, sizeof r.text, "%s", text);
	if (vela_send(h, kEvLog, &r, sizeof r) != 0)
		printf("camsim: log record not sent\n");
}

} // namespace

int main(void)
{
	setvbuf(stdout, nullptr, _IOLBF, 0);
	// Any id but the monitor's; the pid keeps two instances apart.
	vela_handler *h = vela_create_handler(kMonitorId + 1000 + (uint32_t)getpid() % 1000);
	if (!h) {
		printf("camsim: no message network, running without it\n");
		for (;;)
			pause();
	}
	printf("camsim: camera application simulator, pid %d\n", (int)getpid());
	send_action(h, start, "camsim starting");
	sleep(1);
	send_action(h, start_done, "camsim running");
	send_log(h, __LINE__, "camsim: started");
	for (unsigned n = 1;; n++) {
		sleep(kAliveEverySeconds);
		send_action(h, alive, "");
		if (n % kLogEveryAlive == 0) {
			char text[64];
			snprintf(text, sizeof text, "camsim: up %u s", n * kAliveEverySeconds);
			send_log(h, __LINE__, text);
		}
	}
}
