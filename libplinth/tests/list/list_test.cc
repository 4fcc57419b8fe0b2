/*
 * Checks the ring list and the hash-bucket list of plinth/list.h by running their operations and
 * reading the links back. Ring contents are compared as sequences of link addresses, mostly along
 * next and along prev, because damage to one direction does not show in the other. The fixed tests
 * pin pointer values after single operations, while a random test applies the same operations to
 * rings and to std::list models and compares them after each step. Bucket tests also check that a
 * link's prev_ref holds the address of the pointer leading to it. The links sit inside objects
 * owned by the fixtures, the model or the test body.
 */
#include <plinth/list.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <list>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// With id in front, link lies at a nonzero offset, so list_entry has to subtract it: treating the
// link's address as the record's would fail.
struct Item {
	int id;
	list_link link;
};

// Members of the ring from head.next on, checked against the walk backwards.
std::vector<const list_link *> walk(const list_link *head)
{
	std::vector<const list_link *> fwd;
	// The cap of 1000 ends the walk when damaged links no longer lead back to head, so a test
	// fails on the comparison instead of hanging.
	for (const list_link *p = head->next; p != head && fwd.size() < 1000; p = p->next)
		fwd.push_back(p);
	// Just next was followed here; a caller that wants prev checked as well compares walk_back
	// too.
	return fwd;
}

// Follows prev from the tail and then reverses, so the result compares directly with walk: a ring
// 1 2 3 is collected as 3 2 1 and returned as 1 2 3.
std::vector<const list_link *> walk_back(const list_link *head)
{
	std::vector<const list_link *> back;
	for (const list_link *p = head->prev; p != head && back.size() < 1000; p = p->prev)
		back.push_back(p);
	std::reverse(back.begin(), back.end());
	return back;
}

// Builds the expected value for walk and walk_back. Addresses are compared, not ids, so a copy of
// an item would not pass for the item.
std::vector<const list_link *> links(std::initializer_list<const Item *> items)
{
	std::vector<const list_link *> v;
	for (const Item *i : items)
		v.push_back(&i->link);
	return v;
}

// A small fixture: one head and a few members, all fresh.
struct Ring : ::testing::Test {
	list_link h;
	Item m1{1, {}}, m2{2, {}}, m3{3, {}}, x{4, {}}, y{5, {}};
	// The head must be a self ring before any call uses it. The members need no such step, since
	// adding a link sets both its fields.
	void SetUp() override { INIT_LIST_HEAD(&h); }
	// Appends to whatever head already holds; it does not clear the ring first.
	void fill(list_link *head, std::initializer_list<Item *> items)
	{
		for (Item *i : items)
			list_add_tail(&i->link, head);
	}
};

TEST_F(Ring, EmptyAndSingularPredicates)
{
	EXPECT_EQ(list_empty(&h), 1);
	EXPECT_EQ(list_empty_careful(&h), 1);
	EXPECT_EQ(list_is_singular(&h), 0);

	list_add(&m1.link, &h);
	EXPECT_EQ(list_empty(&h), 0);
	EXPECT_EQ(list_is_singular(&h), 1);
	EXPECT_EQ(list_is_last(&m1.link, &h), 1);

	// list_add inserts right behind the head and list_add_tail right before it, so m1 becomes m2
	// m1 and then m2 m1 m3.
	list_add(&m2.link, &h);
	list_add_tail(&m3.link, &h);
	EXPECT_EQ(walk(&h), links({&m2, &m1, &m3}));
	EXPECT_EQ(list_is_singular(&h), 0);
	EXPECT_EQ(list_is_last(&m1.link, &h), 0);
	EXPECT_EQ(list_is_last(&m3.link, &h), 1);
}

TEST_F(Ring, EmptyReadsOnlyNextCarefulReadsBoth)
{
	// A head whose prev is stale (another thread half-way through an update).
	h.prev = &m1.link;
	// next still points at h from SetUp, which is enough for list_empty; the careful form also
	// looks at prev and says no.
	EXPECT_EQ(list_empty(&h), 1);
	EXPECT_EQ(list_empty_careful(&h), 0);
}

TEST_F(Ring, DelPoisonsWithExactValues)
{
	fill(&h, {&m1, &m2, &m3});
	list_del(&m2.link);
	// The literal numbers fix what RingModel::op_del checks through the LIST_POISON names, so
	// changed constants show up here.
	EXPECT_EQ(reinterpret_cast<uintptr_t>(m2.link.next), 0x00100100u);
	EXPECT_EQ(reinterpret_cast<uintptr_t>(m2.link.prev), 0x00200200u);
	EXPECT_EQ(m1.link.next, &m3.link);
	EXPECT_EQ(m3.link.prev, &m1.link);
	EXPECT_EQ(walk(&h), links({&m1, &m3}));
}

TEST_F(Ring, DelInitLeavesSelfRing)
{
	fill(&h, {&m1, &m2});
	list_del_init(&m1.link);
	EXPECT_EQ(m1.link.next, &m1.link);
	EXPECT_EQ(m1.link.prev, &m1.link);
	// A link taken out this way counts as an empty ring of its own and can be deleted again
	// without touching a former neighbour.
	EXPECT_EQ(list_empty(&m1.link), 1);
	EXPECT_EQ(walk(&h), links({&m2}));
}

TEST_F(Ring, ReplaceLeavesOldFieldsReplaceInitResetsThem)
{
	fill(&h, {&m1, &m2, &m3});
	list_replace(&m2.link, &x.link);
	EXPECT_EQ(walk(&h), links({&m1, &x, &m3}));
	EXPECT_EQ(walk_back(&h), links({&m1, &x, &m3}));
	// m2 still points at its former neighbours although they now point at x, so its fields must
	// not be used to reach the ring as a member.
	EXPECT_EQ(m2.link.next, &m3.link);
	EXPECT_EQ(m2.link.prev, &m1.link);

	list_replace_init(&x.link, &y.link);
	EXPECT_EQ(walk(&h), links({&m1, &y, &m3}));
	EXPECT_EQ(x.link.next, &x.link);
	EXPECT_EQ(x.link.prev, &x.link);
}

TEST_F(Ring, ReplaceOfTheOnlyMember)
{
	fill(&h, {&m1});
	// Both neighbours of a sole member are the head itself, so next and prev of the same head must
	// change to x.
	list_replace(&m1.link, &x.link);
	EXPECT_EQ(walk(&h), links({&x}));
	EXPECT_EQ(walk_back(&h), links({&x}));
}

TEST_F(Ring, RotateLeft)
{
	// An empty ring has no first member to move; the head must stay a self ring.
	list_rotate_left(&h);
	EXPECT_EQ(h.next, &h);
	EXPECT_EQ(h.prev, &h);

	fill(&h, {&m1});
	list_rotate_left(&h);
	EXPECT_EQ(walk(&h), links({&m1}));
	EXPECT_EQ(walk_back(&h), links({&m1}));

	// fill appends behind m1, which gives m1 m2 m3, and rotating moves the first member to the
	// end: m2 m3 m1.
	fill(&h, {&m2, &m3});
	list_rotate_left(&h);
	EXPECT_EQ(walk(&h), links({&m2, &m3, &m1}));
	EXPECT_EQ(walk_back(&h), links({&m2, &m3, &m1}));
}

TEST_F(Ring, SpliceOfEmptyChangesNeither)
{
	list_link l;
	INIT_LIST_HEAD(&l);
	fill(&h, {&m1, &m2});
	// The next and prev of an empty source are the source head itself. Linking them in without an
	// emptiness check would pull l into h as if it were a member.
	for (auto op : {list_splice, list_splice_tail, list_splice_init, list_splice_tail_init}) {
		op(&l, &h);
		EXPECT_EQ(l.next, &l);
		EXPECT_EQ(l.prev, &l);
		EXPECT_EQ(walk(&h), links({&m1, &m2}));
		EXPECT_EQ(walk_back(&h), links({&m1, &m2}));
	}
}

TEST_F(Ring, SpliceFrontAndTail)
{
	struct Case {
		const char *name;
		void (*op)(list_link *, list_link *);
		bool tail;
		bool init;
	};
	const Case cases[] = {
		{"splice", list_splice, false, false},
		{"splice_tail", list_splice_tail, true, false},
		{"splice_init", list_splice_init, false, true},
		{"splice_tail_init", list_splice_tail_init, true, true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// Heads and items are new for each case because the plain variants leave l pointing at
		// members that now belong to a_head.
		list_link a_head, l;
		Item a{10, {}}, b{11, {}}, sx{12, {}}, sy{13, {}};
		INIT_LIST_HEAD(&a_head);
		INIT_LIST_HEAD(&l);
		fill(&a_head, {&a, &b});
		fill(&l, {&sx, &sy});

		c.op(&l, &a_head);
		auto want = c.tail ? links({&a, &b, &sx, &sy}) : links({&sx, &sy, &a, &b});
		EXPECT_EQ(walk(&a_head), want);
		EXPECT_EQ(walk_back(&a_head), want);
		if (c.init) {
			EXPECT_EQ(l.next, &l);
			EXPECT_EQ(l.prev, &l);
		} else {
			// The source head is left as it was: still pointing at the moved members.
			EXPECT_EQ(l.next, &sx.link);
			EXPECT_EQ(l.prev, &sy.link);
		}
	}
}

TEST_F(Ring, CutPosition)
{
	list_link l;
	// A self ring that is on none of the lists cut below; it serves as the foreign entry.
	Item other{9, {}};
	INIT_LIST_HEAD(&other.link);

	// Leading members up to and including entry move onto l.
	fill(&h, {&m1, &m2, &m3});
	INIT_LIST_HEAD(&l);
	list_cut_position(&l, &h, &m1.link);
	EXPECT_EQ(walk(&l), links({&m1}));
	EXPECT_EQ(walk_back(&l), links({&m1}));
	EXPECT_EQ(walk(&h), links({&m2, &m3}));
	EXPECT_EQ(walk_back(&h), links({&m2, &m3}));

	// Cutting at the last member takes everything.
	list_cut_position(&l, &h, &m3.link);
	// l still held m1 from the cut before. The cut overwrites the head of l instead of appending
	// to it, so m1 is no longer reachable from there.
	EXPECT_EQ(walk(&l), links({&m2, &m3}));
	EXPECT_EQ(walk_back(&l), links({&m2, &m3}));
	EXPECT_EQ(list_empty_careful(&h), 1);

	// An empty head: l is not touched, not even initialised.
	list_link untouched{&m1.link, &m2.link};
	list_cut_position(&untouched, &h, &h);
	EXPECT_EQ(untouched.next, &m1.link);
	EXPECT_EQ(untouched.prev, &m2.link);

	// entry == head: l becomes empty, head unchanged.
	INIT_LIST_HEAD(&h);
	// These members are linked anew while l still points at two of them, so l must not be read
	// from here on.
	fill(&h, {&m1, &m2, &m3});
	list_link stale{&x.link, &y.link};
	list_cut_position(&stale, &h, &h);
	// A head with members and entry equal to head resets the target, whereas the empty head above
	// returned before touching it.
	EXPECT_EQ(stale.next, &stale);
	EXPECT_EQ(stale.prev, &stale);
	EXPECT_EQ(walk(&h), links({&m1, &m2, &m3}));

	// One member and a foreign entry: nothing changes.
	list_link single;
	Item s{7, {}};
	INIT_LIST_HEAD(&single);
	list_add(&s.link, &single);
	list_link l2{&x.link, &y.link};
	list_cut_position(&l2, &single, &other.link);
	// An entry that is neither the head nor the sole member cannot be in this ring, so the call
	// returns before writing to l2.
	EXPECT_EQ(l2.next, &x.link);
	EXPECT_EQ(l2.prev, &y.link);
	EXPECT_EQ(walk(&single), links({&s}));
	EXPECT_EQ(walk_back(&single), links({&s}));

	// One member and entry == that member: it moves.
	INIT_LIST_HEAD(&l2);
	list_cut_position(&l2, &single, &s.link);
	EXPECT_EQ(walk(&l2), links({&s}));
	EXPECT_EQ(list_empty_careful(&single), 1);
}

TEST_F(Ring, EntryRecoversTheRecord)
{
	fill(&h, {&m1, &m2});
	// Steps back from the embedded link to the Item around it: h.next leads to the first record
	// and h.prev to the last.
	EXPECT_EQ(list_entry(h.next, Item, link), &m1);
	EXPECT_EQ(list_entry(h.prev, Item, link)->id, 2);
}

// Random operations on a few rings, checked after every step against
// std::list models of the same members.
class RingModel {
public:
	static constexpr int kRings = 3;
	static constexpr int kItems = 12;

	// The seed fixes the whole sequence of operations, so a reported seed and step can be replayed
	// with the same standard library.
	explicit RingModel(unsigned seed) : rng_(seed)
	{
		for (auto &h : heads_)
			INIT_LIST_HEAD(&h);
		for (int i = 0; i < kItems; i++)
			items_[i].id = i;
	}

	// Runs one operation on the real rings and on the models. An operation that finds no suitable
	// item or pair of rings returns without a change, so a step can be empty.
	void step()
	{
		// pick(15) yields 0 to 14, and 14 is the one value that reaches the default branch.
		switch (pick(15)) {
		case 0: op_add(false); break;
		case 1: op_add(true); break;
		case 2: op_add_after_member(); break;
		case 3: op_del(false); break;
		case 4: op_del(true); break;
		case 5: op_move(false); break;
		case 6: op_move(true); break;
		case 7: op_replace(false); break;
		case 8: op_replace(true); break;
		case 9: op_rotate(); break;
		case 10: op_splice(false, false); break;
		case 11: op_splice(true, false); break;
		case 12: op_splice(false, true); break;
		case 13: op_splice(true, true); break;
		default: op_cut(); break;
		}
	}

	// Empty string when every ring matches its model in both directions.
	std::string mismatch() const
	{
		// Faults concern links that have left a ring or a source head, which the ring comparison
		// below might not notice, so they are reported first.
		if (!fault_.empty())
			return fault_ + " after " + log_.str();
		for (int r = 0; r < kRings; r++) {
			std::vector<const list_link *> want;
			for (int id : model_[r])
				want.push_back(&items_[id].link);
			const list_link *h = &heads_[r];
			if (walk(h) != want || walk_back(h) != want)
				return "ring " + std::to_string(r) + " differs after " + log_.str();
			bool empty = want.empty();
			// The predicates are compared with a bool as numbers, so a true answer must be exactly
			// 1, not merely nonzero.
			if (list_empty(h) != empty || list_empty_careful(h) != empty ||
			    list_is_singular(h) != (want.size() == 1))
				return "predicates of ring " + std::to_string(r) + " after " + log_.str();
			// In a ring of three just i = 2 may count as last.
			for (size_t i = 0; i < want.size(); i++)
				if (list_is_last(want[i], h) != (i + 1 == want.size()))
					return "list_is_last in ring " + std::to_string(r) + " after " + log_.str();
		}
		return {};
	}

private:
	// Keeps the first fault, since later ones may simply follow from it.
	void fault(const char *what)
	{
		if (fault_.empty())
			fault_ = what;
	}

	// Both bounds are inclusive, hence n - 1. n must be at least 1, otherwise the range is
	// invalid; callers check for emptiness or add 1.
	int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

	// Ring holding item id, or -1 when it is on none.
	int ring_of(int id) const
	{
		// Searches the models and not the links, so a damaged ring cannot influence which items
		// are picked.
		for (int r = 0; r < kRings; r++)
			if (std::find(model_[r].begin(), model_[r].end(), id) != model_[r].end())
				return r;
		return -1;
	}

	// A random item that is (or is not) on some ring; -1 when there is none.
	int pick_item(bool on_ring)
	{
		std::vector<int> c;
		for (int i = 0; i < kItems; i++)
			if ((ring_of(i) >= 0) == on_ring)
				c.push_back(i);
		// The emptiness check must come first, as pick(0) has no valid range.
		return c.empty() ? -1 : c[pick(static_cast<int>(c.size()))];
	}

	// The id must be on some ring: ring_of would otherwise give -1, which is no index into model_.
	void erase(int id)
	{
		int r = ring_of(id);
		model_[r].remove(id);
	}

	void op_add(bool tail)
	{
		int id = pick_item(false);
		if (id < 0)
			return;
		int r = pick(kRings);
		log_ << (tail ? " add_tail(" : " add(") << id << "," << r << ")";
		if (tail) {
			list_add_tail(&items_[id].link, &heads_[r]);
			model_[r].push_back(id);
		} else {
			list_add(&items_[id].link, &heads_[r]);
			model_[r].push_front(id);
		}
	}

	// list_add with a member as "head": insert right behind that member.
	void op_add_after_member()
	{
		int id = pick_item(false), at = pick_item(true);
		if (id < 0 || at < 0)
			return;
		log_ << " add_after(" << id << "," << at << ")";
		list_add(&items_[id].link, &items_[at].link);
		auto &m = model_[ring_of(at)];
		// std::list inserts before a position, so the position is one past at: with 5 7 on the
		// ring, adding 9 after 5 gives 5 9 7.
		m.insert(std::next(std::find(m.begin(), m.end(), at)), id);
	}

	void op_del(bool init)
	{
		int id = pick_item(true);
		if (id < 0)
			return;
		log_ << (init ? " del_init(" : " del(") << id << ")";
		list_link *l = &items_[id].link;
		if (init) {
			list_del_init(l);
			if (l->next != l || l->prev != l)
				fault("del_init left no self ring");
		} else {
			list_del(l);
			if (l->next != LIST_POISON_NEXT || l->prev != LIST_POISON_PREV)
				fault("del left no poison");
		}
		// Until now the model still counted id as on a ring; from here on it can be picked for
		// adding or as a replacement.
		erase(id);
	}

	void op_move(bool tail)
	{
		int id = pick_item(true);
		if (id < 0)
			return;
		int r = pick(kRings);
		log_ << (tail ? " move_tail(" : " move(") << id << "," << r << ")";
		// Must precede the push below, because r may be the ring the item is already on: remove
		// would then drop both the old and the new entry.
		erase(id);
		if (tail) {
			list_move_tail(&items_[id].link, &heads_[r]);
			model_[r].push_back(id);
		} else {
			list_move(&items_[id].link, &heads_[r]);
			model_[r].push_front(id);
		}
	}

	void op_replace(bool init)
	{
		int old_id = pick_item(true), new_id = pick_item(false);
		if (old_id < 0 || new_id < 0)
			return;
		log_ << (init ? " replace_init(" : " replace(") << old_id << "," << new_id << ")";
		// The ring has to be looked up before the model is changed, since afterwards old_id is on
		// no ring and ring_of gives -1.
		auto &m = model_[ring_of(old_id)];
		*std::find(m.begin(), m.end(), old_id) = new_id;
		list_link *old = &items_[old_id].link;
		// Saved before the call, because plain replace must leave these two fields of the old link
		// exactly as they were.
		list_link *const old_next = old->next, *const old_prev = old->prev;
		if (init) {
			list_replace_init(old, &items_[new_id].link);
			if (old->next != old || old->prev != old)
				fault("replace_init left no self ring");
		} else {
			list_replace(old, &items_[new_id].link);
			if (old->next != old_next || old->prev != old_prev)
				fault("replace changed old");
		}
	}

	void op_rotate()
	{
		int r = pick(kRings);
		log_ << " rotate_left(" << r << ")";
		list_rotate_left(&heads_[r]);
		// On an empty list begin() is end(), which names no element to splice. The real call above
		// still runs on the empty ring.
		if (!model_[r].empty())
			model_[r].splice(model_[r].end(), model_[r], model_[r].begin());
	}

	void op_splice(bool tail, bool init)
	{
		int from = pick(kRings), to = pick(kRings);
		// A ring cannot be spliced into itself, so this step is dropped.
		if (from == to)
			return;
		log_ << " splice" << (tail ? "_tail" : "") << (init ? "_init(" : "(") << from << "," << to << ")";
		list_link *src = &heads_[from];
		const list_link *first = src->next, *last = src->prev;
		// Must be read before the model splice, which empties model_[from] in either branch.
		bool was_empty = model_[from].empty();
		if (tail) {
			(init ? list_splice_tail_init : list_splice_tail)(src, &heads_[to]);
			model_[to].splice(model_[to].end(), model_[from]);
		} else {
			(init ? list_splice_init : list_splice)(src, &heads_[to]);
			model_[to].splice(model_[to].begin(), model_[from]);
		}
		// A plain splice of an empty source moves nothing and leaves a self ring, so the same
		// check covers it and the init variants.
		if (init || was_empty) {
			if (src->next != src || src->prev != src)
				fault("source not an empty ring");
		} else {
			if (src->next != first || src->prev != last)
				fault("source head changed");
			// After a plain splice the source head still points at the moved members. Its model is
			// already empty, so without this reset mismatch() would report a difference.
			INIT_LIST_HEAD(src);
		}
	}

	void op_cut()
	{
		int from = pick(kRings), to = pick(kRings);
		// The target must be empty because a cut overwrites its head, and members already there
		// would be lost to the ring but not to the model.
		if (from == to || !model_[to].empty())
			return;
		auto &m = model_[from];
		// Entry: the head itself or one of its members.
		int k = pick(static_cast<int>(m.size()) + 1);
		list_link *entry = &heads_[from];
		// k = 0 keeps the head as entry, and k from 1 up means member k - 1. With 4 7 9 and k = 2,
		// it stands at 7 and the range up to next(it) moves 4 and 7.
		if (k > 0) {
			auto it = std::next(m.begin(), k - 1);
			entry = &items_[*it].link;
			model_[to].splice(model_[to].end(), m, m.begin(), std::next(it));
		}
		log_ << " cut(" << to << "," << from << "," << (k > 0 ? k - 1 : -1) << ")";
		// An empty source allows just k = 0, and the call then leaves the target alone. That
		// agrees with the model, as the target was an empty ring before.
		list_cut_position(&heads_[to], &heads_[from], entry);
	}

	std::mt19937 rng_;
	// Heads and items point into each other, so copying a RingModel would leave the copy's links
	// pointing at the original.
	std::array<list_link, kRings> heads_;
	std::array<Item, kItems> items_{};
	std::array<std::list<int>, kRings> model_;
	std::ostringstream log_;
	std::string fault_;
};

TEST(RingList, MatchesModelUnderRandomOperations)
{
	for (unsigned seed = 1; seed <= 40; seed++) {
		RingModel model(seed);
		for (int i = 0; i < 400; i++) {
			model.step();
			std::string bad = model.mismatch();
			if (!bad.empty()) {
				ADD_FAILURE() << "seed " << seed << " step " << i << ": " << bad;
				// Ends this seed alone: ring and model disagree from here on, while the next seed
				// starts with a new model.
				break;
			}
		}
	}
}

// ---- hash-bucket list ----

// The links of the bucket in order, checking each link's prev_ref on the way.
std::vector<const hlist_link *> bucket(const hlist_anchor *h, bool *refs_ok)
{
	std::vector<const hlist_link *> v;
	// ref is the address of the pointer that leads to the current link: first the anchor's, then
	// the next field of each link passed.
	hlist_link *const *ref = &h->first;
	*refs_ok = true;
	for (const hlist_link *p = h->first; p && v.size() < 1000; p = p->next) {
		if (p->prev_ref != ref)
			*refs_ok = false;
		v.push_back(p);
		ref = &p->next;
	}
	return v;
}

struct Bucket : ::testing::Test {
	hlist_anchor h{nullptr};
	std::array<hlist_link, 4> n{};
	void SetUp() override
	{
		// Puts each link in the unhashed state that hlist_unhashed and hlist_del_init test for.
		for (auto &l : n)
			INIT_HLIST_NODE(&l);
	}
	std::vector<const hlist_link *> order(const hlist_anchor *a = nullptr)
	{
		bool ok;
		auto v = bucket(a ? a : &h, &ok);
		// Reports a bad prev_ref without stopping, so the caller still compares the order.
		EXPECT_TRUE(ok) << "a prev_ref does not point at its predecessor's pointer";
		return v;
	}
};

TEST_F(Bucket, InitAndPredicates)
{
	EXPECT_EQ(hlist_empty(&h), 1);
	EXPECT_EQ(hlist_unhashed(&n[0]), 1);
	EXPECT_EQ(n[0].next, nullptr);
	hlist_add_head(&n[0], &h);
	EXPECT_EQ(hlist_empty(&h), 0);
	EXPECT_EQ(hlist_unhashed(&n[0]), 0);
	EXPECT_EQ(n[0].prev_ref, &h.first);
}

TEST_F(Bucket, AddHeadTwicePutsLaterFirst)
{
	hlist_add_head(&n[0], &h);
	hlist_add_head(&n[1], &h);
	EXPECT_EQ(h.first, &n[1]);
	// prev_ref points at n[1].next, and as next is the first field, that is also the address of
	// n[1]. The casts allow the two types to be compared.
	EXPECT_EQ(reinterpret_cast<void *>(n[0].prev_ref), reinterpret_cast<void *>(&n[1]));
	EXPECT_EQ(order(), (std::vector<const hlist_link *>{&n[1], &n[0]}));
}

TEST_F(Bucket, AddBeforeAndAfter)
{
	// The argument order differs: add_before takes the new link first, add_after takes it second.
	// The bucket grows as 0, then 1 0, then 1 0 2, then 1 3 0 2.
	hlist_add_head(&n[0], &h);
	hlist_add_before(&n[1], &n[0]); // at the front, before the first
	hlist_add_after(&n[0], &n[2]);  // at the end
	hlist_add_after(&n[1], &n[3]);  // in the middle
	EXPECT_EQ(h.first, &n[1]);
	EXPECT_EQ(order(), (std::vector<const hlist_link *>{&n[1], &n[3], &n[0], &n[2]}));
	EXPECT_EQ(n[2].next, nullptr);
}

TEST_F(Bucket, DelPoisonsAndUnlinks)
{
	for (auto &l : n)
		hlist_add_head(&l, &h); // 3 2 1 0
	hlist_del(&n[2]);
	EXPECT_EQ(reinterpret_cast<uintptr_t>(n[2].next), 0x00100100u);
	EXPECT_EQ(reinterpret_cast<uintptr_t>(n[2].prev_ref), 0x00200200u);
	EXPECT_EQ(order(), (std::vector<const hlist_link *>{&n[3], &n[1], &n[0]}));
	// The last link has no follower whose prev_ref needs changing; the first one is unlinked
	// through the anchor's pointer.
	hlist_del(&n[0]); // the last
	hlist_del(&n[3]); // the first
	EXPECT_EQ(order(), (std::vector<const hlist_link *>{&n[1]}));
	hlist_del(&n[1]);
	EXPECT_EQ(hlist_empty(&h), 1);
}

TEST_F(Bucket, DelInit)
{
	hlist_add_head(&n[0], &h);
	hlist_add_head(&n[1], &h);
	hlist_del_init(&n[1]);
	// Both fields become null instead of poison, so the link reads as unhashed and may be deleted
	// with hlist_del_init again.
	EXPECT_EQ(n[1].next, nullptr);
	EXPECT_EQ(n[1].prev_ref, nullptr);
	EXPECT_EQ(order(), (std::vector<const hlist_link *>{&n[0]}));

	// Unhashed: nothing is touched, not even a stale next.
	hlist_link loose{&n[0], nullptr};
	hlist_del_init(&loose);
	EXPECT_EQ(loose.next, &n[0]);
	EXPECT_EQ(order(), (std::vector<const hlist_link *>{&n[0]}));
}

TEST_F(Bucket, FakeCountsAsHashed)
{
	hlist_add_fake(&n[0]);
	// prev_ref points at the link's own next field; since it is not null, the link counts as
	// hashed.
	EXPECT_EQ(hlist_unhashed(&n[0]), 0);
	EXPECT_EQ(reinterpret_cast<void *>(n[0].prev_ref), reinterpret_cast<void *>(&n[0]));
	// Taking it out again needs no list: it unlinks from itself.
	hlist_del_init(&n[0]);
	EXPECT_EQ(hlist_unhashed(&n[0]), 1);
}

TEST_F(Bucket, MoveList)
{
	hlist_anchor other{&n[3]}; // stale contents, dropped by the move
	hlist_move_list(&h, &other);
	EXPECT_EQ(hlist_empty(&other), 1);
	EXPECT_EQ(hlist_empty(&h), 1);

	hlist_add_head(&n[0], &h);
	hlist_add_head(&n[1], &h);
	hlist_move_list(&h, &other);
	EXPECT_EQ(hlist_empty(&h), 1);
	EXPECT_EQ(order(&other), (std::vector<const hlist_link *>{&n[1], &n[0]}));
	// This works just because the move redirected n[1].prev_ref to other.first. Had it still
	// pointed at h.first, the deletion would have written there and left other.first on n[1].
	hlist_del(&n[1]); // unlinking the first must update the new anchor
	EXPECT_EQ(other.first, &n[0]);
}

} // namespace
