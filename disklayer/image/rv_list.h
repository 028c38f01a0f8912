/* Intrusive circular doubly linked list. */
#ifndef RV_LIST_H
#define RV_LIST_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A list head links to itself when empty; elements embed an rv_list_t as
 * their first member so that a link pointer is also an element pointer. */
typedef struct rv_list {
  struct rv_list *next;
  struct rv_list *prev;
} rv_list_t;

static inline void rv_list_init(rv_list_t *head)
{
  head->next = head;
  head->prev = head;
}

static inline int rv_list_empty(const rv_list_t *head)
{
  return head->next == head;
}

/* Links item just before pos (before the head = at the end). */
static inline void rv_list_add_before(rv_list_t *item, rv_list_t *pos)
{
  item->prev = pos->prev;
  item->next = pos;
  pos->prev->next = item;
  pos->prev = item;
}

/* Links item just after pos (after the head = at the start). */
static inline void rv_list_add_after(rv_list_t *item, rv_list_t *pos)
{
  rv_list_add_before(item, pos->next);
}

static inline void rv_list_add_tail(rv_list_t *item, rv_list_t *head)
{
  rv_list_add_before(item, head);
}

static inline void rv_list_del(rv_list_t *item)
{
  item->prev->next = item->next;
  item->next->prev = item->prev;
  item->next = item;
  item->prev = item;
}

#define rv_list_entry(ptr, type, member) \
  ((type *)((char *)(ptr) - offsetof(type, member)))

#ifdef __cplusplus
}
#endif

#endif
