#ifndef _DEV_MII_MIIVAR_H_
#define _DEV_MII_MIIVAR_H_

// The MII management bus, its PHYs and the routines the PHY drivers share.
// The controller's driver is the bus's parent: it gives the register
// access and hears of media and link changes through the methods below.
#include <cstdint>

#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/dev/mii/mii.h"
#include "sys/net/if/if_drvapi.h"
#include "sys/sys/queue.h"

// Media words (bits 28-31 the PHY's instance).
inline constexpr uint32_t IFM_ETHER = 0x20;
inline constexpr uint32_t IFM_TMASK = 0xe0, IFM_SUBTYPE_MASK = 0x1f;
inline constexpr uint32_t IFM_AUTO = 0, IFM_NONE = 2, IFM_10_T = 3, IFM_100_TX = 6, IFM_100_T4 = 8, IFM_1000_SX = 11,
			  IFM_1000_T = 16, IFM_HPNA_1 = 17;
inline constexpr uint32_t IFM_FDX = 0x00100000, IFM_HDX = 0x00200000, IFM_ETH_RXPAUSE = 0x01000000,
			  IFM_ETH_TXPAUSE = 0x02000000, IFM_ETH_MASTER = 0x04000000, IFM_LOOP = 0x08000000;
inline constexpr uint32_t IFM_IMASK = 0xf0000000;
inline constexpr int IFM_ISHIFT = 28;
inline constexpr uint32_t IFM_AVALID = 0x1, IFM_ACTIVE = 0x2;
inline constexpr uint32_t IFM_TYPE(uint32_t w) { return w & IFM_TMASK; }
inline constexpr uint32_t IFM_SUBTYPE(uint32_t w) { return w & IFM_SUBTYPE_MASK; }
inline constexpr uint32_t IFM_INST(uint32_t w) { return (w & IFM_IMASK) >> IFM_ISHIFT; }
inline constexpr uint32_t IFM_MAKEWORD(uint32_t type, uint32_t sub, uint32_t opt, uint32_t inst)
{
	return type | sub | opt | inst << IFM_ISHIFT;
}

// Device flags (ifd_flags) the PHYs obey: the link is down, the device is
// configured down. While either holds no media change reaches a PHY.
inline constexpr uint32_t MII_IFD_LINKDOWN = IFD_HARD_DOWN, MII_IFD_DOWN = 0x0002;

// Service commands.
inline constexpr int MII_TICK = 1, MII_MEDIACHG = 2, MII_POLLSTAT = 3;

struct mii_phy_state;
struct miibus_state;
typedef int mii_service_t(struct mii_phy_state *, struct miibus_state *, int cmd);

// The bus state (the bus device's softc).
struct miibus_state {
	struct ifd_t *mii_ifd;             // the controller's device
	struct ifmedia mii_media;
	LIST_HEAD(, mii_phy_state) mii_phys;
	int mii_instance;                  // the next PHY's instance number
	uint32_t mii_media_status;
	uint32_t mii_media_active;
	uint32_t mii_media_options;        // MII_MEDIAOPT_*: what the list's entries may add
};
inline constexpr uint32_t MII_MEDIAOPT_MASTER = 0x100;

// A PHY (each PHY driver's softc).
struct mii_phy_state {
	device_t mii_dev;
	LIST_ENTRY(mii_phy_state) mii_list;
	int mii_inst;
	int mii_phy;                       // address on the bus, 0..31
	mii_service_t *mii_service;
	struct miibus_state *mii_pdata;
	uint32_t mii_flags;
	uint32_t mii_capabilities;
	uint32_t mii_extcapabilities;
	int mii_ticks;
	int mii_anegticks;
	uint32_t mii_media_active;         // the last reported
	uint32_t mii_media_status;
	int mii_model;                     // e1000phy
};

inline constexpr uint32_t MIIF_NOISOLATE = 0x0002, MIIF_IS_FIBER = 0x0020, MIIF_HAVE_GTCR = 0x0040,
			  MIIF_IS_1000X = 0x0080, MIIF_DOPAUSE = 0x0100, MIIF_IS_HPNA = 0x0200,
			  MIIF_FORCEANEG = 0x0400;
inline constexpr int MII_ANEGTICKS = 5, MII_ANEGTICKS_GIGE = 17;

// What a PHY child is told (its ivars).
struct mii_attach_args {
	struct miibus_state *mii_data;
	int mii_phyno;
	uint16_t mii_id1, mii_id2;
	uint32_t mii_capmask;
};

// The bus's own attach arguments: the controller's media callbacks.
struct miibus_ivars {
	int (*ifmedia_upd)(struct ifd_t *);
	void (*ifmedia_sts)(struct ifd_t *, struct ifmediareq *);
};

// Methods of the bus and of its parent.
typedef int miibus_readreg_t(device_t dev, int phy, int reg);
typedef void miibus_writereg_t(device_t dev, int phy, int reg, int val);
typedef void miibus_statchg_t(device_t dev);
typedef void miibus_linkchg_t(device_t dev);
typedef void miibus_mediainit_t(device_t dev);
KOBJ_DECLARE_METHOD(miibus_readreg);
KOBJ_DECLARE_METHOD(miibus_writereg);
KOBJ_DECLARE_METHOD(miibus_statchg);
KOBJ_DECLARE_METHOD(miibus_linkchg);
KOBJ_DECLARE_METHOD(miibus_mediainit);
#define MIIBUS_READREG(dev, phy, reg) KOBJ_CALL(miibus_readreg, dev)(dev, phy, reg)
#define MIIBUS_WRITEREG(dev, phy, reg, val) KOBJ_CALL(miibus_writereg, dev)(dev, phy, reg, val)
#define MIIBUS_STATCHG(dev) KOBJ_CALL(miibus_statchg, dev)(dev)
#define MIIBUS_LINKCHG(dev) KOBJ_CALL(miibus_linkchg, dev)(dev)
#define MIIBUS_MEDIAINIT(dev) KOBJ_CALL(miibus_mediainit, dev)(dev)

inline int PHY_READ(struct mii_phy_state *sc, int reg)
{
	device_t bus = device_get_parent(sc->mii_dev);
	return MIIBUS_READREG(bus, sc->mii_phy, reg) & 0xffff;
}
inline void PHY_WRITE(struct mii_phy_state *sc, int reg, int val)
{
	device_t bus = device_get_parent(sc->mii_dev);
	MIIBUS_WRITEREG(bus, sc->mii_phy, reg, val & 0xffff);
}

// The media word and status the bus's device is set to.
inline uint32_t mii_cur_media(const struct miibus_state *mii)
{
	return mii->mii_media.cur_entry != nullptr ? mii->mii_media.cur_entry->entry_media : IFM_ETHER | IFM_NONE;
}
inline int mii_cur_data(const struct miibus_state *mii)
{
	return mii->mii_media.cur_entry != nullptr ? (int)mii->mii_media.cur_entry->entry_data : 0;
}

// The media table indexes of the entries' data.
enum {
	MII_MEDIA_NONE, MII_MEDIA_10_T, MII_MEDIA_10_T_FDX, MII_MEDIA_100_T4, MII_MEDIA_100_TX, MII_MEDIA_100_TX_FDX,
	MII_MEDIA_1000_X, MII_MEDIA_1000_X_FDX, MII_MEDIA_1000_T, MII_MEDIA_1000_T_FDX, MII_NMEDIA
};
struct mii_media {
	uint16_t mm_bmcr, mm_anar, mm_gtcr;
};
extern const struct mii_media mii_media_table[MII_NMEDIA];

// For the controller's driver.
int mii_phy_probe(device_t dev, device_t *child, int (*upd)(struct ifd_t *),
    void (*sts)(struct ifd_t *, struct ifmediareq *));
int mii_mediachg(struct miibus_state *mii);
void mii_tick(struct miibus_state *mii);
void mii_pollstat(struct miibus_state *mii);
// For loadable drivers.
void mii_down(struct miibus_state *mii);
void mii_reinit_stat(struct miibus_state *mii);
int mii_anar(uint32_t media);
uint32_t mii_media_from_bmcr(int bmcr);
void mii_add_media(struct mii_phy_state *sc);

// For the PHY drivers.
struct mii_phydesc {
	uint32_t mpd_oui;
	uint32_t mpd_model;
	const char *mpd_name;
};
const struct mii_phydesc *mii_phy_match_gen(const struct mii_attach_args *ma, const struct mii_phydesc *table,
    size_t entry_size);
const struct mii_phydesc *mii_phy_match(const struct mii_attach_args *ma, const struct mii_phydesc *table);
int mii_phy_dev_probe(device_t dev, const struct mii_phydesc *table, int result);
void mii_phy_reset(struct mii_phy_state *sc);
int mii_phy_auto(struct mii_phy_state *sc);
void mii_phy_setmedia(struct mii_phy_state *sc);
int mii_phy_tick(struct mii_phy_state *sc);
void mii_phy_update(struct mii_phy_state *sc, int cmd);
void mii_phy_add_media(struct mii_phy_state *sc);
void mii_phy_down(struct mii_phy_state *sc);
int mii_phy_detach(device_t dev);
// Joins the bus as the next instance (attach's common start).
void mii_phy_join(device_t dev, mii_service_t *service);
// Another instance's command: isolates on a media change. True when the
// command was for another instance (the driver then returns 0).
bool mii_phy_other_instance(struct mii_phy_state *sc, struct miibus_state *mii, int cmd);
// The PHY's device is down or has lost its link: no media change.
bool mii_phy_ifd_held(const struct miibus_state *mii);
// The service both generic drivers run: setmedia on a media change, the
// tick's link watch, then their status routine and the bus reports.
int mii_phy_generic_service(struct mii_phy_state *sc, struct miibus_state *mii, int cmd,
    void (*status)(struct mii_phy_state *));
// The generic status up to autonegotiation: validity, link, isolation,
// loopback, fixed media. True when autonegotiation completed and the
// driver still has to decode what was agreed.
bool mii_phy_status_negotiated(struct mii_phy_state *sc);
// Attach as the generic drivers do: join, never isolate, reset (then a
// pause of pause_us), capabilities less strip, extended status, the media
// list printed, the bus's media set up.
void mii_phy_generic_attach(device_t dev, mii_service_t *service, uint32_t strip, int pause_us);
// The PHY's identifiers, when booting verbosely.
void mii_phy_print_ident(device_t dev);

// Every PHY driver's methods: its own probe and attach, the common detach
// and the generic shutdown.
template <device_probe_t *probe, device_attach_t *attach>
inline kobj_method_entry mii_phy_methods[] = {
	KOBJMETHOD(device_probe, probe),
	KOBJMETHOD(device_attach, attach),
	KOBJMETHOD(device_detach, mii_phy_detach),
	KOBJMETHOD(device_shutdown, bus_generic_shutdown),
	KOBJMETHOD_END,
};

// The bus driver, for a controller of another name to register.
extern driver_t miibus_driver;

// Descriptions the bus gives its children.
int miibus_child_pnpinfo_str(device_t bus, device_t child, char *buf, size_t len);
int miibus_child_location_str(device_t bus, device_t child, char *buf, size_t len);

#endif
