// Any clause 22 PHY no other driver claims, and the status both generic
// drivers read.
#include "sys/dev/mii/miivar.h"
#include "sys/errno.h"
#include "sys/module.h"
#include "sys/systm.h"

void ukphy_status(struct mii_phy_state *sc)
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
	int anlpar = PHY_READ(sc, MII_ANAR) & PHY_READ(sc, MII_ANLPAR);
	if ((sc->mii_flags & MIIF_HAVE_GTCR) && (sc->mii_extcapabilities & (EXTSR_1000TFDX | EXTSR_1000THDX))) {
		int gtcr = PHY_READ(sc, MII_100T2CR), gtsr = PHY_READ(sc, MII_100T2SR);
		if ((gtcr & GTCR_ADV_1000TFDX) && (gtsr & GTSR_LP_1000TFDX)) {
			mii->mii_media_active |= IFM_1000_T | IFM_FDX;
			return;
		}
		if ((gtcr & GTCR_ADV_1000THDX) && (gtsr & GTSR_LP_1000THDX)) {
			mii->mii_media_active |= IFM_1000_T;
			return;
		}
	}
	if (anlpar & ANAR_T4)
		mii->mii_media_active |= IFM_100_T4;
	else if (anlpar & ANAR_TX_FD)
		mii->mii_media_active |= IFM_100_TX | IFM_FDX;
	else if (anlpar & ANAR_TX)
		mii->mii_media_active |= IFM_100_TX;
	else if (anlpar & ANAR_10_FD)
		mii->mii_media_active |= IFM_10_T | IFM_FDX;
	else if (anlpar & ANAR_10)
		mii->mii_media_active |= IFM_10_T;
	else
		mii->mii_media_active |= IFM_NONE;
}

namespace {

int ukphy_service(struct mii_phy_state *sc, struct miibus_state *mii, int cmd)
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
	ukphy_status(sc);
	mii_phy_update(sc, cmd);
	return 0;
}

int ukphy_probe(device_t dev)
{
	device_set_desc(dev, "Generic IEEE 802.3u media interface");
	return -100;
}

int ukphy_attach(device_t dev)
{
	auto *sc = static_cast<struct mii_phy_state *>(device_get_softc(dev));
	auto *ma = static_cast<const struct mii_attach_args *>(device_get_ivars(dev));
	mii_phy_join(dev, ukphy_service);
	sc->mii_flags |= MIIF_NOISOLATE;
	mii_phy_reset(sc);
	sc->mii_capabilities = (uint32_t)PHY_READ(sc, MII_BMSR) & ma->mii_capmask;
	if (sc->mii_capabilities & BMSR_EXTSTAT)
		sc->mii_extcapabilities = (uint32_t)PHY_READ(sc, MII_EXTSR);
	device_printf(dev, " ");
	mii_phy_add_media(sc);
	printf("\n");
	MIIBUS_MEDIAINIT(device_get_parent(dev));
	mii_phy_setmedia(sc);
	if (bootverbose)
		device_printf(dev, "OUI 0x%06x, model 0x%04x, rev. %d\n", MII_OUI(ma->mii_id1, ma->mii_id2),
		    MII_MODEL(ma->mii_id2), MII_REV(ma->mii_id2));
	return 0;
}

kobj_method_entry ukphy_methods[] = {
	KOBJMETHOD(device_probe, ukphy_probe),
	KOBJMETHOD(device_attach, ukphy_attach),
	KOBJMETHOD(device_detach, mii_phy_detach),
	KOBJMETHOD(device_shutdown, bus_generic_shutdown),
	KOBJMETHOD_END,
};
driver_t ukphy_driver = {"ukphy", ukphy_methods, sizeof(struct mii_phy_state), nullptr, 0, nullptr};
devclass_t ukphy_devclass;

} // namespace

DRIVER_MODULE(ukphy, miibus, ukphy_driver, ukphy_devclass, nullptr, nullptr);
