// libvela calls that need no message network.
#include <vela/vela.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

namespace {

TEST(Vela, BadUnitInTheEnvironmentOrTheKernelsIdFailsCreation)
{
	for (const char *bad : {"x", "32", "-1", "2x"}) {
		setenv("VELA_NETLINK_UNIT", bad, 1);
		errno = 0;
		EXPECT_EQ(vela_create_handler(7300), nullptr) << bad;
		EXPECT_EQ(errno, EINVAL) << bad;
	}
	unsetenv("VELA_NETLINK_UNIT");
	// Refused before any socket is opened, so no network is needed to see it.
	errno = 0;
	EXPECT_EQ(vela_create_handler(0), nullptr);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(vela_receive(nullptr), -1);
	EXPECT_EQ(vela_send(nullptr, 40, "x", 1), -1);
	EXPECT_EQ(vela_get_sockfd(nullptr), -1);
	vela_destroy_handler(nullptr);
}

} // namespace
