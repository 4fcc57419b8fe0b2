#include <plinth/list.h>

namespace {

void link_between(list_link *n, list_link *prev, list_link *next)
{
	next->prev = n;
	n->next = next;
	n->prev = prev;
	prev->next = n;
}

void join(list_link *prev, list_link *next)
{
	next->prev = prev;
	prev->next = next;
}

void splice_between(const list_link *list, list_link *before, list_link *after)
{
	list_link *first = list->next;
	list_link *last = list->prev;

	first->prev = before;
	before->next = first;
	last->next = after;
	after->prev = last;
}

} // namespace

extern "C" {

void INIT_LIST_HEAD(list_link *list)
{
	list->next = list;
	list->prev = list;
}

void list_add(list_link *new_link, list_link *head)
{
	link_between(new_link, head, head->next);
}

void list_add_tail(list_link *new_link, list_link *head)
{
	link_between(new_link, head->prev, head);
}

void list_del(list_link *entry)
{
	join(entry->prev, entry->next);
	entry->next = static_cast<list_link *>(LIST_POISON_NEXT);
	entry->prev = static_cast<list_link *>(LIST_POISON_PREV);
}

void list_replace(list_link *old, list_link *new_link)
{
	new_link->next = old->next;
	new_link->next->prev = new_link;
	new_link->prev = old->prev;
	new_link->prev->next = new_link;
}

void list_replace_init(list_link *old, list_link *new_link)
{
	list_replace(old, new_link);
	INIT_LIST_HEAD(old);
}

void list_del_init(list_link *entry)
{
	join(entry->prev, entry->next);
	INIT_LIST_HEAD(entry);
}

void list_move(list_link *entry, list_link *head)
{
	join(entry->prev, entry->next);
	list_add(entry, head);
}

void list_move_tail(list_link *entry, list_link *head)
{
	join(entry->prev, entry->next);
	list_add_tail(entry, head);
}

int list_is_last(const list_link *entry, const list_link *head)
{
	return entry->next == head;
}

int list_empty(const list_link *head)
{
	return head->next == head;
}

int list_empty_careful(const list_link *head)
{
	return head->next == head && head->prev == head;
}

void list_rotate_left(list_link *head)
{
	if (!list_empty(head))
		list_move_tail(head->next, head);
}

int list_is_singular(const list_link *head)
{
	return !list_empty(head) && head->next == head->prev;
}

void list_cut_position(list_link *list, list_link *head, list_link *entry)
{
	if (list_empty(head))
		return;
	if (list_is_singular(head) && head->next != entry && entry != head)
		return;
	if (entry == head) {
		INIT_LIST_HEAD(list);
		return;
	}
	list_link *first = head->next;
	list_link *rest = entry->next;
	list->next = first;
	first->prev = list;
	list->prev = entry;
	entry->next = list;
	head->next = rest;
	rest->prev = head;
}

void list_splice(list_link *list, list_link *head)
{
	if (!list_empty(list))
		splice_between(list, head, head->next);
}

void list_splice_tail(list_link *list, list_link *head)
{
	if (!list_empty(list))
		splice_between(list, head->prev, head);
}

void list_splice_init(list_link *list, list_link *head)
{
	if (!list_empty(list)) {
		splice_between(list, head, head->next);
		INIT_LIST_HEAD(list);
	}
}

void list_splice_tail_init(list_link *list, list_link *head)
{
	if (!list_empty(list)) {
		splice_between(list, head->prev, head);
		INIT_LIST_HEAD(list);
	}
}

void INIT_HLIST_NODE(hlist_link *n)
{
	n->next = nullptr;
	n->prev_ref = nullptr;
}

int hlist_unhashed(const hlist_link *n)
{
	return n->prev_ref == nullptr;
}

int hlist_empty(const hlist_anchor *h)
{
	return h->first == nullptr;
}

void hlist_del(hlist_link *n)
{
	*n->prev_ref = n->next;
	if (n->next)
		n->next->prev_ref = n->prev_ref;
	n->next = static_cast<hlist_link *>(LIST_POISON_NEXT);
	n->prev_ref = static_cast<hlist_link **>(LIST_POISON_PREV);
}

void hlist_del_init(hlist_link *n)
{
	if (hlist_unhashed(n))
		return;
	*n->prev_ref = n->next;
	if (n->next)
		n->next->prev_ref = n->prev_ref;
	INIT_HLIST_NODE(n);
}

void hlist_add_head(hlist_link *n, hlist_anchor *h)
{
	n->next = h->first;
	if (n->next)
		n->next->prev_ref = &n->next;
	h->first = n;
	n->prev_ref = &h->first;
}

void hlist_add_before(hlist_link *n, hlist_link *next)
{
	n->prev_ref = next->prev_ref;
	n->next = next;
	next->prev_ref = &n->next;
	*n->prev_ref = n;
}

void hlist_add_after(hlist_link *n, hlist_link *next)
{
	next->next = n->next;
	n->next = next;
	next->prev_ref = &n->next;
	if (next->next)
		next->next->prev_ref = &next->next;
}

void hlist_add_fake(hlist_link *n)
{
	n->prev_ref = &n->next;
}

void hlist_move_list(hlist_anchor *old, hlist_anchor *new_anchor)
{
	new_anchor->first = old->first;
	if (new_anchor->first)
		new_anchor->first->prev_ref = &new_anchor->first;
	old->first = nullptr;
}

} // extern "C"
