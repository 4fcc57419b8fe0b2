// Two or more velactl processes on unit 2 in a private network namespace.
#include "bus.h"

#include <algorithm>
#include <fcntl.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const std::string velactl = VELACTL_PATH;

bool knows(vela_handler *h, uint32_t id, uint32_t event)
{
	auto s = bus::subscriptions(h, id);
	return std::find(s.begin(), s.end(), event) != s.end();
}

TEST(Velactl, TwoProcessesSeeEachOthersEvents)
{
	SKIP_WITHOUT_BUS();
	bus::run([] {
		// An observer, only to know when the listener has announced itself.
		vela_handler *watch = vela_create_handler(7900);
		BUS_CHECK(watch != nullptr);
		if (!watch)
			return;
		bus::Child listener({velactl, "listen", "--id", "7001", "--count", "2", "--timeout",
				     "20000", "40", "41"});
		BUS_CHECK(bus::pump_until(watch, [&] { return knows(watch, 7001, 41); }));

		bus::Child hex({velactl, "send", "--id", "7002", "40", "61 62:63"});
		BUS_CHECK_EQ(hex.next_line(), std::string("sent event 40 (3 bytes) to 1 subscriber"));
		BUS_CHECK_EQ(hex.wait(), 0);
		BUS_CHECK_EQ(listener.next_line(), std::string("from 7002 event 40 len 3: 61 62 63"));

		// /tmp is the sandbox's own.
		std::string big(8192, '\x5a');
		int fd = open("/tmp/velactl-payload", O_WRONLY | O_CREAT | O_TRUNC, 0600);
		BUS_CHECK(fd >= 0 && write(fd, big.data(), big.size()) == ssize_t(big.size()));
		close(fd);
		bus::Child file({velactl, "send", "--id", "7003", "--file", "/tmp/velactl-payload", "41"});
		BUS_CHECK_EQ(file.wait(), 0);
		std::string line = listener.next_line();
		std::string want = "from 7003 event 41 len 8192:";
		for (int i = 0; i < 8192; i++)
			want += " 5a";
		BUS_CHECK(line == want);
		BUS_CHECK_EQ(listener.wait(), 0); // its count is reached

		big.push_back('x');
		fd = open("/tmp/velactl-payload", O_WRONLY | O_TRUNC);
		BUS_CHECK(fd >= 0 && write(fd, big.data(), big.size()) == ssize_t(big.size()));
		close(fd);
		bus::Child too_big({velactl, "send", "--file", "/tmp/velactl-payload", "41"});
		BUS_CHECK_EQ(too_big.wait(), 2);
		vela_destroy_handler(watch);
	});
}

TEST(Velactl, SubscribersShowsWhoListensToWhat)
{
	SKIP_WITHOUT_BUS();
	bus::run([] {
		vela_handler *watch = vela_create_handler(7900);
		BUS_CHECK(watch != nullptr);
		if (!watch)
			return;
		bus::Child listener({velactl, "listen", "--id", "7010", "--timeout", "20000", "338", "50"});
		BUS_CHECK(bus::pump_until(watch, [&] { return knows(watch, 7010, 338); }));
		vela_destroy_handler(watch); // answers no hello: it has no ids to give

		bus::Child show({velactl, "subscribers", "--id", "7011", "--wait", "500"});
		BUS_CHECK_EQ(show.wait(), 0);
		BUS_CHECK_EQ(show.rest(), std::string("handler 7010: 50 338\n"));

		bus::Child direct({velactl, "send", "--id", "7012", "--to", "7010", "338"});
		BUS_CHECK_EQ(direct.next_line(), std::string("sent event 338 (0 bytes) to 7010"));
		BUS_CHECK_EQ(listener.next_line(), std::string("from 7012 event 338 len 0:"));
	});
}

// Everything process 1 starts begins with SIGINT ignored; Ctrl-C still ends
// a listen, as a person expects.
TEST(Velactl, ListenStopsOnCtrlCThoughStartedWithItIgnored)
{
	SKIP_WITHOUT_BUS();
	bus::run([] {
		vela_handler *watch = vela_create_handler(7900);
		BUS_CHECK(watch != nullptr);
		if (!watch)
			return;
		pid_t pid = fork();
		if (pid == 0) {
			signal(SIGINT, SIG_IGN);
			execl(velactl.c_str(), "velactl", "listen", "--id", "7020", "40", (char *)nullptr);
			_exit(127);
		}
		BUS_CHECK(pid > 0);
		BUS_CHECK(bus::pump_until(watch, [&] { return knows(watch, 7020, 40); }));
		kill(pid, SIGINT); // ours, by its pid
		int status = -1;
		pid_t done = 0;
		for (int i = 0; i < 1500 && done == 0; i++) {
			done = waitpid(pid, &status, WNOHANG);
			if (done == 0)
				usleep(20000);
		}
		if (done != pid) {
			kill(pid, SIGKILL);
			waitpid(pid, &status, 0);
		}
		BUS_CHECK(done == pid);
		BUS_CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
		vela_destroy_handler(watch);
	});
}

} // namespace
