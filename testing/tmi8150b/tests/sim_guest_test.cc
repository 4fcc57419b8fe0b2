// The simulated chip in the guest, through the kernel's SPI core: spidev is
// bound to the declared device by the script that runs this, and frames
// shaped like the driver's go out through SPI_IOC_MESSAGE.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "guest_util.h"

namespace {

using guest::field;
using guest::put;
using guest::slurp;
using guest::wait_for;

// The simulated chip's debugfs files. Writing to frames or gpio empties that log, fault takes
// commands and reads back as one line, and a count written to poll_cost runs that many polls.
const std::string kDebug = "/sys/kernel/debug/tmi8150b/";

// Log lines without their timestamps; the stamps separately.
struct Log {
	// Entry i of lines belongs to entry i of ns; read_log adds to both for each line, so they have
	// equal length.
	std::vector<std::string> lines;
	std::vector<uint64_t> ns;
};

Log read_log(const std::string& name)
{
	Log log;
	std::istringstream in(slurp(kDebug + name));
	std::string line;
	while (std::getline(in, line)) {
		// The stamp ends at the first space: "123 W 12 34 cs=1" gives 123 and "W 12 34 cs=1". A
		// line without a space still adds an entry, with empty text.
		size_t sp = line.find(' ');
		log.ns.push_back(std::strtoull(line.c_str(), nullptr, 10));
		log.lines.push_back(sp == std::string::npos ? "" : line.substr(sp + 1));
	}
	return log;
}

std::string state(const std::string& prefix, const std::string& key)
{
	return field(kDebug + "state", prefix, key);
}

// Builds the chip's two legal frames, a two-byte write and a one-byte address followed by a
// one-byte read, on a spidev descriptor it owns and closes. transfer() also sends any other shape,
// which the bad-frame tests rely on.
class Spi {
public:
	Spi() { fd_ = open("/dev/spidev0.0", O_RDWR); }
	~Spi()
	{
		if (fd_ >= 0)
			close(fd_);
	}
	bool ok() const { return fd_ >= 0; }
	int fd() const { return fd_; }

	// Returns 0 or -errno.
	int transfer(std::vector<spi_ioc_transfer> xfers)
	{
		// All transfers go out as one message, which is one frame to the chip. On success the
		// ioctl returns a byte count, folded to 0 here so that callers compare with 0 or -errno.
		int r = ioctl(fd_, SPI_IOC_MESSAGE(xfers.size()), xfers.data());
		return r < 0 ? -errno : 0;
	}
	int write_reg(uint8_t addr, uint8_t value, bool cs = true)
	{
		// Bit 7 of the address byte marks a write: register 0x12 goes out as 0x92, while read_reg
		// sends the bare 0x12.
		uint8_t buf[2] = {static_cast<uint8_t>(addr | 0x80), value};
		spi_ioc_transfer t{};
		t.tx_buf = reinterpret_cast<uintptr_t>(buf);
		t.len = 2;
		t.cs_change = cs;
		return transfer({t});
	}
	// The value, or -errno.
	int read_reg(uint8_t addr, bool cs = true)
	{
		uint8_t rx = 0;
		spi_ioc_transfer t[2]{};
		t[0].tx_buf = reinterpret_cast<uintptr_t>(&addr);
		t[0].len = 1;
		t[1].rx_buf = reinterpret_cast<uintptr_t>(&rx);
		t[1].len = 1;
		// Only the last transfer carries the flag, and the chip logs it as cs=1 or cs=0.
		t[1].cs_change = cs;
		int r = transfer({t[0], t[1]});
		// A register value is 0 to 255, so a negative result can only be an error.
		return r ? r : rx;
	}
	uint32_t counter(uint8_t base)
	{
		// The counter has 23 bits: a 13-bit cycle, whose upper five bits are in base + 5, and a
		// 10-bit phase, whose upper two are in base + 9. Cycle 1 with phase 896 gives 1920. The
		// four registers are read in separate frames, not as one snapshot.
		uint32_t cycle = read_reg(base + 4) | (read_reg(base + 5) & 0x1f) << 8;
		uint32_t phase = read_reg(base + 3) | (read_reg(base + 9) & 3) << 8;
		return cycle * 1024 + phase;
	}
	// A move from the current counter by `steps` (64 units each) up.
	void move_up(uint8_t base, uint32_t steps, uint8_t cs_el, uint8_t md)
	{
		// The mask wraps the target at 8192 cycles, the range of the counter.
		uint32_t to = (counter(base) + steps * 64) & (8192 * 1024 - 1);
		write_reg(base + 1, md << 4 | 5);
		write_reg(base + 2, cs_el);
		// The target is split as the counter is. For 1920, base + 7 gets cycle 1, base + 8 gets 0,
		// base + 6 gets 0x80 and bits 4 and 5 of base + 9 get 3.
		write_reg(base + 7, (to >> 10) & 0xff);
		write_reg(base + 8, to >> 18);
		write_reg(base + 6, to & 0xff);
		// Base + 9 is shared: its low two bits belong to the current phase, so they are read and
		// written back unchanged.
		write_reg(base + 9, (read_reg(base + 9) & 3) | ((to >> 8) & 3) << 4);
		// Bit 7 starts the move, so this write comes last, when rate and target are in place.
		write_reg(base + 0, 0x87);
	}
	bool running(uint8_t base) { return read_reg(base) & 0x80; }

private:
	int fd_ = -1;
};

// Puts the chip in a known state before each test: no faults armed, both axes stopped, frame log
// empty.
class SimChip : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(spi_.ok()) << "spidev is not bound to spi0.0";
		// Faults go first, because an armed failure left by an earlier test would hit the stop
		// writes below.
		ASSERT_TRUE(put(kDebug + "fault", "clear"));
		// Stop both axes from earlier tests.
		ASSERT_EQ(spi_.write_reg(0x10, 0x07), 0);
		ASSERT_EQ(spi_.write_reg(0x20, 0x07), 0);
		// Cleared last, so the two stop writes do not show up in the logs the tests compare.
		ASSERT_TRUE(put(kDebug + "frames", "x"));
	}
	Spi spi_;
};

TEST_F(SimChip, FramesAreLoggedWithTheirShapeAndCsFlag)
{
	EXPECT_EQ(spi_.write_reg(0x12, 0x34, true), 0);
	EXPECT_EQ(spi_.read_reg(0x12, false), 0x34);
	EXPECT_EQ(spi_.read_reg(0x00, true), 0x40) << "GCTRL reset value, idle bit set";
	EXPECT_EQ(spi_.write_reg(0x40, 0x86, false), 0);
	Log log = read_log("frames");
	EXPECT_EQ(log.lines, (std::vector<std::string>{"W 12 34 cs=1", "R 12 34 cs=0",
						       "R 00 40 cs=1", "W 40 86 cs=0"}));
	// The loop below indexes ns, so the count has to be right first. Equal neighbouring stamps are
	// allowed.
	ASSERT_EQ(log.ns.size(), 4u);
	for (size_t i = 1; i < log.ns.size(); i++)
		EXPECT_LE(log.ns[i - 1], log.ns[i]);
	EXPECT_EQ(state("chip", "ircut"), "86");

	ASSERT_TRUE(put(kDebug + "frames", "x"));
	EXPECT_TRUE(read_log("frames").lines.empty()) << "a write clears the log";
}

TEST_F(SimChip, AnythingElseIsABadFrame)
{
	// 0x92 is 0x12 with the write bit, so b starts like a valid write and plain like a valid read;
	// each case spoils one thing about the shape.
	uint8_t b[3] = {0x92, 0x34, 0x56}, plain[2] = {0x12, 0x34}, rx = 0;
	auto tx = [](const uint8_t* p, unsigned len) {
		spi_ioc_transfer t{};
		t.tx_buf = reinterpret_cast<uintptr_t>(p);
		t.len = len;
		return t;
	};
	// A known 0 makes a stray write visible at the end, since the write cases carry 0x34.
	ASSERT_EQ(spi_.write_reg(0x12, 0x00), 0);
	spi_ioc_transfer rx1{};
	rx1.rx_buf = reinterpret_cast<uintptr_t>(&rx);
	rx1.len = 1;
	struct Case {
		const char* what;
		std::vector<spi_ioc_transfer> xfers;
		// n is the number of transfers and len the lengths of the first two, with 0 for a missing
		// one; a third shows only in n. No case sets cs_change, hence cs=0.
		const char* line;
	} cases[] = {
		{"three-byte write", {tx(b, 3)}, "FAIL bad n=1 len=3,0 cs=0"},
		{"write without bit 7", {tx(plain, 2)}, "FAIL bad n=1 len=2,0 cs=0"},
		{"read with bit 7", {tx(b, 1), rx1}, "FAIL bad n=2 len=1,1 cs=0"},
		{"read without its rx transfer", {tx(plain, 1)}, "FAIL bad n=1 len=1,0 cs=0"},
		{"two tx transfers", {tx(plain, 1), tx(plain, 1)}, "FAIL bad n=2 len=1,1 cs=0"},
		{"three transfers", {tx(plain, 1), rx1, rx1}, "FAIL bad n=3 len=1,1 cs=0"},
	};
	for (const Case& c : cases) {
		// Each case starts with an empty log, so exactly one line is expected.
		ASSERT_TRUE(put(kDebug + "frames", "x"));
		EXPECT_EQ(spi_.transfer(c.xfers), -EINVAL) << c.what;
		EXPECT_EQ(read_log("frames").lines, std::vector<std::string>{c.line}) << c.what;
	}
	EXPECT_EQ(spi_.read_reg(0x12), 0x00) << "no bad frame wrote register 0x12";
}

TEST_F(SimChip, InjectedFailuresFailTheChosenFrames)
{
	ASSERT_EQ(spi_.write_reg(0x30, 0x11), 0);
	// The count covers reads and writes alike: the next two frames fail and the third passes.
	ASSERT_TRUE(put(kDebug + "fault", "fail 2"));
	EXPECT_EQ(slurp(kDebug + "fault"), "fail=2 fail-at=0 freeze=0,0 between=0,0\n");
	EXPECT_EQ(spi_.write_reg(0x30, 0x22), -EIO);
	EXPECT_EQ(spi_.read_reg(0x30), -EIO);
	EXPECT_EQ(spi_.read_reg(0x30), 0x11) << "the failed write changed nothing";
	Log log = read_log("frames");
	// A failed write is logged with the value it tried to store, a failed read without one.
	EXPECT_EQ(log.lines, (std::vector<std::string>{"W 30 11 cs=1", "FAIL W 30 22 cs=1",
						       "FAIL R 30 cs=1", "R 30 11 cs=1"}));

	// One later frame: two pass, the third fails, the rest pass again; a
	// bad frame on the way does not count.
	ASSERT_TRUE(put(kDebug + "frames", "x"));
	ASSERT_TRUE(put(kDebug + "fault", "fail-at 3"));
	EXPECT_EQ(slurp(kDebug + "fault"), "fail=0 fail-at=3 freeze=0,0 between=0,0\n");
	EXPECT_EQ(spi_.write_reg(0x30, 0x33), 0);
	uint8_t three[3] = {0xb0, 0, 0};
	spi_ioc_transfer bad{};
	bad.tx_buf = reinterpret_cast<uintptr_t>(three);
	bad.len = 3;
	EXPECT_EQ(spi_.transfer({bad}), -EINVAL);
	EXPECT_EQ(spi_.read_reg(0x30), 0x33);
	// The good write and the good read took the count from 3 to 1; the bad frame between them left
	// it alone.
	EXPECT_EQ(slurp(kDebug + "fault"), "fail=0 fail-at=1 freeze=0,0 between=0,0\n");
	EXPECT_EQ(spi_.write_reg(0x30, 0x44), -EIO);
	EXPECT_EQ(spi_.read_reg(0x30), 0x33);
	EXPECT_EQ(spi_.write_reg(0x30, 0x55), 0);
	EXPECT_EQ(read_log("frames").lines,
		  (std::vector<std::string>{"W 30 33 cs=1", "FAIL bad n=1 len=3,0 cs=0",
					    "R 30 33 cs=1", "FAIL W 30 44 cs=1", "R 30 33 cs=1",
					    "W 30 55 cs=1"}));
	EXPECT_EQ(slurp(kDebug + "fault"), "fail=0 fail-at=0 freeze=0,0 between=0,0\n");
	// Cleared before any frame is sent, so this shows that clear also drops a pending fail-at.
	ASSERT_TRUE(put(kDebug + "fault", "fail-at 2"));
	ASSERT_TRUE(put(kDebug + "fault", "clear"));
	EXPECT_EQ(slurp(kDebug + "fault"), "fail=0 fail-at=0 freeze=0,0 between=0,0\n");

	// The chip refuses malformed commands, which put() reports as false.
	EXPECT_FALSE(put(kDebug + "fault", "fail")) << "a command without its count";
	EXPECT_FALSE(put(kDebug + "fault", "fail-at"));
	EXPECT_FALSE(put(kDebug + "fault", "freeze sideways 1"));
	EXPECT_FALSE(put(kDebug + "fault", "between both"));
}

// Base 0x10 is the pan axis and 0x20 the tilt axis in the state file.
TEST_F(SimChip, CounterRunsToTheTargetAndStops)
{
	uint32_t from = spi_.counter(0x10);
	spi_.move_up(0x10, 30, 31, 2);	// 124 steps/s: a quarter of a second
	EXPECT_TRUE(spi_.running(0x10));
	EXPECT_EQ(state("pan", "running"), "1");
	EXPECT_EQ(state("pan", "dir"), "up");
	EXPECT_EQ(state("pan", "rate"), "124");
	ASSERT_TRUE(wait_for([&] { return !spi_.running(0x10); }));
	uint32_t at = spi_.counter(0x10);
	// One step is 64 units, so 30 steps add exactly 1920: the axis must neither stop short nor
	// overshoot.
	EXPECT_EQ(at, from + 30 * 64);
	// The state file gives cycle and phase apart, the reverse of counter(): 1920 reads as 1 and
	// 896.
	EXPECT_EQ(state("pan", "cycle"), std::to_string(at >> 10));
	EXPECT_EQ(state("pan", "phase"), std::to_string(at & 1023));
	EXPECT_EQ(state("pan", "running"), "0");
	EXPECT_EQ(state("tilt", "running"), "0");
}

TEST_F(SimChip, FreezeHoldsOneAxisWhileTheOtherMoves)
{
	ASSERT_TRUE(put(kDebug + "fault", "freeze tilt 1"));
	uint32_t pan0 = spi_.counter(0x10), tilt0 = spi_.counter(0x20);
	// 1000 steps are far more than the 20 waited for, so the target does not end the move early.
	// The axes are left running for the next SetUp to stop.
	spi_.move_up(0x10, 1000, 31, 3);
	spi_.move_up(0x20, 1000, 31, 3);
	ASSERT_TRUE(wait_for([&] { return spi_.counter(0x10) >= pan0 + 20 * 64; }));
	EXPECT_EQ(spi_.counter(0x20), tilt0);
	EXPECT_TRUE(spi_.running(0x20)) << "a frozen axis still runs";
	ASSERT_TRUE(put(kDebug + "fault", "freeze both 0"));
	// The move was held, not cancelled: tilt goes on without a new start.
	ASSERT_TRUE(wait_for([&] { return spi_.counter(0x20) >= tilt0 + 20 * 64; }));
}

TEST_F(SimChip, BetweenLeavesTheNextStopHalfAStepPast)
{
	ASSERT_TRUE(put(kDebug + "fault", "between pan"));
	// The pairs list pan first, then tilt.
	EXPECT_EQ(slurp(kDebug + "fault"), "fail=0 fail-at=0 freeze=0,0 between=1,0\n");
	uint32_t from = spi_.counter(0x10);
	spi_.move_up(0x10, 1000, 31, 3);
	// The stop has to arrive during the move, so the test waits for five steps out of 1000.
	ASSERT_TRUE(wait_for([&] { return spi_.counter(0x10) >= from + 5 * 64; }));
	ASSERT_EQ(spi_.write_reg(0x10, 0x07), 0);
	uint32_t at = spi_.counter(0x10);
	// Half of a 64-unit step is 32.
	EXPECT_EQ(at % 64, 32u);
	EXPECT_FALSE(spi_.running(0x10));
	// The fault is used up by one stop and disarms itself.
	EXPECT_EQ(slurp(kDebug + "fault"), "fail=0 fail-at=0 freeze=0,0 between=0,0\n");
}

TEST_F(SimChip, SetupOfTheDeviceIsRecorded)
{
	uint8_t mode = 0;
	uint32_t hz = 3000000;
	// spidev sets up with a new speed, then puts the old one back.
	ASSERT_EQ(ioctl(spi_.fd(), SPI_IOC_WR_MODE, &mode), 0);
	// Writing the mode makes spidev call setup, which here still carries the speed in force before
	// this test changes it.
	EXPECT_EQ(state("setup", "hz"), "10000000");
	ASSERT_EQ(ioctl(spi_.fd(), SPI_IOC_WR_MAX_SPEED_HZ, &hz), 0);
	// The chip shows the speed from the setup call itself, so the new value is visible even though
	// spidev restores its own copy.
	EXPECT_EQ(state("setup", "hz"), "3000000");
	EXPECT_EQ(state("setup", "mode"), "0");
	EXPECT_EQ(state("setup", "bits"), "8");
}

TEST_F(SimChip, PollCostRunsFourReadsPerPollThroughTheCore)
{
	ASSERT_TRUE(put(kDebug + "poll_cost", "50"));
	std::string r = slurp(kDebug + "poll_cost");
	// rfind with position 0 is a prefix test; the prefix is 12 characters long, which is where the
	// number parsed below begins.
	EXPECT_EQ(r.rfind("polls=50 ns=", 0), 0u) << r;
	EXPECT_GT(std::strtoull(r.c_str() + 12, nullptr, 10), 0u);
	Log log = read_log("frames");
	// 50 polls of four reads make 200 frames.
	ASSERT_EQ(log.lines.size(), 200u);
	// The registers come in the order counter() names them for base 0x10. The first four
	// characters leave out the value and the flag, which may vary.
	EXPECT_EQ(log.lines[0].substr(0, 4), "R 14");
	EXPECT_EQ(log.lines[1].substr(0, 4), "R 15");
	EXPECT_EQ(log.lines[2].substr(0, 4), "R 13");
	EXPECT_EQ(log.lines[3].substr(0, 4), "R 19");
}

// Run only with the module loaded with refuse_setup=1.
TEST(SimRefusing, SetupOfTheDeclaredDeviceFails)
{
	Spi spi;
	ASSERT_TRUE(spi.ok());
	uint8_t mode = 0;
	// The ioctl is called directly because the refusal concerns setup, not a transfer; the write
	// below shows that messages are unaffected.
	EXPECT_EQ(ioctl(spi.fd(), SPI_IOC_WR_MODE, &mode), -1);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(spi.write_reg(0x30, 0x05), 0) << "frames still pass";
}

TEST(SimEnable, DrivesOfTheLineAreLogged)
{
	ASSERT_TRUE(put(kDebug + "gpio", "x"));
	// The line must be free at the start, or the export below could not claim it.
	EXPECT_EQ(state("enable", "requested"), "0");
	ASSERT_TRUE(put("/sys/class/gpio/export", "400"));
	EXPECT_EQ(state("enable", "requested"), "1");
	// Writing "low" makes the line an output and drives it to 0 in one go, which is the first 0 in
	// the log.
	ASSERT_TRUE(put("/sys/class/gpio/gpio400/direction", "low"));
	ASSERT_TRUE(put("/sys/class/gpio/gpio400/value", "1"));
	ASSERT_TRUE(put("/sys/class/gpio/gpio400/value", "1"));
	ASSERT_TRUE(put("/sys/class/gpio/gpio400/value", "0"));
	// Every drive is logged, not every change: the second 1 appears although the level was already
	// 1.
	EXPECT_EQ(read_log("gpio").lines, (std::vector<std::string>{"0", "1", "1", "0"}));
	EXPECT_EQ(state("enable", "level"), "0");
	EXPECT_FALSE(put("/sys/class/gpio/gpio400/direction", "in")) << "an output only";
	ASSERT_TRUE(put("/sys/class/gpio/unexport", "400"));
	EXPECT_EQ(state("enable", "requested"), "0");
}

} // namespace
