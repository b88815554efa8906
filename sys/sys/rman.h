#ifndef _SYS_RMAN_H_
#define _SYS_RMAN_H_

// Resource managers: numbered spaces of a bus handed out as inclusive ranges.
#include "sys/queue.h"
#include "sys/types.h"

struct device;
struct mtx;
struct bus_space;

inline constexpr uint32_t RF_ALLOCATED = 0x0001;
inline constexpr uint32_t RF_ACTIVE = 0x0002;
inline constexpr uint32_t RF_SHAREABLE = 0x0004;
inline constexpr uint32_t RF_TIMESHARE = 0x0008;
inline constexpr uint32_t RF_WANTED = 0x0010;
inline constexpr uint32_t RF_FIRSTSHARE = 0x0020;
inline constexpr uint32_t RF_PREFETCHABLE = 0x0040;
inline constexpr uint32_t RF_OPTIONAL = 0x0080;
inline constexpr uint32_t RF_ALIGNMENT_SHIFT = 10;
inline constexpr uint32_t RF_ALIGNMENT_MASK = 0x003f << RF_ALIGNMENT_SHIFT;
constexpr uint32_t RF_ALIGNMENT_LOG2(uint32_t x) { return x << RF_ALIGNMENT_SHIFT; }
constexpr uint32_t RF_ALIGNMENT(uint32_t x) { return (x & RF_ALIGNMENT_MASK) >> RF_ALIGNMENT_SHIFT; }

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
