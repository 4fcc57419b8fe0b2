// The process registry: one record per process name, only ever added to, and
// never more than REGISTRY_MAX records.
#pragma once

#include <kvela/payloads.h>
#include <plinth/list.h>
#include <stdint.h>

constexpr int REGISTRY_MAX = 256;

struct process_record {
	struct list_link link;
	struct hlist_link by_name;
	int32_t pid;
	char name[MSG_NAME_SIZE];
	int32_t start_time; // uptime seconds; -1 when no start is pending
	uint32_t start_timeout;
	unsigned char alive;
	int32_t hang_code;
	int32_t exit_code;
	uint64_t silence;
	char text[MSG_NAME_SIZE];
};

// The monitor thread adds while the timer thread walks and looks up, without
// a lock: a record is linked in complete, with one release store of the
// head's next pointer and one of its name bucket's first pointer, and
// readers follow those pointers with acquire loads. Records are never
// removed, so a reader never meets a freed one. Only the monitor thread may
// add.
extern struct list_link process_registry;

// False, and the record is not linked, when the registry is full. The
// record's name must be set.
bool registry_add_front(struct process_record *record);
int registry_size(void);

// The record with exactly this name, through the name hash; NULL for none.
process_record *registry_find_name(const char *name);

// The first record, in list order, for which pred holds; NULL for none.
template <typename Pred> process_record *registry_find(Pred &&pred)
{
	for (list_link *l = __atomic_load_n(&process_registry.next, __ATOMIC_ACQUIRE);
	     l != &process_registry; l = __atomic_load_n(&l->next, __ATOMIC_ACQUIRE)) {
		process_record *record = list_entry(l, struct process_record, link);
		if (pred(*record))
			return record;
	}
	return nullptr;
}

template <typename Fn> void registry_for_each(Fn &&fn)
{
	registry_find([&fn](process_record &record) {
		fn(record);
		return false;
	});
}
