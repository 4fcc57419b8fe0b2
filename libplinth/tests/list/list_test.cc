#include <plinth/list.h>

#include <gtest/gtest.h>

TEST(RingList, InitIsEmpty)
{
	list_link h;
	INIT_LIST_HEAD(&h);
	EXPECT_EQ(list_empty(&h), 1);
	EXPECT_EQ(list_empty_careful(&h), 1);
	EXPECT_EQ(list_is_singular(&h), 0);
}
