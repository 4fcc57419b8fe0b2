/* Intrusive lists: a circular doubly linked ring and a hash-bucket list.
 * Every operation is an exported function, so programs link against them
 * rather than inlining their own copies. None checks for NULL. */
#ifndef PLINTH_LIST_H
#define PLINTH_LIST_H

#include <stddef.h>

#ifndef PLINTH_API
#define PLINTH_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Written into a link taken out by list_del or hlist_del. */
#define LIST_POISON_NEXT ((void *)0x00100100)
#define LIST_POISON_PREV ((void *)0x00200200)

struct list_link {
	struct list_link *next;
	struct list_link *prev;
};

struct hlist_link {
	struct hlist_link *next;
	struct hlist_link **prev_ref; /* the pointer that points at this link; NULL when unhashed */
};

struct hlist_anchor {
	struct hlist_link *first;
};

/* The record that holds `ptr`, a pointer to its `member` link. */
#define list_entry(ptr, type, member) \
	((type *)((char *)(ptr) - offsetof(type, member)))

PLINTH_API void INIT_LIST_HEAD(struct list_link *list);
PLINTH_API void list_add(struct list_link *new_link, struct list_link *head);
PLINTH_API void list_add_tail(struct list_link *new_link, struct list_link *head);
PLINTH_API void list_del(struct list_link *entry);
PLINTH_API void list_replace(struct list_link *old, struct list_link *new_link);
PLINTH_API void list_replace_init(struct list_link *old, struct list_link *new_link);
PLINTH_API void list_del_init(struct list_link *entry);
PLINTH_API void list_move(struct list_link *entry, struct list_link *head);
PLINTH_API void list_move_tail(struct list_link *entry, struct list_link *head);
PLINTH_API int list_is_last(const struct list_link *entry, const struct list_link *head);
PLINTH_API int list_empty(const struct list_link *head);
PLINTH_API int list_empty_careful(const struct list_link *head);
PLINTH_API void list_rotate_left(struct list_link *head);
PLINTH_API int list_is_singular(const struct list_link *head);
PLINTH_API void list_cut_position(struct list_link *list, struct list_link *head,
				  struct list_link *entry);
PLINTH_API void list_splice(struct list_link *list, struct list_link *head);
PLINTH_API void list_splice_tail(struct list_link *list, struct list_link *head);
PLINTH_API void list_splice_init(struct list_link *list, struct list_link *head);
PLINTH_API void list_splice_tail_init(struct list_link *list, struct list_link *head);

PLINTH_API void INIT_HLIST_NODE(struct hlist_link *n);
PLINTH_API int hlist_unhashed(const struct hlist_link *n);
PLINTH_API int hlist_empty(const struct hlist_anchor *h);
PLINTH_API void hlist_del(struct hlist_link *n);
PLINTH_API void hlist_del_init(struct hlist_link *n);
PLINTH_API void hlist_add_head(struct hlist_link *n, struct hlist_anchor *h);
PLINTH_API void hlist_add_before(struct hlist_link *n, struct hlist_link *next);
PLINTH_API void hlist_add_after(struct hlist_link *n, struct hlist_link *next);
PLINTH_API void hlist_add_fake(struct hlist_link *n);
PLINTH_API void hlist_move_list(struct hlist_anchor *old, struct hlist_anchor *new_anchor);

#ifdef __cplusplus
}
#endif

#endif
