// The loop's timers against a model that walks the timer list as the loop
// promises to: newest first, reading the clock at each timer, freeing removed
// records as it reaches them. The clock is this binary's own: tuvo_get_us
// defined here takes the library's place, so every expiry is exact and the
// callbacks can make time pass while a pass runs. Runs in a sandbox: the
// loop's wake-up socket sits under /tmp.
#include <plinth/inet.h>
#include <plinth/time.h>

#include <sandbox/gtest.h>
#include <sandbox/sandbox.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

uint64_t g_now = 1000000000; // microseconds

} // namespace

extern "C" uint64_t tuvo_get_us(void)
{
	return g_now;
}

namespace {

void in_sandbox(const std::function<void()> &body)
{
	sandbox::Options options;
	options.timeout_seconds = 120;
	const sandbox::Result r = sandbox::run(options, [&] {
		body();
		fflush(stdout);
		_exit(testing::Test::HasFailure() ? 1 : 0);
		return 0;
	});
	EXPECT_TRUE(r.ok()) << r.describe();
}

// How long a call takes and whether a periodic timer removes itself on it,
// the same for the loop's callbacks and the model's.
uint64_t call_takes_us(int id, int call)
{
	return static_cast<uint64_t>((static_cast<unsigned>(id) * 31u + static_cast<unsigned>(call) * 7u) % 5u) * 700u;
}

bool removes_itself(int id, int call)
{
	return (static_cast<unsigned>(id) + static_cast<unsigned>(call)) % 7u == 0;
}

struct ModelTimer {
	int id;
	int mode;
	uint64_t interval_ms;
	uint64_t expire_us;
	bool removed;
	int victim; // an older timer its every call removes, or -1
	bool freed = false;
};

struct World {
	inet_handler *h = nullptr;
	int pair[2] = {-1, -1};
	std::vector<int> fired;	   // ids, in the order the loop called them, each
				   // followed by what removing its victim gave
	std::map<int, int> calls;  // calls so far, by id (the loop's side)
	std::map<int, int> mcalls; // the model's
	std::vector<ModelTimer> model; // newest last
	std::vector<std::unique_ptr<ModelTimer>> args; // what each callback is told
};
World *g;

void on_timer(void *arg)
{
	const auto *t = static_cast<const ModelTimer *>(arg);
	const int id = t->id;
	const int call = g->calls[id]++;
	g->fired.push_back(id);
	if (t->victim != -1)
		g->fired.push_back(inet_del_timer_core(g->h, t->victim));
	g_now += call_takes_us(id, call);
	if (t->mode == INET_TIMER_PERIODIC && removes_itself(id, call)) {
		EXPECT_EQ(inet_del_timer_core(g->h, id), 0);
	}
}

// A call as the model sees it, its victim's removal included.
void model_call(World &w, ModelTimer &t, std::vector<int> &out, uint64_t &clock)
{
	const int call = w.mcalls[t.id]++;
	out.push_back(t.id);
	if (t.victim != -1) {
		int r = -1;
		for (ModelTimer &v : w.model)
			if (v.id == t.victim && !v.freed) {
				v.removed = true;
				r = 0;
			}
		out.push_back(r);
	}
	clock += call_takes_us(t.id, call);
	if (t.mode == INET_TIMER_PERIODIC && removes_itself(t.id, call))
		t.removed = true;
}

// The walk over the model; returns the ids in calling order.
std::vector<int> model_pass(World &w)
{
	std::vector<int> out;
	uint64_t clock = g_now;
	const size_t n = w.model.size();
	for (size_t k = n; k-- > 0;) {
		ModelTimer &t = w.model[k];
		const uint64_t now = clock;
		if (t.removed) {
			t.freed = true;
		} else if (now < t.expire_us) {
			continue;
		} else if (t.mode == INET_TIMER_PERIODIC) {
			const uint64_t period = t.interval_ms * 1000;
			const uint64_t late = now - t.expire_us;
			const uint64_t count = late / period + 1;
			t.expire_us = now + period - late % period;
			for (uint64_t i = 0; i < count && !t.removed; i++)
				model_call(w, t, out, clock);
		} else {
			model_call(w, t, out, clock);
			t.freed = true;
		}
	}
	std::vector<ModelTimer> kept;
	for (const ModelTimer &t : w.model)
		if (!t.freed)
			kept.push_back(t);
	w.model = kept;
	return out;
}

// One iteration of the loop: the watched socket is always readable, and its
// callback asks the loop to end after this iteration.
void loop_pass(World &w)
{
	EXPECT_EQ(inet_start_loop_core(w.h), 0);
}

std::vector<int> listed(const World &w)
{
	std::vector<int> ids;
	for (list_link *l = w.h->timer_list.next; l != &w.h->timer_list; l = l->next)
		ids.push_back(list_entry(l, inet_timer, link)->id);
	return ids;
}

std::vector<int> model_listed(const World &w)
{
	std::vector<int> ids;
	for (auto it = w.model.rbegin(); it != w.model.rend(); ++it)
		ids.push_back(it->id);
	return ids;
}

std::string show(const std::vector<int> &v)
{
	std::string s;
	for (int id : v)
		s += std::to_string(id) + " ";
	return s;
}

} // namespace

TEST(InetTimerModel, RandomAddsRemovalsAndPassesMatchTheListWalk)
{
	SKIP_WITHOUT_SANDBOX();
	in_sandbox([] {
		World w;
		g = &w;
		w.h = inet_init_core(0, "model");
		ASSERT_NE(w.h, nullptr);
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, w.pair), 0);
		ASSERT_EQ(write(w.pair[1], "x", 1), 1);
		ASSERT_GE(inet_add_socket_core(
				  w.h, w.pair[0], [](int) { inet_stop_loop_core(g->h); }, nullptr, nullptr),
			  0);

		// The loop reads this binary's clock: a timer of 1 ms stays put
		// while the clock stands still.
		auto add = [&](uint64_t ms, int mode, int victim = -1) {
			w.args.push_back(
				std::make_unique<ModelTimer>(ModelTimer{-1, mode, ms, 0, false, victim}));
			const int id = inet_add_high_precision_timer_core(w.h, on_timer, w.args.back().get(),
									  ms, mode);
			w.args.back()->id = id;
			w.model.push_back({id, mode, ms, g_now + ms * 1000, false, victim});
			return id;
		};
		add(1, INET_TIMER_ONCE);
		loop_pass(w);
		ASSERT_TRUE(w.fired.empty()) << "the loop does not read the test's clock";
		g_now += 1000;
		loop_pass(w);
		ASSERT_EQ(w.fired.size(), 1u);
		w.model.clear();
		w.fired.clear();
		w.calls.clear();

		std::mt19937 rng(20270104);
		std::set<int> gone; // ids of freed records
		size_t passes = 0, fires = 0, removals = 0;
		for (int step = 0; step < 20000; step++) {
			const unsigned what = rng() % 10;
			if (what < 4 || w.model.empty()) {
				// Now and then a burst due together, which the loop may
				// run by walking its list rather than from its queue.
				const int n = rng() % 40 == 0 ? 50 + static_cast<int>(rng() % 200) : 1;
				for (int i = 0; i < n; i++) {
					const uint64_t ms = 1 + rng() % (n > 1 ? 3 : 20);
					const int mode = rng() % 3 == 0 ? INET_TIMER_PERIODIC : INET_TIMER_ONCE;
					const int victim = !w.model.empty() && rng() % 4 == 0
								   ? w.model[rng() % w.model.size()].id
								   : -1;
					const int id = add(ms, mode, victim);
					ASSERT_GE(id, 0);
					for (size_t k = 0; k + 1 < w.model.size(); k++)
						ASSERT_NE(w.model[k].id, id) << "id drawn twice in one list";
					gone.erase(id);
				}
			} else if (what < 6) {
				ModelTimer &t = w.model[rng() % w.model.size()];
				ASSERT_EQ(inet_del_timer_core(w.h, t.id), 0) << "step " << step;
				t.removed = true;
				removals++;
			} else if (what == 6 && !gone.empty()) {
				auto it = gone.begin();
				std::advance(it, static_cast<long>(rng() % gone.size()));
				ASSERT_EQ(inet_del_timer_core(w.h, *it), -1) << "freed id " << *it;
			} else {
				g_now += rng() % 8000;
				w.fired.clear();
				const std::vector<int> before = model_listed(w);
				const std::vector<int> want = model_pass(w);
				loop_pass(w);
				ASSERT_EQ(show(w.fired), show(want)) << "pass at step " << step;
				ASSERT_EQ(show(listed(w)), show(model_listed(w))) << "list after step " << step;
				const std::vector<int> now_listed = model_listed(w);
				for (int id : before)
					if (std::find(now_listed.begin(), now_listed.end(), id) == now_listed.end())
						gone.insert(id);
				passes++;
				fires += want.size();
			}
		}
		printf("%zu passes, %zu calls, %zu removals, %zu timers left\n", passes, fires, removals,
		       w.model.size());
		EXPECT_GT(fires, 1000u);
	});
}
