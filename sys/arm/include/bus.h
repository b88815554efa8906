/*
 * Gives drivers one way to reach device registers while the tag decides how each access is done.
 * The function typedefs fix every slot's signature, struct bus_space collects the slots, and the
 * generic routines are declared with the same typedefs so they fit a table without a cast. A
 * bus_space_* macro picks a slot by operation and width and passes it the tag's own cookie first.
 * A caller maps a range to get a handle, uses that handle with offsets from its start, and unmaps
 * it last.
 */
#ifndef _MACHINE_BUS_H_
#define _MACHINE_BUS_H_

// Bus space: a tag (a table of access routines) and a handle (the mapped
// address) reach a device's registers.
#include "sys/types.h"

typedef uint32_t bus_addr_t;
typedef uint32_t bus_size_t;
typedef uint32_t bus_space_handle_t;
typedef struct bus_space *bus_space_tag_t;

inline constexpr int BUS_SPACE_MAP_CACHEABLE = 0x01;

// These are function types, not pointer types: the table adds the star, and the generic routines
// are declared from the bare name. The handle comes back through hp, as the int result is left for
// the status.
typedef int bs_map_t(void *c, bus_addr_t pa, bus_size_t size, int flags, bus_space_handle_t *hp);
typedef void bs_unmap_t(void *c, bus_space_handle_t h, bus_size_t size);
typedef int bs_subregion_t(void *c, bus_space_handle_t h, bus_size_t off, bus_size_t size, bus_space_handle_t *hp);
// Chooses an address itself, between rstart and rend, so it returns two results: the address in ap
// and its handle in hp. With align 0x1000, a range starting at 0x10000400 has its first candidate
// at 0x10001000.
typedef int bs_alloc_t(void *c, bus_addr_t rstart, bus_addr_t rend, bus_size_t size, bus_size_t align,
    bus_size_t boundary, int flags, bus_addr_t *ap, bus_space_handle_t *hp);
typedef void bs_free_t(void *c, bus_space_handle_t h, bus_size_t size);
typedef void bs_barrier_t(void *c, bus_space_handle_t h, bus_size_t off, bus_size_t len, int flags);
typedef uint8_t bs_r_1_t(void *c, bus_space_handle_t h, bus_size_t o);
typedef uint16_t bs_r_2_t(void *c, bus_space_handle_t h, bus_size_t o);
typedef uint32_t bs_r_4_t(void *c, bus_space_handle_t h, bus_size_t o);
typedef uint64_t bs_r_8_t(void *c, bus_space_handle_t h, bus_size_t o);
// The count n is in items of the access width, not bytes: n = 4 with the 4-byte type fills 16
// bytes at b.
typedef void bs_rm_1_t(void *c, bus_space_handle_t h, bus_size_t o, uint8_t *b, bus_size_t n);
typedef void bs_rm_2_t(void *c, bus_space_handle_t h, bus_size_t o, uint16_t *b, bus_size_t n);
typedef void bs_rm_4_t(void *c, bus_space_handle_t h, bus_size_t o, uint32_t *b, bus_size_t n);
typedef void bs_rm_8_t(void *c, bus_space_handle_t h, bus_size_t o, uint64_t *b, bus_size_t n);
typedef void bs_w_1_t(void *c, bus_space_handle_t h, bus_size_t o, uint8_t v);
typedef void bs_w_2_t(void *c, bus_space_handle_t h, bus_size_t o, uint16_t v);
typedef void bs_w_4_t(void *c, bus_space_handle_t h, bus_size_t o, uint32_t v);
typedef void bs_w_8_t(void *c, bus_space_handle_t h, bus_size_t o, uint64_t v);
typedef void bs_wm_1_t(void *c, bus_space_handle_t h, bus_size_t o, const uint8_t *b, bus_size_t n);
typedef void bs_wm_2_t(void *c, bus_space_handle_t h, bus_size_t o, const uint16_t *b, bus_size_t n);
typedef void bs_wm_4_t(void *c, bus_space_handle_t h, bus_size_t o, const uint32_t *b, bus_size_t n);
typedef void bs_wm_8_t(void *c, bus_space_handle_t h, bus_size_t o, const uint64_t *b, bus_size_t n);
// One value v is stored n times, so there is no buffer argument.
typedef void bs_sm_1_t(void *c, bus_space_handle_t h, bus_size_t o, uint8_t v, bus_size_t n);
typedef void bs_sm_2_t(void *c, bus_space_handle_t h, bus_size_t o, uint16_t v, bus_size_t n);
typedef void bs_sm_4_t(void *c, bus_space_handle_t h, bus_size_t o, uint32_t v, bus_size_t n);
typedef void bs_sm_8_t(void *c, bus_space_handle_t h, bus_size_t o, uint64_t v, bus_size_t n);
typedef void bs_c_1_t(void *c, bus_space_handle_t h1, bus_size_t o1, bus_space_handle_t h2, bus_size_t o2, bus_size_t n);
typedef void bs_c_2_t(void *c, bus_space_handle_t h1, bus_size_t o1, bus_space_handle_t h2, bus_size_t o2, bus_size_t n);
typedef void bs_c_4_t(void *c, bus_space_handle_t h1, bus_size_t o1, bus_space_handle_t h2, bus_size_t o2, bus_size_t n);
typedef void bs_c_8_t(void *c, bus_space_handle_t h1, bus_size_t o1, bus_space_handle_t h2, bus_size_t o2, bus_size_t n);

// The tag's method table, in slot order (67 words).
struct bus_space {
	// Handed unchanged to whichever routine is called, so the same routine can serve several tags
	// with different private data.
	void *bs_cookie;
	bs_map_t *bs_map;
	bs_unmap_t *bs_unmap;
	bs_subregion_t *bs_subregion;
	bs_alloc_t *bs_alloc;
	bs_free_t *bs_free;
	bs_barrier_t *bs_barrier;
	bs_r_1_t *bs_r_1;
	bs_r_2_t *bs_r_2;
	bs_r_4_t *bs_r_4;
	bs_r_8_t *bs_r_8;
	bs_rm_1_t *bs_rm_1;
	bs_rm_2_t *bs_rm_2;
	bs_rm_4_t *bs_rm_4;
	bs_rm_8_t *bs_rm_8;
	// Region slots reuse the multi types, so the compiler cannot catch a multi routine placed in a
	// region slot or the reverse.
	bs_rm_1_t *bs_rr_1;
	bs_rm_2_t *bs_rr_2;
	bs_rm_4_t *bs_rr_4;
	bs_rm_8_t *bs_rr_8;
	bs_w_1_t *bs_w_1;
	bs_w_2_t *bs_w_2;
	bs_w_4_t *bs_w_4;
	bs_w_8_t *bs_w_8;
	bs_wm_1_t *bs_wm_1;
	bs_wm_2_t *bs_wm_2;
	bs_wm_4_t *bs_wm_4;
	bs_wm_8_t *bs_wm_8;
	bs_wm_1_t *bs_wr_1;
	bs_wm_2_t *bs_wr_2;
	bs_wm_4_t *bs_wr_4;
	bs_wm_8_t *bs_wr_8;
	bs_sm_1_t *bs_sm_1;
	bs_sm_2_t *bs_sm_2;
	bs_sm_4_t *bs_sm_4;
	bs_sm_8_t *bs_sm_8;
	bs_sm_1_t *bs_sr_1;
	bs_sm_2_t *bs_sr_2;
	bs_sm_4_t *bs_sr_4;
	bs_sm_8_t *bs_sr_8;
	bs_c_1_t *bs_c_1;
	bs_c_2_t *bs_c_2;
	bs_c_4_t *bs_c_4;
	bs_c_8_t *bs_c_8;
	// The _s slots are the stream forms, for data whose byte order must be kept as it is in
	// memory; their signatures match the plain slots.
	bs_r_1_t *bs_r_1_s;
	bs_r_2_t *bs_r_2_s;
	bs_r_4_t *bs_r_4_s;
	bs_r_8_t *bs_r_8_s;
	bs_rm_1_t *bs_rm_1_s;
	bs_rm_2_t *bs_rm_2_s;
	bs_rm_4_t *bs_rm_4_s;
	bs_rm_8_t *bs_rm_8_s;
	bs_rm_1_t *bs_rr_1_s;
	bs_rm_2_t *bs_rr_2_s;
	bs_rm_4_t *bs_rr_4_s;
	bs_rm_8_t *bs_rr_8_s;
	bs_w_1_t *bs_w_1_s;
	bs_w_2_t *bs_w_2_s;
	bs_w_4_t *bs_w_4_s;
	bs_w_8_t *bs_w_8_s;
	bs_wm_1_t *bs_wm_1_s;
	bs_wm_2_t *bs_wm_2_s;
	bs_wm_4_t *bs_wm_4_s;
	bs_wm_8_t *bs_wm_8_s;
	bs_wm_1_t *bs_wr_1_s;
	bs_wm_2_t *bs_wr_2_s;
	bs_wm_4_t *bs_wr_4_s;
	bs_wm_8_t *bs_wr_8_s;
};
// One cookie, 6 mapping slots and 15 groups of 4 widths make 67. This catches a slot added or
// dropped, but not two swapped, which would misdirect a table initialised by position.
static_assert(sizeof(struct bus_space) == 67 * sizeof(void *));

// The on-board devices' tag.
extern struct bus_space _base_tag;
extern bus_space_tag_t obio_tag;

bs_map_t generic_bs_map;
bs_unmap_t generic_bs_unmap;
bs_subregion_t generic_bs_subregion;
bs_alloc_t generic_bs_alloc;
bs_free_t generic_bs_free;
bs_barrier_t generic_bs_barrier;
bs_r_1_t generic_bs_r_1;
bs_r_2_t generic_armv4_bs_r_2;
bs_r_4_t generic_bs_r_4;
bs_rm_1_t generic_bs_rm_1;
bs_rm_2_t generic_armv4_bs_rm_2;
bs_rm_4_t generic_bs_rm_4;
bs_rm_1_t generic_bs_rr_1;
bs_rm_2_t generic_armv4_bs_rr_2;
bs_rm_4_t generic_bs_rr_4;
bs_w_1_t generic_bs_w_1;
bs_w_2_t generic_armv4_bs_w_2;
bs_w_4_t generic_bs_w_4;
bs_wm_1_t generic_bs_wm_1;
bs_wm_2_t generic_armv4_bs_wm_2;
bs_wm_4_t generic_bs_wm_4;
bs_wm_1_t generic_bs_wr_1;
bs_wm_2_t generic_armv4_bs_wr_2;
bs_wm_4_t generic_bs_wr_4;
bs_sm_1_t generic_bs_sr_1;
bs_sm_2_t generic_armv4_bs_sr_2;
bs_sm_4_t generic_bs_sr_4;
bs_c_2_t generic_armv4_bs_c_2;

// In all these macros t is expanded twice, for the slot and for the cookie, so it must have no
// side effects. The slot is called without a check, so the tag must have filled it.
#define bus_space_map(t, a, s, f, hp) (*(t)->bs_map)((t)->bs_cookie, (a), (s), (f), (hp))
#define bus_space_unmap(t, h, s) (*(t)->bs_unmap)((t)->bs_cookie, (h), (s))
// The new handle starts at o within the old one: after a subregion at 0x100, offset 4 names the
// parent's 0x104.
#define bus_space_subregion(t, h, o, s, hp) (*(t)->bs_subregion)((t)->bs_cookie, (h), (o), (s), (hp))
#define bus_space_barrier(t, h, o, l, f) (*(t)->bs_barrier)((t)->bs_cookie, (h), (o), (l), (f))
#define bus_space_read_1(t, h, o) (*(t)->bs_r_1)((t)->bs_cookie, (h), (o))
#define bus_space_read_2(t, h, o) (*(t)->bs_r_2)((t)->bs_cookie, (h), (o))
#define bus_space_read_4(t, h, o) (*(t)->bs_r_4)((t)->bs_cookie, (h), (o))
#define bus_space_read_multi_4(t, h, o, b, n) (*(t)->bs_rm_4)((t)->bs_cookie, (h), (o), (b), (n))
// Region steps the offset with each item, while multi stays on one register, as a FIFO needs. With
// o = 0x10 and n = 3, this reads 0x10, 0x14 and 0x18; bus_space_read_multi_4 reads 0x10 three
// times. Both store 12 bytes.
#define bus_space_read_region_4(t, h, o, b, n) (*(t)->bs_rr_4)((t)->bs_cookie, (h), (o), (b), (n))
#define bus_space_write_1(t, h, o, v) (*(t)->bs_w_1)((t)->bs_cookie, (h), (o), (v))
#define bus_space_write_2(t, h, o, v) (*(t)->bs_w_2)((t)->bs_cookie, (h), (o), (v))
#define bus_space_write_4(t, h, o, v) (*(t)->bs_w_4)((t)->bs_cookie, (h), (o), (v))
#define bus_space_write_multi_4(t, h, o, b, n) (*(t)->bs_wm_4)((t)->bs_cookie, (h), (o), (b), (n))

#endif
