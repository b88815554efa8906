// A ten-bit interface to a gigabit fibre transceiver that names no
// vendor: 1000BASE-X alone.
#include "sys/dev/mii/miivar.h"
#include "sys/errno.h"
#include "sys/module.h"
#include "sys/systm.h"

namespace {

void gentbi_status(struct mii_phy_state *sc)
{
	if (!mii_phy_status_negotiated(sc))
		return;
	struct miibus_state *mii = sc->mii_pdata;
	mii->mii_media_active |= IFM_1000_SX;
	if ((sc->mii_extcapabilities & EXTSR_1000XFDX) && (PHY_READ(sc, MII_ANLPAR) & ANLPAR_X_FD))
		mii->mii_media_active |= IFM_FDX;
}

int gentbi_service(struct mii_phy_state *sc, struct miibus_state *mii, int cmd)
{
	return mii_phy_generic_service(sc, mii, cmd, gentbi_status);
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
	// Only the extended status tells its media.
	mii_phy_generic_attach(dev, gentbi_service, BMSR_MEDIAMASK, 0);
	mii_phy_print_ident(dev);
	return 0;
}

driver_t gentbi_driver = {"gentbi", mii_phy_methods<gentbi_probe, gentbi_attach>,
    sizeof(struct mii_phy_state), nullptr, 0, nullptr};
devclass_t gentbi_devclass;

} // namespace

DRIVER_MODULE(gentbi, miibus, gentbi_driver, gentbi_devclass, nullptr, nullptr);
