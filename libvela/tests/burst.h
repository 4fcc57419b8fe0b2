// A crowd of handlers, each in a process of its own, that join the network in
// the same instant. Each attaches one event and reports the moment it knows
// every other member of the crowd as a subscriber of it. Header-only, so the
// guest tests of the kernel module use it as well as the namespace tests.
#pragma once

#include <vela/vela.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace burst {

inline double now_ms()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

inline bool subscribes(vela_handler *h, uint32_t id, uint32_t event)
{
	uint32_t events[64];
	int n = vela_subscriber_events(h, id, events, 64);
	return n > 0 && std::find(events, events + std::min(n, 64), event) != events + std::min(n, 64);
}

// How many of the ids first .. first + n - 1, other than h's own, h knows as
// subscribers of event.
inline int known(vela_handler *h, uint32_t first, int n, uint32_t event)
{
	int k = 0;
	for (int i = 0; i < n; i++)
		if (first + i != vela_handler_id(h) && subscribes(h, first + i, event))
			k++;
	return k;
}

// In a member: where its callback says from whom it heard the event.
inline int member_report = -1;

inline int heard(vela_handler *h, const void *, uint32_t, uint32_t sender)
{
	dprintf(member_report, "%u heard %u\n", vela_handler_id(h), sender);
	return 0;
}

struct Outcome {
	int created = 0;         // members whose handler came up
	int complete = 0;        // members that knew all the others in time
	double slowest_ms = -1;  // from the release to the last member that knew all
	double median_ms = -1;
	std::vector<std::string> failures; // lines of members that did not come up
	std::vector<std::string> waiting;  // of members that waited long: whom they missed
};

class Crowd {
public:
	// Forks n members with ids first .. first + n - 1; they wait for release().
	Crowd(int n, uint32_t first, uint32_t event) : n_(n), first_(first), event_(event)
	{
		int go[2], quit[2], report[2];
		if (pipe2(go, O_CLOEXEC) || pipe2(quit, O_CLOEXEC) || pipe2(report, O_CLOEXEC))
			return;
		std::fflush(stdout);
		for (int i = 0; i < n; i++) {
			pid_t pid = fork();
			if (pid == 0) {
				close(go[1]);
				close(quit[1]);
				close(report[0]);
				member(first + i, go[0], quit[0], report[1]);
			}
			if (pid > 0)
				pids_.push_back(pid);
		}
		close(go[0]);
		close(quit[0]);
		close(report[1]);
		go_ = go[1];
		quit_ = quit[1];
		report_ = report[0];
	}

	~Crowd() { end(); }
	Crowd(const Crowd &) = delete;
	Crowd &operator=(const Crowd &) = delete;

	int forked() const { return int(pids_.size()); }

	// Lets every member go at once and waits up to limit_ms for all to know
	// all. `meanwhile` runs every few milliseconds (to pump a handler of the
	// caller's own) until it returns true.
	template <typename F> Outcome release(double limit_ms, F meanwhile)
	{
		t0_ = now_ms();
		close(go_); // every member's read returns at once
		go_ = -1;
		bool caller_done = false;
		while (now_ms() - t0_ < limit_ms &&
		       (times_.size() + out_.failures.size() < pids_.size() || !caller_done)) {
			read_reports(10);
			if (!caller_done)
				caller_done = meanwhile();
		}
		Outcome out = out_;
		std::vector<double> times = times_;
		out.complete = int(times.size());
		std::sort(times.begin(), times.end());
		if (!times.empty()) {
			out.slowest_ms = times.back();
			out.median_ms = times[times.size() / 2];
		}
		return out;
	}

	// How many members have heard the event from `sender`, waiting up to
	// limit_ms for all of them.
	int wait_heard(uint32_t sender, double limit_ms)
	{
		double start = now_ms();
		while (heard_count(sender) < int(pids_.size()) && now_ms() - start < limit_ms)
			read_reports(10);
		return heard_count(sender);
	}

	double since_release_ms() const { return now_ms() - t0_; }

	// Tells the members to leave and waits for them; those that do not end
	// within the limit are killed, each by its pid. The number that exited 0.
	int end(double limit_ms = 30000)
	{
		if (go_ >= 0)
			close(go_);
		if (quit_ >= 0)
			close(quit_);
		go_ = quit_ = -1;
		int clean = 0;
		double start = now_ms();
		while (!pids_.empty()) {
			for (size_t i = 0; i < pids_.size();) {
				int status = 0;
				if (waitpid(pids_[i], &status, WNOHANG) == pids_[i]) {
					clean += WIFEXITED(status) && WEXITSTATUS(status) == 0;
					pids_.erase(pids_.begin() + long(i));
				} else {
					i++;
				}
			}
			if (pids_.empty())
				break;
			if (now_ms() - start > limit_ms) {
				for (pid_t pid : pids_) {
					kill(pid, SIGKILL);
					waitpid(pid, nullptr, 0);
				}
				pids_.clear();
				break;
			}
			usleep(5000);
		}
		if (report_ >= 0)
			close(report_);
		report_ = -1;
		return clean;
	}

private:
	void read_reports(int timeout_ms)
	{
		pollfd p{report_, POLLIN, 0};
		if (poll(&p, 1, timeout_ms) > 0) {
			char buf[4096];
			ssize_t got = read(report_, buf, sizeof(buf));
			if (got > 0)
				buffered_.append(buf, size_t(got));
		}
		for (size_t nl; (nl = buffered_.find('\n')) != std::string::npos;) {
			std::string line = buffered_.substr(0, nl);
			buffered_.erase(0, nl + 1);
			unsigned id = 0, from = 0;
			double at = 0;
			if (std::sscanf(line.c_str(), "%u knew all at %lf", &id, &at) == 2)
				times_.push_back(at - t0_);
			else if (std::sscanf(line.c_str(), "%u heard %u", &id, &from) == 2)
				heard_.push_back({id, from});
			else if (line.find(" up") != std::string::npos)
				out_.created++;
			else if (line.find(" still missing") != std::string::npos)
				out_.waiting.push_back(line);
			else
				out_.failures.push_back(line);
		}
	}

	int heard_count(uint32_t sender) const
	{
		std::vector<uint32_t> ids;
		for (auto &[id, from] : heard_)
			if (from == sender)
				ids.push_back(id);
		std::sort(ids.begin(), ids.end());
		return int(std::unique(ids.begin(), ids.end()) - ids.begin());
	}

	[[noreturn]] void member(uint32_t id, int go, int quit, int report)
	{
		member_report = report;
		char c;
		while (read(go, &c, 1) < 0 && errno == EINTR) {
		}
		vela_handler *h = vela_create_handler(id);
		if (!h) {
			dprintf(report, "%u create failed: errno %d\n", id, errno);
			_exit(1);
		}
		vela_attach_event(h, event_, heard);
		dprintf(report, "%u up\n", id);
		bool told = false;
		// Never longer than the slowest test could need: it ends by itself.
		double end = now_ms() + 300000, look = now_ms() + 20000;
		for (;;) {
			if (!told && now_ms() > look) {
				report_missing(h, id, report);
				look = end;
			}
			if (!told && known(h, first_, n_, event_) == n_ - 1) {
				dprintf(report, "%u knew all at %.3f\n", id, now_ms());
				told = true;
			}
			pollfd p[2] = {{vela_get_sockfd(h), POLLIN, 0}, {quit, POLLIN, 0}};
			poll(p, 2, 100);
			if (p[1].revents || now_ms() > end)
				break;
			if (p[0].revents & POLLIN)
				vela_receive(h);
		}
		vela_destroy_handler(h);
		_exit(told ? 0 : 2);
	}

	// Who a member that has waited long does not know yet (read by release()).
	void report_missing(vela_handler *h, uint32_t id, int report)
	{
		std::string missing;
		for (int i = 0; i < n_; i++)
			if (first_ + i != id && !subscribes(h, first_ + i, event_))
				missing += " " + std::to_string(first_ + i);
		dprintf(report, "%u still missing%s\n", id, missing.c_str());
	}

	int n_;
	uint32_t first_;
	uint32_t event_;
	std::vector<pid_t> pids_;
	int go_ = -1, quit_ = -1, report_ = -1;
	double t0_ = 0;
	std::string buffered_;
	Outcome out_;
	std::vector<double> times_;
	std::vector<std::pair<uint32_t, uint32_t>> heard_; // (member, sender)
};

} // namespace burst
