// Runs inside the qemu bed, whose RTC and clock are the guest's own to set.
#include <plinth/time.h>

#include <fcntl.h>
#include <linux/rtc.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace {

tm read_rtc0()
{
	tm t{};
	int fd = open("/dev/rtc0", O_RDONLY);
	EXPECT_GE(fd, 0);
	EXPECT_EQ(ioctl(fd, RTC_RD_TIME, &t), 0);
	close(fd);
	return t;
}

class GuestRtc : public ::testing::Test {
protected:
	void SetUp() override
	{
		// UTC+8 without needing zoneinfo in the guest.
		setenv("TZ", "CST-8", 1);
		tzset();
	}
};

TEST_F(GuestRtc, OnlyTheSecondDevicePathExists)
{
	struct stat st;
	EXPECT_NE(stat("/dev/rtc", &st), 0) << "the bed is meant to lack /dev/rtc";
	ASSERT_EQ(stat("/dev/rtc0", &st), 0);
	EXPECT_EQ(tuvo_has_rtc(), 1);
}

TEST_F(GuestRtc, SetTimeWritesLocalTimeIntoTheRtc)
{
	const time_t t = 1700000000; // 2023-11-14 22:13:20 UTC, 06:13:20 on the 15th at UTC+8
	ASSERT_EQ(tuvo_set_time(t), 0);
	EXPECT_LE(std::labs(time(nullptr) - t), 2);
	tm rtc = read_rtc0();
	EXPECT_EQ(rtc.tm_year, 123);
	EXPECT_EQ(rtc.tm_mon, 10);
	EXPECT_EQ(rtc.tm_mday, 15);
	EXPECT_EQ(rtc.tm_hour, 6);
	EXPECT_EQ(rtc.tm_min, 13);
	EXPECT_LE(rtc.tm_sec, 22);
}

TEST_F(GuestRtc, HwclockRestoresTheSameInstant)
{
	const time_t t = 1800000000;
	ASSERT_EQ(tuvo_set_time(t), 0);
	// Move the system clock away, then take it back from the RTC.
	timeval away{1000000000, 0};
	ASSERT_EQ(settimeofday(&away, nullptr), 0);
	ASSERT_EQ(tuvo_hwclock_s(), 0);
	EXPECT_LE(std::labs(time(nullptr) - t), 3);
}

} // namespace
