// The ids of one list's records, each with its record, so that drawing a new
// id and finding a record by id cost the same with ten thousand records as
// with ten. The set holds every record that is still linked, marked ones
// included; an id leaves it only when its record is freed.
#ifndef PLINTH_INET_ID_SET_H
#define PLINTH_INET_ID_SET_H

#include <stdint.h>
#include <stdlib.h>

namespace plinth {

// Open addressing with linear probing over the ids themselves: a failed
// lookup, the common case when an id is drawn, reads one or two neighbouring
// slots and no record. Ids are never -1, which marks a free slot.
class IdSet {
public:
	IdSet() { init(); }
	~IdSet()
	{
		if (ids_ != inline_ids_)
			free(values_);
	}
	IdSet(const IdSet &) = delete;
	IdSet &operator=(const IdSet &) = delete;

	// For a set in zeroed memory that no constructor ran on. The set must
	// not move after this: it points into itself.
	void init()
	{
		ids_ = inline_ids_;
		values_ = inline_values_;
		mask_ = kInlineSlots - 1;
		count_ = 0;
		for (uint32_t i = 0; i < kInlineSlots; i++) {
			inline_ids_[i] = kFree;
			inline_values_[i] = nullptr;
		}
	}

	bool contains(int id) const { return slot_of(id) != kNone; }

	// The value stored with the id, or nullptr when the set does not hold it.
	void *find(int id) const
	{
		const uint32_t i = slot_of(id);
		return i != kNone ? values_[i] : nullptr;
	}

	// The id must not be in the set yet. Returns false, storing nothing, when
	// the set is full and cannot grow.
	bool insert(int id, void *value = nullptr)
	{
		if (2 * (count_ + 1) > mask_ + 1 && !grow() && count_ + 1 > mask_)
			return false;
		place(ids_, values_, mask_, id, value);
		count_++;
		return true;
	}

	void remove(int id)
	{
		uint32_t i = home(id, mask_);
		while (ids_[i] != id) {
			if (ids_[i] == kFree)
				return;
			i = (i + 1) & mask_;
		}
		// Move later members of the run back, so no lookup stops short of them.
		for (uint32_t j = (i + 1) & mask_; ids_[j] != kFree; j = (j + 1) & mask_) {
			const uint32_t h = home(ids_[j], mask_);
			if (i <= j ? (h <= i || h > j) : (h <= i && h > j)) {
				ids_[i] = ids_[j];
				values_[i] = values_[j];
				i = j;
			}
		}
		ids_[i] = kFree;
		values_[i] = nullptr;
		count_--;
		// A set that once held thousands would otherwise keep every later
		// lookup spread over all of its slots, out of the cache.
		if (ids_ != inline_ids_ && 32 * count_ < mask_ + 1)
			shrink();
	}

	unsigned count() const { return count_; }

private:
	static constexpr int kFree = -1;
	static constexpr uint32_t kNone = UINT32_MAX;
	static constexpr uint32_t kInlineSlots = 32;

	static uint32_t home(int id, uint32_t mask)
	{
		return ((static_cast<uint32_t>(id) * 0x9E3779B1u) >> 8) & mask;
	}

	// The slot holding id, or kNone.
	uint32_t slot_of(int id) const
	{
		for (uint32_t i = home(id, mask_);; i = (i + 1) & mask_) {
			if (ids_[i] == id)
				return i;
			if (ids_[i] == kFree)
				return kNone;
		}
	}

	static void place(int *ids, void **values, uint32_t mask, int id, void *value)
	{
		uint32_t i = home(id, mask);
		while (ids[i] != kFree)
			i = (i + 1) & mask;
		ids[i] = id;
		values[i] = value;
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
	// when the memory cannot be had. The ids lie apart from the values, so
	// that a lookup that fails, the common case when an id is drawn, reads
	// as few cache lines as it can.
	bool resize(uint32_t size)
	{
		int *ids = inline_ids_;
		void **values = inline_values_;
		if (size != kInlineSlots) {
			void **block = static_cast<void **>(malloc(size * (sizeof(void *) + sizeof(int))));
			if (block == nullptr)
				return false;
			values = block;
			ids = reinterpret_cast<int *>(block + size);
		}
		for (uint32_t i = 0; i < size; i++)
			ids[i] = kFree;
		for (uint32_t i = 0; i <= mask_; i++)
			if (ids_[i] != kFree)
				place(ids, values, size - 1, ids_[i], values_[i]);
		if (ids_ != inline_ids_)
			free(values_);
		ids_ = ids;
		values_ = values;
		mask_ = size - 1;
		return true;
	}

	int *ids_;
	void **values_; // beside each id its value; the heap block starts here
	uint32_t mask_;
	unsigned count_;
	int inline_ids_[kInlineSlots];
	void *inline_values_[kInlineSlots];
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
