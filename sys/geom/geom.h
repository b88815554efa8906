/*
 * Declares the data structures and calls that storage classes and the framework share. A g_class
 * holds a list of its g_geom instances, and each of those heads lists of its consumers and
 * providers; attaching links a consumer into its provider's list as well. Function pointers in
 * classes and geoms are how the framework calls back into a class. Code that changes these links
 * needs topology_lock held exclusively, whereas requests travel as struct bio through g_io_request
 * and g_io_deliver.
 */
#ifndef _GEOM_GEOM_H_
#define _GEOM_GEOM_H_

// The storage graph: classes make geoms, a geom offers providers and owns
// consumers, each consumer attached to one provider of another geom. Block
// requests go down from a consumer to its provider on the down thread and
// come back on the up thread; every topology change runs as an event on the
// event thread under the topology lock.
#include "sys/bio.h"
#include "sys/disk.h"
#include "sys/queue.h"
#include "sys/sx.h"
#include "sys/types.h"

struct g_class;
struct g_geom;
struct g_consumer;
struct g_provider;
struct g_configargs;
struct gctl_req;
struct sbuf;
struct thread;
struct devstat;
struct malloc_type;

extern struct malloc_type *M_GEOM;

inline constexpr uint32_t G_VERSION = 0x20041207;
inline constexpr int G_TF_NORMAL = 0;
inline constexpr int G_TF_TRANSPARENT = 2;

typedef struct g_geom *g_taste_t(struct g_class *, struct g_provider *, int flags);
typedef void g_ctl_req_t(struct gctl_req *, struct g_class *, const char *);
typedef int g_ctl_create_geom_t(struct gctl_req *, struct g_class *, struct g_provider *);
typedef int g_ctl_destroy_geom_t(struct gctl_req *, struct g_class *, struct g_geom *);
typedef void g_init_t(struct g_class *);
typedef void g_fini_t(struct g_class *);
typedef void g_start_t(struct bio *);
typedef void g_spoiled_t(struct g_consumer *);
typedef void g_dumpconf_t(struct sbuf *, const char *indent, struct g_geom *, struct g_consumer *,
    struct g_provider *);
typedef int g_access_t(struct g_provider *, int, int, int);
typedef void g_orphan_t(struct g_consumer *);
typedef int g_ioctl_t(struct g_provider *, u_long cmd, void *data, int fflag, struct thread *td);


// The slots from start to ioctl recur in g_geom with the same types, so a geom can carry handlers
// of its own. class_list links the class into g_classes.
struct g_class {
	const char *name;
	uint32_t version;
	g_taste_t *taste;
	void *config;
	g_ctl_req_t *ctlreq;
	g_init_t *init;
	g_fini_t *fini;
	g_ctl_destroy_geom_t *destroy_geom;
	g_start_t *start;
	g_spoiled_t *spoiled;
	g_dumpconf_t *dumpconf;
	g_access_t *access;
	g_orphan_t *orphan;
	g_ioctl_t *ioctl;
	LIST_ENTRY(g_class) class_list;
	LIST_HEAD(, g_geom) geom;
};

inline constexpr uint32_t GEOM_WITHER = 0x1;

// Sits on two lists at once: the geom entry links it among its class's instances, geoms on a
// separate tail queue. softc is the class's private state for this instance.
struct g_geom {
	char *name;
	struct g_class *class_;
	LIST_ENTRY(g_geom) geom;
	LIST_HEAD(, g_consumer) consumer;
	LIST_HEAD(, g_provider) provider;
	TAILQ_ENTRY(g_geom) geoms;
	int rank;
	g_start_t *start;
	g_spoiled_t *spoiled;
	g_dumpconf_t *dumpconf;
	g_access_t *access;
	g_orphan_t *orphan;
	g_ioctl_t *ioctl;
	void *softc;
	uint32_t flags;
};

struct g_consumer {
	struct g_geom *geom;
	// Two similar names for two lists: consumer links into the owning geom, consumers into the
	// attached provider. The second means something only while provider is set.
	LIST_ENTRY(g_consumer) consumer;
	struct g_provider *provider;
	LIST_ENTRY(g_consumer) consumers;
	// Counts of read, write and exclusive access, changed through g_access.
	int acc_r, acc_w, acc_e;
	int spoiled;
	struct devstat *stat;
	// Requests started and finished. Being unsigned, their difference stays right when they wrap:
	// 2 - 0xFFFFFFFF is 3.
	uint32_t nstart, nend;
	void *private_;
	uintptr_t index;
};

inline constexpr uint32_t PROVIDER_CAN_DELETE = 0x1;
inline constexpr uint32_t PROVIDER_WITHER = 0x2;
inline constexpr uint32_t PROVIDER_ORPHAN = 0x4;

struct g_provider {
	char *name;
	LIST_ENTRY(g_provider) provider;
	struct g_geom *geom;
	LIST_HEAD(, g_consumer) consumers;
	int acc_r, acc_w, acc_e;
	int error;
	TAILQ_ENTRY(g_provider) orphan;
	// In bytes, like sectorsize and the stripe fields.
	off_t mediasize;
	uint32_t sectorsize;
	uint32_t stripesize;
	uint32_t stripeoffset;
	struct devstat *stat;
	uint32_t nstart, nend;
	uint32_t flags;
	void *private_;
	uintptr_t index;
};

// Debug bits of kern.geom.debugflags.
inline constexpr int G_T_TOPOLOGY = 0x01;
// Bits that can be combined: 0x05 selects topology and access tracing.
inline constexpr int G_T_BIO = 0x02;
inline constexpr int G_T_ACCESS = 0x04;
inline constexpr int G_F_FOOTSHOOTING = 0x10;
inline constexpr int G_F_CTLDUMP = 0x80;

extern int g_debugflags;
extern int g_collectstats;
extern struct sx topology_lock;
extern int g_shutdown;
extern LIST_HEAD(g_class_list, g_class) g_classes;

void g_trace(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Taken exclusively even by code that only looks at the graph, and the assertion demands the
// exclusive hold too.
#define g_topology_lock() sx_xlock(&topology_lock)
#define g_topology_unlock() sx_xunlock(&topology_lock)
#define g_topology_assert() sx_assert(&topology_lock, SA_XLOCKED)

// Events.
typedef void g_event_t(void *, int flag);
// Passed as the flag of an event function that is being cancelled instead of run, so that it can
// release its argument without doing the work.
inline constexpr int EVENT_CANCEL = 1;
// The variable arguments are the objects the event refers to, ended by a null pointer.
// g_cancel_event matches against them.
int g_post_event(g_event_t *func, void *arg, int flag, ...);
// Must not be called with the topology lock held: the event needs that lock to run, so the caller
// would wait for itself.
int g_waitfor_event(g_event_t *func, void *arg, int flag, ...);
void g_cancel_event(void *ref);

// Topology.
struct g_geom *g_new_geomf(struct g_class *mp, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
struct g_provider *g_new_providerf(struct g_geom *gp, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void g_error_provider(struct g_provider *pp, int error);
struct g_consumer *g_new_consumer(struct g_geom *gp);
int g_attach(struct g_consumer *cp, struct g_provider *pp);
void g_detach(struct g_consumer *cp);
// The arguments are changes, not totals: (1, 0, 0) opens for reading and (-1, 0, 0) gives it back.
// A non-zero return means the change was refused.
int g_access(struct g_consumer *cp, int nread, int nwrite, int nexcl);
void g_destroy_consumer(struct g_consumer *cp);
void g_destroy_provider(struct g_provider *pp);
void g_destroy_geom(struct g_geom *gp);
void g_orphan_provider(struct g_provider *pp, int error);
void g_wither_geom(struct g_geom *gp, int error);
void g_wither_geom_close(struct g_geom *gp, int error);
int g_std_access(struct g_provider *pp, int dr, int dw, int de);
void g_std_done(struct bio *bp);
void g_std_spoiled(struct g_consumer *cp);
void g_spoil(struct g_provider *pp, struct g_consumer *cp);
struct g_provider *g_provider_by_name(const char *name);
int g_handleattr(struct bio *bp, const char *attribute, const void *val, int len);
int g_handleattr_int(struct bio *bp, const char *attribute, int val);
int g_handleattr_off_t(struct bio *bp, const char *attribute, off_t val);

// The value of "GEOM::kerneldump": each layer moves the offset by its own
// and clips the length; the disk registers the crash-dump device.
struct g_kerneldump {
	int64_t offset;
	int64_t length;
};
int g_getattr__(const char *attr, struct g_consumer *cp, void *var, int len);
// The length is taken from the type v points to, so v must be a typed pointer to the whole value;
// a void pointer would give the wrong size.
#define g_getattr(a, c, v) g_getattr__((a), (c), (v), sizeof *(v))

// Requests.
struct bio *g_alloc_bio(void);
// Does not sleep and may return null, unlike g_alloc_bio, which waits for memory. g_clone_bio can
// return null as well.
struct bio *g_new_bio(void);
void g_destroy_bio(struct bio *bp);
struct bio *g_clone_bio(struct bio *bp);
void g_io_request(struct bio *bp, struct g_consumer *cp);
void g_io_deliver(struct bio *bp, int error);
void *g_read_data(struct g_consumer *cp, off_t offset, off_t length, int *error);
int g_write_data(struct g_consumer *cp, off_t offset, void *ptr, off_t length);
int g_io_getattr(const char *attr, struct g_consumer *cp, int *len, void *ptr);
void bio_taskqueue(struct bio *bp, bio_task_t *func, void *arg);
void g_print_bio(struct bio *bp);

// Classes: the module event handler (0 load, 1 unload).
int g_modevent(void *mod, int what, void *arg);
// Loads a class from a start-up step (posted while the system is cold).
void g_load_class_sysinit(void *arg);
// The name is pasted into an identifier, so it must be a bare token, and unique where the macro is
// used.
#define DECLARE_GEOM_CLASS(cls, name) SYSINIT(name##_geom, SI_SUB_DRIVERS, SI_ORDER_FIRST, g_load_class_sysinit, &(cls))

// The calling kernel thread runs at the storage priority (PRIBIO).
void g_own_priority(void);

// The framework's own internals (geom_event.cc, geom_io.cc, geom_kern.cc).
void g_init(void);
void g_run_events(void);
void g_io_schedule_down(struct thread *tp);
void g_io_schedule_up(struct thread *tp);
void g_io_init(void);
void g_event_init(void);
void g_do_wither(void);

#endif
