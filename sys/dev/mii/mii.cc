// The MII management bus: a child of the Ethernet controller that finds
// the PHYs answering on the controller's management interface and passes
// their register accesses and their media and link changes up to it.
#include "sys/dev/mii/miivar.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/module.h"
#include "sys/net/if/if.h"
#include "sys/net/media/if_ether.h"
#include "sys/sys/malloc.h"
#include "sys/systm.h"

namespace {

// Zero is one of the values phy_answers rejects, so a controller that supplies no read method ends
// up with no PHYs.
int default_readreg(device_t, int, int) { return 0; }   // nothing answers
void default_writereg(device_t, int, int, int) {}
void default_event(device_t) {}

} // namespace

KOBJ_DEFINE_METHOD(miibus_readreg, default_readreg);
KOBJ_DEFINE_METHOD(miibus_writereg, default_writereg);
KOBJ_DEFINE_METHOD(miibus_statchg, default_event);
KOBJ_DEFINE_METHOD(miibus_linkchg, default_event);
KOBJ_DEFINE_METHOD(miibus_mediainit, default_event);

namespace {

// A PHY answers when its status register is neither floating nor
// grounded and shows some capability.
bool phy_answers(device_t ctl, int phy)
{
	// Masking to 16 bits makes a controller's -1 on a failed read look like 0xffff, which the next
	// line rejects as floating.
	int bmsr = MIIBUS_READREG(ctl, phy, MII_BMSR) & 0xffff;
	return bmsr != 0 && bmsr != 0xffff && (bmsr & BMSR_ANSWER) != 0;
}

int miibus_probe(device_t dev)
{
	auto *mii = static_cast<struct miibus_state *>(device_get_softc(dev));
	device_t parent = device_get_parent(dev);
	device_t *kids = nullptr;
	int nkids = 0;
	// Only the count is wanted here; the array itself belongs to the caller and is freed at once.
	if (device_get_children(dev, &kids, &nkids) == 0)
		free(kids, M_TEMP);
	// A second probe finds the children the first added.
	for (int i = 0; nkids == 0 && i < MII_NPHY; i++) {
		if (!phy_answers(parent, i))
			continue;
		// Each child gets its own zeroed block, which the PHY drivers read through
		// device_get_ivars. It belongs to this bus, and free_child_ivars releases it.
		auto *ma = static_cast<struct mii_attach_args *>(malloc(sizeof(struct mii_attach_args), M_DEVBUF, M_WAITOK | M_ZERO));
		ma->mii_data = mii;
		ma->mii_phyno = i;
		ma->mii_id1 = (uint16_t)MIIBUS_READREG(parent, i, MII_PHYIDR1);
		ma->mii_id2 = (uint16_t)MIIBUS_READREG(parent, i, MII_PHYIDR2);
		ma->mii_capmask = 0xffffffff;
		// Attach (and instance) order follows the address.
		device_t child = device_add_child_ordered(dev, i, nullptr, -1);
		if (child == nullptr) {
			free(ma, M_DEVBUF);
			continue;
		}
		device_set_ivars(child, ma);
	}
	if (device_get_children(dev, &kids, &nkids) == 0)
		free(kids, M_TEMP);
	// Children are counted afresh, so an address that answered but got no device does not make the
	// bus succeed by itself.
	if (nkids == 0)
		return ENXIO;
	device_set_desc(dev, "MII bus");
	return 0;
}

int miibus_attach(device_t dev)
{
	auto *mii = static_cast<struct miibus_state *>(device_get_softc(dev));
	auto *iv = static_cast<struct miibus_ivars *>(device_get_ivars(dev));
	// The controller's softc begins with its interface device.
	mii->mii_ifd = static_cast<struct ifd_t *>(device_get_softc(device_get_parent(dev)));
	LIST_INIT(&mii->mii_phys);
	ifmedia_init(&mii->mii_media, IFM_IMASK, iv != nullptr ? iv->ifmedia_upd : nullptr,
	    iv != nullptr ? iv->ifmedia_sts : nullptr);
	// Comes last because attaching the PHYs uses what was prepared above: the PHY list and the
	// media list they add entries to.
	return bus_generic_attach(dev);
}

// Clears each pointer after freeing it, so a later call frees nothing twice and the description
// methods below take their null branch.
void free_child_ivars(device_t dev)
{
	device_t *kids = nullptr;
	int n = 0;
	if (device_get_children(dev, &kids, &n) != 0)
		return;
	for (int i = 0; i < n; i++) {
		free(device_get_ivars(kids[i]), M_DEVBUF);
		device_set_ivars(kids[i], nullptr);
	}
	free(kids, M_TEMP);
}

int miibus_detach(device_t dev)
{
	auto *mii = static_cast<struct miibus_state *>(device_get_softc(dev));
	// If a PHY refuses to detach, the bus returns with its children, their ivars and the media
	// list still in place.
	int err = bus_generic_detach(dev);
	if (err != 0)
		return err;
	// The ivars go before the children are deleted, since their pointers can be reached only
	// through the child devices.
	free_child_ivars(dev);
	device_t *kids = nullptr;
	int n = 0;
	if (device_get_children(dev, &kids, &n) == 0) {
		for (int i = 0; i < n; i++)
			device_delete_child(dev, kids[i]);
		free(kids, M_TEMP);
	}
	ifmedia_removeall(&mii->mii_media);
	// With this null, a later state or link change still reaches the controller but leaves the
	// interface alone.
	mii->mii_ifd = nullptr;
	return 0;
}

// The bus forwards each access to the controller unchanged, so a PHY driver needs to know only its
// parent bus.
int miibus_readreg(device_t dev, int phy, int reg) { return MIIBUS_READREG(device_get_parent(dev), phy, reg); }
void miibus_writereg(device_t dev, int phy, int reg, int val) { MIIBUS_WRITEREG(device_get_parent(dev), phy, reg, val); }

void miibus_statchg(device_t dev)
{
	auto *mii = static_cast<struct miibus_state *>(device_get_softc(dev));
	// The controller is told first; the interface speed is then worked out from the media the PHY
	// last reported.
	MIIBUS_STATCHG(device_get_parent(dev));
	if (mii->mii_ifd != nullptr)
		mii->mii_ifd->ifd_media.ifm_speed = ifmedia_baudrate(mii->mii_media_active);
}

// Empties the send queue and frees each packet, so nothing stale goes out when the link returns.
// An interface without a driver part is skipped.
void flush_sendq(struct ifd_t *ifd)
{
	if (ifd->ifd_drv == nullptr)
		return;
	while (struct mbuf *m = if_dequeue(ifd))
		m_freem(m);
}

void miibus_linkchg(device_t dev)
{
	auto *mii = static_cast<struct miibus_state *>(device_get_softc(dev));
	MIIBUS_LINKCHG(device_get_parent(dev));
	struct ifd_t *ifd = mii->mii_ifd;
	if (ifd == nullptr)
		return;
	// Both bits are needed: a status that is active but not valid counts as link down, just like
	// one that is valid but inactive.
	if ((mii->mii_media_status & (IFM_AVALID | IFM_ACTIVE)) != (IFM_AVALID | IFM_ACTIVE)) {
		if_setdrvflagbits(ifd, IFD_DRV_LINKDOWN, 0);
		if_setflagbits(ifd, MII_IFD_LINKDOWN, 0);
		flush_sendq(ifd);
	} else {
		if_setdrvflagbits(ifd, 0, IFD_DRV_LINKDOWN);
		if_setflagbits(ifd, 0, MII_IFD_LINKDOWN);
	}
	// Sent in both directions of change, and after the flags are updated, so those notified see
	// the new link state.
	ifd_change(ifd, 0x4002);
	ether_ifchange(ifd, 0x4002);
}

void miibus_mediainit(device_t dev)
{
	auto *mii = static_cast<struct miibus_state *>(device_get_softc(dev));
	MIIBUS_MEDIAINIT(device_get_parent(dev));
	// The list is built newest first: its last entry is the first added.
	struct ifmedia_entry *e, *pick = nullptr, *last = nullptr;
	LIST_FOREACH(e, &mii->mii_media.entry_list, link) {
		// The exact comparison accepts auto without options and for instance 0 only; another
		// instance's auto entry is passed over. Without a match the first entry added is used, and
		// an empty list gives a null entry and a media word of 0.
		if (e->entry_media == (IFM_ETHER | IFM_AUTO) && pick == nullptr)
			pick = e;
		last = e;
	}
	if (pick == nullptr)
		pick = last;
	mii->mii_media.cur_entry = pick;
	mii->mii_media.media_word = pick != nullptr ? pick->entry_media : 0;
}

kobj_method_entry miibus_methods[] = {
	KOBJMETHOD(device_probe, miibus_probe),
	KOBJMETHOD(device_attach, miibus_attach),
	KOBJMETHOD(device_detach, miibus_detach),
	KOBJMETHOD(device_shutdown, bus_generic_shutdown),
	KOBJMETHOD(bus_print_child, bus_generic_print_child),
	KOBJMETHOD(bus_driver_added, bus_generic_driver_added),
	KOBJMETHOD(bus_child_pnpinfo_str, miibus_child_pnpinfo_str),
	KOBJMETHOD(bus_child_location_str, miibus_child_location_str),
	KOBJMETHOD(miibus_readreg, miibus_readreg),
	KOBJMETHOD(miibus_writereg, miibus_writereg),
	KOBJMETHOD(miibus_statchg, miibus_statchg),
	KOBJMETHOD(miibus_linkchg, miibus_linkchg),
	KOBJMETHOD(miibus_mediainit, miibus_mediainit),
	KOBJMETHOD_END,
};

} // namespace

driver_t miibus_driver = {"miibus", miibus_methods, sizeof(struct miibus_state), nullptr, 0, nullptr};
devclass_t miibus_devclass;

int miibus_child_pnpinfo_str(device_t, device_t child, char *buf, size_t len)
{
	auto *ma = static_cast<const struct mii_attach_args *>(device_get_ivars(child));
	if (ma == nullptr) {
		// A zero-length buffer has no room even for the terminator, so it is not touched.
		if (len > 0)
			buf[0] = '\0';
		return 0;
	}
	snprintf(buf, len, "oui=0x%x model=0x%x rev=0x%x", MII_OUI(ma->mii_id1, ma->mii_id2), MII_MODEL(ma->mii_id2),
	    MII_REV(ma->mii_id2));
	return 0;
}

int miibus_child_location_str(device_t, device_t child, char *buf, size_t len)
{
	auto *ma = static_cast<const struct mii_attach_args *>(device_get_ivars(child));
	snprintf(buf, len, "phyno=%d", ma != nullptr ? ma->mii_phyno : -1);
	return 0;
}

// Creates the bus under a controller and hands it the two media callbacks through its ivars. On
// failure everything made here is undone and *child is null, so the caller has nothing to release.
int mii_phy_probe(device_t dev, device_t *child, int (*upd)(struct ifd_t *),
    void (*sts)(struct ifd_t *, struct ifmediareq *))
{
	auto *iv = static_cast<struct miibus_ivars *>(malloc(sizeof(struct miibus_ivars), M_DEVBUF, M_WAITOK | M_ZERO));
	iv->ifmedia_upd = upd;
	iv->ifmedia_sts = sts;
	*child = device_add_child(dev, "miibus", -1);
	if (*child == nullptr) {
		free(iv, M_DEVBUF);
		return ENXIO;
	}
	// The callbacks must be in place before the probe below, because miibus_attach reads them from
	// here.
	device_set_ivars(*child, iv);
	for (int i = 0; i < MII_NPHY; i++) {
		if (!phy_answers(dev, i))
			continue;
		// One attempt is enough, since the bus probe scans all the addresses itself. A failure
		// therefore goes straight to the cleanup rather than to the next address.
		int err = device_probe_and_attach(*child);
		if (err == 0)
			return 0;
		break;
	}
	// A failed probe may already have added PHY children, whose blocks have to be freed while the
	// bus still leads to them. The bus's own ivars go after it is deleted.
	free_child_ivars(*child);
	device_delete_child(dev, *child);
	free(iv, M_DEVBUF);
	*child = nullptr;
	return ENXIO;
}

namespace {

int mii_service_all(struct miibus_state *mii, int cmd, bool stop_on_error)
{
	struct mii_phy_state *sc;
	LIST_FOREACH(sc, &mii->mii_phys, mii_list) {
		int rv = sc->mii_service(sc, mii, cmd);
		// With stop_on_error the first refusal ends the walk, so PHYs later in the list never see
		// the command; otherwise errors are dropped and each PHY is served.
		if (rv != 0 && stop_on_error)
			return rv;
	}
	return 0;
}

} // namespace

int mii_mediachg(struct miibus_state *mii)
{
	// Old results are wiped first, so if no PHY reports, the state reads as neither valid nor
	// active.
	mii->mii_media_status = 0;
	mii->mii_media_active = IFM_NONE;
	return mii_service_all(mii, MII_MEDIACHG, true);
}

void mii_tick(struct miibus_state *mii) { (void)mii_service_all(mii, MII_TICK, false); }

void mii_pollstat(struct miibus_state *mii)
{
	mii->mii_media_status = 0;
	mii->mii_media_active = IFM_NONE;
	(void)mii_service_all(mii, MII_POLLSTAT, false);
}

void mii_down(struct miibus_state *mii)
{
	struct mii_phy_state *sc;
	LIST_FOREACH(sc, &mii->mii_phys, mii_list)
		mii_phy_down(sc);
}

// Forgets what each PHY last recorded but leaves the shared state alone. A driver that compares
// the two, as ciphy_service does, then sees a difference at its next status refresh.
void mii_reinit_stat(struct miibus_state *mii)
{
	struct mii_phy_state *sc;
	LIST_FOREACH(sc, &mii->mii_phys, mii_list) {
		sc->mii_media_active = 0;
		sc->mii_media_status = 0;
	}
}

DRIVER_MODULE(miibus, mge, miibus_driver, miibus_devclass, nullptr, nullptr);
