// Marvell 88E1000-family PHYs: copper or fibre by model and hardware
// configuration, the vendor's specific control and status registers for
// reset, speed, duplex and pause, and the LED set-up some boards want.
#include <initializer_list>

#include "sys/dev/mii/miivar.h"
#include "sys/errno.h"
#include "sys/module.h"
#include "sys/sys/platform_hooks.h"
#include "sys/systm.h"

namespace {

constexpr uint32_t MARVELL_OUI = 0x005043, XXMARVELL_OUI = 0x000AC2;
enum {
	E1000_88E1000 = 0, E1000_88E1011 = 2, E1000_88E1000_3 = 3, E1000_88E1000S = 4, E1000_88E1000_5 = 5,
	E1000_88E1000_6 = 6, E1000_88E3082 = 8, E1000_88E1112 = 9, E1000_88E1149 = 11, E1000_88E1111 = 12,
	E1000_88E1145 = 13, E1000_88E1116 = 33, E1000_88E1118 = 34, E1000_88E1310 = 41,
};

// Models 2, 3, 5 and 12 appear under both OUIs. The OUI matters for matching alone: after attach
// the code tests just the model number. The row with a null name ends the table.
const struct mii_phydesc e1000phys[] = {
	{MARVELL_OUI, E1000_88E1000, "Marvell 88E1000 Gigabit PHY"},
	{MARVELL_OUI, E1000_88E1011, "Marvell 88E1011 Gigabit PHY"},
	{MARVELL_OUI, E1000_88E1000_3, "Marvell 88E1000 Gigabit PHY"},
	{MARVELL_OUI, E1000_88E1000S, "Marvell 88E1000S Gigabit PHY"},
	{MARVELL_OUI, E1000_88E1000_5, "Marvell 88E1000 Gigabit PHY"},
	{MARVELL_OUI, E1000_88E1000_6, "Marvell 88E1000 Gigabit PHY"},
	{MARVELL_OUI, E1000_88E3082, "Marvell 88E3082 10/100 Fast Ethernet PHY"},
	{MARVELL_OUI, E1000_88E1112, "Marvell 88E1112 Gigabit PHY"},
	{MARVELL_OUI, E1000_88E1145, "Marvell 88E1145 Gigabit PHY"},
	{MARVELL_OUI, E1000_88E1149, "Marvell 88E1149 Gigabit PHY"},
	{MARVELL_OUI, E1000_88E1111, "Marvell 88E1111 Gigabit PHY"},
	{MARVELL_OUI, E1000_88E1116, "Marvell 88E1116 Gigabit PHY"},
	{MARVELL_OUI, E1000_88E1118, "Marvell 88E1118 Gigabit PHY"},
	{MARVELL_OUI, E1000_88E1310, "Marvell 88E1310 Gigabit PHY"},
	{XXMARVELL_OUI, E1000_88E1000_5, "Marvell 88E1000 Gigabit PHY"},
	{XXMARVELL_OUI, E1000_88E1000_5, "Marvell 88E1000 Gigabit PHY"},
	{XXMARVELL_OUI, E1000_88E1011, "Marvell 88E1011 Gigabit PHY"},
	{XXMARVELL_OUI, E1000_88E1000_3, "Marvell 88E1000 Gigabit PHY"},
	{XXMARVELL_OUI, E1000_88E1111, "Marvell 88E1111 Gigabit PHY"},
	{0, 0, nullptr},
};

// Vendor registers.
constexpr int E1000_SCR = 16;            // specific control
constexpr uint16_t E1000_SCR_EN_DETECT_MASK = 0x0300, E1000_SCR_AUTO_X_MODE = 0x0060,
		   E1000_SCR_AUTO_X_MODE_1112 = 0x0380, E1000_SCR_ASSERT_CRS_ON_TX = 0x0800,
		   E1000_SCR_POLARITY_REVERSAL = 0x0002, E1000_SCR_3082_MDIX = 0x0030, E1000_SCR_LED_MASK = 0xF00F,
		   E1000_SCR_LED_SET = 0x0800;
constexpr int E1000_SSR = 17;            // specific status
constexpr uint16_t E1000_SSR_1000MBS = 0x8000, E1000_SSR_100MBS = 0x4000,
		   E1000_SSR_DUPLEX = 0x2000, E1000_SSR_SPD_DPLX_RESOLVED = 0x0800, E1000_SSR_LINK = 0x0400,
		   E1000_SSR_LED_MASK = 0xFF0F, E1000_SSR_LED_SET = 0x0040;
// Both bits are required before speed and duplex are believed: 0x0C00 passes, while 0x0800 or
// 0x0400 alone does not.
constexpr uint16_t E1000_SSR_VALID = E1000_SSR_SPD_DPLX_RESOLVED | E1000_SSR_LINK;
constexpr int E1000_ESCR = 20;           // extended specific control
constexpr uint16_t E1000_ESCR_TX_CLK_25 = 0x0070;
constexpr int E1000_EADR = 22;           // page select
constexpr int E1000_LEDCR = 25;
constexpr uint16_t E1000_LEDCR_1118_BIT = 0x1000;
constexpr int E1000_ESSR = 27;           // extended specific status
constexpr uint16_t E1000_ESSR_FIBER_LINK = 0x2000, E1000_ESSR_SERDES_MODE = 0xC000;
constexpr int E1000_PAGE_ADDR = 29, E1000_PAGE_DATA = 30;

// Compares the platform's global board type, not anything read from the PHY, so the answer is the
// same for every PHY in the machine.
bool re_type_in(const uint32_t *set, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (set[i] == qzv_re_type)
			return true;
	return false;
}

bool e1000_is(int model, std::initializer_list<int> set)
{
	for (int m : set)
		if (m == model)
			return true;
	return false;
}

// Relies on mii_model and MIIF_IS_FIBER being set already, since they choose the register values.
// It runs at attach and again whenever autonegotiation has gone too long without link.
void e1000phy_reset(struct mii_phy_state *sc)
{
	int reg = PHY_READ(sc, E1000_SCR);
	int model = sc->mii_model;
	if (sc->mii_flags & MIIF_IS_FIBER) {
		reg &= ~E1000_SCR_AUTO_X_MODE;
		PHY_WRITE(sc, E1000_SCR, reg);
		if (model == E1000_88E1112) {
			// On this model register 16 depends on the page chosen through E1000_EADR, so the page
			// must be selected before the read and stay selected until the write.
			PHY_WRITE(sc, E1000_EADR, 2);
			int page2 = PHY_READ(sc, E1000_SCR);
			page2 &= ~E1000_SCR_AUTO_X_MODE_1112;
			page2 |= E1000_SCR_AUTO_X_MODE_1112;
			PHY_WRITE(sc, E1000_SCR, page2);
			// The fibre path ends with page 1 selected, not page 0, so the register accesses that
			// follow are made under page 1.
			PHY_WRITE(sc, E1000_EADR, 1);
		}
	} else {
		if (model == E1000_88E3082) {
			reg |= E1000_SCR_3082_MDIX;
		} else if (e1000_is(model, {E1000_88E1112, E1000_88E1149, E1000_88E1111, E1000_88E1145, E1000_88E1116,
		    E1000_88E1118})) {
			// Traced with 0x0360: clearing the detect mask gives 0x0060, the crossover mode keeps
			// it at 0x0060, and the carrier-sense bit added below makes it 0x0860.
			reg &= ~E1000_SCR_EN_DETECT_MASK;
			reg |= E1000_SCR_AUTO_X_MODE;
		} else if (model == E1000_88E1310) {
			// Unlike the group above, this model keeps whatever its detect bits held.
			reg |= E1000_SCR_AUTO_X_MODE;
		} else {
			reg &= ~E1000_SCR_AUTO_X_MODE;
		}
		reg |= E1000_SCR_ASSERT_CRS_ON_TX;
		reg &= ~E1000_SCR_POLARITY_REVERSAL;
		PHY_WRITE(sc, E1000_SCR, reg);
	}
	// The listed models keep their ESCR untouched; the others, fibre or copper, get the clock bits
	// added to its present value.
	if (!e1000_is(model, {E1000_88E3082, E1000_88E1112, E1000_88E1149, E1000_88E1145, E1000_88E1116,
	    E1000_88E1118}))
		PHY_WRITE(sc, E1000_ESCR, PHY_READ(sc, E1000_ESCR) | E1000_ESCR_TX_CLK_25);
	// The reset follows the control writes because these parts take changes such as the crossover
	// mode at a software reset. The read keeps the other control bits.
	PHY_WRITE(sc, MII_BMCR, PHY_READ(sc, MII_BMCR) | BMCR_RESET);
	if (model == E1000_88E1111) {
		// The part's errata sequence, in this order.
		static constexpr struct {
			int reg, val;
		} seq[] = {
			{MII_BMCR, 0x9140}, {E1000_PAGE_ADDR, 0x001D}, {E1000_PAGE_DATA, 0x8F3C},
			{E1000_PAGE_ADDR, 0x001F}, {E1000_PAGE_DATA, 0x2003}, {E1000_PAGE_DATA, 0x2000},
			{E1000_PAGE_ADDR, 0x001D}, {E1000_PAGE_DATA, 0x0000}, {MII_BMCR, 0x9140},
		};
		// Each data write goes to the address written last, so the rows cannot be reordered or
		// merged: 0x001F is selected once and receives 0x2003 and then 0x2000.
		for (const auto &s : seq)
			PHY_WRITE(sc, s.reg, s.val);
	}
}

int e1000phy_mii_phy_auto(struct mii_phy_state *sc)
{
	PHY_WRITE(sc, MII_ANAR, (sc->mii_flags & MIIF_IS_FIBER) ? 0x01E0 : 0x0DE0);
	// The 3082 is a 10/100 part, so its gigabit control register is left alone here and in the
	// forced-media path.
	if (sc->mii_model != E1000_88E3082)
		PHY_WRITE(sc, MII_100T2CR, GTCR_ADV_1000TFDX | GTCR_ADV_1000THDX);
	// Negotiation starts last because it sends what the two advertisement registers hold at that
	// moment.
	PHY_WRITE(sc, MII_BMCR, BMCR_AUTOEN | BMCR_STARTNEG);
	// Both callers discard this value; it does not report a failure.
	return EJUSTRETURN;
}

void e1000phy_status(struct mii_phy_state *sc)
{
	struct miibus_state *mii = sc->mii_pdata;
	mii->mii_media_status = IFM_AVALID;
	mii->mii_media_active = IFM_ETHER;
	(void)PHY_READ(sc, MII_BMSR);
	// The link bit latches low until read, so the read before this one drops a past loss and this
	// one gives the present state.
	int bmsr = PHY_READ(sc, MII_BMSR);
	int bmcr = PHY_READ(sc, MII_BMCR);
	int ssr = PHY_READ(sc, E1000_SSR);
	if (bmsr & BMSR_LINK)
		mii->mii_media_status |= IFM_ACTIVE;
	if (bmcr & BMCR_LOOP)
		mii->mii_media_active |= IFM_LOOP;
	// Two separate reasons to report no media: negotiation is still running, or the vendor status
	// lacks the resolved or the link bit. The second also covers forced speeds, where negotiation
	// is off.
	if (((bmcr & BMCR_AUTOEN) && (bmsr & BMSR_ACOMP) == 0) || (ssr & E1000_SSR_VALID) != E1000_SSR_VALID) {
		mii->mii_media_active |= IFM_NONE;
		return;
	}
	if ((sc->mii_flags & MIIF_IS_FIBER) == 0) {
		// Traced on copper: 0xAC00 has both valid bits (0x0C00), 0x8000 for 1000 and 0x2000 for
		// full duplex. With neither speed bit set the link counts as 10.
		if (ssr & E1000_SSR_1000MBS)
			mii->mii_media_active |= IFM_1000_T;
		else if (ssr & E1000_SSR_100MBS)
			mii->mii_media_active |= IFM_100_TX;
		else
			mii->mii_media_active |= IFM_10_T;
	} else if (ssr & E1000_SSR_1000MBS) {
		mii->mii_media_active |= IFM_1000_SX;
	}
	mii->mii_media_active |= (ssr & E1000_SSR_DUPLEX) ? IFM_FDX : IFM_HDX;
	if ((sc->mii_flags & MIIF_IS_FIBER) == 0) {
		int ar = PHY_READ(sc, MII_ANAR), lpar = PHY_READ(sc, MII_ANLPAR);
		// Pause in both directions needs the ANAR_FC bit from both ends. Failing that, an end
		// offering only the asymmetric bit can send pause to a partner offering both, and the
		// mirrored case can only receive it. Other combinations get no pause flag.
		if ((ar & ANAR_FC) && (lpar & ANAR_FC))
			mii->mii_media_active |= IFM_ETH_RXPAUSE | IFM_ETH_TXPAUSE;
		else if ((ar & ANAR_PAUSE_MASK) == ANAR_X_PAUSE_ASYM && (lpar & ANAR_PAUSE_MASK) == ANAR_PAUSE_MASK)
			mii->mii_media_active |= IFM_ETH_TXPAUSE;
		else if ((ar & ANAR_PAUSE_MASK) == ANAR_PAUSE_MASK && (lpar & ANAR_PAUSE_MASK) == ANAR_X_PAUSE_ASYM)
			mii->mii_media_active |= IFM_ETH_RXPAUSE;
	}
	uint32_t sub = IFM_SUBTYPE(mii->mii_media_active);
	// Master and slave roles exist at gigabit speed only, so 10 and 100 links skip these reads.
	if (sub == IFM_1000_T || sub == IFM_1000_SX) {
		(void)PHY_READ(sc, MII_100T2SR);
		if (PHY_READ(sc, MII_100T2SR) & GTSR_MS_RES)
			mii->mii_media_active |= IFM_ETH_MASTER;
	}
}

int e1000phy_service(struct mii_phy_state *sc, struct miibus_state *mii, int cmd)
{
	if (mii_phy_other_instance(sc, mii, cmd))
		return 0;
	uint32_t word = mii_cur_media(mii);
	switch (cmd) {
	case MII_MEDIACHG: {
		int bmcr = PHY_READ(sc, MII_BMCR);
		// Power-down is lifted before the held check, so a held interface still gets its PHY
		// powered even though the rest of the change is skipped.
		if (bmcr & BMCR_PDOWN)
			PHY_WRITE(sc, MII_BMCR, bmcr & ~BMCR_PDOWN);
		if (mii_phy_ifd_held(mii))
			break;
		int speed, gig;
		switch (IFM_SUBTYPE(word)) {
		case IFM_AUTO:
			// Negotiation that is already enabled is not restarted, which spares a working link a
			// needless drop.
			if ((PHY_READ(sc, MII_BMCR) & BMCR_AUTOEN) == 0)
				(void)e1000phy_mii_phy_auto(sc);
			goto done;
		case IFM_NONE:
			PHY_WRITE(sc, MII_BMCR, PHY_READ(sc, MII_BMCR) | BMCR_ISO | BMCR_PDOWN);
			goto done;
		case IFM_10_T:
			speed = BMCR_S10;
			break;
		case IFM_100_TX:
			speed = BMCR_S100;
			break;
		case IFM_1000_SX:
		case IFM_1000_T:
			// The 10/100 part refuses gigabit before its control or advertisement registers are
			// written for the new speed.
			if (sc->mii_model == E1000_88E3082)
				return EINVAL;
			speed = BMCR_S1000;
			break;
		default:
			return EINVAL;
		}
		if (word & IFM_FDX) {
			speed |= BMCR_FDX;
			gig = GTCR_ADV_1000TFDX;
		} else {
			gig = GTCR_ADV_1000THDX;
		}
		// Negotiation goes off with a reset before the advertisement registers change; the final
		// write then sets speed and duplex with a second reset and without BMCR_AUTOEN, so the
		// choice stays forced.
		PHY_WRITE(sc, MII_BMCR, (PHY_READ(sc, MII_BMCR) & ~BMCR_AUTOEN) | BMCR_RESET);
		if (IFM_SUBTYPE(word) == IFM_1000_T || IFM_SUBTYPE(word) == IFM_1000_SX)
			PHY_WRITE(sc, MII_100T2CR, gig | GTCR_MAN_MS);
		else if (sc->mii_model != E1000_88E3082)
			PHY_WRITE(sc, MII_100T2CR, 0);
		PHY_WRITE(sc, MII_ANAR, ANAR_CSMA);
		PHY_WRITE(sc, MII_BMCR, speed | BMCR_RESET);
		break;
	}
	case MII_TICK: {
		// A tick for a held interface or a fixed medium returns outright, so it neither refreshes
		// the status nor calls mii_phy_update.
		if (mii_phy_ifd_held(mii) || IFM_SUBTYPE(word) != IFM_AUTO)
			return 0;
		(void)PHY_READ(sc, MII_BMSR);
		if (PHY_READ(sc, MII_BMSR) & BMSR_LINK) {
			sc->mii_ticks = 0;
			break;
		}
		// The old count is tested, so from zero the ticks that see 0 to mii_anegticks return early
		// and the reset comes on tick mii_anegticks + 2. Those early returns skip the status
		// refresh as well.
		if (sc->mii_ticks++ <= sc->mii_anegticks)
			return 0;
		sc->mii_ticks = 0;
		e1000phy_reset(sc);
		(void)e1000phy_mii_phy_auto(sc);
		break;
	}
	}
done:
	e1000phy_status(sc);
	mii_phy_update(sc, cmd);
	return 0;
}

int e1000phy_probe(device_t dev) { return mii_phy_dev_probe(dev, e1000phys, -20); }

int e1000phy_attach(device_t dev)
{
	auto *sc = static_cast<struct mii_phy_state *>(device_get_softc(dev));
	auto *ma = static_cast<const struct mii_attach_args *>(device_get_ivars(dev));
	struct miibus_state *mii = ma->mii_data;
	mii_phy_join(dev, e1000phy_service);
	// The gigabit wait is the default; the 3082 case below replaces it with the shorter 10/100
	// one.
	sc->mii_anegticks = MII_ANEGTICKS_GIGE;
	sc->mii_model = (int)MII_MODEL(ma->mii_id2);
	bool gig = true;
	static constexpr uint32_t led_boards[] = {78, 79, 124, 125, 126, 127, 135};
	static constexpr uint32_t ledcr_boards[] = {122, 123};
	switch (sc->mii_model) {
	case E1000_88E1011:
	case E1000_88E1112:
		if (PHY_READ(sc, E1000_ESSR) & E1000_ESSR_FIBER_LINK)
			sc->mii_flags |= MIIF_IS_FIBER;
		// On page 3 registers 16 and 17 hold the LED settings, not control and status. The masks
		// keep the unrelated bits: 0x1234 & 0xF00F is 0x1004, and adding 0x0800 gives 0x1804. Page
		// 0 must come back afterwards, or the reset below would alter LED bits instead of the
		// control register.
		if (re_type_in(led_boards, sizeof(led_boards) / sizeof(led_boards[0]))) {
			PHY_WRITE(sc, E1000_EADR, 3);
			PHY_WRITE(sc, E1000_SCR, (PHY_READ(sc, E1000_SCR) & E1000_SCR_LED_MASK) | E1000_SCR_LED_SET);
			PHY_WRITE(sc, E1000_SSR, (PHY_READ(sc, E1000_SSR) & E1000_SSR_LED_MASK) | E1000_SSR_LED_SET);
			PHY_WRITE(sc, E1000_EADR, 0);
		}
		break;
	case E1000_88E1145:
		// Both mode bits must be set to mean fibre; 0x8000 or 0x4000 alone leaves the PHY as
		// copper.
		if ((PHY_READ(sc, E1000_ESSR) & E1000_ESSR_SERDES_MODE) == E1000_ESSR_SERDES_MODE)
			sc->mii_flags |= MIIF_IS_FIBER;
		break;
	case E1000_88E3082:
		sc->mii_anegticks = MII_ANEGTICKS;
		gig = false;
		break;
	case E1000_88E1118:
		if (re_type_in(ledcr_boards, sizeof(ledcr_boards) / sizeof(ledcr_boards[0])))
			PHY_WRITE(sc, E1000_LEDCR, PHY_READ(sc, E1000_LEDCR) & ~E1000_LEDCR_1118_BIT);
		break;
	}
	// Placed after the switch because the fibre flag found there decides which half of the reset
	// runs.
	e1000phy_reset(sc);
	device_printf(dev, " ");
	uint32_t inst = (uint32_t)sc->mii_inst;
	ifmedia_add(&mii->mii_media, IFM_MAKEWORD(IFM_ETHER, IFM_NONE, 0, inst), BMCR_ISO, nullptr);
	if (sc->mii_flags & MIIF_IS_FIBER) {
		ifmedia_add(&mii->mii_media, IFM_MAKEWORD(IFM_ETHER, IFM_1000_SX, IFM_FDX, inst), BMCR_S1000 | BMCR_FDX,
		    nullptr);
		printf("1000baseSX-FDX, ");
	} else {
		// Each row pairs a media word with the control-register value stored beside it in the
		// list, so the two must agree on speed and duplex.
		static constexpr struct {
			uint32_t sub, opt;
			int bmcr;
			const char *name;
		} copper[] = {
			{IFM_10_T, 0, BMCR_S10, "10baseT, "},
			{IFM_10_T, IFM_FDX, BMCR_S10 | BMCR_FDX, "10baseT-FDX, "},
			{IFM_100_TX, 0, BMCR_S100, "100baseTX, "},
			{IFM_100_TX, IFM_FDX, BMCR_S100 | BMCR_FDX, "100baseTX-FDX, "},
		};
		for (const auto &c : copper) {
			ifmedia_add(&mii->mii_media, IFM_MAKEWORD(IFM_ETHER, c.sub, c.opt, inst), (uint32_t)c.bmcr, nullptr);
			printf("%s", c.name);
		}
		if (gig) {
			ifmedia_add(&mii->mii_media, IFM_MAKEWORD(IFM_ETHER, IFM_1000_T, 0, inst), BMCR_S1000, nullptr);
			ifmedia_add(&mii->mii_media, IFM_MAKEWORD(IFM_ETHER, IFM_1000_T, IFM_FDX, inst),
			    BMCR_S1000 | BMCR_FDX, nullptr);
			printf("1000baseTX-FDX, ");
		}
	}
	ifmedia_add(&mii->mii_media, IFM_MAKEWORD(IFM_ETHER, IFM_AUTO, 0, inst), 0, nullptr);
	printf("auto\n");
	// This must follow the last ifmedia_add: the bus picks its default from the finished list, and
	// for instance 0 that is the auto entry just added.
	MIIBUS_MEDIAINIT(device_get_parent(dev));
	return 0;
}

driver_t e1000phy_driver = {"e1000phy", mii_phy_methods<e1000phy_probe, e1000phy_attach>,
    sizeof(struct mii_phy_state), nullptr, 0, nullptr};
devclass_t e1000phy_devclass;

} // namespace

DRIVER_MODULE(e1000phy, miibus, e1000phy_driver, e1000phy_devclass, nullptr, nullptr);
