// Cicada CS8201 and CS8204 gigabit PHYs: the generic registers plus the
// vendor's auxiliary status (speed and duplex) and the fix-ups the parts
// need after every change.
#include "sys/dev/mii/miivar.h"
#include "sys/errno.h"
#include "sys/module.h"
#include "sys/systm.h"

namespace {

constexpr uint32_t CICADA_OUI = 0x0003F1;
constexpr int CIPHY_MODEL_CS8201 = 1, CIPHY_MODEL_CS8204 = 4, CIPHY_MODEL_CS8201A = 32, CIPHY_MODEL_CS8201B = 33;

constexpr int CIPHY_MII_10BTCSR = 22;    // 10BASE-T control and status
constexpr uint16_t CIPHY_10BTCSR_ECHO = 0x2000;
constexpr int CIPHY_MII_LED = 27;
constexpr uint16_t CIPHY_LED_LINKACTBLINK = 0x0004;
constexpr int CIPHY_MII_AUXCSR = 28;     // auxiliary control and status
// The speed code takes the two bits of mask 0x0018 and the duplex bit sits beside it. A register
// value of 0x0028 reads as 100 (0x0008) with full duplex (0x0020); the fourth possible code,
// 0x0018, matches none of the speeds below.
constexpr uint16_t CIPHY_AUXCSR_FDX = 0x0020, CIPHY_AUXCSR_SPEED = 0x0018, CIPHY_AUXCSR_MDPPS = 0x0004;
constexpr uint16_t CIPHY_SPEED10 = 0x0000, CIPHY_SPEED100 = 0x0008, CIPHY_SPEED1000 = 0x0010;

const struct mii_phydesc ciphys[] = {
	{CICADA_OUI, CIPHY_MODEL_CS8201, "Cicada CS8201 10/100/1000TX PHY"},
	{CICADA_OUI, CIPHY_MODEL_CS8201A, "Cicada CS8201 10/100/1000TX PHY"},
	{CICADA_OUI, CIPHY_MODEL_CS8201B, "Cicada CS8201 10/100/1000TX PHY"},
	{CICADA_OUI, CIPHY_MODEL_CS8204, "Cicada CS8204 10/100/1000TX PHY"},
	{0, 0, nullptr},
};

void ciphy_fixup(struct mii_phy_state *sc)
{
	// The model comes from the chip's ID register on each call, not from the softc.
	int model = (int)MII_MODEL((uint16_t)PHY_READ(sc, MII_PHYIDR2));
	// This one snapshot serves both the write-back with MDPPS added and the echo decision further
	// down.
	int status = PHY_READ(sc, CIPHY_MII_AUXCSR);
	int speed = status & CIPHY_AUXCSR_SPEED;
	switch (model) {
	case CIPHY_MODEL_CS8201:
	case CIPHY_MODEL_CS8204:
		PHY_WRITE(sc, CIPHY_MII_AUXCSR, status | CIPHY_AUXCSR_MDPPS);
		[[fallthrough]];
	case CIPHY_MODEL_CS8201A:
	case CIPHY_MODEL_CS8201B: {
		// The echo bit is wanted in full-duplex 10 and 100 only.
		int csr = PHY_READ(sc, CIPHY_MII_10BTCSR);
		// Traced: 0x0028 is 100 full duplex, so the echo bit is set; 0x0030 is 1000 full duplex,
		// so it is cleared, as it is for half duplex at any speed.
		if (speed != CIPHY_SPEED1000 && (status & CIPHY_AUXCSR_FDX))
			csr |= CIPHY_10BTCSR_ECHO;
		else
			csr &= ~CIPHY_10BTCSR_ECHO;
		PHY_WRITE(sc, CIPHY_MII_10BTCSR, csr);
		if (model == CIPHY_MODEL_CS8201 || model == CIPHY_MODEL_CS8204)
			PHY_WRITE(sc, CIPHY_MII_LED, PHY_READ(sc, CIPHY_MII_LED) | CIPHY_LED_LINKACTBLINK);
		break;
	}
	default:
		printf("unknown CICADA PHY model %x\n", model);
		break;
	}
}

void ciphy_status(struct mii_phy_state *sc)
{
	struct miibus_state *mii = sc->mii_pdata;
	mii->mii_media_status = IFM_AVALID;
	mii->mii_media_active = IFM_ETHER;
	int bmsr = PHY_READ(sc, MII_BMSR);
	if (bmsr & BMSR_LINK)
		mii->mii_media_status |= IFM_ACTIVE;
	int bmcr = PHY_READ(sc, MII_BMCR);
	if (bmcr & BMCR_LOOP)
		mii->mii_media_active |= IFM_LOOP;
	// Until negotiation completes the speed and duplex bits are not settled, so the media is
	// reported as none and the auxiliary register is not consulted.
	if ((bmcr & BMCR_AUTOEN) && (bmsr & BMSR_ACOMP) == 0) {
		mii->mii_media_active |= IFM_NONE;
		return;
	}
	int aux = PHY_READ(sc, CIPHY_MII_AUXCSR);
	switch (aux & CIPHY_AUXCSR_SPEED) {
	case CIPHY_SPEED10:
		mii->mii_media_active |= IFM_10_T;
		break;
	case CIPHY_SPEED100:
		mii->mii_media_active |= IFM_100_TX;
		break;
	case CIPHY_SPEED1000:
		mii->mii_media_active |= IFM_1000_T;
		break;
	default:
		printf("unknown PHY speed %x\n", aux & CIPHY_AUXCSR_SPEED);
		break;
	}
	if (aux & CIPHY_AUXCSR_FDX)
		mii->mii_media_active |= IFM_FDX;
}

int ciphy_service(struct mii_phy_state *sc, struct miibus_state *mii, int cmd)
{
	// A command meant for another PHY instance ends here, before this PHY's registers or the
	// shared media state are touched.
	if (mii_phy_other_instance(sc, mii, cmd))
		return 0;
	uint32_t word = mii_cur_media(mii);
	bool applied = false;
	switch (cmd) {
	case MII_MEDIACHG: {
		if (mii_phy_ifd_held(mii))
			break;
		// Set only once the held check has passed; it forces the second fix-up at the end even if
		// the reported media comes out unchanged.
		applied = true;
		ciphy_fixup(sc);
		int speed;
		switch (IFM_SUBTYPE(word)) {
		case IFM_AUTO:
			(void)mii_phy_auto(sc);
			goto done;
		case IFM_NONE:
			// The whole register is overwritten, so autonegotiation and any forced speed go off
			// together with the power.
			PHY_WRITE(sc, MII_BMCR, BMCR_ISO | BMCR_PDOWN);
			goto done;
		case IFM_10_T:
			speed = BMCR_S10;
			break;
		case IFM_100_TX:
			speed = BMCR_S100;
			break;
		case IFM_1000_T:
			speed = BMCR_S1000;
			break;
		default:
			// An unsupported subtype leaves at once, without the status refresh and update at the
			// end; the fix-up above has already run by then.
			return EINVAL;
		}
		if (word & IFM_FDX)
			speed |= BMCR_FDX;
		// Gigabit advertisement is withdrawn first, so a forced 10 or 100 setting does not keep an
		// old one; the gigabit case below writes its own value.
		PHY_WRITE(sc, MII_100T2CR, 0);
		PHY_WRITE(sc, MII_BMCR, speed);
		PHY_WRITE(sc, MII_ANAR, ANAR_CSMA);
		// 1000BASE-T needs negotiation to settle the master and slave roles, so even a fixed
		// gigabit choice starts it, offering just the chosen duplex.
		if (IFM_SUBTYPE(word) == IFM_1000_T) {
			int gig = (word & IFM_FDX) ? GTCR_ADV_1000TFDX : GTCR_ADV_1000THDX;
			PHY_WRITE(sc, MII_100T2CR, gig);
			PHY_WRITE(sc, MII_BMCR, speed | BMCR_AUTOEN | BMCR_STARTNEG);
			PHY_WRITE(sc, MII_100T2CR, gig | GTCR_MAN_MS);
		}
		break;
	}
	case MII_TICK:
		if (mii_phy_ifd_held(mii) || IFM_SUBTYPE(word) != IFM_AUTO)
			break;
		(void)PHY_READ(sc, MII_BMSR);
		// The link bit latches low until read; the discarded read before this one clears an old
		// loss, and this one shows the present state.
		if (PHY_READ(sc, MII_BMSR) & BMSR_LINK) {
			sc->mii_ticks = 0;
			break;
		}
		// The count is raised before the test, so the reset comes on tick MII_ANEGTICKS + 1
		// without link. Earlier ticks still go on to the status refresh.
		if (++sc->mii_ticks <= MII_ANEGTICKS)
			break;
		sc->mii_ticks = 0;
		mii_phy_reset(sc);
		(void)mii_phy_auto(sc);
		break;
	}
done:
	ciphy_status(sc);
	// The parts need their fix-up again after any change (a media change
	// the held device did not take leaves the registers alone).
	if (sc->mii_media_active != mii->mii_media_active || sc->mii_media_status != mii->mii_media_status ||
	    applied)
		ciphy_fixup(sc);
	mii_phy_update(sc, cmd);
	return 0;
}

// A probe result nearer zero wins, so this match at -20 is preferred to the generic ten-bit
// driver's -40.
int ciphy_probe(device_t dev) { return mii_phy_dev_probe(dev, ciphys, -20); }

int ciphy_attach(device_t dev)
{
	mii_phy_generic_attach(dev, ciphy_service, 0, 1000);
	mii_phy_print_ident(dev);
	return 0;
}

driver_t ciphy_driver = {"ciphy", mii_phy_methods<ciphy_probe, ciphy_attach>,
    sizeof(struct mii_phy_state), nullptr, 0, nullptr};
devclass_t ciphy_devclass;

} // namespace

DRIVER_MODULE(ciphy, miibus, ciphy_driver, ciphy_devclass, nullptr, nullptr);
