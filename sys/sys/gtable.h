#ifndef _SYS_GTABLE_H_
#define _SYS_GTABLE_H_

// A growable table: a fixed number of columns of fixed-size elements, each
// column allocated on its first element and released with its last. An
// element is addressed by a flat index (column * column size + position).
// Nothing here locks or sleeps: the owner serialises its tables.
#include "sys/sys/malloc.h"
#include "sys/sys/types.h"

MALLOC_DECLARE(M_GTABLE);

inline constexpr int GTABLE_NOENT = 2;          // no such element, or no free one
inline constexpr uint16_t GTABLE_MAX_COLSIZE = 32;   // the free search reads one bitmap word

struct gtable {
	uint16_t gt_ncols;      // column slots
	uint16_t gt_colsize;    // elements per column, at most GTABLE_MAX_COLSIZE
	uint32_t gt_elemsize;   // bytes per element
	void **gt_cols;         // gt_ncols column pointers, null while a column is empty
};

int gtable_init(struct gtable *table, uint16_t ncols, uint16_t colsize, uint32_t elemsize);
int gtable_destroy(struct gtable *table);
int gtable_get(struct gtable *table, int index, void *out);
int gtable_get_next(struct gtable *table, int *cursor, void *out);
int gtable_assign(struct gtable *table, int index, const void *in);
int gtable_insert_at(struct gtable *table, int index, const void *in);
int gtable_insert(struct gtable *table, int *index, const void *in);
int gtable_remove(struct gtable *table, int index);
int gtable_remove_by_compare(struct gtable *table);

#endif
