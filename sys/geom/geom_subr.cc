// The graph's records and their topology operations: classes loaded and
// unloaded as events, geoms ranked so that no attach makes a loop, access
// counts with their rules, spoiling, orphaning and withering.
#include <cstdarg>

#include "sys/geom/geom.h"
#include "sys/geom/geom_int.h"

#include "sys/devicestat.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/systm.h"

// Keeps the graph of classes, geoms, providers and consumers on the lists g_classes and geoms,
// which change under the topology lock. Making a provider posts an event that offers it to the
// loaded classes' taste methods, which may build further geoms on it. Opens go through g_access,
// which checks the counts, asks the provider's geom and may spoil the other consumers or start a
// new round of tasting. Teardown is gradual: geoms and providers are marked as withering, and
// g_wither_washer frees their parts once consumers and access counts are gone.
MALLOC_DEFINE(M_GEOM_T, "GEOM", "Geom data structures");
struct malloc_type *M_GEOM = M_GEOM_T;

struct g_class_list g_classes = LIST_HEAD_INITIALIZER(g_classes);
struct g_tailq_head geoms = TAILQ_HEAD_INITIALIZER(geoms);
int g_shutdown;

namespace {

// Set by the first g_modevent call, so that g_init runs once and before any class event is posted
// from there.
bool g_ignition;

// The request g_modevent hands to the load and unload events; the handler leaves its result in
// error.
struct g_hh00 {
	struct g_class *mp;
	int error;
	// Non-zero when nobody waits for the event: the handler then frees the request itself,
	// otherwise the waiter still reads error from it.
	int post;
};

// Formats twice, first only to measure. The measuring pass uses up its argument list, hence the
// copy. "da%d" with 12 measures 4, so 5 bytes are allocated; the caller frees them to M_GEOM.
char *g_strdupv(const char *fmt, va_list ap)
{
	va_list aq;
	va_copy(aq, ap);
	int n = vsnprintf(nullptr, 0, fmt, aq);
	va_end(aq);
	char *s = (char *)malloc((size_t)n + 1, M_GEOM, M_WAITOK | M_ZERO);
	vsnprintf(s, (size_t)n + 1, fmt, ap);
	return s;
}

// Runs as an event with the topology lock held. A cancelled request reports EAGAIN and one during
// shutdown ENXIO; a class already listed, or another of the same name, reports EEXIST and leaves
// the list alone.
void g_load_class(void *arg, int flag)
{
	g_topology_assert();
	struct g_hh00 *hh = (struct g_hh00 *)arg;
	struct g_class *mp = hh->mp;
	if (flag == EVENT_CANCEL || g_shutdown) {
		hh->error = flag == EVENT_CANCEL ? EAGAIN : ENXIO;
		if (hh->post)
			free(hh, M_GEOM);
		return;
	}
	struct g_class *mp2;
	LIST_FOREACH(mp2, &g_classes, class_list) {
		if (mp2 == mp) {
			printf("The GEOM class %s is already loaded.\n", mp2->name);
			hh->error = EEXIST;
			break;
		}
		if (strcmp(mp2->name, mp->name) == 0) {
			printf("A GEOM class %s is already loaded.\n", mp2->name);
			hh->error = EEXIST;
			break;
		}
	}
	// The search leaves mp2 null only when it ran off the end of the list, that is when neither
	// the class nor its name was found.
	if (mp2 == nullptr) {
		LIST_INIT(&mp->geom);
		LIST_INSERT_HEAD(&g_classes, mp, class_list);
		if (mp->init != nullptr)
			mp->init(mp);
		if (mp->taste != nullptr) {
			LIST_FOREACH(mp2, &g_classes, class_list) {
				// Geoms that taste creates land on the new class's own list, which this walk
				// skips; their providers are offered to classes by the events g_new_providerf
				// posts.
				if (mp2 == mp)
					continue;
				struct g_geom *gp;
				LIST_FOREACH(gp, &mp2->geom, geom) {
					struct g_provider *pp;
					LIST_FOREACH(pp, &gp->provider, provider)
						mp->taste(mp, pp, 0);
				}
			}
		}
		hh->error = 0;
	}
	if (hh->post)
		free(hh, M_GEOM);
}

// Checks everything before changing anything: one open provider or consumer in any geom gives
// EBUSY with the class untouched. A class that has geoms but no destroy_geom cannot be unloaded.
void g_unload_class(void *arg, int flag)
{
	g_topology_assert();
	struct g_hh00 *hh = (struct g_hh00 *)arg;
	struct g_class *mp = hh->mp;
	if (flag == EVENT_CANCEL) {
		hh->error = EAGAIN;
		return;
	}
	if (!LIST_EMPTY(&mp->geom) && mp->destroy_geom == nullptr) {
		hh->error = EOPNOTSUPP;
		return;
	}
	struct g_geom *gp;
	LIST_FOREACH(gp, &mp->geom, geom) {
		struct g_provider *pp;
		LIST_FOREACH(pp, &gp->provider, provider)
			if (pp->acc_r != 0 || pp->acc_w != 0 || pp->acc_e != 0) {
				hh->error = EBUSY;
				return;
			}
		struct g_consumer *cp;
		LIST_FOREACH(cp, &gp->consumer, consumer)
			if (cp->acc_r != 0 || cp->acc_w != 0 || cp->acc_e != 0) {
				hh->error = EBUSY;
				return;
			}
	}
	// Cleared before the geoms go, since g_new_provider_event skips a class without taste and so
	// cannot give it new geoms in the meantime.
	mp->taste = nullptr;
	mp->config = nullptr;
	hh->error = 0;
	// Takes the list's head each time, so a destroy_geom that returns 0 must have unlinked its
	// geom, or the loop meets the same one again.
	while ((gp = LIST_FIRST(&mp->geom)) != nullptr) {
		hh->error = mp->destroy_geom(nullptr, mp, gp);
		if (hh->error != 0)
			return;
	}
	if (mp->fini != nullptr)
		mp->fini(mp);
	LIST_REMOVE(mp, class_list);
}

// The walk of g_attach and g_detach: the changed geom goes to the tail
// with rank 0 and every geom from its old successor on is ranked again; a
// geom above a rank-0 one follows it to the tail, and meeting the changed
// geom itself that way is a loop.
int redo_rank(struct g_geom *gp)
{
	g_topology_assert();
	// Rank 0 means not known yet. Say gp has X above it and is now attached to a geom of rank 3:
	// gp goes to the tail, X meets rank 0 and follows it there, then gp is ranked 4 and X 5.
	gp->rank = 0;
	struct g_geom *walk = TAILQ_NEXT(gp, geoms);
	if (walk != nullptr) {
		TAILQ_REMOVE(&geoms, gp, geoms);
		TAILQ_INSERT_TAIL(&geoms, gp, geoms);
	} else {
		walk = gp;
	}
	while (walk != nullptr) {
		// Read before walk may move to the tail; afterwards its successor would be lost.
		struct g_geom *nxt = TAILQ_NEXT(walk, geoms);
		int rank = 1;
		bool zero = false;
		struct g_consumer *cp;
		LIST_FOREACH(cp, &walk->consumer, consumer) {
			if (cp->provider == nullptr)
				continue;
			struct g_geom *below = cp->provider->geom;
			if (below->rank == 0) {
				zero = true;
				break;
			}
			if (below->rank + 1 > rank)
				rank = below->rank + 1;
		}
		if (zero) {
			// By now the geoms ahead of gp have been walked, so one below it still at 0 is itself
			// waiting for gp. The zeros stay behind, and the callers run rank_all to replace them.
			if (walk == gp)
				return ELOOP;
			walk->rank = 0;
			if (nxt != nullptr) {
				TAILQ_REMOVE(&geoms, walk, geoms);
				TAILQ_INSERT_TAIL(&geoms, walk, geoms);
			}
		} else {
			walk->rank = rank;
		}
		walk = nxt;
	}
	return 0;
}

// Ranks of every geom from scratch: the fallback after an undone attach.
void rank_all()
{
	struct g_geom *gp;
	bool changed = true;
	TAILQ_FOREACH(gp, &geoms, geoms)
		gp->rank = 1;
	// Repeats until a pass changes nothing. For C above B above A, listed in that order, the first
	// pass gives 2, 2, 1, the second 3, 2, 1, and the third confirms it. The limit ends the work
	// if ranks never settle.
	for (int pass = 0; changed && pass < 10000; pass++) {
		changed = false;
		TAILQ_FOREACH(gp, &geoms, geoms) {
			int rank = 1;
			struct g_consumer *cp;
			LIST_FOREACH(cp, &gp->consumer, consumer)
				if (cp->provider != nullptr && cp->provider->geom->rank + 1 > rank)
					rank = cp->provider->geom->rank + 1;
			if (rank != gp->rank) {
				gp->rank = rank;
				changed = true;
			}
		}
	}
}

// Delivers the marks g_spoil left. Each mark is cleared before the geom's method is called,
// because that method may free the consumer, as g_std_spoiled does; the safe list walk is needed
// for the same reason.
void g_spoil_event(void *arg, int flag)
{
	if (flag == EVENT_CANCEL)
		return;
	g_topology_assert();
	struct g_provider *pp = (struct g_provider *)arg;
	struct g_consumer *cp, *cp2;
	LIST_FOREACH_SAFE(cp, &pp->consumers, consumers, cp2) {
		if (!cp->spoiled)
			continue;
		cp->spoiled = 0;
		if (cp->geom->spoiled == nullptr)
			continue;
		cp->geom->spoiled(cp);
		g_topology_assert();
	}
}

} // namespace

void g_trace(int level, const char *fmt, ...)
{
	if (!(g_debugflags & level))
		return;
	va_list ap;
	va_start(ap, fmt);
	char buf[256];
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	printf("%s\n", buf);
}

// Type 0 loads the class in data and type 1 unloads it. Both run as events; outside a cold start
// the caller sleeps until the handler is done and gets its error.
int g_modevent(void *, int type, void *data)
{
	struct g_class *mp = (struct g_class *)data;
	if (mp->version != G_VERSION) {
		printf("GEOM class %s has Wrong version %x\n", mp->name, mp->version);
		return EINVAL;
	}
	if (!g_ignition) {
		g_ignition = true;
		g_init();
	}
	struct g_hh00 *hh;
	int error;
	switch (type) {
	case 0:
		hh = (struct g_hh00 *)malloc(sizeof(*hh), M_GEOM, M_WAITOK | M_ZERO);
		hh->mp = mp;
		// During a cold start the load is only queued, so the return value tells whether it was
		// posted, not whether the class loaded.
		if (cold) {
			hh->post = 1;
			return g_post_event(g_load_class, hh, M_WAITOK, nullptr);
		}
		error = g_waitfor_event(g_load_class, hh, M_WAITOK, nullptr);
		if (error == 0)
			error = hh->error;
		free(hh, M_GEOM);
		return error;
	case 1: {
		// The request can live on the stack because this call waits for the handler.
		struct g_hh00 h = {};
		h.mp = mp;
		error = g_waitfor_event(g_unload_class, &h, M_WAITOK, nullptr);
		return error != 0 ? error : h.error;
	}
	default:
		return EOPNOTSUPP;
	}
}

void g_load_class_sysinit(void *arg)
{
	(void)g_modevent(nullptr, 0, arg);
}

// The geom starts with copies of the class's methods, so changing one in the geom affects that
// geom alone. With no consumers its rank is 1, and putting it at the head of geoms keeps it before
// whatever is later built on it.
struct g_geom *g_new_geomf(struct g_class *mp, const char *fmt, ...)
{
	g_topology_assert();
	struct g_geom *gp = (struct g_geom *)malloc(sizeof(*gp), M_GEOM, M_WAITOK | M_ZERO);
	va_list ap;
	va_start(ap, fmt);
	gp->name = g_strdupv(fmt, ap);
	va_end(ap);
	gp->class_ = mp;
	gp->rank = 1;
	LIST_INIT(&gp->consumer);
	LIST_INIT(&gp->provider);
	LIST_INSERT_HEAD(&mp->geom, gp, geom);
	TAILQ_INSERT_HEAD(&geoms, gp, geoms);
	gp->start = mp->start;
	gp->spoiled = mp->spoiled;
	gp->dumpconf = mp->dumpconf;
	gp->access = mp->access;
	gp->orphan = mp->orphan;
	gp->ioctl = mp->ioctl;
	g_trace(G_T_TOPOLOGY, "g_new_geom(%s, %s) = %p", mp->name, gp->name, gp);
	return gp;
}

// The caller must have removed the consumers and providers first; nothing here looks for them.
// Pending events that refer to the geom are cancelled before its memory goes.
void g_destroy_geom(struct g_geom *gp)
{
	g_topology_assert();
	g_trace(G_T_TOPOLOGY, "g_destroy_geom(%p(%s))", gp, gp->name);
	g_cancel_event(gp);
	LIST_REMOVE(gp, geom);
	TAILQ_REMOVE(&geoms, gp, geoms);
	free(gp->name, M_GEOM);
	free(gp, M_GEOM);
}

// Only the first call orphans the providers; later ones just ask for another washing. Nothing is
// freed here, so gp stays valid until the washer gets to it.
void g_wither_geom(struct g_geom *gp, int error)
{
	g_topology_assert();
	if (!(gp->flags & GEOM_WITHER)) {
		gp->flags |= GEOM_WITHER;
		struct g_provider *pp;
		LIST_FOREACH(pp, &gp->provider, provider)
			if (!(pp->flags & PROVIDER_ORPHAN))
				g_orphan_provider(pp, error);
	}
	g_request_wither();
}

// Gives back each consumer's counts first, since the washer passes over consumers that still have
// access.
void g_wither_geom_close(struct g_geom *gp, int error)
{
	g_topology_assert();
	struct g_consumer *cp;
	LIST_FOREACH(cp, &gp->consumer, consumer)
		if (cp->acc_r || cp->acc_w || cp->acc_e)
			g_access(cp, -cp->acc_r, -cp->acc_w, -cp->acc_e);
	g_wither_geom(gp, error);
}

// One pass over all geoms. Bit 1 of the result says something withering had to stay, bit 2 that a
// consumer was destroyed, which may have released a provider this pass had already gone by.
int g_wither_washer(void)
{
	int result = 0;
	g_topology_assert();
	struct g_class *mp;
	LIST_FOREACH(mp, &g_classes, class_list) {
		struct g_geom *gp, *gp2;
		LIST_FOREACH_SAFE(gp, &mp->geom, geom, gp2) {
			struct g_provider *pp, *pp2;
			LIST_FOREACH_SAFE(pp, &gp->provider, provider, pp2) {
				if (!(pp->flags & PROVIDER_WITHER) && !(gp->flags & GEOM_WITHER))
					continue;
				if (LIST_EMPTY(&pp->consumers))
					g_destroy_provider(pp);
				else
					result |= 1;
			}
			if (!(gp->flags & GEOM_WITHER))
				continue;
			struct g_consumer *cp, *cp2;
			LIST_FOREACH_SAFE(cp, &gp->consumer, consumer, cp2) {
				if (cp->acc_r || cp->acc_w || cp->acc_e) {
					result |= 1;
					continue;
				}
				if (cp->provider != nullptr)
					g_detach(cp);
				g_destroy_consumer(cp);
				result |= 2;
			}
			if (LIST_EMPTY(&gp->provider) && LIST_EMPTY(&gp->consumer))
				g_destroy_geom(gp);
			else
				result |= 1;
		}
	}
	return result;
}

struct g_consumer *g_new_consumer(struct g_geom *gp)
{
	g_topology_assert();
	struct g_consumer *cp = (struct g_consumer *)malloc(sizeof(*cp), M_GEOM, M_WAITOK | M_ZERO);
	cp->geom = gp;
	cp->stat = devstat_new_entry(cp, -1, 0, DEVSTAT_ALL_SUPPORTED, DEVSTAT_TYPE_DIRECT, DEVSTAT_PRIORITY_DISK);
	LIST_INSERT_HEAD(&gp->consumer, cp, consumer);
	return cp;
}

// The consumer must be detached already, as it is not taken off a provider's list here. In a
// withering geom its going may be what the geom was waiting for, so a washing is requested.
void g_destroy_consumer(struct g_consumer *cp)
{
	g_topology_assert();
	g_trace(G_T_TOPOLOGY, "g_destroy_consumer(%p)", cp);
	g_cancel_event(cp);
	struct g_geom *gp = cp->geom;
	LIST_REMOVE(cp, consumer);
	devstat_remove_entry(cp->stat);
	free(cp, M_GEOM);
	if (gp->flags & GEOM_WITHER)
		g_request_wither();
}

// Offers one provider to the loaded classes. It runs for a new provider and again after the last
// writer closes, when the contents may have changed.
void g_new_provider_event(void *arg, int flag)
{
	if (flag == EVENT_CANCEL || g_shutdown)
		return;
	g_topology_assert();
	struct g_provider *pp = (struct g_provider *)arg;
	// Orphaned since the event was posted (a disk gone after its last
	// writer closed): a class tasting it now would stay on it for good.
	if (pp->error != 0 || (pp->flags & (PROVIDER_ORPHAN | PROVIDER_WITHER)) || (pp->geom->flags & GEOM_WITHER))
		return;
	struct g_class *mp;
	LIST_FOREACH(mp, &g_classes, class_list) {
		if (mp->taste == nullptr)
			continue;
		struct g_consumer *cp;
		bool have = false;
		// A class that already has a consumer here is not asked again, or a second tasting would
		// give it a second geom on the same provider.
		LIST_FOREACH(cp, &pp->consumers, consumers)
			if (cp->geom->class_ == mp)
				have = true;
		if (have)
			continue;
		mp->taste(mp, pp, 0);
		g_topology_assert();
	}
}

// The caller has to set up the provider and clear its error before the posted event runs; with the
// initial ENXIO still in place the event offers it to nobody.
struct g_provider *g_new_providerf(struct g_geom *gp, const char *fmt, ...)
{
	g_topology_assert();
	va_list ap;
	va_start(ap, fmt);
	char *name = g_strdupv(fmt, ap);
	va_end(ap);
	size_t len = strlen(name) + 1;
	// The name is stored right behind the structure in the same allocation, so freeing the
	// provider frees it too.
	struct g_provider *pp = (struct g_provider *)malloc(sizeof(*pp) + len, M_GEOM, M_WAITOK | M_ZERO);
	pp->name = (char *)(pp + 1);
	memcpy(pp->name, name, len);
	free(name, M_GEOM);
	LIST_INIT(&pp->consumers);
	pp->error = ENXIO;
	pp->geom = gp;
	pp->stat = devstat_new_entry(pp, -1, 0, DEVSTAT_ALL_SUPPORTED, DEVSTAT_TYPE_DIRECT, DEVSTAT_PRIORITY_DISK);
	LIST_INSERT_HEAD(&gp->provider, pp, provider);
	g_post_event(g_new_provider_event, pp, M_WAITOK, pp, gp, nullptr);
	return pp;
}

void g_error_provider(struct g_provider *pp, int error)
{
	pp->error = error;
}

// Returns the first match, or null. The lists must hold still during the walk, so the caller keeps
// the topology lock.
struct g_provider *g_provider_by_name(const char *name)
{
	struct g_class *cp;
	LIST_FOREACH(cp, &g_classes, class_list) {
		struct g_geom *gp;
		LIST_FOREACH(gp, &cp->geom, geom) {
			struct g_provider *pp;
			LIST_FOREACH(pp, &gp->provider, provider)
				if (strcmp(pp->name, name) == 0)
					return pp;
		}
	}
	return nullptr;
}

void g_destroy_provider(struct g_provider *pp)
{
	g_topology_assert();
	KASSERT(LIST_EMPTY(&pp->consumers), ("g_destroy_provider but attached"));
	// New-provider and spoil events are posted with pp as their reference. Left pending, they
	// would run on freed memory; cancelled, both handlers return without touching it.
	g_cancel_event(pp);
	LIST_REMOVE(pp, provider);
	struct g_geom *gp = pp->geom;
	devstat_remove_entry(pp->stat);
	free(pp, M_GEOM);
	if (gp->flags & GEOM_WITHER)
		g_request_wither();
}

// The consumer is linked first because ranking follows cp->provider. On a loop the link is undone,
// the ranks are rebuilt and ELOOP is returned with cp unattached.
int g_attach(struct g_consumer *cp, struct g_provider *pp)
{
	g_topology_assert();
	KASSERT(cp->provider == nullptr, ("attach but attached"));
	cp->provider = pp;
	LIST_INSERT_HEAD(&pp->consumers, cp, consumers);
	int error = redo_rank(cp->geom);
	if (error != 0) {
		LIST_REMOVE(cp, consumers);
		cp->provider = nullptr;
		rank_all();
	}
	return error;
}

// All access must have been given back. If the provider or its geom is withering, this may have
// been its last consumer, so the washer is asked to look again.
void g_detach(struct g_consumer *cp)
{
	g_topology_assert();
	KASSERT(cp->provider != nullptr, ("detach but not attached"));
	KASSERT(cp->acc_r == 0 && cp->acc_w == 0 && cp->acc_e == 0, ("detach with access"));
	struct g_provider *pp = cp->provider;
	LIST_REMOVE(cp, consumers);
	cp->provider = nullptr;
	if ((pp->geom->flags & GEOM_WITHER) || (pp->flags & PROVIDER_WITHER))
		g_request_wither();
	if (redo_rank(cp->geom) != 0)
		rank_all();
}

// Takes changes to the counts, not new values: 1, 0, 0 adds a reader and -1, 0, 0 removes it. On
// an error no count has changed.
int g_access(struct g_consumer *cp, int dcr, int dcw, int dce)
{
	g_topology_assert();
	struct g_provider *pp = cp->provider;
	KASSERT(pp != nullptr, ("access but not attached"));
	g_trace(G_T_ACCESS, "g_access(%p(%s), %d, %d, %d)", cp, pp->name, dcr, dcw, dce);
	struct g_geom *gp = cp->geom;
	if (gp->spoiled != nullptr && cp->spoiled && (dcr > 0 || dcw > 0 || dce > 0))
		return ENXIO;
	// Writers and exclusive holders other than cp itself. With 2 writers on the provider, 1 of
	// them cp's, pw is 1 and cp may not become exclusive; with cp as the sole writer pw is 0 and
	// it may.
	int pw = pp->acc_w - cp->acc_w;
	int pe = pp->acc_e - cp->acc_e;
	if (!((g_debugflags & G_F_FOOTSHOOTING) && pp->geom->rank == 1)) {
		if (dce > 0 && pw > 0)
			return EPERM;
		if (dcw > 0 && pe > 0)
			return EPERM;
		if (pp->error != 0 && (dcr > 0 || dcw > 0 || dce > 0))
			return pp->error;
	}
	// Counts cannot go below zero: a caller that gives back more than it
	// holds is refused instead of corrupting the provider's sums.
	if (cp->acc_r + dcr < 0 || cp->acc_w + dcw < 0 || cp->acc_e + dce < 0)
		return EINVAL;
	int error = pp->geom->access != nullptr ? pp->geom->access(pp, dcr, dcw, dce) : 0;
	if (error != 0)
		return error;
	// The first writer spoils the other consumers, whose view of the contents may go stale. The
	// last writer leaving, as with acc_w 1 and dcw -1, posts a new tasting. Both tests need the
	// old counts, so they come before the sums below.
	if (pp->acc_w == 0 && dcw != 0)
		g_spoil(pp, cp);
	else if (pp->acc_w != 0 && pp->acc_w == -dcw && pp->error == 0 && !(pp->geom->flags & GEOM_WITHER))
		g_post_event(g_new_provider_event, pp, M_WAITOK, pp, nullptr);
	pp->acc_r += dcr;
	pp->acc_w += dcw;
	pp->acc_e += dce;
	cp->acc_r += dcr;
	cp->acc_w += dcw;
	cp->acc_e += dce;
	return 0;
}

int g_std_access(struct g_provider *, int, int, int)
{
	return 0;
}

// Completion of a child request: the parent keeps the first error, adds up the bytes and is
// delivered by the child that makes the two counts equal. The child is gone after this.
void g_std_done(struct bio *bp)
{
	struct bio *bp2 = bp->bio_parent;
	if (bp2->bio_error == 0)
		bp2->bio_error = bp->bio_error;
	bp2->bio_completed += bp->bio_completed;
	g_destroy_bio(bp);
	bp2->bio_children_done++;
	if (bp2->bio_children == bp2->bio_children_done)
		g_io_deliver(bp2, bp2->bio_error);
}

// For consumers that hold no access, which g_detach insists on. The geom goes at once if nothing
// is left in it, otherwise it is marked for the washer.
void g_std_spoiled(struct g_consumer *cp)
{
	g_topology_assert();
	g_detach(cp);
	struct g_geom *gp = cp->geom;
	struct g_provider *pp;
	LIST_FOREACH(pp, &gp->provider, provider)
		g_orphan_provider(pp, ENXIO);
	g_destroy_consumer(cp);
	if (LIST_EMPTY(&gp->provider) && LIST_EMPTY(&gp->consumer))
		g_destroy_geom(gp);
	else
		gp->flags |= GEOM_WITHER;
}

// Marks the consumers at once and tells their geoms later, from the event. In between, g_access
// refuses a marked consumer new access with ENXIO if its geom has a spoiled method.
void g_spoil(struct g_provider *pp, struct g_consumer *cp)
{
	g_topology_assert();
	struct g_consumer *cp2;
	LIST_FOREACH(cp2, &pp->consumers, consumers) {
		if (cp2 == cp)
			continue;
		cp2->spoiled++;
	}
	g_post_event(g_spoil_event, pp, M_WAITOK, pp, nullptr);
}

// Returns 1 when the attribute was this one, even if the sizes differ and the request was
// delivered with EFAULT. The caller must then leave bp alone; on 0 it still has to answer it.
int g_handleattr(struct bio *bp, const char *attribute, const void *val, int len)
{
	if (strcmp(bp->bio_attribute, attribute) != 0)
		return 0;
	int error = 0;
	if (bp->bio_length != len) {
		printf("bio_length %jd len %d -> EFAULT\n", (intmax_t)bp->bio_length, len);
		error = EFAULT;
	} else {
		memcpy(bp->bio_data, val, (size_t)len);
		bp->bio_completed = len;
	}
	g_io_deliver(bp, error);
	return 1;
}

int g_handleattr_int(struct bio *bp, const char *attribute, int val)
{
	return g_handleattr(bp, attribute, &val, sizeof(val));
}

int g_handleattr_off_t(struct bio *bp, const char *attribute, off_t val)
{
	return g_handleattr(bp, attribute, &val, sizeof(val));
}

// i carries the buffer size in and the answer's size out; an answer of another size is EINVAL,
// since var would not hold a whole value.
int g_getattr__(const char *attr, struct g_consumer *cp, void *var, int len)
{
	int i = len;
	int error = g_io_getattr(attr, cp, &i, var);
	if (error != 0)
		return error;
	if (i != len)
		return EINVAL;
	return 0;
}
