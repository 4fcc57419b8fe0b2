// Regular checks, recovery modules and the stream watch: the handlers of 61,
// 69, 70 and 71, the dispatcher, and the periodic checks called tick by tick.
// Entries of kind 3 (report) show that a check ran: they append a line to the
// sandbox's /tmp/exception_file.
#include "supervision_fixture.h"

#include <climits>

namespace {

using namespace sup;

constexpr char kExceptionFile[] = "/tmp/exception_file";

// "code,0,0" for each report since the last call.
std::vector<std::string> reports()
{
	auto lines = exception_lines(kExceptionFile, 0, time(nullptr));
	unlink(kExceptionFile);
	return lines;
}

using Lines = std::vector<std::string>;

int raise71(int32_t code, int32_t raise, std::string_view name = "")
{
	auto p = exception_payload(code, raise, name);
	return exception_handler(nullptr, p.data(), p.size(), 0);
}

int reply69(int32_t code, int32_t raise = 0, std::string_view name = "")
{
	auto p = exception_payload(code, raise, name);
	return module_reply_handler(nullptr, p.data(), p.size(), 0);
}

int registration(const Registration &r)
{
	auto p = payload(r);
	return recovery_register_handler(nullptr, p.data(), p.size(), 0);
}

int stream(int32_t mask)
{
	auto p = stream_payload(mask);
	return stream_state_handler(nullptr, p.data(), p.size(), 0);
}

int tick_stream()
{
	const char *slot = nullptr;
	int code = check_stream(&slot);
	EXPECT_EQ(slot, nullptr);
	return code;
}

int tick_modules()
{
	const char *slot = nullptr;
	int code = check_module_heartbeat(&slot);
	EXPECT_EQ(slot, nullptr);
	return code;
}

// What fn prints.
template <class F> std::string printed(F fn)
{
	Capture cap;
	cap.start();
	fn();
	return cap.text();
}

TEST(CheckHandlers, RefuseEveryLengthButTheirOwn)
{
	SKIP_WITHOUT_SANDBOX();
	const struct {
		const char *event;
		vela_event_cb handler;
		uint32_t size;
	} cases[] = {
		{"61", stream_state_handler, 8},
		{"69", module_reply_handler, 72},
		{"70", recovery_register_handler, 84},
		{"71", exception_handler, 72},
	};
	contained([&] {
		std::vector<unsigned char> zeros(128, 0);
		for (const auto &c : cases) {
			for (uint32_t len : {c.size - 1, c.size + 1, 0u}) {
				int r = 0;
				std::string text =
					printed([&] { r = c.handler(nullptr, zeros.data(), len, 0); });
				EXPECT_EQ(r, -1) << c.event << " len " << len;
				EXPECT_EQ(text, "Monitor: receive invalid msg.\n") << c.event << " len " << len;
			}
			int r = 0;
			std::string text = printed([&] { r = c.handler(nullptr, nullptr, c.size, 0); });
			EXPECT_EQ(r, -1) << c.event << " without payload";
			EXPECT_EQ(text, "Monitor: receive invalid msg.\n") << c.event;
			// All zeros at the right length: accepted (70 only says the
			// zero code and kind are invalid).
			text = printed([&] { r = c.handler(nullptr, zeros.data(), c.size, 0); });
			EXPECT_EQ(r, 0) << c.event;
			EXPECT_EQ(text, std::string(c.event) == "70"
						? "Monitor: regular check handle add error, invalid arg.\n"
						: "")
				<< c.event;
		}
		EXPECT_EQ(reports(), Lines{});
	});
}

TEST(RegularChecks, DefaultEntriesAreThereFromTheStart)
{
	SKIP_WITHOUT_SANDBOX();
	contained([] {
		regular_checks_init();
		const std::string already = "Monitor: regular check handle add error, already add.\n";
		const struct {
			int code, kind;
			bool present;
		} cases[] = {
			{108, 1, true}, {107, 1, true}, {109, 1, true}, {119, 5, true},
			{118, 5, true}, {118, 1, false}, {119, 6, false}, {110, 1, false},
		};
		for (const auto &c : cases)
			EXPECT_EQ(printed([&] { add_regular_check(c.code, c.kind); }),
				  c.present ? already : "")
				<< c.code << "," << c.kind;
	});
}

TEST(RegularChecks, RegisterOnceRunAndUnregister)
{
	SKIP_WITHOUT_SANDBOX();
	contained([] {
		EXPECT_EQ(printed([] { EXPECT_EQ(run_regular_check(0, "x"), -1); }),
			  "Monitor: regular check handle add error, invalid arg.\n");
		// No entry: nothing runs, -1 to the sender.
		EXPECT_EQ(raise71(150, 1), -1);
		EXPECT_EQ(reports(), Lines{});

		EXPECT_EQ(registration({.code = 150, .kind = ACTION_REPORT}), 0);
		run_regular_check(150, nullptr);
		EXPECT_EQ(reports(), Lines{"150,0,0"});

		// Twice: still one entry.
		EXPECT_EQ(printed([] { registration({.code = 150, .kind = ACTION_REPORT}); }),
			  "Monitor: regular check handle add error, already add.\n");
		run_regular_check(150, nullptr);
		EXPECT_EQ(reports(), Lines{"150,0,0"});

		// A kind without an action is kept but never runs.
		registration({.code = 150, .kind = 4});
		run_regular_check(150, nullptr);
		EXPECT_EQ(reports(), Lines{"150,0,0"});

		// Raised by message, from 71 and from 69; raise 0 on 71 does nothing.
		raise71(150, 1, "cam");
		reply69(150, 7);
		EXPECT_EQ(raise71(150, 0), 0);
		EXPECT_EQ(reports(), (Lines{"150,0,0", "150,0,0"}));

		// Unregistered by code and kind: the kind-4 entry stays and never runs.
		registration({.code = 150, .kind = ACTION_REPORT, .unregister = 1});
		EXPECT_EQ(run_regular_check(150, nullptr), -1);
		EXPECT_EQ(reports(), Lines{});

		// Unregistering one kind of a code leaves its other kinds.
		registration({.code = 151, .kind = ACTION_REPORT});
		registration({.code = 151, .kind = ACTION_REBOOT_DAILY});
		EXPECT_EQ(printed([] { registration({.code = 151}); }),
			  "Monitor: regular check handle add error, invalid arg.\n");
		EXPECT_EQ(printed([] { registration({.kind = 3}); }),
			  "Monitor: regular check handle add error, invalid arg.\n");
		registration({.code = 151, .kind = ACTION_REBOOT_DAILY, .unregister = 1});
		run_regular_check(151, nullptr);
		EXPECT_EQ(reports(), Lines{"151,0,0"});
	});
}

// The camera application is confirmed, so the stream watch runs.
void camera_running()
{
	announce({.name = CAMERA_APP_NAME, .action = kStartDone, .pid = 4242});
}

// Ticks until the watch reports something, at most limit ticks; the tick
// on which it did (0 for none) and the code.
std::pair<int, int> first_stream_exception(int limit)
{
	for (int tick = 1; tick <= limit; tick++)
		if (int code = tick_stream())
			return {tick, code};
	return {0, 0};
}

TEST(StreamWatch, ExceptionAfter180SecondsWithoutBothStreams)
{
	SKIP_WITHOUT_SANDBOX();
	struct Case {
		const char *what;
		std::vector<int32_t> before;  // reports before 20 ticks
		std::vector<int32_t> after;   // reports after them
		int tick;                     // first exception, counted from the reports after
		int code;
	} cases[] = {
		// The first report of any mask completes the period that the
		// initial masks stand for, and starts the watch.
		{"nothing after the first report", {}, {0}, 37, NO_MAIN_STREAM_EXCEPTION},
		{"main, then sub", {3}, {1, 2}, 37, NO_MAIN_STREAM_EXCEPTION},
		{"sub, then main", {3}, {2, 1}, 37, NO_MAIN_STREAM_EXCEPTION},
		{"both at once", {3}, {3}, 37, NO_MAIN_STREAM_EXCEPTION},
		{"main only", {3}, {1}, 17, NO_SUB_STREAM_EXCEPTION},
		{"sub only", {3}, {2}, 17, NO_MAIN_STREAM_EXCEPTION},
		{"main over two reports, then sub", {3, 1}, {1, 2}, 37, NO_MAIN_STREAM_EXCEPTION},
		{"mask 0 completes nothing", {3}, {0, 0}, 17, NO_MAIN_STREAM_EXCEPTION},
		{"higher bits do not count", {3}, {4, 12}, 17, NO_MAIN_STREAM_EXCEPTION},
		{"stop", {3}, {-1, 3, 1}, 0, 0},
	};
	for (const Case &c : cases) {
		contained([&] {
			camera_running();
			for (int32_t m : c.before)
				EXPECT_EQ(stream(m), 0) << c.what;
			for (int tick = 0; tick < 20; tick++)
				ASSERT_EQ(tick_stream(), 0) << c.what;
			std::string text = printed([&] {
				for (int32_t m : c.after)
					EXPECT_EQ(stream(m), 0) << c.what;
			});
			auto [tick, code] = first_stream_exception(60);
			EXPECT_EQ(tick, c.tick) << c.what;
			EXPECT_EQ(code, c.code) << c.what;
			if (code) {
				// Again on every tick: the exception resets nothing.
				EXPECT_EQ(tick_stream(), code) << c.what;
			}
			EXPECT_EQ(text, c.after.front() == -1 ? "Monitor: receive msg stop check stream.\n"
							       : "")
				<< c.what;
		});
	}
}

TEST(StreamWatch, QuietWithoutCameraOrBeforeTheFirstReport)
{
	SKIP_WITHOUT_SANDBOX();
	contained([] {
		// No camera application pid: no watch, whatever the reports.
		stream(0);
		EXPECT_EQ(first_stream_exception(60).first, 0);
	});
	contained([] {
		camera_running();
		// The initial masks hold both streams: never an exception.
		EXPECT_EQ(first_stream_exception(100).first, 0);
		// A refused mask changes nothing; the next valid one starts the watch.
		for (int32_t bad : {-2, INT_MIN}) {
			EXPECT_EQ(printed([&] { EXPECT_EQ(stream(bad), -1); }),
				  "Monitor: receive invalid msg.\n");
		}
		EXPECT_EQ(first_stream_exception(100).first, 0);
		stream(1);
		EXPECT_EQ(first_stream_exception(100), std::make_pair(37, NO_MAIN_STREAM_EXCEPTION));
	});
}

TEST(Modules, WithoutAQueryNoCounterAdvances)
{
	SKIP_WITHOUT_SANDBOX();
	contained([] {
		// No handler: the query cannot be sent.
		registration({.code = 160, .module = 1, .limit = 1, .owner = "cam"});
		for (int tick = 0; tick < 30; tick++)
			ASSERT_EQ(tick_modules(), 0);
	});
}

TEST(Modules, ReportedOnceAfterLimitPlusOneUnansweredQueries)
{
	SKIP_WITHOUT_BUS();
	const struct {
		int32_t limit;
		int reported_after;
	} cases[] = {{0, 25}, {-3, 25}, {1, 2}, {5, 6}};
	for (const auto &c : cases) {
		contained([&] {
			Bus b;
			EXPECT_EQ(tick_modules(), 0);
			EXPECT_EQ(b.listener.next_line(200), "") << "no module, no query";

			registration({.code = 161, .module = 1, .limit = c.limit, .owner = "cam"});
			for (int round = 0; round < 2; round++) {
				for (int tick = 1; tick < c.reported_after; tick++)
					ASSERT_EQ(tick_modules(), 0) << c.limit << " tick " << tick;
				EXPECT_EQ(tick_modules(), 161) << c.limit;
				for (int tick = 0; tick < 5; tick++)
					EXPECT_EQ(tick_modules(), 0) << c.limit << ": reported once";
				// A reply starts the count again.
				EXPECT_EQ(reply69(161), 0);
			}
			EXPECT_EQ(b.listener.next_line(), "68 from 5000 len 0 ");
		});
	}
}

TEST(Modules, ReplyClearsEveryOwnerOfItsCode)
{
	SKIP_WITHOUT_BUS();
	contained([] {
		Bus b;
		registration({.code = 162, .module = 1, .limit = 2, .owner = "a"});
		registration({.code = 162, .module = 1, .limit = 2, .owner = "b"});
		registration({.code = 163, .module = 1, .limit = 2, .owner = "a"});
		tick_modules();
		tick_modules();
		reply69(162);
		// 163 has missed three; both 162 only one.
		Lines got;
		for (int tick = 0; tick < 3; tick++)
			got.push_back(std::to_string(tick_modules()));
		EXPECT_EQ(got, (Lines{"163", "0", "162"})) << "the newest 162 (owner b) comes first";
		EXPECT_EQ(tick_modules(), 162) << "then the other owner's";
		EXPECT_EQ(tick_modules(), 0);
	});
}

TEST(Modules, RegistrationsByCodeAndOwner)
{
	SKIP_WITHOUT_BUS();
	contained([] {
		Bus b;
		const std::string again = "Monitor: register_auto_recovery_module, module already registered.\n";
		registration({.code = 164, .module = 1, .limit = 5, .owner = "cam"});
		// The same code and owner: one entry; a new non-zero limit is taken,
		// limit 0 keeps it.
		EXPECT_EQ(printed([] { registration({.code = 164, .module = 1, .limit = 2, .owner = "cam"}); }),
			  again + "Monitor: regular check handle add error, invalid arg.\n");
		EXPECT_EQ(printed([] { registration({.code = 164, .module = 1, .owner = "cam"}); }),
			  again + "Monitor: regular check handle add error, invalid arg.\n");
		// Code 0 registers no module.
		EXPECT_EQ(printed([] { registration({.module = 1, .limit = 1, .owner = "cam"}); }),
			  "Monitor: regular check handle add error, invalid arg.\n"
			  "Monitor: regular check handle add error, invalid arg.\n");
		// No owner means the camera application.
		registration({.code = 165, .module = 1, .limit = 1});
		registration({.code = 165, .module = 1, .limit = 1, .unregister = 1, .owner = "cam"});
		EXPECT_EQ(tick_modules(), 0);
		EXPECT_EQ(tick_modules(), 165) << "another owner's unregistration left it";
		registration({.code = 165, .module = 1, .unregister = 1, .owner = "TUVO"});
		EXPECT_EQ(tick_modules(), 164) << "limit 2";
		registration({.code = 164, .module = 1, .unregister = 1, .owner = "cam"});
		reply69(165);
		// An owner that fills its 64 bytes is read as its first 63.
		registration({.code = 166, .module = 1, .limit = 1, .owner = std::string(64, 'o')});
		registration({.code = 166, .module = 1, .unregister = 1, .owner = std::string(63, 'o')});
		for (int tick = 0; tick < 30; tick++)
			ASSERT_EQ(tick_modules(), 0) << "nothing left";
	});
}

} // namespace
