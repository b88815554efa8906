#ifndef _SYS_AVLT_H_
#define _SYS_AVLT_H_

// AVL table: a small recursive AVL tree whose entries are allocated, filled
// and released through callbacks held in a descriptor.
#include "sys/sys/malloc.h"
#include "sys/sys/types.h"

// Header at the start of every entry; the caller's data follows.
struct avlt_entry {
	struct avlt_entry *first;     // compare < 0 goes here
	struct avlt_entry *second;    // compare > 0 goes here
	int8_t balance;               // -1 first side higher, 0, +1 second side higher
	uint8_t reserved[7];
};

struct avlt_desc {
	struct avlt_entry *root;
	void *argument;
	int (*compare)(const struct avlt_entry *entry, const void *key);
	void (*fill)(struct avlt_entry *entry, const void *key, void *argument);
	struct avlt_entry *(*allocate)(void *argument);
	void (*release)(struct avlt_entry *entry, void *argument);
};

// Memory of the interface statistics records.
MALLOC_DECLARE(M_IFSTAT);

struct avlt_desc *avlt_init_desc(void (*setup)(struct avlt_desc *desc));
struct avlt_entry *avlt_lookup_entry(struct avlt_desc *desc, const void *key);
int avlt_lookup_and_add_entry(struct avlt_desc *desc, const void *key);
struct avlt_entry *avlt_alloc_entry(struct avlt_desc *desc, const void *key);
void avlt_remove_all_entries(struct avlt_desc *desc);

#endif
