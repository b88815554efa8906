#ifndef _SYS_RMAN_H_
#define _SYS_RMAN_H_

// Resource managers: numbered spaces of a bus handed out as inclusive ranges.
#include "sys/queue.h"
#include "sys/types.h"

struct device;
struct mtx;
struct bus_space;

// A record's flags; in a request, its attributes.
inline constexpr uint32_t RSRC_ALLOCATED = 0x0001;     // reserved (a free region has it clear)
inline constexpr uint32_t RSRC_ACTIVE = 0x0002;        // activated; in a request: activate at once
inline constexpr uint32_t RSRC_SHAREABLE = 0x0004;     // may be shared with requests that allow it
inline constexpr uint32_t RSRC_TIMESHARE = 0x0008;     // shared, one sharer active at a time
inline constexpr uint32_t RSRC_WANTED = 0x0010;        // a waiter sleeps until this sharer deactivates
inline constexpr uint32_t RSRC_FIRSTSHARE = 0x0020;    // the sharer standing in the regions list
inline constexpr uint32_t RSRC_PREFETCHABLE = 0x0040;  // prefetchable memory (bridges read it)
inline constexpr uint32_t RSRC_OPTIONAL = 0x0080;      // failure is acceptable
inline constexpr uint32_t RSRC_ALIGNMENT_SHIFT = 10;
inline constexpr uint32_t RSRC_ALIGNMENT_MASK = 0x003f << RSRC_ALIGNMENT_SHIFT;
constexpr uint32_t RSRC_ALIGNMENT_LOG2(uint32_t x) { return x << RSRC_ALIGNMENT_SHIFT; }
constexpr uint32_t RSRC_ALIGNMENT(uint32_t x) { return (x & RSRC_ALIGNMENT_MASK) >> RSRC_ALIGNMENT_SHIFT; }

// The bus drivers' names of the same flags.
inline constexpr uint32_t RF_ALLOCATED = RSRC_ALLOCATED;
inline constexpr uint32_t RF_ACTIVE = RSRC_ACTIVE;
inline constexpr uint32_t RF_SHAREABLE = RSRC_SHAREABLE;
inline constexpr uint32_t RF_TIMESHARE = RSRC_TIMESHARE;
inline constexpr uint32_t RF_WANTED = RSRC_WANTED;
inline constexpr uint32_t RF_FIRSTSHARE = RSRC_FIRSTSHARE;
inline constexpr uint32_t RF_PREFETCHABLE = RSRC_PREFETCHABLE;
inline constexpr uint32_t RF_OPTIONAL = RSRC_OPTIONAL;
inline constexpr uint32_t RF_ALIGNMENT_SHIFT = RSRC_ALIGNMENT_SHIFT;
inline constexpr uint32_t RF_ALIGNMENT_MASK = RSRC_ALIGNMENT_MASK;
constexpr uint32_t RF_ALIGNMENT_LOG2(uint32_t x) { return RSRC_ALIGNMENT_LOG2(x); }
constexpr uint32_t RF_ALIGNMENT(uint32_t x) { return RSRC_ALIGNMENT(x); }

enum rman_type { RMAN_UNINIT = 0, RMAN_GAUGE = 1, RMAN_ARRAY = 2 };

struct resource;
TAILQ_HEAD(resource_head, resource);

struct resource {
	TAILQ_ENTRY(resource) r_link;       // the manager's regions
	LIST_ENTRY(resource) r_sharelink;
	LIST_HEAD(, resource) *r_sharehead;
	uint32_t r_start;
	uint32_t r_end;
	uint32_t r_flags;
	void *r_virtual;
	struct bus_space *r_bustag;
	uint32_t r_bushandle;
	struct device *r_dev;
	struct rman *r_rm;
	int32_t r_rid;
};

struct rman {
	struct resource_head rm_list;
	struct mtx *rm_mtx;
	TAILQ_ENTRY(rman) rm_link;
	uint32_t rm_start;
	uint32_t rm_end;
	enum rman_type rm_type;
	const char *rm_descr;
};
TAILQ_HEAD(rman_head, rman);

extern int rman_debug;

int rman_init(struct rman *rm);
int rman_fini(struct rman *rm);
int rman_manage_region(struct rman *rm, uint32_t start, uint32_t end);
struct resource *rman_reserve_resource_bound(struct rman *rm, uint32_t start, uint32_t end, uint32_t count,
    uint32_t bound, uint32_t flags, struct device *dev);
struct resource *rman_reserve_resource(struct rman *rm, uint32_t start, uint32_t end, uint32_t count,
    uint32_t flags, struct device *dev);
int rman_activate_resource(struct resource *r);
int rman_await_resource(struct resource *r, int pri, int timo);
int rman_deactivate_resource(struct resource *r);
int rman_release_resource(struct resource *r);
uint32_t rman_make_alignment_flags(uint32_t size);

inline uint32_t rman_get_start(struct resource *r) { return r->r_start; }
inline uint32_t rman_get_end(struct resource *r) { return r->r_end; }
inline uint32_t rman_get_size(struct resource *r) { return r->r_end - r->r_start + 1; }
inline uint32_t rman_get_flags(struct resource *r) { return r->r_flags; }
inline void *rman_get_virtual(struct resource *r) { return r->r_virtual; }
inline void rman_set_virtual(struct resource *r, void *v) { r->r_virtual = v; }
inline struct bus_space *rman_get_bustag(struct resource *r) { return r->r_bustag; }
inline void rman_set_bustag(struct resource *r, struct bus_space *t) { r->r_bustag = t; }
inline uint32_t rman_get_bushandle(struct resource *r) { return r->r_bushandle; }
inline void rman_set_bushandle(struct resource *r, uint32_t h) { r->r_bushandle = h; }
inline int rman_get_rid(struct resource *r) { return r->r_rid; }
inline void rman_set_rid(struct resource *r, int rid) { r->r_rid = rid; }
inline void rman_set_start(struct resource *r, uint32_t s) { r->r_start = s; }
inline void rman_set_end(struct resource *r, uint32_t e) { r->r_end = e; }
inline struct device *rman_get_device(struct resource *r) { return r->r_dev; }
inline void rman_set_device(struct resource *r, struct device *d) { r->r_dev = d; }

#endif
