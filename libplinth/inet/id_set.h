// The ids of one list's records, each with its record, so that drawing a new
// id and finding a record by id cost the same with ten thousand records as
// with ten. The set holds every record that is still linked, marked ones
// included; an id leaves it only when its record is freed.
#ifndef PLINTH_INET_ID_SET_H
#define PLINTH_INET_ID_SET_H

#include <stdint.h>
#include <stdlib.h>

namespace plinth {

// Open addressing with linear probing over the ids themselves, each slot
// holding its record beside the id: a failed lookup, the common case when an
// id is drawn, reads one or two neighbouring slots and no record, and a hit
// has the record in the same cache line. Ids are never -1, which marks a free
// slot.
class IdSet {
public:
	IdSet() { init(); }
	~IdSet()
	{
		if (slots_ != inline_)
			free(slots_);
	}
	IdSet(const IdSet &) = delete;
	IdSet &operator=(const IdSet &) = delete;

	// For a set in zeroed memory that no constructor ran on. The set must
	// not move after this: it points into itself.
	void init()
	{
		slots_ = inline_;
		mask_ = kInlineSlots - 1;
		count_ = 0;
		for (Slot &s : inline_)
			s = Slot{kFree, nullptr};
	}

	bool contains(int id) const { return slot_of(id) != nullptr; }

	// The value stored with the id, or nullptr when the set does not hold it.
	void *find(int id) const
	{
		const Slot *s = slot_of(id);
		return s != nullptr ? s->value : nullptr;
	}

	// The id must not be in the set yet. Returns false, storing nothing, when
	// the set is full and cannot grow.
	bool insert(int id, void *value = nullptr)
	{
		if (2 * (count_ + 1) > mask_ + 1 && !grow() && count_ + 1 > mask_)
			return false;
		place(slots_, mask_, Slot{id, value});
		count_++;
		return true;
	}

	void remove(int id)
	{
		uint32_t i = home(id, mask_);
		while (slots_[i].id != id) {
			if (slots_[i].id == kFree)
				return;
			i = (i + 1) & mask_;
		}
		// Move later members of the run back, so no lookup stops short of them.
		for (uint32_t j = (i + 1) & mask_; slots_[j].id != kFree; j = (j + 1) & mask_) {
			const uint32_t h = home(slots_[j].id, mask_);
			if (i <= j ? (h <= i || h > j) : (h <= i && h > j)) {
				slots_[i] = slots_[j];
				i = j;
			}
		}
		slots_[i] = Slot{kFree, nullptr};
		count_--;
		// A set that once held thousands would otherwise keep every later
		// lookup spread over all of its slots, out of the cache.
		if (slots_ != inline_ && 32 * count_ < mask_ + 1)
			shrink();
	}

	unsigned count() const { return count_; }

private:
	struct Slot {
		int id;
		void *value;
	};
	static constexpr int kFree = -1;
	static constexpr uint32_t kInlineSlots = 32;

	static uint32_t home(int id, uint32_t mask)
	{
		return ((static_cast<uint32_t>(id) * 0x9E3779B1u) >> 8) & mask;
	}

	const Slot *slot_of(int id) const
	{
		for (uint32_t i = home(id, mask_);; i = (i + 1) & mask_) {
			if (slots_[i].id == id)
				return &slots_[i];
			if (slots_[i].id == kFree)
				return nullptr;
		}
	}

	static void place(Slot *slots, uint32_t mask, Slot s)
	{
		uint32_t i = home(s.id, mask);
		while (slots[i].id != kFree)
			i = (i + 1) & mask;
		slots[i] = s;
	}

	bool grow()
	{
		const uint32_t size = mask_ + 1;
		// Fourfold while small, to rehash less often; twofold beyond, where
		// each rehash is a walk over megabytes.
		return size < (1u << 23) && resize(size < (1u << 14) ? 4 * size : 2 * size);
	}

	// To a quarter full, or back into the inline slots. Failing to allocate
	// keeps the larger slots, which still work.
	void shrink()
	{
		uint32_t size = kInlineSlots;
		while (size < 4 * count_)
			size *= 2;
		resize(size);
	}

	// Moves the members into `size` slots: the inline ones for the smallest
	// size, which the set must not be using then. False, and nothing moved,
	// when the memory cannot be had.
	bool resize(uint32_t size)
	{
		Slot *to = size == kInlineSlots ? inline_
						: static_cast<Slot *>(malloc(size * sizeof(Slot)));
		if (to == nullptr)
			return false;
		for (uint32_t i = 0; i < size; i++)
			to[i] = Slot{kFree, nullptr};
		for (uint32_t i = 0; i <= mask_; i++)
			if (slots_[i].id != kFree)
				place(to, size - 1, slots_[i]);
		if (slots_ != inline_)
			free(slots_);
		slots_ = to;
		mask_ = size - 1;
		return true;
	}

	Slot *slots_;
	uint32_t mask_;
	unsigned count_;
	Slot inline_[kInlineSlots];
};

// Never negative (the low 31 bits of the address XOR a value of 0 to 2^31 - 1),
// never -1, and drawn again while the set holds it.
template <typename Rand> int draw_unique_id(const IdSet &ids, const void *record, Rand rand)
{
	const auto low = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(record) & 0x7fffffff);
	int id;
	do {
		id = static_cast<int>(low ^ static_cast<uint32_t>(rand()));
	} while (id == -1 || ids.contains(id));
	return id;
}

} // namespace plinth

#endif
