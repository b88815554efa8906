// The slicer: requests to a slice are moved by its offset and clipped to
// its length; overlapping slices keep the writer/exclusive rule among
// themselves; hot spots let the class see writes of its metadata.
#include "sys/geom/geom_slice.h"
#include "sys/geom/geom_ctl.h"

#include <cstdarg>

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/sbuf.h"
#include "sys/systm.h"

namespace {

// Puts a geom with numbered slices on top of one provider. A class calls g_slice_new, configures
// slices through g_slice_config and drops the read count it was given. From then on g_slice_access
// turns opens of slices into opens of the consumer, and g_slice_start sends requests on as clones
// through pass_on, unless a hot spot or the class's hook takes them. The state hangs on the geom's
// softc; a null softc means the slicer is gone while the geom withers, and the entry points answer
// accordingly.
struct g_slicer *g_slice_alloc(u_int nslice, int scsize)
{
	struct g_slicer *gsp = (struct g_slicer *)malloc(sizeof(*gsp), M_GEOM, M_WAITOK | M_ZERO);
	if (scsize > 0)
		gsp->softc = malloc((size_t)scsize, M_GEOM, M_WAITOK | M_ZERO);
	gsp->slices = (struct g_slice *)malloc(nslice * sizeof(struct g_slice), M_GEOM, M_WAITOK | M_ZERO);
	gsp->nslice = nslice;
	return gsp;
}

void g_slice_free(struct g_slicer *gsp)
{
	if (gsp == nullptr)
		return;
	free(gsp->slices, M_GEOM);
	free(gsp->hotspot, M_GEOM);
	free(gsp->softc, M_GEOM);
	free(gsp, M_GEOM);
}

// A request's command as a hot-spot action.
int hot_action(const struct g_slice_hot *h, uint8_t cmd)
{
	return cmd == BIO_READ ? h->ract : cmd == BIO_DELETE ? h->dact : h->wact;
}

// Sends a clone to the provider below and leaves bp to be completed by g_std_done. If no clone can
// be had, the ENOMEM answer makes g_io_deliver queue bp again.
void pass_on(struct bio *bp, struct g_slicer *gsp, struct g_consumer *cp, u_int idx)
{
	struct g_slice *gsl = &gsp->slices[idx];
	struct bio *bp2 = g_clone_bio(bp);
	if (bp2 == nullptr) {
		g_io_deliver(bp, ENOMEM);
		return;
	}
	// Clipping uses the offset within the slice, so it must precede the move. In a slice at 32256
	// of length 10240, a request at 8192 for 4096 shrinks to 2048 and goes down at 40448.
	if (bp2->bio_offset + bp2->bio_length > gsl->length)
		bp2->bio_length = gsl->length - bp2->bio_offset;
	bp2->bio_done = g_std_done;
	bp2->bio_offset += gsl->offset;
	g_io_request(bp2, cp);
}

} // namespace

// The arguments are changes to the counts, not totals. With the slicer gone, closes still succeed
// and opens fail.
int g_slice_access(struct g_provider *pp, int dr, int dw, int de)
{
	struct g_geom *gp = pp->geom;
	struct g_consumer *cp = LIST_FIRST(&gp->consumer);
	struct g_slicer *gsp = (struct g_slicer *)gp->softc;
	if (gsp == nullptr)
		return (dr <= 0 && dw <= 0 && de <= 0) ? 0 : ENXIO;
	struct g_slice *gsl = &gsp->slices[pp->index];
	if (dr > 0 || dw > 0 || de > 0) {
		for (u_int u = 0; u < gsp->nslice; u++) {
			struct g_slice *gsl2 = &gsp->slices[u];
			if (gsl2->length == 0 || u == pp->index || gsl2->provider == nullptr)
				continue;
			// Ranges that merely touch do not overlap: a slice ending at 10240 and one starting
			// there are independent.
			if (gsl2->offset >= gsl->offset + gsl->length || gsl->offset >= gsl2->offset + gsl2->length)
				continue;
			struct g_provider *pp2 = gsl2->provider;
			if ((pp->acc_w + dw) > 0 && pp2->acc_e > 0)
				return EPERM;
			if ((pp->acc_e + de) > 0 && pp2->acc_w > 0)
				return EPERM;
		}
	}
	// While any slice is open nobody else may write the provider below.
	int r = cp->acc_r - gsp->heldr, w = cp->acc_w - gsp->heldw, e = cp->acc_e - gsp->helde;
	// The first open adds one exclusive count and the last close returns it. Opening for one
	// reader from 0,0,0 asks below for 1,0,1; closing it leaves 0,0 and one exclusive, so de
	// becomes -1.
	if ((r + dr) == 0 && (w + dw) == 0 && (e + de) == 1)
		de--;
	else if (r == 0 && w == 0 && e == 0 && (dr > 0 || dw > 0 || de > 0))
		de++;
	return g_access(cp, dr, dw, de);
}

// Opens the consumer for the class itself and records it in the held counts, which change only if
// the access was granted. Undo it with g_slice_release and negated values.
int g_slice_hold(struct g_consumer *cp, int dr, int dw, int de)
{
	g_topology_assert();
	struct g_slicer *gsp = (struct g_slicer *)cp->geom->softc;
	if (gsp == nullptr)
		return ENXIO;
	int error = g_access(cp, dr, dw, de);
	if (error != 0)
		return error;
	gsp->heldr += dr;
	gsp->heldw += dw;
	gsp->helde += de;
	return 0;
}

void g_slice_release(struct g_consumer *cp, int dr, int dw, int de)
{
	g_topology_assert();
	struct g_slicer *gsp = (struct g_slicer *)cp->geom->softc;
	// The slicer may have been freed since the hold; the access count must be returned all the
	// same.
	if (gsp != nullptr) {
		gsp->heldr += dr;
		gsp->heldw += dw;
		gsp->helde += de;
	}
	g_access(cp, dr, dw, de);
}

// Resumes a request that a hot spot had set aside. It goes straight to pass_on, since another look
// at the hot spots would stop it again.
void g_slice_finish_hot(struct bio *bp)
{
	struct g_geom *gp = bp->bio_to->geom;
	struct g_slicer *gsp = (struct g_slicer *)gp->softc;
	struct g_consumer *cp = LIST_FIRST(&gp->consumer);
	// The slicer may have gone while the request was waiting.
	if (gsp == nullptr) {
		g_io_deliver(bp, ENXIO);
		return;
	}
	pass_on(bp, gsp, cp, (u_int)bp->bio_to->index);
}

void g_slice_start(struct bio *bp)
{
	struct g_provider *pp = bp->bio_to;
	struct g_geom *gp = pp->geom;
	struct g_slicer *gsp = (struct g_slicer *)gp->softc;
	struct g_consumer *cp = LIST_FIRST(&gp->consumer);
	if (gsp == nullptr || cp == nullptr) {
		g_io_deliver(bp, ENXIO);
		return;
	}
	u_int idx = (u_int)pp->index;
	struct g_slice *gsl = &gsp->slices[idx];
	switch (bp->bio_cmd) {
	case BIO_READ:
	case BIO_WRITE:
	case BIO_DELETE: {
		if (bp->bio_offset > gsl->length) {
			g_io_deliver(bp, EINVAL);
			return;
		}
		// Hot spots are placed in the coordinates of the provider below, so the slice's offset is
		// added before comparing.
		off_t t = bp->bio_offset + gsl->offset;
		for (u_int u = 0; u < gsp->nhotspot; u++) {
			struct g_slice_hot *ghp = &gsp->hotspot[u];
			if (t >= ghp->offset + ghp->length || t + bp->bio_length <= ghp->offset)
				continue;
			int action = hot_action(ghp, bp->bio_cmd);
			// An allowing spot does not settle the matter; a later one that also overlaps may
			// still deny or divert the request.
			if (action == G_SLICE_HOT_ALLOW)
				continue;
			if (action == G_SLICE_HOT_DENY) {
				g_io_deliver(bp, EROFS);
				return;
			}
			if (action == G_SLICE_HOT_START) {
				int error = gsp->start(bp);
				// Here 0 and -2 mean that the hook has taken charge of the bio. For attributes
				// below the sense differs: nonzero means answered.
				if (error != 0 && error != -2)
					g_io_deliver(bp, error);
				return;
			}
			if (action == G_SLICE_HOT_CALL) {
				// The handler runs later from the event queue with the bio as its argument, so the
				// bio stays unanswered until then. M_NOWAIT is needed because start methods may
				// not sleep.
				int error = g_post_event(gsp->hot, bp, M_NOWAIT, gp, nullptr);
				if (error != 0)
					g_io_deliver(bp, error);
				return;
			}
			break;
		}
		pass_on(bp, gsp, cp, idx);
		return;
	}
	case BIO_GETATTR: {
		if (gsp->start != nullptr && gsp->start(bp))
			return;
		if (strcmp(bp->bio_attribute, "GEOM::kerneldump") == 0 &&
		    bp->bio_length >= (off_t)sizeof(struct g_kerneldump)) {
			// The value is the caller's: the dump area is moved into this slice.
			struct g_kerneldump gkd;
			memcpy(&gkd, bp->bio_data, sizeof(gkd));
			if (gkd.offset < 0 || gkd.offset > gsl->length || gkd.length < 0) {
				g_io_deliver(bp, EINVAL);
				return;
			}
			// Written as a subtraction so that a huge length cannot overflow the sum. The offset
			// was checked just above, so the result is not negative.
			if (gkd.length > gsl->length - gkd.offset)
				gkd.length = gsl->length - gkd.offset;
			gkd.offset += gsl->offset;
			// The clone shares this buffer, so the layer below sees the moved area and a slicer
			// there adds its own offset in turn.
			memcpy(bp->bio_data, &gkd, sizeof(gkd));
		}
		struct bio *bp2 = g_clone_bio(bp);
		if (bp2 == nullptr) {
			g_io_deliver(bp, ENOMEM);
			return;
		}
		bp2->bio_done = g_std_done;
		g_io_request(bp2, cp);
		return;
	}
	default:
		g_io_deliver(bp, EOPNOTSUPP);
		return;
	}
}

void g_slice_dumpconf(struct sbuf *sb, const char *indent, struct g_geom *gp, struct g_consumer *,
    struct g_provider *pp)
{
	struct g_slicer *gsp = (struct g_slicer *)gp->softc;
	if (gsp == nullptr || pp == nullptr)
		return;
	struct g_slice *gsl = &gsp->slices[pp->index];
	// A null indent selects the short one-line form, otherwise XML elements are written.
	if (indent == nullptr) {
		sbuf_printf(sb, " i %u", (u_int)pp->index);
		sbuf_printf(sb, " o %ju", (uintmax_t)gsl->offset);
		return;
	}
	sbuf_printf(sb, "%s<index>%u</index>\n", indent, (u_int)pp->index);
	sbuf_printf(sb, "%s<length>%ju</length>\n", indent, (uintmax_t)gsl->length);
	sbuf_printf(sb, "%s<seclength>%ju</seclength>\n", indent, (uintmax_t)gsl->length / 512);
	sbuf_printf(sb, "%s<offset>%ju</offset>\n", indent, (uintmax_t)gsl->offset);
	sbuf_printf(sb, "%s<secoffset>%ju</secoffset>\n", indent, (uintmax_t)gsl->offset / 512);
}

// Creates, resizes or removes one slice. CHECK reports whether the change would be allowed and
// alters nothing. An open slice may grow in place, but shrinking or moving it gives EBUSY unless
// FORCE is used.
int g_slice_config(struct g_geom *gp, u_int idx, int how, off_t offset, off_t length, u_int sectorsize,
    const char *fmt, ...)
{
	g_topology_assert();
	struct g_slicer *gsp = (struct g_slicer *)gp->softc;
	if (gsp == nullptr || idx >= gsp->nslice)
		return EINVAL;
	struct g_slice *gsl = &gsp->slices[idx];
	struct g_provider *pp = gsl->provider;
	int acc = pp != nullptr ? pp->acc_r + pp->acc_w + pp->acc_e : 0;
	if (acc != 0 && how != G_SLICE_CONFIG_FORCE) {
		if (length < gsl->length || offset != gsl->offset)
			return EBUSY;
	}
	if (how == G_SLICE_CONFIG_CHECK)
		return 0;
	gsl->length = length;
	gsl->offset = offset;
	gsl->sectorsize = sectorsize;
	if (length == 0) {
		if (pp == nullptr)
			return 0;
		if (bootverbose)
			printf("GEOM: Deconfigure %s\n", pp->name);
		pp->flags |= PROVIDER_WITHER;
		g_orphan_provider(pp, ENXIO);
		// The slice forgets its provider at once, so a later configuration of the same index
		// creates a new one.
		gsl->provider = nullptr;
		gsp->nprovider--;
		return 0;
	}
	if (pp != nullptr) {
		if (bootverbose)
			printf("GEOM: Reconfigure %s, start %jd length %jd end %jd\n", pp->name, (intmax_t)offset,
			    (intmax_t)length, (intmax_t)(offset + length - 1));
		pp->mediasize = gsl->length;
		return 0;
	}
	char name[64];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(name, sizeof(name), fmt, ap);
	va_end(ap);
	// The finished name is passed as an argument, not as the format, so a percent sign in it is
	// harmless.
	pp = g_new_providerf(gp, "%s", name);
	struct g_provider *below = LIST_FIRST(&gp->consumer)->provider;
	pp->flags |= below->flags & PROVIDER_CAN_DELETE;
	pp->stripesize = below->stripesize;
	if (below->stripesize > 0)
		pp->stripeoffset = (uint32_t)((below->stripeoffset + offset) % below->stripesize);
	pp->index = idx;
	pp->mediasize = gsl->length;
	pp->sectorsize = gsl->sectorsize;
	gsl->provider = pp;
	gsp->nprovider++;
	// Comes last because g_io_check refuses requests while error is set; by now index and sizes
	// are in place.
	g_error_provider(pp, 0);
	return 0;
}

// Sets one hot spot, growing the array to idx + 1 when needed. Entries skipped over are zero, and
// their empty range matches no request.
void g_slice_conf_hot(struct g_geom *gp, u_int idx, off_t offset, off_t length, int ract, int dact, int wact)
{
	g_topology_assert();
	struct g_slicer *gsp = (struct g_slicer *)gp->softc;
	if (idx >= gsp->nhotspot) {
		struct g_slice_hot *gsl =
		    (struct g_slice_hot *)malloc((idx + 1) * sizeof(*gsl), M_GEOM, M_WAITOK | M_ZERO);
		if (gsp->hotspot != nullptr)
			memcpy(gsl, gsp->hotspot, gsp->nhotspot * sizeof(*gsl));
		free(gsp->hotspot, M_GEOM);
		gsp->hotspot = gsl;
		gsp->nhotspot = idx + 1;
	}
	struct g_slice_hot *gsl = &gsp->hotspot[idx];
	gsl->offset = offset;
	gsl->length = length;
	gsl->ract = ract;
	gsl->dact = dact;
	gsl->wact = wact;
}

// Looks up the geom named in the request. On null the caller just returns, and *gpp is left as it
// was.
struct g_slicer *g_slice_ctl_geom(struct gctl_req *req, struct g_class *mp, struct g_geom **gpp)
{
	g_topology_assert();
	struct g_geom *gp = gctl_get_geom(req, mp, "geom");
	if (gp == nullptr)
		return nullptr;
	struct g_slicer *gsp = (struct g_slicer *)gp->softc;
	if (gsp == nullptr || (gp->flags & GEOM_WITHER)) {
		gctl_error(req, "Geom not found");
		return nullptr;
	}
	*gpp = gp;
	return gsp;
}

int g_slice_destroy_geom(struct gctl_req *, struct g_class *, struct g_geom *gp)
{
	g_slice_spoiled(LIST_FIRST(&gp->consumer));
	return 0;
}

void g_slice_spoiled(struct g_consumer *cp)
{
	g_topology_assert();
	struct g_geom *gp = cp->geom;
	struct g_slicer *gsp = (struct g_slicer *)gp->softc;
	// Cleared before the memory is freed, so that closes and dumps arriving while the geom withers
	// find null rather than a stale pointer.
	gp->softc = nullptr;
	g_slice_free(gsp);
	g_wither_geom(gp, ENXIO);
}

void g_slice_orphan(struct g_consumer *cp)
{
	g_topology_assert();
	struct g_geom *gp = cp->geom;
	struct g_slicer *gsp = (struct g_slicer *)gp->softc;
	gp->softc = nullptr;
	g_slice_free(gsp);
	// The geom passes on the error of the lost provider, where g_slice_spoiled uses ENXIO.
	g_wither_geom(gp, cp->provider->error);
}

// On success the consumer holds one read count that the caller must drop after tasting. extrap is
// the address of a pointer, which receives the zeroed class state of extra bytes, or null if extra
// is 0.
struct g_geom *g_slice_new(struct g_class *mp, u_int slices, struct g_provider *pp, struct g_consumer **cpp,
    void *extrap, int extra, g_slice_start_t *start)
{
	g_topology_assert();
	struct g_geom *gp = g_new_geomf(mp, "%s", pp->name);
	struct g_slicer *gsp = g_slice_alloc(slices, extra);
	gsp->start = start;
	gp->access = g_slice_access;
	gp->orphan = g_slice_orphan;
	gp->softc = gsp;
	gp->start = g_slice_start;
	gp->spoiled = g_slice_spoiled;
	if (gp->dumpconf == nullptr)
		gp->dumpconf = g_slice_dumpconf;
	if (mp->destroy_geom == nullptr)
		mp->destroy_geom = g_slice_destroy_geom;
	struct g_consumer *cp = g_new_consumer(gp);
	int error = g_attach(cp, pp);
	if (error == 0)
		error = g_access(cp, 1, 0, 0);
	if (error != 0) {
		// Either step may have failed, so the consumer is detached only if it was attached.
		if (cp->provider != nullptr)
			g_detach(cp);
		g_destroy_consumer(cp);
		gp->softc = nullptr;
		g_slice_free(gsp);
		g_wither_geom(gp, ENXIO);
		return nullptr;
	}
	if (extrap != nullptr)
		*(void **)extrap = gsp->softc;
	*cpp = cp;
	return gp;
}

void g_slice_dumptype(struct sbuf *sb, const char *indent, int type)
{
	if (indent == nullptr)
		sbuf_printf(sb, " ty %d", type);
	else
		sbuf_printf(sb, "%s<type>%d</type>\n", indent, type);
}
