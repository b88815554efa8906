// Any clause 22 PHY no other driver claims.
#include "sys/dev/mii/miivar.h"
#include "sys/errno.h"
#include "sys/module.h"
#include "sys/systm.h"

// Adds the agreed medium to the word that mii_phy_status_negotiated began, the gigabit registers
// being asked before the older abilities.
void ukphy_status(struct mii_phy_state *sc)
{
	if (!mii_phy_status_negotiated(sc))
		return;
	struct miibus_state *mii = sc->mii_pdata;
	// The ability bits share their positions in both registers, so the AND leaves what both ends
	// offer. An own word of 0x01e1 and a partner's 0x0081 leave 0x0081, which the chain below
	// reads as half-duplex 100BASE-TX.
	int anlpar = PHY_READ(sc, MII_ANAR) & PHY_READ(sc, MII_ANLPAR);
	if ((sc->mii_flags & MIIF_HAVE_GTCR) && (sc->mii_extcapabilities & (EXTSR_1000TFDX | EXTSR_1000THDX))) {
		int gtcr = PHY_READ(sc, MII_100T2CR), gtsr = PHY_READ(sc, MII_100T2SR);
		// A mode counts when this side advertised it and the partner reports it too; full duplex
		// is tried first.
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
	return mii_phy_generic_service(sc, mii, cmd, ukphy_status);
}

int ukphy_probe(device_t dev)
{
	device_set_desc(dev, "Generic IEEE 802.3u media interface");
	// A low bid: a driver that knows the PHY and returns a higher value wins.
	return -100;
}

int ukphy_attach(device_t dev)
{
	mii_phy_generic_attach(dev, ukphy_service, 0, 0);
	mii_phy_setmedia(static_cast<struct mii_phy_state *>(device_get_softc(dev)));
	mii_phy_print_ident(dev);
	return 0;
}

driver_t ukphy_driver = {"ukphy", mii_phy_methods<ukphy_probe, ukphy_attach>,
    sizeof(struct mii_phy_state), nullptr, 0, nullptr};
devclass_t ukphy_devclass;

} // namespace

DRIVER_MODULE(ukphy, miibus, ukphy_driver, ukphy_devclass, nullptr, nullptr);
