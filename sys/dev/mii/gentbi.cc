// A ten-bit interface to a gigabit fibre transceiver that names no
// vendor: 1000BASE-X alone.
#include "sys/dev/mii/miivar.h"
#include "sys/errno.h"
#include "sys/module.h"
#include "sys/systm.h"

namespace {

void gentbi_status(struct mii_phy_state *sc)
{
	struct miibus_state *mii = sc->mii_pdata;
	mii->mii_media_status = IFM_AVALID;
	mii->mii_media_active = IFM_ETHER;
	(void)PHY_READ(sc, MII_BMSR);
	int bmsr = PHY_READ(sc, MII_BMSR);
	if (bmsr & BMSR_LINK)
		mii->mii_media_status |= IFM_ACTIVE;
	int bmcr = PHY_READ(sc, MII_BMCR);
	if (bmcr & BMCR_ISO) {
		mii->mii_media_active |= IFM_NONE;
		mii->mii_media_status = 0;
		return;
	}
	if (bmcr & BMCR_LOOP)
		mii->mii_media_active |= IFM_LOOP;
	if ((bmcr & BMCR_AUTOEN) == 0) {
		mii->mii_media_active = mii_cur_media(mii);
		return;
	}
	if ((bmsr & BMSR_ACOMP) == 0) {
		mii->mii_media_active |= IFM_NONE;
		return;
	}
	mii->mii_media_active |= IFM_1000_SX;
	if ((sc->mii_extcapabilities & EXTSR_1000XFDX) && (PHY_READ(sc, MII_ANLPAR) & ANLPAR_X_FD))
		mii->mii_media_active |= IFM_FDX;
}

int gentbi_service(struct mii_phy_state *sc, struct miibus_state *mii, int cmd)
{
	if (mii_phy_other_instance(sc, mii, cmd))
		return 0;
	switch (cmd) {
	case MII_MEDIACHG:
		if (mii_phy_ifd_held(mii))
			break;
		mii_phy_setmedia(sc);
		break;
	case MII_TICK:
		if (mii_phy_tick(sc) == EJUSTRETURN)
			return 0;
		break;
	}
	gentbi_status(sc);
	mii_phy_update(sc, cmd);
	return 0;
}

int gentbi_probe(device_t dev)
{
	auto *ma = static_cast<const struct mii_attach_args *>(device_get_ivars(dev));
	if (ma == nullptr)
		return ENXIO;
	// A PHY with only the extended-status bit in the high byte of its
	// status, and 1000BASE-X there.
	device_t bus = device_get_parent(dev);
	int bmsr = MIIBUS_READREG(bus, ma->mii_phyno, MII_BMSR) & 0xffff;
	if ((bmsr >> 8) != 0x01)
		return ENXIO;
	int extsr = MIIBUS_READREG(bus, ma->mii_phyno, MII_EXTSR) & 0xffff;
	if ((extsr & (EXTSR_1000XFDX | EXTSR_1000XHDX)) == 0)
		return ENXIO;
	device_set_desc(dev, "Generic ten-bit interface");
	return -40;
}

int gentbi_attach(device_t dev)
{
	auto *sc = static_cast<struct mii_phy_state *>(device_get_softc(dev));
	auto *ma = static_cast<const struct mii_attach_args *>(device_get_ivars(dev));
	mii_phy_join(dev, gentbi_service);
	sc->mii_flags |= MIIF_NOISOLATE;
	mii_phy_reset(sc);
	// Only the extended status tells its media.
	sc->mii_capabilities = ((uint32_t)PHY_READ(sc, MII_BMSR) & ma->mii_capmask) & ~(uint32_t)BMSR_MEDIAMASK;
	if (sc->mii_capabilities & BMSR_EXTSTAT)
		sc->mii_extcapabilities = (uint32_t)PHY_READ(sc, MII_EXTSR);
	device_printf(dev, " ");
	mii_phy_add_media(sc);
	printf("\n");
	MIIBUS_MEDIAINIT(device_get_parent(dev));
	if (bootverbose)
		device_printf(dev, "OUI 0x%06x, model 0x%04x, rev. %d\n", MII_OUI(ma->mii_id1, ma->mii_id2),
		    MII_MODEL(ma->mii_id2), MII_REV(ma->mii_id2));
	return 0;
}

kobj_method_entry gentbi_methods[] = {
	KOBJMETHOD(device_probe, gentbi_probe),
	KOBJMETHOD(device_attach, gentbi_attach),
	KOBJMETHOD(device_detach, mii_phy_detach),
	KOBJMETHOD(device_shutdown, bus_generic_shutdown),
	KOBJMETHOD_END,
};
driver_t gentbi_driver = {"gentbi", gentbi_methods, sizeof(struct mii_phy_state), nullptr, 0, nullptr};
devclass_t gentbi_devclass;

} // namespace

DRIVER_MODULE(gentbi, miibus, gentbi_driver, gentbi_devclass, nullptr, nullptr);
