// The loop's id set against a plain model, and the draw that uses it.
#include "id_set.h"

#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Ids whose home slots coincide in a small set, so runs form, wrap around the
// end of the slots and must survive removals from their middle.
std::vector<int> crowded_ids(int n)
{
	std::vector<int> ids;
	for (int id = 0; static_cast<int>(ids.size()) < n; id++)
		if (((static_cast<uint32_t>(id) * 0x9E3779B1u) >> 8 & 31) >= 28)
			ids.push_back(id);
	return ids;
}

} // namespace

TEST(IdSet, AgreesWithAModelThroughInsertsRemovalsAndGrowth)
{
	struct Case {
		const char *what;
		int span; // ids drawn from 0..span-1
		int steps;
	};
	const Case cases[] = {
		{"few ids, many collisions", 40, 2000},
		{"inline slots only", 1000, 200},
		{"grows to thousands", 1 << 30, 40000},
	};
	for (const Case &c : cases) {
		plinth::IdSet set;
		std::set<int> model;
		std::mt19937 rng(7);
		std::uniform_int_distribution<int> pick(0, c.span - 1);
		for (int step = 0; step < c.steps; step++) {
			const int id = pick(rng);
			// Grow more often than shrink, so the large case really grows.
			if (model.count(id) == 0 && rng() % 3 != 0) {
				ASSERT_TRUE(set.insert(id)) << c.what;
				model.insert(id);
			} else {
				set.remove(id);
				model.erase(id);
			}
			ASSERT_EQ(set.count(), model.size()) << c.what << " step " << step;
			const int probe = pick(rng);
			ASSERT_EQ(set.contains(probe), model.count(probe) == 1)
				<< c.what << " step " << step << " id " << probe;
		}
		for (int id : model)
			ASSERT_TRUE(set.contains(id)) << c.what;
	}
}

// Emptying a large set shrinks it step by step back into its inline slots;
// every member must stay findable across each shrink, and it must grow again.
TEST(IdSet, ShrinksAsItEmptiesAndKeepsEveryMemberFindable)
{
	plinth::IdSet set;
	std::mt19937 rng(11);
	std::vector<int> ids;
	std::set<int> model;
	while (ids.size() < 5000) {
		const int id = static_cast<int>(rng() & 0x7fffffff);
		if (model.insert(id).second) {
			ids.push_back(id);
			ASSERT_TRUE(set.insert(id));
		}
	}
	for (int round = 0; round < 2; round++) {
		for (size_t i = 0; i < ids.size(); i++) {
			set.remove(ids[i]);
			ASSERT_EQ(set.count(), ids.size() - i - 1);
			// Checking every member after each removal would be quadratic;
			// the shrinks happen at powers of two, so check around those.
			const size_t left = ids.size() - i - 1;
			if ((left & (left - 1)) == 0 || left < 40) {
				for (size_t j = i + 1; j < ids.size(); j++)
					ASSERT_TRUE(set.contains(ids[j])) << left << " left, id " << j;
			}
			ASSERT_FALSE(set.contains(ids[i]));
		}
		for (int id : ids)
			ASSERT_TRUE(set.insert(id)) << "refilling, round " << round;
		ASSERT_EQ(set.count(), ids.size());
	}
}

TEST(IdSet, RemovalInsideAWrappedRunKeepsTheRestFindable)
{
	const std::vector<int> ids = crowded_ids(12);
	for (size_t gone = 0; gone < ids.size(); gone++) {
		plinth::IdSet set;
		for (int id : ids)
			ASSERT_TRUE(set.insert(id));
		set.remove(ids[gone]);
		set.remove(ids[gone]); // a second removal changes nothing
		EXPECT_EQ(set.count(), ids.size() - 1);
		for (size_t i = 0; i < ids.size(); i++)
			EXPECT_EQ(set.contains(ids[i]), i != gone) << "removed " << gone << ", id " << i;
	}
}

TEST(IdSet, DrawRetriesWhileTheIdIsTaken)
{
	plinth::IdSet set;
	alignas(8) static char record[8];
	const int low = static_cast<int>(reinterpret_cast<uintptr_t>(record) & 0x7fffffff);
	ASSERT_TRUE(set.insert(low ^ 5));
	ASSERT_TRUE(set.insert(low ^ 6));

	struct Case {
		const char *what;
		std::vector<long> values; // what random() returns, in order
		int expected;
	};
	const Case cases[] = {
		{"free at once", {9}, low ^ 9},
		{"two taken first", {5, 6, 7}, low ^ 7},
		{"taken, taken again, free", {6, 5, 6, 0}, low},
	};
	for (const Case &c : cases) {
		size_t next = 0;
		auto rand = [&] { return c.values.at(next++); };
		EXPECT_EQ(plinth::draw_unique_id(set, record, rand), c.expected) << c.what;
		EXPECT_EQ(next, c.values.size()) << c.what;
	}
}
