// Capture attachments: the record that joins a device or one of its units
// to the listeners bound to it, made at the first bind and removed with the
// last listener or the interface, and the tables that give its link type.
#include <initializer_list>

#include "sys/errno.h"
#include "sys/net/bpf/bpfdesc.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_ioctl.h"
#include "sys/net/if/if_stack.h"
#include "sys/sys/libkern.h"
#include "sys/systm.h"

// An attachment made by bpfattach stays on this list until bpfifpremove unlinks it, both under
// bpf_mtx. The device or unit points back to its record only once bpf_attachd has bound a
// listener. When the interface goes, bpfclosed unbinds the listeners first and bpfdetach then
// frees the record.
struct bpf_iflist_head bpf_iflist = LIST_HEAD_INITIALIZER(bpf_iflist);
struct mtx bpf_mtx;
// Listeners now bound to an attachment: bpf_attachd adds one, bpf_detachd and bpfclosed take one
// off.
int bpf_bpfd_cnt;

// bif_ifp is untyped and bif_isifl says what it points to, so a unit's attachment reaches the
// device through ifl_dev. A null or unbound record gives null.
struct ifd_t *bpf_if_ifd(const struct bpf_if *bp)
{
	if (bp == nullptr || bp->bif_ifp == nullptr)
		return nullptr;
	return bp->bif_isifl ? static_cast<struct ifl_t *>(bp->bif_ifp)->ifl_dev : static_cast<struct ifd_t *>(bp->bif_ifp);
}

struct ifl_t *bpf_if_ifl(const struct bpf_if *bp)
{
	return bp != nullptr && bp->bif_isifl ? static_cast<struct ifl_t *>(bp->bif_ifp) : nullptr;
}

namespace {

// Negative because 0 is a real result of class_dlt.
constexpr int DLT_NONE = -1;

bool in(uint32_t v, std::initializer_list<uint32_t> set)
{
	for (uint32_t x : set)
		if (v == x)
			return true;
	return false;
}

// Without a unit this gives 0, which is in none of the sets it is tested against below.
uint8_t link_proto(const struct ifl_t *ifl) { return ifl != nullptr ? ifl->ifl_linktype : 0; }

// The serial-media types of the device-class-6 and encapsulation rows.
int serial_dlt(uint8_t media)
{
	if (in(media, { 0, 4, 76 }))
		return 179;
	if (in(media, { 5, 10, 28, 48, 49, 50, 65, 66, 67 }))
		return 180;
	if (media == 6)
		return 181;
	return DLT_NONE;
}

// The attach table (query: the link-type query's variant of it).
int class_dlt(struct ifd_t *ifd, struct ifl_t *ifl, bool query)
{
	uint8_t cls = ifd->ifd_media.ifm_kind, media = ifd->ifd_media.ifm_type;
	switch (cls) {
	case 1: case 11: case 12: case 13: case 14: case 18: case 24: case 37: case 42:
		return 0;
	case 2:
		if ((ifd->ifd_feat_flags & 0x10) && in(media, { 8, 22, 33, 46 }))
			return 135;
		// The query looks at fewer protocols than the bind and ignores demux: a unit with protocol
		// 60 is attached as 178 but reported as 0.
		if (query)
			return in(link_proto(ifl), { 3, 13 }) ? 178 : 0;
		return ifd_is_demux(ifd) || in(link_proto(ifl), { 3, 13, 60, 61 }) ? 178 : 0;
	case 3: case 33: case 34: case 38: case 39: case 41:
		return 178;
	case 4:
		return 10;
	case 6:
		if (media == 17)
			return 130;
		if (media == 18)
			return 131;
		if (media == 39)
			return 134;
		return serial_dlt(media);
	case 7:
		return in(media, { 0, 4, 57, 76 }) ? 179 : DLT_NONE;
	case 8:
		return 8;
	case 9:
		// The query decides by card id, the bind by the card's flags.
		if (query) {
			uint16_t card = ifd->ifd_media.ifm_card_id;
			if (in(card, { 549, 551, 552, 553, 554, 555, 608, 661, 1550, 1551, 1555, 1567, 1568, 1615, 1616,
			    1617, 1618, 1625, 1646, 1647 }))
				return 135;
			if (in(card, { 2586, 2587, 2621, 2622, 2635, 2636, 2638, 2682, 2683 }))
				return 238;
			return 137;
		}
		// Bit 0x8 is tested first, so flags 0x88 give 135, not 238.
		if (ifd->ifd_card_flags & 0x8)
			return 135;
		return (ifd->ifd_card_flags & 0x80) ? 238 : 137;
	case 15:
		if (media != 19)
			return DLT_NONE;
		return ifl != nullptr && link_proto(ifl) == 16 ? 131 : 130;
	case 16:
		return 132;
	case 17:
		return 133;
	case 19:
		return 164;
	case 20:
		if (media == 40)
			return ifl == nullptr ? DLT_NONE : link_proto(ifl) == 16 ? 131 : 130;
		return media == 39 ? 134 : DLT_NONE;
	case 21: case 22: case 23:
		return 136;
	case 26:
		return 167;
	case 27:
		if (media == 40)
			return 130;
		// Narrower than serial_dlt alone: media 5 would give 180 there but is refused here.
		return in(media, { 0, 4, 76, 6 }) ? serial_dlt(media) : DLT_NONE;
	case 28:
		return ifd->ifd_media.ifm_card_id == 1596 ? 194 : 174;
	case 30:
		return 183;
	case 31:
		return 200;
	case 44:
		return 232;
	case 45:
		if (query)
			return 0;
		return media == 87 ? 234 : DLT_NONE;
	default:
		return DLT_NONE;
	}
}

// Capture-record header length: the link header of the captured packet
// ends on an 8-byte boundary, and the head is at least 60 bytes.
uint32_t hdrlen_of(const struct ifd_t *ifd)
{
	uint32_t l = ifd->ifd_media.ifm_hdrlen;
	// Adding 67 and rounding down leaves a result of 60 to 67. With l = 14, 81 rounds down to 80
	// and the head is 66 bytes, so the link header ends at 80; with l = 4 the head is exactly 60.
	return ((l + 67) & ~7u) - l;
}

void set_ifp_bpf(struct bpf_if *bp, struct bpf_if *v)
{
	if (bp->bif_isifl)
		static_cast<struct ifl_t *>(bp->bif_ifp)->ifl_bpf = v;
	else
		static_cast<struct ifd_t *>(bp->bif_ifp)->ifd_bpf = v;
}

const char *ifp_name(const struct bpf_if *bp, uint32_t *unit)
{
	struct ifd_t *ifd = bpf_if_ifd(bp);
	struct ifl_t *ifl = bpf_if_ifl(bp);
	*unit = ifl != nullptr ? ifl->ifl_subunit : 0;
	return ifd != nullptr ? ifd->ifd_name : "?";
}

} // namespace

// Returns null when the table has no link type for the interface. The new record is on the list
// but the interface does not point to it until bpf_attachd runs.
struct bpf_if *bpfattach(struct ifd_t *ifd, struct ifl_t *ifl)
{
	int dlt = class_dlt(ifd, ifl, false);
	if (dlt == DLT_NONE)
		return nullptr;
	// Binding happens under locks: the record is made without waiting.
	auto *bp = static_cast<struct bpf_if *>(malloc(sizeof(struct bpf_if), M_BPF, M_NOWAIT | M_ZERO));
	// M_NOWAIT can fail, and a null return already means an unsupported interface.
	if (bp == nullptr)
		panic("bpfattach");
	LIST_INIT(&bp->bif_dlist);
	bp->bif_dlt = (uint32_t)dlt;
	bp->bif_hdrlen = hdrlen_of(ifd);
	bp->bif_isifl = ifl != nullptr;
	bp->bif_ifp = ifl != nullptr ? static_cast<void *>(ifl) : static_cast<void *>(ifd);
	mtx_init(&bp->bif_mtx, "bpf interface lock", nullptr, MTX_DEF);
	// Callers may come with bpf_mtx held, so it is taken, and later released, only when they do
	// not hold it.
	bool held = mtx_owned(&bpf_mtx);
	if (!held)
		mtx_lock(&bpf_mtx);
	LIST_INSERT_HEAD(&bpf_iflist, bp, bif_next);
	if (!held)
		mtx_unlock(&bpf_mtx);
	if (bootverbose) {
		if (ifl != nullptr)
			printf("bpf: %s.%u attached\n", ifd->ifd_name, ifl->ifl_subunit);
		else
			printf("bpf: %s attached\n", ifd->ifd_name);
	}
	return bp;
}

struct bpf_if *bpfiflattach(struct ifl_t *ifl) { return bpfattach(ifl->ifl_dev, ifl); }

struct bpf_if *bpfifdattach(struct ifd_t *ifd) { return bpfattach(ifd, nullptr); }

// Unlinks and frees the record only. The interface's pointer to it must be cleared beforehand, as
// remove_attachment does, and no listener may still refer to it.
void bpfifpremove(struct bpf_if *bp)
{
	if (bp == nullptr)
		return;
	bool held = mtx_owned(&bpf_mtx);
	if (!held)
		mtx_lock(&bpf_mtx);
	LIST_REMOVE(bp, bif_next);
	if (!held)
		mtx_unlock(&bpf_mtx);
	if (bootverbose) {
		uint32_t unit;
		const char *name = ifp_name(bp, &unit);
		if (bp->bif_isifl)
			printf("bpf: %s.%u detached\n", name, unit);
		else
			printf("bpf: %s detached\n", name);
	}
	mtx_destroy(&bp->bif_mtx);
	free(bp, M_BPF);
}

// Unbinds all listeners but keeps the attachment itself. Locks are taken in the order bif_mtx,
// then bd_mtx, as in bpf_detachd.
void bpfclosed(struct bpf_if *bp)
{
	mtx_lock(&bp->bif_mtx);
	struct bpfdesc *d;
	// Each pass removes the head, so the list is read afresh from its start.
	while ((d = LIST_FIRST(&bp->bif_dlist)) != nullptr) {
		mtx_lock(&d->bd_mtx);
		LIST_REMOVE(d, bd_next);
		bpf_bpfd_cnt--;
		d->bd_bif = nullptr;
		// The device is going: its promiscuous count goes with it.
		d->bd_promisc = 0;
		// bd_bif is already null here, so a woken thread that then takes bd_mtx finds the listener
		// unbound.
		bpf_wakeup(d);
		mtx_unlock(&d->bd_mtx);
	}
	mtx_unlock(&bp->bif_mtx);
}

namespace {

void remove_attachment(struct bpf_if *bp)
{
	if (bp == nullptr)
		return;
	// Must precede the removal: it reads bp to find the interface, and bpfifpremove frees bp.
	set_ifp_bpf(bp, nullptr);
	bpfifpremove(bp);
}

void close_unit(void *, struct ifl_t *ifl)
{
	if (ifl->ifl_bpf != nullptr)
		bpfclosed(ifl->ifl_bpf);
}

void remove_unit(void *, struct ifl_t *ifl) { remove_attachment(ifl->ifl_bpf); }

} // namespace

void bpfdetach(struct ifd_t *ifd, struct ifl_t *ifl)
{
	// Held across the whole walk; bpfifpremove sees that it is owned and does not take it again.
	mtx_lock(&bpf_mtx);
	if (ifl != nullptr)
		remove_attachment(ifl->ifl_bpf);
	else {
		ifl_walk(ifd, remove_unit, nullptr);
		remove_attachment(ifd->ifd_bpf);
	}
	mtx_unlock(&bpf_mtx);
}

void bpfifldetach(struct ifl_t *ifl)
{
	if (ifl->ifl_bpf == nullptr)
		return;
	// Listeners go first, since bpfdetach frees the record their bd_bif points to.
	bpfclosed(ifl->ifl_bpf);
	bpfdetach(ifl->ifl_dev, ifl);
}

void bpfifddetach(struct ifd_t *ifd)
{
	if (ifd->ifd_bpf != nullptr)
		bpfclosed(ifd->ifd_bpf);
	// Units have attachments of their own, so they are walked even when the device has none.
	ifl_walk(ifd, close_unit, nullptr);
	bpfdetach(ifd, nullptr);
}

void bpfifdchange(struct ifd_t *ifd)
{
	if (ifd->ifd_bpf == nullptr)
		return;
	int dlt = serial_dlt(ifd->ifd_media.ifm_type);
	// A media type outside the serial table leaves the old link type in place.
	if (dlt != DLT_NONE)
		ifd->ifd_bpf->bif_dlt = (uint32_t)dlt;
}

// A result of 0 can be a real type or mean that none was found.
uint32_t bpf_getdlt(struct ifd_t *ifd, struct ifl_t *ifl)
{
	if (ifd == nullptr)
		return 0;
	int dlt = class_dlt(ifd, ifl, true);
	return dlt == DLT_NONE ? 0 : (uint32_t)dlt;
}

// Refines the link type by media. *dlt is written only when a type is found, so the caller must
// set it beforehand; a return of 0 does not mean it changed. bp must have a device.
int bpf_bind_dlt(struct bpf_if *bp, uint32_t *dlt)
{
	struct ifd_t *ifd = bpf_if_ifd(bp);
	struct ifl_t *ifl = bpf_if_ifl(bp);
	uint8_t media = ifd->ifd_media.ifm_type;
	int v = DLT_NONE;
	switch (media) {
	case 4: case 76: case 6: case 5: case 10: case 28: case 48: case 49: case 50: case 65: case 66: case 67:
		v = serial_dlt(media);
		break;
	case 17:
		v = ifl != nullptr && ifl->ifl_linktype == 16 ? 131 : 130;
		break;
	case 18:
		v = 131;
		break;
	case 39:
		v = 134;
		break;
	case 20:
	case 31: {
		static const uint8_t fams20[] = { 50, 2, 28 }, fams31[] = { 50 };
		const uint8_t *f = media == 20 ? fams20 : fams31;
		size_t n = media == 20 ? 3 : 1;
		// Stops at the first listed family present on the unit. With no unit the loop never runs
		// and the bind is refused.
		for (size_t i = 0; ifl != nullptr && i < n && v == DLT_NONE; i++)
			if (iff_get_by_index(f[i], ifl->ifl_index) != nullptr)
				v = 178;
		if (v == DLT_NONE)
			return EOPNOTSUPP;
		break;
	}
	case 44:
	case 77:
		if (ifl == nullptr)
			return EOPNOTSUPP;
		if (in(ifl->ifl_encaps, { 10, 11, 12, 70 }))
			v = 180;
		else if (in(ifl->ifl_encaps, { 13, 14, 27, 39, 49, 50, 57 }))
			v = 178;
		break;
	case 56:
		if (ifl == nullptr)
			v = 167;
		else if (const struct ifl_encaps_opts *o = ifl->ifl_encaps_opts) {
			char n[3] = {};
			// Only the two-letter prefix counts, and the zeroed third byte ends the string: "ge"
			// gives 167, "at" 168, and another prefix leaves *dlt alone.
			memcpy(n, o->underlying, 2);
			if (strcmp(n, "at") == 0)
				v = 168;
			else if (strcmp(n, "fe") == 0 || strcmp(n, "xe") == 0 || strcmp(n, "et") == 0 ||
			    strcmp(n, "ge") == 0)
				v = 167;
		}
		break;
	case 70: case 79: case 90: case 91:
		v = 178;
		break;
	case 87:
		v = 234;
		break;
	default:
		break;
	}
	if (v != DLT_NONE)
		*dlt = (uint32_t)v;
	return 0;
}

void bpf_attachd(struct bpfdesc *d, struct bpf_if *bp)
{
	mtx_lock(&bp->bif_mtx);
	d->bd_bif = bp;
	LIST_INSERT_HEAD(&bp->bif_dlist, d, bd_next);
	bpf_bpfd_cnt++;
	mtx_unlock(&bp->bif_mtx);
	// Repeated for each further listener, where it stores the same pointer again.
	set_ifp_bpf(bp, bp);
}

void bpf_detachd(struct bpfdesc *d)
{
	struct bpf_if *bp = d->bd_bif;
	// Fetched now because bp may be freed below, while ifpromisc still needs the device. An
	// unbound listener, such as one bpfclosed has emptied, gives null and returns.
	struct ifd_t *ifd = bpf_if_ifd(bp);
	if (ifd == nullptr)
		return;
	mtx_lock(&bp->bif_mtx);
	mtx_lock(&d->bd_mtx);
	LIST_REMOVE(d, bd_next);
	bpf_bpfd_cnt--;
	d->bd_bif = nullptr;
	mtx_unlock(&d->bd_mtx);
	bool empty = LIST_EMPTY(&bp->bif_dlist);
	mtx_unlock(&bp->bif_mtx);
	// Done after bif_mtx is released, because the removal destroys that mutex.
	if (empty)
		remove_attachment(bp);
	if (d->bd_promisc) {
		d->bd_promisc = 0;
		int error = ifpromisc(ifd, 0);
		// ENXIO is not reported.
		if (error != 0 && error != ENXIO)
			printf("%s: bpf_detach: ifpromisc failed (%d)\n", ifd->ifd_name, error);
	}
}
