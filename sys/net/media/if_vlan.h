#ifndef _NET_IF_VLAN_H_
#define _NET_IF_VLAN_H_

// The routed interfaces of the bridge's VLANs and the management Ethernet:
// - VLAN devices ("vlan", "vme" and "wsrv"), made by routing-socket
//   requests: each unit of a "vlan" device is the layer-3 unit of one VLAN,
//   takes the frames the bridge hands it with their VLAN index and sends
//   into the VLAN's bridge table;
// - the management Ethernet device ("me0"), an Ethernet port whose extra
//   units carry one 802.1ad service tag.
//
// Locks: none of its own; configuration runs under the interface model's
// serialisation, the receive and send paths in the caller's context.
#include "sys/sys/types.h"

struct ifd_t;
struct ifl_t;
struct mbuf;
struct ether_dev;
struct i802_filter;
struct iff_info_builder;

inline constexpr uint16_t IFDP_VLAN = 106;
inline constexpr uint8_t VLAN_DEV_KIND = 33;
inline constexpr uint8_t VME_DEV_KIND = 34;
inline constexpr uint8_t VLAN_MEDIA_TYPE = 71;
inline constexpr uint8_t VME_MEDIA_TYPE = 72;
inline constexpr uint32_t VLAN_MTU_DEFAULT = 0x5EE;
inline constexpr uint8_t VLAN_HDR_LEN = 18;
inline constexpr uint32_t VLAN_NAME_MAX = 59;
inline constexpr uint16_t ETHERTYPE_QINQ = 0x88A8;
// The VLAN a captive-portal unit's frame goes into (16 bits).
inline constexpr int PACKET_TAG_CAPTIVE_VIDX = 76;

// The VLAN device's debug switch (the driver context's flag word, bit 0).
inline constexpr uint32_t VLAN_DRV_DEBUG = 0x1;

// Device feature flags (ifd_feat_flags) of VLAN devices: their units'
// 802 filter lists are their own.
inline constexpr uint8_t VLAN_FEAT_UNIT_FILTERS = 0x8;

struct vlan_drv_ctx {
	uint32_t flags;                    // VLAN_DRV_DEBUG
	uint8_t info[40];                  // the device-information item's bytes
};

struct vlan_ifl_counters {
	uint64_t ipackets, ibytes, imcasts;
	uint64_t opackets, obytes;
};

// The engines' filter module, which brings a unit's list into line with
// its source (item 221) and destination (item 222) filter items; filled by
// that module, empty slots refuse the items (EOPNOTSUPP).
struct mfilter_request;
struct i802_filter_entry;
struct vlan_filter_ops {
	int (*sa_proc)(struct i802_filter *list, const void *item,
	    int (*hook)(void *, struct mfilter_request *, struct i802_filter_entry *), void *hook_arg);
	int (*ea_proc)(struct i802_filter *list, const void *item,
	    int (*hook)(void *, struct mfilter_request *, struct i802_filter_entry *), void *hook_arg);
	uint32_t sa_item_len, ea_item_len;   // the decoded records' sizes
	// Item 222 of a unit's information, its list as it stands.
	int (*ea_item)(const struct i802_filter *list, struct iff_info_builder *b);
};
extern struct vlan_filter_ops vlan_filter_hooks;
// The unit information of VLAN devices (ifd_iflitems): the unit's ARP
// options first (their error is returned), then its filter list as item
// 222 and the captive-portal mark as item 294; 0 or ENOMEM.
int vlan_iflinfo(int op, struct ifl_t *ifl, struct iff_info_builder *b);
// A family's information: ARP's for inet, the label layer's for mpls,
// nothing for the others.
struct iff_t;
int vlan_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b);
// A device change the units hear of: with change bit 0x8 (a new station
// address) each unit's own list takes the new address and drops the old,
// and its families' change procedures run.
struct vlan_ifchange_rec {
	uint32_t changes;
	uint8_t new_mac[6], old_mac[6];
};
void vlan_ifchange(struct ifd_t *ifd, const struct vlan_ifchange_rec *c);
void vlan_do_ifchange(const struct vlan_ifchange_rec *c, struct ifl_t *ifl);

// The forwarding-engine layer's part of VLAN devices, taken by each device
// as it attaches: its device information and its units' statistics. Empty
// slots: none.
struct ifd_devinfo_req;
struct ifallstats;
struct vlan_pfe_ops {
	int (*devinfo)(struct ifd_t *, struct ifd_devinfo_req *);
	int (*statsop)(struct ifd_t *, int op, struct ifl_t *, uint8_t kind, struct ifallstats *);
	// The units' MAC filters: each change of a unit's list, a unit's part
	// of a peer update, an entry let go with its unit.
	int (*mfilter)(struct ifd_t *, struct mfilter_request *, struct i802_filter_entry *);
	int (*ifl_update)(struct ifl_t *, void *peer, int op);
	void (*filter_free)(struct i802_filter_entry *);
};
extern struct vlan_pfe_ops vlan_pfe_hooks;

// Device configuration: op IFR_ADD makes a device from the request (its
// name one of the three prefixes); IFR_CHANGE and IFR_DELETE act on ifd.
int vlan_ifdconf(struct ifd_t *ifd, int op, uint32_t namelen, const char *name, void *req, struct ifd_t **out);
int vlan_ifdconfig(struct ifd_t *ifd, int op, void *req);
int vlan_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *arg);
void vlan_initialize(void);
// The module event: load (0) registers the device types, unload (1) is
// refused, others EOPNOTSUPP.
struct module;
int if_vlan_modevent(struct module *mod, int event, void *arg);

bool vlan_is_vlan_ifd(const struct ifd_t *ifd);
bool vlan_is_vlan_ifl(const struct ifl_t *ifl);
// The unit's VLAN index (0: none) and hardware token.
uint16_t vlan_ifl_vidx(const struct ifl_t *ifl);
uint32_t vlan_ifl_hwtoken(const struct ifl_t *ifl);
struct vlan_drv_ctx *vlan_drv_of(struct ifd_t *ifd);
const struct vlan_ifl_counters *vlan_ifl_counters_of(const struct ifl_t *ifl);
// The unit's own 802 filter list, null for units of other devices.
struct i802_filter *vlan_ifl_filter(struct ifl_t *ifl);

// A VLAN names a unit its layer-3 unit (op 1, 2) or lets it go (3).
int vlan_ifl_vlanop(int op, uint32_t ifl_index, uint16_t vidx);
int vlan_ifl_tagop(int op, uint32_t ifl_index, uint16_t tag);

// A bridged frame (raw header in place, its VLAN index recorded, received
// on the port unit its receive index names) for a VLAN device; consumed.
void vlan_input(struct ifd_t *ifd, struct mbuf *m);
int vlan_services_input(struct ifd_t *ifd, struct mbuf *m);
// A frame of a VLAN unit (header in place, its output unit in fwdidx)
// into the VLAN; consumed.
int vlan_ifoutput(struct ifd_t *ifd, struct mbuf *m);
// The link header of a frame: 14, 18 with one 802.1Q tag, 22 with two.
int es_get_l2len(const struct mbuf *m);

// ---- management Ethernet ----

// Makes ifd the management Ethernet device with ed as its link record
// (and its plain unit 0); 0 or an errno.
int me_ifattach(struct ifd_t *ifd, struct ether_dev *ed);
int me_ether_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *arg);
// A frame received on the device (header in place); consumed.
void me_ether_input(struct ifd_t *ifd, struct mbuf *m);
// Removes the 802.1ad tag of an 18-byte header: 0 or ENOBUFS (m gone).
int me_strip_vhdr(struct mbuf **mp);
// Tags a frame leaving a tagged management unit: 0, or -1 without a
// buffer (*mp then null); frames of other units are left alone.
int me_if_process(struct ifd_t *ifd, struct mbuf **mp);
// The device's untagged unit, null when none.
struct ifl_t *me_untagged_ifl(struct ifd_t *ifd);

#endif
