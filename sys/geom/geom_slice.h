#ifndef _GEOM_GEOM_SLICE_H_
#define _GEOM_GEOM_SLICE_H_

// The slicer shared by the partitioning classes: one consumer on the
// underlying provider and a fixed table of slices, each a provider over a
// byte range of it; hot spots guard the class's own metadata.
#include "sys/geom/geom.h"

struct g_slice {
	off_t offset;
	off_t length;
	uint32_t sectorsize;
	struct g_provider *provider;
};

struct g_slice_hot {
	off_t offset;
	off_t length;
	int ract, dact, wact;
};

typedef int g_slice_start_t(struct bio *bp);

struct g_slicer {
	uint32_t nslice;
	uint32_t nprovider;
	struct g_slice *slices;
	uint32_t nhotspot;
	struct g_slice_hot *hotspot;
	void *softc;
	g_slice_start_t *start;
	g_event_t *hot;
	// Counts the class itself holds on the consumer (its verbs' writes),
	// left out of the slices' open-and-close rule.
	int heldr, heldw, helde;
};

inline constexpr int G_SLICE_HOT_ALLOW = 1;
inline constexpr int G_SLICE_HOT_DENY = 2;
inline constexpr int G_SLICE_HOT_START = 4;
inline constexpr int G_SLICE_HOT_CALL = 8;

inline constexpr int G_SLICE_CONFIG_CHECK = 0;
inline constexpr int G_SLICE_CONFIG_SET = 1;
inline constexpr int G_SLICE_CONFIG_FORCE = 2;

struct g_geom *g_slice_new(struct g_class *mp, u_int slices, struct g_provider *pp, struct g_consumer **cpp,
    void *extrap, int extra, g_slice_start_t *start);
int g_slice_config(struct g_geom *gp, u_int idx, int how, off_t offset, off_t length, u_int sectorsize,
    const char *fmt, ...) __attribute__((format(printf, 7, 8)));
void g_slice_conf_hot(struct g_geom *gp, u_int idx, off_t offset, off_t length, int ract, int dact, int wact);
void g_slice_finish_hot(struct bio *bp);
g_access_t g_slice_access;
g_start_t g_slice_start;
g_dumpconf_t g_slice_dumpconf;
g_orphan_t g_slice_orphan;
g_spoiled_t g_slice_spoiled;
// A slice's partition type in the text (" ty %d") or XML export.
void g_slice_dumptype(struct sbuf *sb, const char *indent, int type);
// The class's own opens of the consumer; release takes negative deltas
// and is safe once the slicer state is gone.
int g_slice_hold(struct g_consumer *cp, int dr, int dw, int de);
void g_slice_release(struct g_consumer *cp, int dr, int dw, int de);
// The slicer geom of class mp a control request names ("geom"); null
// with the request's error when there is none.
struct g_slicer *g_slice_ctl_geom(struct gctl_req *req, struct g_class *mp, struct g_geom **gpp);
int g_slice_destroy_geom(struct gctl_req *req, struct g_class *mp, struct g_geom *gp);

#endif
