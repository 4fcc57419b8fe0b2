#include "registry.h"

struct list_link process_registry = {&process_registry, &process_registry};

void registry_add_front(struct process_record *record)
{
	list_link *first = process_registry.next;
	record->link.next = first;
	record->link.prev = &process_registry;
	first->prev = &record->link;
	// Publishes the complete record to walkers on other threads.
	__atomic_store_n(&process_registry.next, &record->link, __ATOMIC_RELEASE);
}
