// What every PHY driver shares: reset, autonegotiation, fixed media from
// the media table, the link watch of the tick, the media list from the
// PHY's capabilities, and the reports to the bus.
#include "sys/dev/mii/miivar.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/systm.h"

// Rows stand in the order of the MII_MEDIA_* enumeration, because mii_phy_setmedia uses a media
// entry's data as the index. A new medium needs its row and its enumerator at the same place. The
// 100BASE-T4 and 100BASE-TX rows share one BMCR value and differ in the advertisement alone.
const struct mii_media mii_media_table[MII_NMEDIA] = {
	{BMCR_ISO, ANAR_CSMA, 0},                                    // none
	{BMCR_S10, ANAR_CSMA | ANAR_10, 0},                          // 10BASE-T
	{BMCR_S10 | BMCR_FDX, ANAR_CSMA | ANAR_10_FD, 0},            // 10BASE-T full duplex
	{BMCR_S100, ANAR_CSMA | ANAR_T4, 0},                         // 100BASE-T4
	{BMCR_S100, ANAR_CSMA | ANAR_TX, 0},                         // 100BASE-TX
	{BMCR_S100 | BMCR_FDX, ANAR_CSMA | ANAR_TX_FD, 0},           // 100BASE-TX full duplex
	{BMCR_S1000, ANAR_CSMA, 0},                                  // 1000BASE-X
	{BMCR_S1000 | BMCR_FDX, ANAR_CSMA, 0},                       // 1000BASE-X full duplex
	{BMCR_S1000, ANAR_CSMA, GTCR_ADV_1000THDX},                  // 1000BASE-T
	{BMCR_S1000, ANAR_CSMA, GTCR_ADV_1000TFDX},                  // 1000BASE-T full duplex
};

// Steps through the table by entry_size bytes, so a driver may use a larger record that begins
// with a mii_phydesc. There is no length: the table must end with an entry whose name is null. The
// revision takes no part in the match.
const struct mii_phydesc *mii_phy_match_gen(const struct mii_attach_args *ma, const struct mii_phydesc *table,
    size_t entry_size)
{
	uint32_t oui = MII_OUI(ma->mii_id1, ma->mii_id2), model = MII_MODEL(ma->mii_id2);
	for (const auto *p = reinterpret_cast<const uint8_t *>(table);;
	     p += entry_size) {
		auto *d = reinterpret_cast<const struct mii_phydesc *>(p);
		if (d->mpd_name == nullptr)
			return nullptr;
		if (d->mpd_oui == oui && d->mpd_model == model)
			return d;
	}
}

const struct mii_phydesc *mii_phy_match(const struct mii_attach_args *ma, const struct mii_phydesc *table)
{
	return mii_phy_match_gen(ma, table, sizeof(struct mii_phydesc));
}

// The caller's result is handed back as the probe's bid when the identifiers match; a device
// without attach arguments or without a match gets ENXIO.
int mii_phy_dev_probe(device_t dev, const struct mii_phydesc *table, int result)
{
	auto *ma = static_cast<const struct mii_attach_args *>(device_get_ivars(dev));
	if (ma == nullptr)
		return ENXIO;
	const struct mii_phydesc *d = mii_phy_match(ma, table);
	if (d == nullptr)
		return ENXIO;
	device_set_desc(dev, d->mpd_name);
	return result;
}

void mii_phy_join(device_t dev, mii_service_t *service)
{
	auto *sc = static_cast<struct mii_phy_state *>(device_get_softc(dev));
	auto *ma = static_cast<const struct mii_attach_args *>(device_get_ivars(dev));
	struct miibus_state *mii = ma->mii_data;
	sc->mii_dev = dev;
	// The first PHY gets 0. The number lands in bits 28-31 of the media words, which leaves room
	// for 0 to 15, and detaching a PHY does not give its number back.
	sc->mii_inst = mii->mii_instance++;
	sc->mii_phy = ma->mii_phyno;
	sc->mii_service = service;
	sc->mii_pdata = mii;
	// Instances in attach order.
	struct mii_phy_state *last = LIST_FIRST(&mii->mii_phys);
	if (last == nullptr) {
		LIST_INSERT_HEAD(&mii->mii_phys, sc, mii_list);
		return;
	}
	// The list keeps just its head, so the tail has to be walked to before the insertion.
	while (LIST_NEXT(last, mii_list) != nullptr)
		last = LIST_NEXT(last, mii_list);
	LIST_INSERT_AFTER(last, sc, mii_list);
}

bool mii_phy_other_instance(struct mii_phy_state *sc, struct miibus_state *mii, int cmd)
{
	if ((int)IFM_INST(mii_cur_media(mii)) == sc->mii_inst)
		return false;
	// The PHY that is not selected takes itself off the shared MII, keeping its other control
	// bits. Ticks and status polls for another instance leave its registers alone.
	if (cmd == MII_MEDIACHG)
		PHY_WRITE(sc, MII_BMCR, PHY_READ(sc, MII_BMCR) | BMCR_ISO);
	return true;
}

bool mii_phy_ifd_held(const struct miibus_state *mii)
{
	return mii->mii_ifd != nullptr && (mii->mii_ifd->ifd_flags & (MII_IFD_LINKDOWN | MII_IFD_DOWN)) != 0;
}

// Runs one command for the selected PHY. MII_POLLSTAT has no case of its own and goes straight to
// the status routine and the reports.
int mii_phy_generic_service(struct mii_phy_state *sc, struct miibus_state *mii, int cmd,
    void (*status)(struct mii_phy_state *))
{
	if (mii_phy_other_instance(sc, mii, cmd))
		return 0;
	switch (cmd) {
	case MII_MEDIACHG:
		// A held device skips the register writes but still leaves through the status routine, so
		// the bus learns the present state.
		if (mii_phy_ifd_held(mii))
			break;
		mii_phy_setmedia(sc);
		break;
	case MII_TICK:
		// EJUSTRETURN from the tick means there is nothing new to report, so status and update are
		// both skipped.
		if (mii_phy_tick(sc) == EJUSTRETURN)
			return 0;
		break;
	}
	status(sc);
	mii_phy_update(sc, cmd);
	return 0;
}

bool mii_phy_status_negotiated(struct mii_phy_state *sc)
{
	struct miibus_state *mii = sc->mii_pdata;
	mii->mii_media_status = IFM_AVALID;
	mii->mii_media_active = IFM_ETHER;
	// The link bit latches low: the second read is the present state.
	(void)PHY_READ(sc, MII_BMSR);
	int bmsr = PHY_READ(sc, MII_BMSR);
	if (bmsr & BMSR_LINK)
		mii->mii_media_status |= IFM_ACTIVE;
	int bmcr = PHY_READ(sc, MII_BMCR);
	if (bmcr & BMCR_ISO) {
		mii->mii_media_active |= IFM_NONE;
		// An isolated PHY reports no valid status at all, which also drops a link bit set above.
		mii->mii_media_status = 0;
		return false;
	}
	if (bmcr & BMCR_LOOP)
		mii->mii_media_active |= IFM_LOOP;
	if ((bmcr & BMCR_AUTOEN) == 0) {
		// With fixed media the configured word is the answer and replaces what was gathered so
		// far, the loopback bit included.
		mii->mii_media_active = mii_cur_media(mii);
		return false;
	}
	// Until negotiation completes the partner's abilities are not to be relied on, so the medium
	// is reported as none.
	if ((bmsr & BMSR_ACOMP) == 0) {
		mii->mii_media_active |= IFM_NONE;
		return false;
	}
	return true;
}

void mii_phy_generic_attach(device_t dev, mii_service_t *service, uint32_t strip, int pause_us)
{
	auto *sc = static_cast<struct mii_phy_state *>(device_get_softc(dev));
	auto *ma = static_cast<const struct mii_attach_args *>(device_get_ivars(dev));
	// Joining comes first: it fills in the device, address and bus pointers that the register
	// access and the reset below go through.
	mii_phy_join(dev, service);
	// Set before the reset, which would otherwise write the isolate bit too.
	sc->mii_flags |= MIIF_NOISOLATE;
	mii_phy_reset(sc);
	if (pause_us > 0)
		DELAY(pause_us);
	// Stripping BMSR_EXTSTAT here also keeps the extended status register from being read, and
	// with it any gigabit entry from being added.
	sc->mii_capabilities = ((uint32_t)PHY_READ(sc, MII_BMSR) & ma->mii_capmask) & ~strip;
	if (sc->mii_capabilities & BMSR_EXTSTAT)
		sc->mii_extcapabilities = (uint32_t)PHY_READ(sc, MII_EXTSR);
	device_printf(dev, " ");
	mii_phy_add_media(sc);
	printf("\n");
	// The bus is told last, once the media list holds this PHY's entries.
	MIIBUS_MEDIAINIT(device_get_parent(dev));
}

void mii_phy_print_ident(device_t dev)
{
	if (!bootverbose)
		return;
	auto *ma = static_cast<const struct mii_attach_args *>(device_get_ivars(dev));
	device_printf(dev, "OUI 0x%06x, model 0x%04x, rev. %d\n", MII_OUI(ma->mii_id1, ma->mii_id2),
	    MII_MODEL(ma->mii_id2), MII_REV(ma->mii_id2));
}

// The PHY clears the reset bit itself when it is done. The wait is at most 100 polls a millisecond
// apart, and a PHY that is still busy then is not reported to the caller.
void mii_phy_reset(struct mii_phy_state *sc)
{
	bool noiso = (sc->mii_flags & MIIF_NOISOLATE) != 0;
	PHY_WRITE(sc, MII_BMCR, noiso ? BMCR_RESET : BMCR_RESET | BMCR_ISO);
	for (int i = 0; i < 100; i++) {
		if ((PHY_READ(sc, MII_BMCR) & BMCR_RESET) == 0)
			break;
		DELAY(1000);
	}
	// Reset returns the control register to its defaults, so a PHY that is not the selected
	// instance is isolated again. With no current entry mii_cur_media gives instance 0, which then
	// stays connected.
	if (!noiso && (int)IFM_INST(mii_cur_media(sc->mii_pdata)) != sc->mii_inst)
		PHY_WRITE(sc, MII_BMCR, PHY_READ(sc, MII_BMCR) | BMCR_ISO);
}

// Writes what this PHY offers and restarts negotiation without waiting for the outcome; a later
// tick or status poll finds it.
int mii_phy_auto(struct mii_phy_state *sc)
{
	if (sc->mii_flags & MIIF_IS_1000X) {
		int anar = 0;
		if (sc->mii_extcapabilities & EXTSR_1000XFDX)
			anar |= ANAR_X_FD;
		if (sc->mii_extcapabilities & EXTSR_1000XHDX)
			anar |= ANAR_X_HD;
		if (sc->mii_flags & MIIF_DOPAUSE)
			anar |= ANAR_X_PAUSE_TOWARDS;
		PHY_WRITE(sc, MII_ANAR, anar);
	} else {
		// The media bits of BMSR lie six places above their ANAR twins: capabilities of 0x7800
		// become 0x01e0, and with the selector bit 0x01e1 is written.
		int anar = (int)((sc->mii_capabilities & BMSR_MEDIAMASK) >> 6) | ANAR_CSMA;
		if (sc->mii_flags & MIIF_DOPAUSE)
			anar |= ANAR_FC;
		PHY_WRITE(sc, MII_ANAR, anar);
		// The two 1000BASE-T bits move from 12-13 of EXTSR to 8-9 of the gigabit control register:
		// 0x3000 becomes 0x0300.
		if (sc->mii_flags & MIIF_HAVE_GTCR)
			PHY_WRITE(sc, MII_100T2CR, (int)(((sc->mii_extcapabilities >> 12) & 3) << 8));
	}
	// The advertisement has to be in place first, since the exchange started here sends it to the
	// partner.
	PHY_WRITE(sc, MII_BMCR, BMCR_AUTOEN | BMCR_STARTNEG);
	return EJUSTRETURN;
}

void mii_phy_setmedia(struct mii_phy_state *sc)
{
	struct miibus_state *mii = sc->mii_pdata;
	uint32_t word = mii_cur_media(mii);
	if (IFM_SUBTYPE(word) == IFM_AUTO) {
		// Choosing auto while negotiation is already enabled leaves a working link alone, unless
		// the driver asks for a restart by MIIF_FORCEANEG.
		if ((PHY_READ(sc, MII_BMCR) & BMCR_AUTOEN) == 0 || (sc->mii_flags & MIIF_FORCEANEG))
			(void)mii_phy_auto(sc);
		return;
	}
	int idx = mii_cur_data(mii);
	// Data outside the table falls back to the row that isolates the PHY.
	if (idx < 0 || idx >= MII_NMEDIA)
		idx = MII_MEDIA_NONE;
	const struct mii_media &row = mii_media_table[idx];
	int bmcr = row.mm_bmcr, gtcr = row.mm_gtcr;
	if (word & IFM_LOOP)
		bmcr |= BMCR_LOOP;
	// The master role exists for 1000BASE-T alone. Any other subtype with this option is taken as
	// a broken caller and stops the kernel.
	if (word & IFM_ETH_MASTER) {
		if (IFM_SUBTYPE(word) != IFM_1000_T)
			panic("mii_phy_setmedia: MASTER on wrong media");
		gtcr |= GTCR_MAN_MS | GTCR_ADV_MS;
	}
	PHY_WRITE(sc, MII_ANAR, row.mm_anar);
	PHY_WRITE(sc, MII_BMCR, bmcr);
	// Rows for slower media carry 0 here, which withdraws a gigabit offer left by an earlier
	// setting.
	if (sc->mii_flags & MIIF_HAVE_GTCR)
		PHY_WRITE(sc, MII_100T2CR, gtcr);
}

// Returns 0 when the caller should run its status routine and EJUSTRETURN when it should leave
// quietly. With mii_anegticks at 5, the first tick without link reports the loss, ticks two to
// five are quiet, and the sixth resets the PHY and negotiates anew.
int mii_phy_tick(struct mii_phy_state *sc)
{
	struct miibus_state *mii = sc->mii_pdata;
	if (mii->mii_ifd != nullptr && (mii->mii_ifd->ifd_flags & MII_IFD_DOWN))
		return EJUSTRETURN;
	// Fixed media has nothing to renegotiate, so each tick just refreshes the status.
	if (IFM_SUBTYPE(mii_cur_media(mii)) != IFM_AUTO) {
		sc->mii_ticks = 0;
		return 0;
	}
	// The link bit latches its loss: the second read is the present.
	(void)PHY_READ(sc, MII_BMSR);
	if (PHY_READ(sc, MII_BMSR) & BMSR_LINK) {
		sc->mii_ticks = 0;
		return 0;
	}
	// The loss is reported at once.
	if (sc->mii_ticks++ == 0)
		return 0;
	// Covers drivers that have not set a limit; zero would restart negotiation on the second tick
	// without link.
	if (sc->mii_anegticks == 0)
		sc->mii_anegticks = MII_ANEGTICKS_GIGE;
	if (sc->mii_ticks <= sc->mii_anegticks)
		return EJUSTRETURN;
	// Counting starts over, so the next tick without link is again a first loss and is reported.
	sc->mii_ticks = 0;
	mii_phy_reset(sc);
	(void)mii_phy_auto(sc);
	return 0;
}

// Compares the bus's fresh status with what this PHY last reported and calls the bus for
// differences only. A media change raises the status-change call even when the word is the same,
// and that call comes before the one for the link.
void mii_phy_update(struct mii_phy_state *sc, int cmd)
{
	struct miibus_state *mii = sc->mii_pdata;
	device_t bus = device_get_parent(sc->mii_dev);
	if (sc->mii_media_active != mii->mii_media_active || cmd == MII_MEDIACHG) {
		MIIBUS_STATCHG(bus);
		sc->mii_media_active = mii->mii_media_active;
	}
	if (sc->mii_media_status != mii->mii_media_status) {
		MIIBUS_LINKCHG(bus);
		sc->mii_media_status = mii->mii_media_status;
	}
}

void mii_phy_add_media(struct mii_phy_state *sc)
{
	struct miibus_state *mii = sc->mii_pdata;
	// Nothing is added in this case, not even the auto entry.
	if ((sc->mii_capabilities & BMSR_MEDIAMASK) == 0 && (sc->mii_extcapabilities & EXTSR_MEDIAMASK) == 0) {
		printf("no media present");
		return;
	}
	sc->mii_anegticks = MII_ANEGTICKS;
	const char *sep = "";
	// Adds one entry with this PHY's instance in the word and the media table row as its data. A
	// null name adds it without printing; the separator is empty until the first name is out.
	auto add = [&](uint32_t sub, uint32_t opt, int idx, const char *name) {
		ifmedia_add(&mii->mii_media, IFM_MAKEWORD(IFM_ETHER, sub, opt, (uint32_t)sc->mii_inst), (uint32_t)idx,
		    nullptr);
		if (name != nullptr) {
			printf("%s%s", sep, name);
			sep = ", ";
		}
	};
	if ((sc->mii_flags & MIIF_NOISOLATE) == 0)
		add(IFM_NONE, 0, MII_MEDIA_NONE, nullptr);
	// HomePNA is offered through the 10BASE-T row and ends the list there.
	if (sc->mii_flags & MIIF_IS_HPNA) {
		if (sc->mii_capabilities & BMSR_10THDX)
			add(IFM_HPNA_1, 0, MII_MEDIA_10_T, "HomePNA1");
		return;
	}
	if (sc->mii_capabilities & BMSR_10THDX)
		add(IFM_10_T, 0, MII_MEDIA_10_T, "10baseT");
	if (sc->mii_capabilities & BMSR_10TFDX)
		add(IFM_10_T, IFM_FDX, MII_MEDIA_10_T_FDX, "10baseT-FDX");
	if (sc->mii_capabilities & BMSR_100TXHDX)
		add(IFM_100_TX, 0, MII_MEDIA_100_TX, "100baseTX");
	if (sc->mii_capabilities & BMSR_100TXFDX)
		add(IFM_100_TX, IFM_FDX, MII_MEDIA_100_TX_FDX, "100baseTX-FDX");
	if (sc->mii_capabilities & BMSR_100T4)
		add(IFM_100_T4, 0, MII_MEDIA_100_T4, "100baseT4");
	// The 1000BASE-X bits set the flag that switches mii_phy_auto to the other layout of register
	// 4; the 1000BASE-T bits enable the gigabit control register. Either kind raises the
	// negotiation limit from 5 to 17 ticks.
	if (sc->mii_extcapabilities & EXTSR_MEDIAMASK) {
		if (sc->mii_extcapabilities & EXTSR_1000XHDX) {
			sc->mii_flags |= MIIF_IS_1000X;
			sc->mii_anegticks = MII_ANEGTICKS_GIGE;
			add(IFM_1000_SX, 0, MII_MEDIA_1000_X, "1000baseSX");
		}
		if (sc->mii_extcapabilities & EXTSR_1000XFDX) {
			sc->mii_flags |= MIIF_IS_1000X;
			sc->mii_anegticks = MII_ANEGTICKS_GIGE;
			add(IFM_1000_SX, IFM_FDX, MII_MEDIA_1000_X_FDX, "1000baseSX-FDX");
		}
		if (sc->mii_extcapabilities & EXTSR_1000THDX) {
			sc->mii_flags |= MIIF_HAVE_GTCR;
			sc->mii_anegticks = MII_ANEGTICKS_GIGE;
			mii->mii_media_options |= MII_MEDIAOPT_MASTER;
			add(IFM_1000_T, 0, MII_MEDIA_1000_T, "1000baseT");
		}
		if (sc->mii_extcapabilities & EXTSR_1000TFDX) {
			sc->mii_flags |= MIIF_HAVE_GTCR;
			sc->mii_anegticks = MII_ANEGTICKS_GIGE;
			mii->mii_media_options |= MII_MEDIAOPT_MASTER;
			add(IFM_1000_T, IFM_FDX, MII_MEDIA_1000_T_FDX, "1000baseT-FDX");
		}
	}
	// The data is one past the last row. That is harmless because mii_phy_setmedia returns for
	// auto before it looks at the table.
	if (sc->mii_capabilities & BMSR_ANEG)
		add(IFM_AUTO, 0, MII_NMEDIA, "auto");
}

// The whole control register is replaced, so autonegotiation is off afterwards and a later change
// to auto starts it again.
void mii_phy_down(struct mii_phy_state *sc) { PHY_WRITE(sc, MII_BMCR, BMCR_PDOWN); }

int mii_phy_detach(device_t dev)
{
	auto *sc = static_cast<struct mii_phy_state *>(device_get_softc(dev));
	// The bus pointer doubles as the mark of a joined PHY: a second detach finds it null and
	// touches neither the list nor the registers.
	if (sc->mii_pdata == nullptr)
		return 0;
	mii_phy_down(sc);
	LIST_REMOVE(sc, mii_list);
	sc->mii_pdata = nullptr;
	return 0;
}

// 100BASE-TX with full duplex gives 0x0101. Subtypes without a case, auto and gigabit among them,
// give 0.
int mii_anar(uint32_t media)
{
	switch (IFM_SUBTYPE(media)) {
	case IFM_10_T:
		return (media & IFM_FDX) ? ANAR_10_FD | ANAR_CSMA : ANAR_10 | ANAR_CSMA;
	case IFM_100_TX:
		return (media & IFM_FDX) ? ANAR_TX_FD | ANAR_CSMA : ANAR_TX | ANAR_CSMA;
	case IFM_100_T4:
		return ANAR_T4 | ANAR_CSMA;
	}
	return 0;
}

// Looks at the 0x2000 speed bit and the duplex bit alone: 0x2100 becomes 100BASE-TX full duplex.
uint32_t mii_media_from_bmcr(int bmcr)
{
	uint32_t w = IFM_ETHER | ((bmcr & BMCR_S100) ? IFM_100_TX : IFM_10_T);
	if (bmcr & BMCR_FDX)
		w |= IFM_FDX;
	return w;
}

// The older form of the media list: the entries' data are BMCR values.
void mii_add_media(struct mii_phy_state *sc)
{
	// These entries do not fit mii_phy_setmedia, which would take a value such as 0x2000 for a row
	// outside its table and isolate the PHY.
	struct miibus_state *mii = sc->mii_pdata;
	uint32_t inst = (uint32_t)sc->mii_inst;
	if ((sc->mii_capabilities & BMSR_MEDIAMASK) == 0) {
		printf("no media present");
		return;
	}
	if ((sc->mii_flags & MIIF_NOISOLATE) == 0)
		ifmedia_add(&mii->mii_media, IFM_MAKEWORD(IFM_ETHER, IFM_NONE, 0, inst), BMCR_ISO, nullptr);
	if (sc->mii_capabilities & BMSR_10THDX)
		ifmedia_add(&mii->mii_media, IFM_MAKEWORD(IFM_ETHER, IFM_10_T, 0, inst), BMCR_S10, nullptr);
	if (sc->mii_capabilities & BMSR_10TFDX)
		ifmedia_add(&mii->mii_media, IFM_MAKEWORD(IFM_ETHER, IFM_10_T, IFM_FDX, inst), BMCR_S10 | BMCR_FDX,
		    nullptr);
	if (sc->mii_capabilities & BMSR_100TXHDX)
		ifmedia_add(&mii->mii_media, IFM_MAKEWORD(IFM_ETHER, IFM_100_TX, 0, inst), BMCR_S100, nullptr);
	if (sc->mii_capabilities & BMSR_100TXFDX)
		ifmedia_add(&mii->mii_media, IFM_MAKEWORD(IFM_ETHER, IFM_100_TX, IFM_FDX, inst), BMCR_S100 | BMCR_FDX,
		    nullptr);
	if (sc->mii_capabilities & BMSR_100T4)
		ifmedia_add(&mii->mii_media, IFM_MAKEWORD(IFM_ETHER, IFM_100_T4, 0, inst), BMCR_S100, nullptr);
	if (sc->mii_capabilities & BMSR_ANEG)
		ifmedia_add(&mii->mii_media, IFM_MAKEWORD(IFM_ETHER, IFM_AUTO, 0, inst), BMCR_AUTOEN, nullptr);
}
