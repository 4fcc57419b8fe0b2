#include "registry.h"

#include <string.h>

struct list_link process_registry = {&process_registry, &process_registry};

namespace {

constexpr unsigned kBuckets = 64;
hlist_anchor by_name[kBuckets];
int count; // monitor thread only

hlist_anchor *bucket_of(const char *name)
{
	// FNV-1a
	uint32_t h = 2166136261u;
	for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; p++)
		h = (h ^ *p) * 16777619u;
	return &by_name[h % kBuckets];
}

} // namespace

bool registry_add_front(struct process_record *record)
{
	if (count >= REGISTRY_MAX)
		return false;
	count++;
	hlist_anchor *b = bucket_of(record->name);
	record->by_name.next = b->first;
	record->by_name.prev_ref = &b->first;
	if (b->first)
		b->first->prev_ref = &record->by_name.next;
	list_link *first = process_registry.next;
	record->link.next = first;
	record->link.prev = &process_registry;
	first->prev = &record->link;
	// Publish the complete record to readers on other threads.
	__atomic_store_n(&b->first, &record->by_name, __ATOMIC_RELEASE);
	__atomic_store_n(&process_registry.next, &record->link, __ATOMIC_RELEASE);
	return true;
}

int registry_size(void)
{
	return count;
}

process_record *registry_find_name(const char *name)
{
	for (hlist_link *l = __atomic_load_n(&bucket_of(name)->first, __ATOMIC_ACQUIRE); l;
	     l = __atomic_load_n(&l->next, __ATOMIC_ACQUIRE)) {
		process_record *r = list_entry(l, struct process_record, by_name);
		if (strcmp(r->name, name) == 0)
			return r;
	}
	return nullptr;
}
