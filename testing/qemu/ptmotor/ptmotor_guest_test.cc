// ptmotor.ko in the guest, against the simulated chip: loading and
// unloading, the command entry checks and the configuration record. Every
// register frame goes through the kernel's SPI core and lands, time-stamped,
// in the simulator's frame log. Each test loads both modules afresh.
#include "guest.h"

#include <sys/mman.h>

namespace {

using namespace guest;

// ---- load and unload ----------------------------------------------------

// The enable line's drives since load: level and time.
std::vector<std::pair<uint64_t, int>> gpio_log()
{
	std::vector<std::pair<uint64_t, int>> out;
	std::istringstream in(slurp(kSim + "gpio"));
	uint64_t ns;
	int level;
	// Each record is a time in nanoseconds and a level. Extraction stops at the first pair that
	// does not parse, so an empty log gives an empty vector, which the callers read as a line that
	// was never driven.
	while (in >> ns >> level)
		out.push_back({ns, level});
	return out;
}

// These are plain tests without a fixture because every case loads the two modules with arguments
// of its own. In all five cases the driver must load and create its device; what differs is
// whether the enable line gets a pulse.
TEST(Load, ResetPulseOnlyWithAnEnableLine)
{
	struct Case {
		const char *name, *sim_args, *driver_args;
		bool pulse;
		const char *log;	// a line the load logs, or ""
	};
	const Case cases[] = {
		{"line 400", "", "GPIO_ENABLE_TMI8150B=400", true, ""},
		{"no line configured", "", "", false, ""},
		{"number 512 and above", "", "GPIO_ENABLE_TMI8150B=512", false, ""},
		{"a line nobody provides", "gpio_base=-1", "GPIO_ENABLE_TMI8150B=400", false,
		 "gpio_init request GPIO400,reset_pin fail"},
		{"a line that cannot drive", "gpio_refuse_output=1", "GPIO_ENABLE_TMI8150B=400",
		 false, "GPIO400 refused to be an output: -5"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// Opened before the modules go in, so that the lines logged during the load are among
		// those it searches.
		Kmsg kmsg;
		// The simulator goes in first, since it supplies the SPI controller and device that the
		// driver looks for while it loads.
		ASSERT_EQ(sh(std::string("insmod /lib/modules/tmi8150b_sim.ko ") + c.sim_args), 0);
		EXPECT_EQ(sh(std::string("insmod /lib/modules/ptmotor.ko ") + c.driver_args), 0);
		EXPECT_EQ(access("/dev/motor", F_OK), 0);
		EXPECT_TRUE(kmsg.mentions("tmi8510b_init ")) << "no done line";
		if (*c.log) {
			EXPECT_TRUE(kmsg.mentions(c.log)) << c.log;
		}
		// Mode 0, 8 bits, 3 MHz were applied through the core's setup.
		std::string s = slurp(kSim + "state");
		EXPECT_NE(s.find("mode=0 bits=8 hz=3000000"), std::string::npos) << s;

		auto g = gpio_log();
		if (c.pulse) {
			// Driven 0 as an output, then the pulse: 0, 200-300 us, 1.
			ASSERT_GE(g.size(), 2u);
			// The pulse is judged by the last two entries, as setting the line to output logs an
			// earlier 0 of its own. The final entry must be the 1 that ends the pulse and the one
			// before it the 0 that began it.
			EXPECT_EQ(g.back().second, 1);
			EXPECT_EQ(g[g.size() - 2].second, 0);
			// Times are in nanoseconds: the low phase must last at least 200000, which is 200 us,
			// and stay under 100 ms.
			uint64_t low = g.back().first - g[g.size() - 2].first;
			EXPECT_GE(low, 200000u);
			EXPECT_LT(low, 100000000u) << "a TCG guest is slow, but not that slow";
			EXPECT_EQ(sim_state("enable", "requested"), "1");
		} else {
			EXPECT_TRUE(g.empty());
			EXPECT_NE(sim_state("enable", "requested"), "1");
		}
		// The driver leaves before the simulator, because a line it has requested pins the
		// simulator's module. The simulator's state can then still be read to see that the line
		// was given back.
		EXPECT_EQ(sh("rmmod ptmotor"), 0);
		EXPECT_NE(sim_state("enable", "requested"), "1") << "the line is freed at unload";
		EXPECT_EQ(sh("rmmod tmi8150b_sim"), 0);
	}
}

// A load that fails must leave nothing behind: no device node, no module entry and no level driven
// on the enable line. The simulator is then the one module left to remove.
TEST(Load, FailsWithoutItsDevice)
{
	struct Case {
		const char *name, *sim_args, *driver_args, *log;
	};
	const Case cases[] = {
		{"no controller", "", "BUS_NUM=7", "spi_busnum_to_master(7) returned NULL"},
		{"no device at the chip select", "chip_select=1", "csn=0",
		 "chipselect 0 has not been used"},
		// Without any device the controller cannot be found on newer kernels.
		{"no device on the bus", "declare=0", "", "spi_busnum_to_master(0) returned NULL"},
		{"set-up refused", "refuse_setup=1", "GPIO_ENABLE_TMI8150B=400", "setup device fail"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Kmsg kmsg;
		ASSERT_EQ(sh(std::string("insmod /lib/modules/tmi8150b_sim.ko ") + c.sim_args), 0);
		EXPECT_NE(sh(std::string("insmod /lib/modules/ptmotor.ko ") + c.driver_args), 0);
		EXPECT_TRUE(kmsg.has(c.log));
		EXPECT_NE(access("/dev/motor", F_OK), 0);
		EXPECT_NE(access("/sys/module/ptmotor", F_OK), 0);
		EXPECT_TRUE(gpio_log().empty());
		EXPECT_EQ(sh("rmmod tmi8150b_sim"), 0);
	}
	// Only the low 16 bits of the bus number select the controller.
	ASSERT_EQ(sh("insmod /lib/modules/tmi8150b_sim.ko"), 0);
	// 65536 is 0x10000, whose low 16 bits are 0, so the driver finds the simulator on bus 0.
	EXPECT_EQ(sh("insmod /lib/modules/ptmotor.ko BUS_NUM=65536"), 0);
	EXPECT_EQ(sh("rmmod ptmotor"), 0);
	EXPECT_EQ(sh("rmmod tmi8150b_sim"), 0);
}

// Bit 0 of CS_CHANGE goes on the last transfer of every message, reads and
// writes alike; the other bits count for nothing.
TEST_F(Loaded, CsChangeTakesBitZero)
{
	const struct {
		const char *value;
		int cs;
	} cases[] = {{"0", 0}, {"1", 1}, {"2", 0}, {"3", 1}};
	// The values 2 and 3 separate bit 0 from a plain test for non-zero: 2 is binary 10 and gives
	// 0, 3 is binary 11 and gives 1.
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string("CS_CHANGE=") + c.value);
		// CS_CHANGE is given when the module is loaded, so each value needs a fresh load in place
		// of the fixture's.
		Unload();
		Load("", std::string("CS_CHANGE=") + c.value);
		// A fatal assertion inside a helper returns from that helper alone, so the test has to
		// look for one itself before it goes on.
		ASSERT_FALSE(HasFatalFailure());
		motor_config cfg = test_config();
		// Without chip init the IR-cut command below would be refused with -EINVAL and no frame
		// would reach the log.
		ASSERT_EQ(dev().call(MOTOR_IOC_CHIP_INIT, &cfg), 0);
		// No pulse for state 2, but the closing check reads and writes.
		EXPECT_EQ(dev().value(MOTOR_IOC_IRCUT, 2), -EPERM);
		int reads = 0, writes = 0;
		for (const Frame &f : frames()) {
			reads += f.op == "R";
			writes += f.op == "W";
			EXPECT_EQ(f.cs, c.cs) << f.op << " " << f.addr;
		}
		// The loop above would also pass on an empty log; these two checks make sure both kinds of
		// transfer were seen.
		EXPECT_GT(reads, 0);
		EXPECT_GT(writes, 0);
	}
}

// A kick separates the two moves: the pan move was kicked and has to reach step 300 before rmmod
// returns, while the tilt move still sits in the queue and must be dropped without a start.
TEST_F(Ready, UnloadRunsKickedWorkToItsEndAndDropsTheRest)
{
	ASSERT_EQ(dev().move(0, 400, 300, false), 0);
	ASSERT_EQ(dev().move(1, 400, 300, false), 0);	// never kicked
	ASSERT_EQ(dev().kick(0), 0);
	ASSERT_TRUE(wait_for([] { return running(0); }));
	dev_.reset();
	EXPECT_EQ(sh("rmmod ptmotor"), 0);
	// With the driver gone, the result is read from the simulator, which stays loaded and keeps
	// its counters and frame log.
	EXPECT_FALSE(running(0));
	EXPECT_EQ(counter_pos(0), 300);
	// Compared in raw counter units, not steps, so that even a fraction of a step would show.
	EXPECT_EQ(counter_units(1), 0u);
	for (const Frame &f : frames())
		EXPECT_FALSE(f.is("W", reg(1, CTRL), 0x87)) << "tilt was started";
}

// 20 steps a second: 1000 steps would hold an unload for 50 s.
TEST_F(Ready, UnloadCutsKickedWorkShortAfterTenSeconds)
{
	Kmsg kmsg;
	// One kick covers the whole queue, so both moves count as kicked work. The first alone needs
	// 1000 / 20 = 50 s, and the second would start only after it.
	ASSERT_EQ(dev().move(0, 20, 1000, false), 0);
	ASSERT_EQ(dev().move(0, 20, 0, false), 0);
	ASSERT_EQ(dev().kick(0), 0);
	ASSERT_TRUE(wait_for([] { return running(0); }));
	dev_.reset();
	double t0 = now_s();
	EXPECT_EQ(sh("rmmod ptmotor"), 0);
	double took = now_s() - t0;
	printf("rmmod took %.2f s with a 50 s move kicked\n", took);
	EXPECT_GT(took, 9.0) << "kicked work had its time";
	EXPECT_LT(took, 25.0);
	EXPECT_FALSE(running(0));
	// Ten seconds at 20 steps a second come to about 200 steps, so the counter must lie past 100,
	// which shows the move was given time, and short of the target of 1000.
	int32_t at = counter_pos(0);
	EXPECT_GT(at, 100);
	EXPECT_LT(at, 1000) << "the move was cut short";
}

// ---- command entry ------------------------------------------------------

TEST_F(Loaded, EntryChecksRefuseInTheirOrder)
{
	Kmsg kmsg;
	motor_pos_info p;
	motor_move_arg m = {100, 10, 1};
	// The low byte of an ioctl number is the command and the next byte the magic. Each of these
	// values changes one of the two bytes and keeps the size and direction of a real command, so
	// that a refusal can be put down to that byte.
	const unsigned long dd_magic = (MOTOR_IOC_PAN_MOVE & ~0xFF00ul) | 0xDD00;
	const unsigned long nr31 = (MOTOR_IOC_GET_POS & ~0xFFul) | 31;
	const unsigned long nr25 = (MOTOR_IOC_GET_POS & ~0xFFul) | 25;
	EXPECT_EQ(dev().call(dd_magic, &m), -EINVAL);
	EXPECT_EQ(kmsg.count("not support Magic!"), 1);
	EXPECT_EQ(dev().call(nr31, &p), -EINVAL);
	EXPECT_EQ(kmsg.count("not support Command!"), 1);
	// The number of lines is compared here because a silent refusal has no text to search for.
	size_t before = kmsg.lines().size();
	EXPECT_EQ(dev().call(nr25, &p), -EINVAL);
	EXPECT_EQ(kmsg.lines().size(), before) << "number 25 is refused silently";

	// Motion before the record is loaded; the others pass the checks.
	EXPECT_EQ(dev().call(MOTOR_IOC_PAN_MOVE, &m), -EINVAL);
	EXPECT_EQ(dev().call(MOTOR_IOC_GET_POS, &p), -EINVAL);
	// One line for each of the two refused calls. The count is checked again after the two reads
	// below, which work without a loaded record and must not add a third.
	EXPECT_EQ(kmsg.count("not init motors"), 2);
	motor_zero_info z;
	EXPECT_EQ(dev().call(MOTOR_IOC_GET_ZERO, &z), 0);
	motor_config c;
	EXPECT_EQ(dev().call(MOTOR_IOC_GET_CONFIG, &c), 0);
	EXPECT_EQ(kmsg.count("not init motors"), 2);
	EXPECT_TRUE(frames().empty());
}

// Until the chip-init command has installed the register map, nothing that
// would reach the chip does: not motion, not the IR-cut from either side.
TEST_F(Loaded, NothingReachesTheChipBeforeChipInit)
{
	ASSERT_EQ(sh("insmod /lib/modules/ptmotor_ircut_caller.ko"), 0);
	Kmsg kmsg;
	motor_config c = test_config();
	// With the record loaded, the check for uninitialised motors passes, and the refusals below
	// come from the separate check for chip init.
	ASSERT_EQ(dev().call(MOTOR_IOC_LOAD_CONFIG, &c), 0);
	EXPECT_EQ(dev().move(0, 100, 10), -EINVAL);
	EXPECT_EQ(dev().move(1, 100, 10, false), -EINVAL);
	EXPECT_EQ(dev().stop(0), -EINVAL);
	EXPECT_EQ(dev().zero(1, 1, true), -EINVAL);
	// A kick succeeds even now and logs nothing, which is why five calls leave four log lines. The
	// empty frame log further down shows that it started nothing.
	EXPECT_EQ(dev().kick(0), 0);
	EXPECT_EQ(kmsg.count("[motor]_motor_move_ioctl chip not initialised"), 4);
	// State 2 gets -EINVAL here and -EPERM once the chip is initialised, so the chip check comes
	// before the check of the state.
	for (long state : {0, 1, 2}) {
		EXPECT_EQ(dev().value(MOTOR_IOC_IRCUT, state), -EINVAL);
		// The write succeeds whenever the number parses, whatever the driver answered; the answer
		// itself has to be read back from the same file.
		ASSERT_TRUE(put(kCaller, std::to_string(state)));
		EXPECT_EQ(slurp(kCaller), std::to_string(-EINVAL) + "\n");
	}
	EXPECT_TRUE(frames().empty());

	// After chip init the same exported call pulses, and refuses state 2.
	ASSERT_EQ(dev().call(MOTOR_IOC_CHIP_INIT, &c), 0);
	ASSERT_TRUE(put(kCaller, "1"));
	EXPECT_EQ(slurp(kCaller), "0\n");
	ASSERT_TRUE(put(kCaller, "2"));
	EXPECT_EQ(slurp(kCaller), "-1\n");
	int pulses = 0;
	for (const Frame &f : frames())
		pulses += f.is("W", IRCUT, 0x86);
	EXPECT_EQ(pulses, 1);
	// The calling module uses a symbol exported by ptmotor and so holds it loaded; it has to go
	// before ptmotor can be unloaded.
	EXPECT_EQ(sh("rmmod ptmotor_ircut_caller"), 0);
}

// ---- the configuration record -------------------------------------------

TEST_F(Loaded, ChipInitOnceWritesTheInitPairsAndMarksThem)
{
	motor_config a = test_config(), b = test_config();
	// The second record differs from the first in a limit and in an init value, so a copy taken by
	// mistake would show in the stored record.
	b.pan_spec.max_steps = 77;
	b.reg_spec.init_regs[0][1] = 0x11;
	ASSERT_EQ(dev().call(MOTOR_IOC_CHIP_INIT, &a), 0);
	auto f = frames();
	// Four init pairs and then the clearing of the IR-cut register.
	ASSERT_EQ(f.size(), 5u);
	const int want[5][2] = {{0x00, 0x40}, {0x30, 0x00}, {0x10, 0x07}, {0x20, 0x07}, {IRCUT, 0}};
	for (int i = 0; i < 5; i++) {
		EXPECT_TRUE(f[i].is("W", want[i][0], want[i][1])) << i;
		EXPECT_EQ(f[i].cs, 1) << "CS_CHANGE defaults to 1";
	}
	EXPECT_TRUE(same(dev().config(), as_initialised(a)));

	// Once: a second chip init and a second load copy nothing.
	clear_frames();
	// A repeated chip init still returns 0, so success does not tell a caller that its record was
	// taken.
	ASSERT_EQ(dev().call(MOTOR_IOC_CHIP_INIT, &b), 0);
	EXPECT_TRUE(frames().empty());
	EXPECT_TRUE(same(dev().config(), as_initialised(a)));
	// Chip init and load each keep their own "once": the record stored by chip init does not use
	// up the first load. That load replaces the whole record, including the marks chip init had
	// set in it.
	ASSERT_EQ(dev().call(MOTOR_IOC_LOAD_CONFIG, &b), 0);	// the first load: taken
	EXPECT_TRUE(same(dev().config(), b));
	motor_config c = test_config();
	ASSERT_EQ(dev().call(MOTOR_IOC_LOAD_CONFIG, &c), 0);
	EXPECT_TRUE(same(dev().config(), b));
}

// A failed pair write ends the list but not the command: chip init still returns 0 and still
// clears the IR-cut register as its last frame.
TEST_F(Loaded, InitPairsStopAtThirtyOrAtTheFirstFailedWrite)
{
	struct Case {
		const char *name;
		int32_t num;
		const char *fault;
		size_t pairs_written;
		bool first_fails;
	};
	const Case cases[] = {
		{"none", 0, "", 0, false},
		{"above thirty", 31, "", 30, false},
		{"negative", -5, "", 0, false},
		{"first write fails", 4, "fail 1", 0, true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// Chip init acts once per load, so each case needs freshly loaded modules.
		Unload();
		Load("", "");
		ASSERT_FALSE(HasFatalFailure());
		motor_config cfg = test_config();
		for (int i = 0; i < MOTOR_INIT_REGS; i++) {
			// Address and value both follow the index, so each frame shows which pair it came
			// from: pair 29, the last one allowed, is 0x6D with value 29.
			cfg.reg_spec.init_regs[i][0] = static_cast<uint8_t>(0x50 + i);
			cfg.reg_spec.init_regs[i][1] = static_cast<uint8_t>(i);
		}
		cfg.reg_spec.init_reg_num = c.num;
		// Set after the reload and just before chip init, so that the first transfer to fail is
		// the first init pair.
		if (*c.fault) {
			ASSERT_EQ(fault(c.fault), 0);
		}
		Kmsg kmsg;
		EXPECT_EQ(dev().call(MOTOR_IOC_CHIP_INIT, &cfg), 0);
		auto f = frames();
		// The written pairs, the IR-cut write and a failed frame if there is one: 30 + 1 + 0 = 31
		// for the clamped list, 0 + 1 + 1 = 2 when the first write fails.
		ASSERT_EQ(f.size(), c.pairs_written + 1 + c.first_fails);
		if (c.first_fails) {
			EXPECT_TRUE(f[0].is("FW", 0x50, 0));
		}
		for (size_t i = 0; i < c.pairs_written; i++)
			EXPECT_TRUE(f[i].is("W", 0x50 + static_cast<int>(i), static_cast<int>(i))) << i;
		EXPECT_TRUE(f.back().is("W", IRCUT, 0)) << "the IR-cut register is cleared last";
		EXPECT_EQ(kmsg.mentions("clamped to 30"), c.num > 30);
	}
}

// Each case spoils a valid record in one respect and hands it to both commands that take a record.
// Both must refuse it, name the field and value in the log, and leave the stored record alone.
TEST_F(Loaded, UnusableRecordsAreRefusedAndLeaveTheStoredOne)
{
	struct Case {
		const char *log;
		std::function<void(motor_config &)> spoil;
	};
	const Case cases[] = {
		{"pan speed_num 0", [](motor_config &c) { c.pan_spec.speed_num = 0; }},
		{"tilt speed_num 33", [](motor_config &c) { c.tilt_spec.speed_num = 33; }},
		{"pan steps_per_cycle 0", [](motor_config &c) { c.pan_spec.steps_per_cycle = 0; }},
		{"tilt steps_per_cycle 524288",
		 [](motor_config &c) { c.tilt_spec.steps_per_cycle = 1u << 19; }},
		{"tilt dir_polarity 2", [](motor_config &c) { c.tilt_spec.dir_polarity = 2; }},
		{"pan dir_polarity -1", [](motor_config &c) { c.pan_spec.dir_polarity = -1; }},
		{"pan steps 10 to 9 with 60 extra",
		 [](motor_config &c) {
			 // The range is empty by a single step, the smallest inversion there can be.
			 c.pan_spec.min_steps = 10;
			 c.pan_spec.max_steps = 9;
		 }},
		{"tilt steps -2147483648 to 2147483647 with 40 extra",
		 [](motor_config &c) {
			 // The span is 4294967295 steps, and with the 40 extra it would wrap to 39 in 32 bits
			 // and look like a short travel.
			 c.tilt_spec.min_steps = INT32_MIN;
			 c.tilt_spec.max_steps = INT32_MAX;
		 }},
		{"pan steps 0 to 1000 with 2147483000 extra",
		 [](motor_config &c) { c.pan_spec.zero_extra_steps = 2147483000; }},
		// 16 steps a cycle: the counter wraps after 131072 steps.
		{"tilt steps 0 to 131072 with 40 extra",
		 [](motor_config &c) { c.tilt_spec.max_steps = 131072; }},
		// Tables out of order pick crawling rows for every speed.
		{"pan work_speed[6].speed 1",
		 [](motor_config &c) { c.pan_spec.work_speed[6].speed = 1; }},
		{"tilt work_speed[0].speed 1387472291",
		 [](motor_config &c) { c.tilt_spec.work_speed[0].speed = 1387472291; }},
		{"tilt work_speed[4].speed 551184366",
		 [](motor_config &c) { c.tilt_spec.work_speed[4].speed = 551184366; }},
		{"pan work_speed[3].speed 60",
		 [](motor_config &c) { c.pan_spec.work_speed[3].speed = 60; }},
		{"pan work_speed[0].speed 0", [](motor_config &c) { c.pan_spec.work_speed[0].speed = 0; }},
		{"tilt work_speed[21].speed 32767",
		 [](motor_config &c) { c.tilt_spec.work_speed[21].speed = MOTOR_SPEED_NONE; }},
		{"ircut_pulse_ms 1001", [](motor_config &c) { c.reg_spec.ircut_pulse_ms = 1001; }},
		{"ircut_pulse_ms 75000", [](motor_config &c) { c.reg_spec.ircut_pulse_ms = 75000; }},
		{"ircut_pulse_ms -1", [](motor_config &c) { c.reg_spec.ircut_pulse_ms = -1; }},
	};
	const motor_config before = dev().config();
	for (const Case &c : cases) {
		SCOPED_TRACE(c.log);
		Kmsg kmsg;
		motor_config bad = test_config();
		c.spoil(bad);
		EXPECT_EQ(dev().call(MOTOR_IOC_LOAD_CONFIG, &bad), -EINVAL);
		EXPECT_EQ(dev().call(MOTOR_IOC_CHIP_INIT, &bad), -EINVAL);
		// Twice, once for each command.
		EXPECT_EQ(kmsg.count(std::string("[motor]motor_misc_ioctl ") + c.log + " refused"), 2);
		EXPECT_TRUE(same(dev().config(), before));
	}
	EXPECT_TRUE(frames().empty());
	motor_pos_info p;
	EXPECT_EQ(dev().call(MOTOR_IOC_GET_POS, &p), -EINVAL) << "still not loaded";
	// The longest pulse there is, and the widest travel the counter allows.
	motor_config good = test_config();
	good.reg_spec.ircut_pulse_ms = MOTOR_IRCUT_PULSE_MAX_MS;
	// 131031 steps and the 40 extra make 131071, one below the 131072 at which the counter wraps.
	// That this load is taken also shows that the refused ones did not count as the first load.
	good.tilt_spec.max_steps = 131072 - 41;
	EXPECT_EQ(dev().call(MOTOR_IOC_LOAD_CONFIG, &good), 0);
	EXPECT_TRUE(same(dev().config(), good));
}

// A record half in an unmapped page: the copy fails part-way.
struct Straddling {
	Straddling()
	{
		long page = sysconf(_SC_PAGESIZE);
		base = static_cast<uint8_t *>(
			mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
		// The second page loses all access, so a copy that runs across the boundary faults there.
		mprotect(base + page, page, PROT_NONE);
		// The record starts 100 bytes before the boundary. Only those bytes are filled in below,
		// as writing more would fault in the test itself.
		at = base + page - 100;
		motor_config c = test_config();
		c.pan_spec.max_steps = 5;
		std::memcpy(at, &c, 100);
		size = 2 * page;
	}
	// The object owns the mapping, so pointers into it hold only as long as it lives; size covers
	// both pages.
	~Straddling() { munmap(base, size); }
	uint8_t *base, *at;
	size_t size;
};

// The copies are tried in three situations: with nothing stored, after chip init, and after the
// load. In each, a failed copy must leave no trace in the state the driver reports.
TEST_F(Loaded, BadUserPointersGiveEfaultAndLeaveTheRecord)
{
	Straddling half;
	// An address in the lowest page, which a process normally has not mapped, so the copy fails at
	// its first byte.
	void *const bad = reinterpret_cast<void *>(8);
	struct Case {
		unsigned long cmd;
		const void *arg;
		const char *log;
	};
	const Case cases[] = {
		{MOTOR_IOC_CHIP_INIT, bad, "[motor]motor_misc_ioctl L3038 copy_from_user fail"},
		{MOTOR_IOC_CHIP_INIT, half.at, "[motor]motor_misc_ioctl L3038 copy_from_user fail"},
		{MOTOR_IOC_LOAD_CONFIG, bad, "[motor]motor_misc_ioctl L3025 copy_from_user fail"},
		{MOTOR_IOC_LOAD_CONFIG, half.at, "[motor]motor_misc_ioctl L3025 copy_from_user fail"},
		{MOTOR_IOC_GET_CONFIG, bad, "[motor]motor_misc_ioctl L3081 copy_to_user fail"},
		{MOTOR_IOC_GET_CONFIG, half.at, "[motor]motor_misc_ioctl L3081 copy_to_user fail"},
		{MOTOR_IOC_GET_ZERO, bad, "[motor]motor_misc_ioctl L3073 copy_to_user fail"},
	};
	const motor_config zeroed = dev().config();
	for (const Case &c : cases) {
		SCOPED_TRACE(c.log);
		Kmsg kmsg;
		EXPECT_EQ(dev().call(c.cmd, c.arg), -EFAULT);
		EXPECT_EQ(kmsg.count(c.log), 1);
		EXPECT_TRUE(same(dev().config(), zeroed));
	}
	EXPECT_TRUE(frames().empty()) << "a failed chip init touches nothing";
	// The IR-cut command needs a finished chip init, so its refusal shows that the failed ones did
	// not set that flag.
	EXPECT_EQ(dev().value(MOTOR_IOC_IRCUT, 1), -EINVAL) << "and is not done";

	// With a record in force, failed copies keep it and the flags as they were.
	motor_config a = test_config();
	ASSERT_EQ(dev().call(MOTOR_IOC_CHIP_INIT, &a), 0);
	for (const void *arg : {static_cast<const void *>(bad), static_cast<const void *>(half.at)})
		EXPECT_EQ(dev().call(MOTOR_IOC_LOAD_CONFIG, arg), -EFAULT);
	EXPECT_TRUE(same(dev().config(), as_initialised(a)));
	motor_pos_info p;
	EXPECT_EQ(dev().call(MOTOR_IOC_GET_POS, &p), -EINVAL) << "the load is still to come";
	// The failed loads did not use up the one load that counts, so this one is taken and opens the
	// motion commands.
	ASSERT_EQ(dev().call(MOTOR_IOC_LOAD_CONFIG, &a), 0);

	// The commands of a loaded device.
	const Case loaded[] = {
		{MOTOR_IOC_GET_POS, bad, "[motor]motor_misc_ioctl L3064 copy_to_user fail"},
		{MOTOR_IOC_PAN_MOVE, bad, "[motor]_motor_move_ioctl L2805 copy_from_user fail"},
		{MOTOR_IOC_TILT_MOVE, bad, "[motor]_motor_move_ioctl L2816 copy_from_user fail"},
		{MOTOR_IOC_PAN_ZERO, bad, "[motor]_motor_move_ioctl L2839 copy_from_user fail"},
		{MOTOR_IOC_TILT_ZERO, bad, "[motor]_motor_move_ioctl L2852 copy_from_user fail"},
	};
	for (const Case &c : loaded) {
		SCOPED_TRACE(c.log);
		Kmsg kmsg;
		EXPECT_EQ(dev().call(c.cmd, c.arg), -EFAULT);
		EXPECT_EQ(kmsg.count(c.log), 1);
	}
	// A zero run that is accepted reports state 1 as soon as it is queued; 0 means the failed
	// requests were never entered as such.
	motor_zero_info z = dev().zero_state();
	EXPECT_EQ(z.pan_zero_state, 0);
	EXPECT_EQ(z.tilt_zero_state, 0);
	// The failed zeros gave their slots back: all six are free.
	for (int i = 0; i < 6; i++)
		EXPECT_EQ(dev().move(0, 100, 10, false), 0);
	EXPECT_EQ(dev().move(0, 100, 10, false), -EBUSY);
}

}  // namespace
