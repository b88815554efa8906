// The MII bus and the four PHY drivers over modelled PHYs: which driver
// claims which part, the media lists they build, resets and vendor
// fix-ups, link loss and return reaching the device, forced media, and
// PHYs that answer nothing or garbage.
#include <initializer_list>

#include "tests/sys/dev/mii/kt_phy.h"
#include "sys/bus.h"
#include "sys/dev/mii/miivar.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/platform_hooks.h"
#include "sys/systm.h"
#include "tests/ktest.h"

namespace {

// A controller whose management interface reaches modelled PHYs.
struct ctl_softc {
	struct ifd_t ifd;                  // first, as the bus expects
	kt_phy phy[MII_NPHY];
	bool present[MII_NPHY];
	uint16_t floating;                 // what an absent address reads
	int statchg, linkchg, mediainit;
};

int ctl_readreg(device_t dev, int phy, int reg)
{
	auto *sc = static_cast<ctl_softc *>(device_get_softc(dev));
	if (phy < 0 || phy >= MII_NPHY || !sc->present[phy])
		return sc->floating;
	return sc->phy[phy].read(reg);
}
void ctl_writereg(device_t dev, int phy, int reg, int val)
{
	auto *sc = static_cast<ctl_softc *>(device_get_softc(dev));
	if (phy >= 0 && phy < MII_NPHY && sc->present[phy])
		sc->phy[phy].write(reg, (uint16_t)val);
}
void ctl_statchg(device_t dev) { static_cast<ctl_softc *>(device_get_softc(dev))->statchg++; }
void ctl_linkchg(device_t dev) { static_cast<ctl_softc *>(device_get_softc(dev))->linkchg++; }
void ctl_mediainit(device_t dev) { static_cast<ctl_softc *>(device_get_softc(dev))->mediainit++; }
int ctl_probe(device_t) { return 0; }
int ctl_attach(device_t) { return 0; }

kobj_method_entry ctl_methods[] = {
	KOBJMETHOD(device_probe, ctl_probe),
	KOBJMETHOD(device_attach, ctl_attach),
	KOBJMETHOD(miibus_readreg, ctl_readreg),
	KOBJMETHOD(miibus_writereg, ctl_writereg),
	KOBJMETHOD(miibus_statchg, ctl_statchg),
	KOBJMETHOD(miibus_linkchg, ctl_linkchg),
	KOBJMETHOD(miibus_mediainit, ctl_mediainit),
	KOBJMETHOD_END,
};
driver_t ctl_driver = {"ktmiictl", ctl_methods, sizeof(ctl_softc), nullptr, 0, nullptr};

int upd(struct ifd_t *) { return 0; }
void sts(struct ifd_t *, struct ifmediareq *) {}


// The controller, its bus and what the PHYs at the given addresses are.
struct bench {
	device_t ctl = nullptr, bus = nullptr;
	ctl_softc *sc = nullptr;
	struct miibus_state *mii = nullptr;
	int probe_error = -1;

	bench() { setup(); }
	void setup()
	{
		static bool registered;
		if (!registered) {
			devclass_add_driver(device_get_devclass(root_bus), &ctl_driver);
			registered = true;
		}
		ctl = device_add_child(root_bus, "ktmiictl", -1);
		static bool bus_registered;
		if (!bus_registered) {
			devclass_add_driver(devclass_find("ktmiictl"), &miibus_driver);
			bus_registered = true;
		}
		device_probe_and_attach(ctl);
		sc = static_cast<ctl_softc *>(device_get_softc(ctl));
		sc->floating = 0xffff;
		sc->ifd.ifd_drv = static_cast<struct ifd_drv *>(malloc(sizeof(struct ifd_drv), M_TEMP, M_WAITOK | M_ZERO));
		if_initmtx(&sc->ifd);
		strlcpy(sc->ifd.ifd_name, "me9", sizeof(sc->ifd.ifd_name));
	}
	~bench()
	{
		if (bus != nullptr)
			device_delete_child(ctl, bus);
		free(sc->ifd.ifd_drv, M_TEMP);
		device_delete_child(root_bus, ctl);
	}
	kt_phy &add(int addr, kt_phy::kind_t k, uint16_t id1, uint16_t id2)
	{
		sc->present[addr] = true;
		sc->phy[addr] = kt_phy{};   // the softc is zeroed memory, not constructed
		sc->phy[addr].init(k, id1, id2);
		return sc->phy[addr];
	}
	int probe()
	{
		probe_error = mii_phy_probe(ctl, &bus, upd, sts);
		if (bus != nullptr)
			mii = static_cast<struct miibus_state *>(device_get_softc(bus));
		return probe_error;
	}
	device_t phydev(int i = 0)
	{
		device_t *kids = nullptr;
		int n = 0;
		device_t d = nullptr;
		if (bus != nullptr && device_get_children(bus, &kids, &n) == 0) {
			if (i < n)
				d = kids[i];
			free(kids, M_TEMP);
		}
		return d;
	}
	struct mii_phy_state *phy(int i = 0)
	{
		device_t d = phydev(i);
		return d != nullptr ? static_cast<struct mii_phy_state *>(device_get_softc(d)) : nullptr;
	}
	int entries()
	{
		int n = 0;
		struct ifmedia_entry *e;
		LIST_FOREACH(e, &mii->mii_media.entry_list, link)
			n++;
		return n;
	}
	bool has(uint32_t word)
	{
		struct ifmedia_entry *e;
		LIST_FOREACH(e, &mii->mii_media.entry_list, link)
			if (e->entry_media == word)
				return true;
		return false;
	}
	int select(uint32_t word)
	{
		ifmedia_set(&mii->mii_media, word);
		return mii_mediachg(mii);
	}
};

// Identifier words of a part: OUI and model as the registers hold them.
constexpr uint16_t ID1(uint32_t oui) { return (uint16_t)(oui >> 6); }
constexpr uint16_t ID2(uint32_t oui, uint32_t model, uint32_t rev = 0)
{
	return (uint16_t)((oui & 0x3f) << 10 | model << 4 | rev);
}
constexpr uint32_t MARVELL = 0x005043, CICADA = 0x0003F1;
constexpr uint32_t ETH = IFM_ETHER;

} // namespace

KTEST(Mii, NoPhyAnsweringLeavesNoBus)
{
	for (uint16_t floating : {(uint16_t)0xffff, (uint16_t)0}) {
		bench b;
		b.sc->floating = floating;
		KT_EXPECT_EQ(b.probe(), ENXIO);
		KT_EXPECT_EQ(b.bus, nullptr);
		device_t *kids = nullptr;
		int n = -1;
		KT_ASSERT_EQ(device_get_children(b.ctl, &kids, &n), 0);
		free(kids, M_TEMP);
		KT_EXPECT_EQ(n, 0);
	}
	// A status with no capability in its high byte is no PHY either.
	bench b;
	b.add(3, kt_phy::GENERIC, 0x1234, 0x5678).bmsr_caps = 0x0009;
	KT_EXPECT_EQ(b.probe(), ENXIO);
}

KTEST(Mii, DriversClaimTheirParts)
{
	struct row {
		kt_phy::kind_t kind;
		uint32_t oui, model;
		uint16_t bmsr, extsr;
		const char *driver, *desc;
	} rows[] = {
		{kt_phy::MARVELL, MARVELL, 12, 0x7949, 0x3000, "e1000phy", "Marvell 88E1111 Gigabit PHY"},
		{kt_phy::MARVELL, 0x000AC2, 5, 0x7949, 0x3000, "e1000phy", "Marvell 88E1000 Gigabit PHY"},
		{kt_phy::MARVELL, MARVELL, 8, 0x7849, 0, "e1000phy", "Marvell 88E3082 10/100 Fast Ethernet PHY"},
		{kt_phy::CICADA, CICADA, 4, 0x7949, 0x3000, "ciphy", "Cicada CS8204 10/100/1000TX PHY"},
		{kt_phy::CICADA, CICADA, 33, 0x7949, 0x3000, "ciphy", "Cicada CS8201 10/100/1000TX PHY"},
		{kt_phy::TBI, 0x00AAAA, 1, 0x0109, 0xC000, "gentbi", "Generic ten-bit interface"},
		{kt_phy::GENERIC, MARVELL, 63, 0x7949, 0x3000, "ukphy", "Generic IEEE 802.3u media interface"},
		{kt_phy::GENERIC, 0x00AAAA, 1, 0x7809, 0, "ukphy", "Generic IEEE 802.3u media interface"},
	};
	for (const row &r : rows) {
		bench b;
		kt_phy &p = b.add(5, r.kind, ID1(r.oui), ID2(r.oui, r.model, 2));
		p.bmsr_caps = r.bmsr;
		p.extsr = r.extsr;
		KT_ASSERT_EQ(b.probe(), 0);
		device_t d = b.phydev();
		KT_ASSERT_NE(d, nullptr);
		KT_EXPECT_STREQ(device_get_name(d), r.driver);
		KT_EXPECT_STREQ(device_get_desc(d), r.desc);
		KT_EXPECT_EQ(b.phy()->mii_phy, 5);
		KT_EXPECT_EQ(b.phy()->mii_inst, 0);
		KT_EXPECT_EQ(b.sc->mediainit, 1);
		char buf[64];
		miibus_child_location_str(b.bus, d, buf, sizeof buf);
		KT_EXPECT_STREQ(buf, "phyno=5");
		miibus_child_pnpinfo_str(b.bus, d, buf, sizeof buf);
		char want[64];
		snprintf(want, sizeof want, "oui=0x%x model=0x%x rev=0x2", r.oui, r.model);
		KT_EXPECT_STREQ(buf, want);
	}
}

KTEST(Mii, MediaListsAndPeriods)
{
	{
		// A generic gigabit PHY: both 1000BASE-T entries, master, period 17.
		bench b;
		b.add(0, kt_phy::GENERIC, 0x1111, 0x2222).extsr = 0x3000;
		KT_ASSERT_EQ(b.probe(), 0);
		KT_EXPECT_TRUE(b.has(ETH | IFM_1000_T));
		KT_EXPECT_TRUE(b.has(ETH | IFM_1000_T | IFM_FDX));
		KT_EXPECT_NE(b.mii->mii_media_options & MII_MEDIAOPT_MASTER, 0u);
		KT_EXPECT_EQ(b.phy()->mii_anegticks, 17);
		KT_EXPECT_NE(b.phy()->mii_flags & MIIF_HAVE_GTCR, 0u);
		KT_EXPECT_FALSE(b.has(ETH | IFM_NONE));     // it never isolates
		KT_EXPECT_EQ(b.entries(), 7);
		KT_EXPECT_EQ(mii_cur_media(b.mii), ETH | IFM_AUTO);
	}
	{
		// 10/100 only: period 5, no gigabit entries.
		bench b;
		b.add(0, kt_phy::GENERIC, 0x1111, 0x2222).bmsr_caps = 0x7809;
		KT_ASSERT_EQ(b.probe(), 0);
		KT_EXPECT_EQ(b.phy()->mii_anegticks, 5);
		KT_EXPECT_EQ(b.entries(), 5);
		KT_EXPECT_FALSE(b.has(ETH | IFM_1000_T));
	}
	{
		// The Marvell part: none, four 10/100 entries, two gigabit, auto.
		bench b;
		b.add(1, kt_phy::MARVELL, ID1(MARVELL), ID2(MARVELL, 12));
		KT_ASSERT_EQ(b.probe(), 0);
		KT_EXPECT_EQ(b.entries(), 8);
		KT_EXPECT_TRUE(b.has(ETH | IFM_NONE));
		KT_EXPECT_EQ(b.phy()->mii_anegticks, 17);
		KT_EXPECT_EQ(mii_cur_media(b.mii), ETH | IFM_AUTO);
	}
	{
		// The 10/100 Marvell part: no gigabit entries, period 5.
		bench b;
		b.add(1, kt_phy::MARVELL, ID1(MARVELL), ID2(MARVELL, 8)).extsr = 0;
		KT_ASSERT_EQ(b.probe(), 0);
		KT_EXPECT_EQ(b.entries(), 6);
		KT_EXPECT_FALSE(b.has(ETH | IFM_1000_T | IFM_FDX));
		KT_EXPECT_EQ(b.phy()->mii_anegticks, 5);
		// and refuses gigabit media
		KT_EXPECT_EQ(b.select(ETH | IFM_10_T), 0);
		b.mii->mii_media.cur_entry->entry_media = ETH | IFM_1000_T;
		KT_EXPECT_EQ(mii_mediachg(b.mii), EINVAL);
	}
}

KTEST(Mii, MarvellResetByModel)
{
	struct row {
		uint32_t model;
		bool escr;              // register 20 gets 0x0070
		uint16_t scr;           // register 16 after the reset, from 0
	} rows[] = {
		{0, true, 0x0800},      // 88E1000: auto crossover cleared
		{34, false, 0x0860},    // 88E1118: crossover on, register 20 left
		{12, true, 0x0860},     // 88E1111
		{41, true, 0x0860},     // 88E1310
		{8, false, 0x0830},     // 88E3082
	};
	for (const row &r : rows) {
		bench b;
		kt_phy &p = b.add(2, kt_phy::MARVELL, ID1(MARVELL), ID2(MARVELL, r.model));
		p.regs[16] = 0x0002;    // polarity reversal: always cleared
		KT_ASSERT_EQ(b.probe(), 0);
		KT_EXPECT_EQ(p.regs[20], r.escr ? 0x0070 : 0);
		KT_EXPECT_EQ(p.regs[16], r.scr);
		KT_EXPECT_GE(p.resets, 1u);
	}
	// The 88E1111's errata sequence ends with the page register on 0x1D,
	// its data 0, and the control at 0x9140 less the self-clearing reset.
	bench b;
	kt_phy &p = b.add(2, kt_phy::MARVELL, ID1(MARVELL), ID2(MARVELL, 12));
	KT_ASSERT_EQ(b.probe(), 0);
	KT_EXPECT_EQ(p.regs[29], 0x001D);
	KT_EXPECT_EQ(p.regs[30], 0x0000);
	KT_EXPECT_EQ(p.regs[0], 0x1140);
}

KTEST(Mii, LinkLossAndReturnReachTheDevice)
{
	bench b;
	kt_phy &p = b.add(1, kt_phy::MARVELL, ID1(MARVELL), ID2(MARVELL, 12));
	KT_ASSERT_EQ(b.probe(), 0);
	KT_EXPECT_EQ(b.select(ETH | IFM_AUTO), 0);
	mii_pollstat(b.mii);
	KT_EXPECT_EQ(b.mii->mii_media_status, IFM_AVALID | IFM_ACTIVE);
	KT_EXPECT_EQ(b.mii->mii_media_active, ETH | IFM_1000_T | IFM_FDX | IFM_ETH_MASTER);
	KT_EXPECT_EQ(b.sc->ifd.ifd_media.ifm_speed, 1000000000u);
	KT_EXPECT_EQ(b.sc->ifd.ifd_flags & MII_IFD_LINKDOWN, 0u);
	int links = b.sc->linkchg;

	// The controller's tick: the PHY's, then a poll of the status.
	auto tick = [&] {
		mii_tick(b.mii);
		mii_pollstat(b.mii);
	};
	p.set_cable(false);
	tick();
	KT_EXPECT_EQ(b.mii->mii_media_status, IFM_AVALID);
	KT_EXPECT_EQ(b.sc->linkchg, links + 1);
	KT_EXPECT_NE(b.sc->ifd.ifd_flags & MII_IFD_LINKDOWN, 0u);
	KT_EXPECT_NE(b.sc->ifd.ifd_devflags & IFD_DRV_LINKDOWN, 0);
	// A loss the status latched is seen though the link is back by the
	// time the status is read: the next poll then shows it up.
	p.set_cable(true);
	p.set_cable(false);
	p.set_cable(true);
	mii_pollstat(b.mii);
	KT_EXPECT_EQ(b.mii->mii_media_status, IFM_AVALID | IFM_ACTIVE);
	KT_EXPECT_EQ(b.sc->ifd.ifd_flags & MII_IFD_LINKDOWN, 0u);
	KT_EXPECT_EQ(b.sc->ifd.ifd_devflags & IFD_DRV_LINKDOWN, 0);
	KT_EXPECT_EQ(b.sc->linkchg, links + 2);

	// A partner of 100 Mb/s half duplex only.
	p.partner_anar = 0x0081;
	p.partner_gtcr = 0;
	tick();
	KT_EXPECT_EQ(b.mii->mii_media_active, ETH | IFM_100_TX | IFM_HDX);
	KT_EXPECT_EQ(b.sc->ifd.ifd_media.ifm_speed, 100000000u);
	// Pause both ways when both ends offer it; transmit pause alone when
	// this end offers only asymmetric pause and the partner both bits.
	struct {
		uint16_t ar, lpar;
		uint32_t pause;
	} pause[] = {
		{0x05E1, 0x05E1, IFM_ETH_RXPAUSE | IFM_ETH_TXPAUSE},
		{0x09E1, 0x0DE1, IFM_ETH_TXPAUSE},
		{0x0DE1, 0x09E1, IFM_ETH_RXPAUSE},
		{0x01E1, 0x0DE1, 0},
	};
	for (const auto &c : pause) {
		p.regs[4] = c.ar;
		p.partner_anar = c.lpar;
		tick();
		KT_EXPECT_EQ(b.mii->mii_media_active, ETH | IFM_100_TX | IFM_FDX | c.pause);
	}
}

KTEST(Mii, ForcedMediaProgramTheRegisters)
{
	struct row {
		kt_phy::kind_t kind;
		uint32_t oui, model;
		uint32_t word;
		uint16_t bmcr, anar, gtcr;
		uint32_t active;
	} rows[] = {
		{kt_phy::MARVELL, MARVELL, 12, ETH | IFM_100_TX | IFM_FDX, 0x2100, 0x0001, 0, ETH | IFM_100_TX | IFM_FDX},
		{kt_phy::MARVELL, MARVELL, 12, ETH | IFM_10_T, 0x0000, 0x0001, 0, ETH | IFM_10_T | IFM_HDX},
		{kt_phy::MARVELL, MARVELL, 12, ETH | IFM_1000_T | IFM_FDX, 0x0140, 0x0001, 0x1200,
		    ETH | IFM_1000_T | IFM_FDX | IFM_ETH_MASTER},
		{kt_phy::GENERIC, 0x00AAAA, 1, ETH | IFM_100_TX | IFM_FDX, 0x2100, 0x0101, 0, ETH | IFM_100_TX | IFM_FDX},
		{kt_phy::GENERIC, 0x00AAAA, 1, ETH | IFM_1000_T, 0x0040, 0x0001, 0x0100, ETH | IFM_1000_T},
		{kt_phy::CICADA, CICADA, 1, ETH | IFM_100_TX, 0x2000, 0x0001, 0, ETH | IFM_100_TX},
		{kt_phy::CICADA, CICADA, 1, ETH | IFM_1000_T | IFM_FDX, 0x1140, 0x0001, 0x1200,
		    ETH | IFM_1000_T | IFM_FDX},
	};
	for (const row &r : rows) {
		bench b;
		kt_phy &p = b.add(4, r.kind, ID1(r.oui), ID2(r.oui, r.model));
		KT_ASSERT_EQ(b.probe(), 0);
		KT_EXPECT_EQ(b.select(r.word), 0);
		KT_EXPECT_EQ(p.regs[0], r.bmcr);
		KT_EXPECT_EQ(p.regs[4], r.anar);
		KT_EXPECT_EQ(p.regs[9], r.gtcr);
		mii_pollstat(b.mii);
		KT_EXPECT_EQ(b.mii->mii_media_active, r.active);
		KT_EXPECT_EQ(b.sc->ifd.ifd_media.ifm_speed, ifmedia_baudrate(r.word));
	}
}

KTEST(Mii, CicadaEchoBitFollowsSpeedAndDuplex)
{
	struct row {
		uint32_t model;
		uint32_t word;
		bool echo;
	} rows[] = {
		{1, ETH | IFM_100_TX | IFM_FDX, true},
		{1, ETH | IFM_10_T | IFM_FDX, true},
		{1, ETH | IFM_100_TX, false},
		{1, ETH | IFM_1000_T | IFM_FDX, false},
		{33, ETH | IFM_100_TX | IFM_FDX, true},
	};
	for (const row &r : rows) {
		bench b;
		kt_phy &p = b.add(0, kt_phy::CICADA, ID1(CICADA), ID2(CICADA, r.model));
		p.regs[22] = r.echo ? 0 : 0x2000;
		KT_ASSERT_EQ(b.probe(), 0);
		KT_EXPECT_EQ(b.select(r.word), 0);
		KT_EXPECT_EQ((p.regs[22] & 0x2000) != 0, r.echo);
		KT_EXPECT_EQ((p.regs[27] & 0x0004) != 0, r.model == 1);
		KT_EXPECT_EQ((p.regs[28] & 0x0004) != 0, r.model == 1);
	}
}

KTEST(Mii, HeldDeviceTakesNoMediaChange)
{
	struct row {
		kt_phy::kind_t kind;
		uint32_t oui, model;
		uint16_t bmsr, extsr;
	} rows[] = {
		{kt_phy::MARVELL, MARVELL, 12, 0x7949, 0x3000},
		{kt_phy::CICADA, CICADA, 4, 0x7949, 0x3000},
		{kt_phy::TBI, 0x00AAAA, 1, 0x0109, 0xC000},
		{kt_phy::GENERIC, 0x00AAAA, 1, 0x7949, 0x3000},
	};
	for (const row &r : rows) {
		for (uint32_t held : {MII_IFD_LINKDOWN, MII_IFD_DOWN}) {
			bench b;
			kt_phy &p = b.add(7, r.kind, ID1(r.oui), ID2(r.oui, r.model));
			p.bmsr_caps = r.bmsr;
			p.extsr = r.extsr;
			KT_ASSERT_EQ(b.probe(), 0);
			mii_pollstat(b.mii);     // the PHY has run: its status is known
			uint16_t before[32];
			memcpy(before, p.regs, sizeof before);
			uint32_t writes = p.writes;
			b.sc->ifd.ifd_flags |= held;
			uint32_t word = r.kind == kt_phy::TBI ? ETH | IFM_1000_SX | IFM_FDX : ETH | IFM_10_T;
			ifmedia_set(&b.mii->mii_media, word);
			KT_EXPECT_EQ(mii_mediachg(b.mii), 0);
			KT_EXPECT_EQ(p.writes, writes);
			KT_EXPECT_EQ(memcmp(before, p.regs, sizeof before), 0);
		}
	}
}

KTEST(Mii, TickRestartsAutonegotiationAfterItsPeriod)
{
	bench b;
	kt_phy &p = b.add(0, kt_phy::GENERIC, 0x1111, 0x2222);
	p.extsr = 0;
	p.bmsr_caps = 0x7809;
	KT_ASSERT_EQ(b.probe(), 0);
	KT_EXPECT_EQ(b.select(ETH | IFM_AUTO), 0);
	p.set_cable(false);
	uint32_t resets = p.resets;
	// Period 5: the first tick reports the loss and counts 1; the count
	// goes on while at most 5, and the tick that takes it past restarts.
	for (int i = 0; i < 5; i++)
		mii_tick(b.mii);
	KT_EXPECT_EQ(p.resets, resets);
	mii_tick(b.mii);
	KT_EXPECT_EQ(p.resets, resets + 1);
	KT_EXPECT_EQ(p.regs[4], 0x01E1);     // advertises what the status offers
	KT_EXPECT_EQ(b.phy()->mii_ticks, 0);
	// A device configured down is not ticked.
	b.sc->ifd.ifd_flags |= MII_IFD_DOWN;
	for (int i = 0; i < 20; i++)
		mii_tick(b.mii);
	KT_EXPECT_EQ(p.resets, resets + 1);
}

KTEST(Mii, TwoPhysIsolateTheOtherInstance)
{
	bench b;
	kt_phy &p0 = b.add(1, kt_phy::MARVELL, ID1(MARVELL), ID2(MARVELL, 12));
	kt_phy &p1 = b.add(9, kt_phy::MARVELL, ID1(MARVELL), ID2(MARVELL, 12));
	KT_ASSERT_EQ(b.probe(), 0);
	KT_EXPECT_EQ(b.phy(0)->mii_inst + b.phy(1)->mii_inst, 1);
	// Instance 1's forced media (the list's match ignores the instance:
	// the entry is taken by its whole word): instance 0 isolates.
	uint32_t word = ETH | IFM_100_TX | IFM_FDX | 1u << IFM_ISHIFT;
	struct ifmedia_entry *e, *pick = nullptr;
	LIST_FOREACH(e, &b.mii->mii_media.entry_list, link)
		if (e->entry_media == word)
			pick = e;
	KT_ASSERT_NE(pick, nullptr);
	b.mii->mii_media.cur_entry = pick;
	KT_EXPECT_EQ(mii_mediachg(b.mii), 0);
	KT_EXPECT_NE(p0.regs[0] & BMCR_ISO, 0);
	KT_EXPECT_EQ(p1.regs[0], 0x2100);
	mii_pollstat(b.mii);
	KT_EXPECT_EQ(b.mii->mii_media_active, ETH | IFM_100_TX | IFM_FDX);
	// Detach powers the PHYs down.
	KT_EXPECT_EQ(device_detach(b.bus), 0);
	KT_EXPECT_NE(p0.regs[0] & BMCR_PDOWN, 0);
	KT_EXPECT_NE(p1.regs[0] & BMCR_PDOWN, 0);
}

KTEST(Mii, HelpersOfLoadableDrivers)
{
	KT_EXPECT_EQ(mii_anar(ETH | IFM_10_T), 0x21);
	KT_EXPECT_EQ(mii_anar(ETH | IFM_100_TX), 0x81);
	KT_EXPECT_EQ(mii_anar(ETH | IFM_100_T4), 0x201);
	KT_EXPECT_EQ(mii_anar(ETH | IFM_10_T | IFM_FDX), 0x41);
	KT_EXPECT_EQ(mii_anar(ETH | IFM_100_TX | IFM_FDX), 0x101);
	KT_EXPECT_EQ(mii_anar(ETH | IFM_1000_T), 0);
	KT_EXPECT_EQ(mii_media_from_bmcr(0x2100), ETH | IFM_100_TX | IFM_FDX);
	KT_EXPECT_EQ(mii_media_from_bmcr(0), ETH | IFM_10_T);
}
