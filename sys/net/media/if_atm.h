#ifndef _NET_IF_ATM_H_
#define _NET_IF_ATM_H_

// ATM ports: the device record's ATM part, the port driver's operation
// table, the circuits (one node of the port's VPCI tree each, at the same
// time its unit's circuit record), the units and the virtual paths.
//
// Locks: Giant, like the rest of the interface model; the trees and the
// pending-operation queue have no lock of their own.
#include "schema/sdl_info.h"
#include "sys/net/if/if.h"
#include "sys/net/media/atm_sock.h"
#include "sys/net/tree/patricia.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/types.h"

struct vpci_node;
struct atm_vp;

// Link codes of ATM ports.
bool is_atm_link(uint8_t link);

// Unit encapsulations the ATM code tells apart.
inline constexpr uint8_t ATM_ENCAPS_SNAP = 2;          // the default
inline constexpr uint8_t ATM_ENCAPS_NLPID = 3;
inline constexpr uint8_t ATM_ENCAPS_VCMUX = 4;
inline constexpr uint8_t ATM_ENCAPS_NLPID2 = 26;
inline constexpr uint8_t ATM_ENCAPS_PPPOE = 61;
inline constexpr uint8_t ATM_ENCAPS_PPP_VCMUX = 6;
inline constexpr uint8_t ATM_ENCAPS_PPP_LLC = 7;
inline constexpr uint8_t ATM_ENCAPS_CCC_CELL = 32;
inline constexpr uint8_t ATM_ENCAPS_ETHER_LLC = 41;
inline constexpr uint8_t ATM_ENCAPS_VPLS = 53;
inline constexpr uint8_t ATM_ENCAPS_MLPPP = 55;
inline constexpr uint8_t ATM_ENCAPS_VLAN_CCC = 72;

inline constexpr uint32_t ATM_F4ILMI_UNIT = 32767;

// Unit flags read here.
inline constexpr uint32_t ATM_IFL_NOTREADY = 0x0001;
inline constexpr uint32_t ATM_IFL_DOWN = 0x0002;
inline constexpr uint32_t ATM_IFL_CELLS = 0x0008;        // takes cells only
inline constexpr uint32_t ATM_IFL_P2P = 0x0010;
inline constexpr uint32_t ATM_IFL_NOVC = 0x0040;
inline constexpr uint32_t ATM_IFL_CCCDOWN = 0x1000;
inline constexpr uint32_t ATM_IFL_FLAGS = 0xf99fadd6;       // what a master's request may set
inline constexpr uint32_t ATM_IFL_FLAGS_REP = 0xf9ffbddf;   // a replica's

// Circuit flags (ifvc_flags).
inline constexpr uint16_t VC_OPEN_PENDING = 0x0001;
inline constexpr uint16_t VC_UP = 0x0002;
inline constexpr uint16_t VC_INARP = 0x0004;
inline constexpr uint16_t VC_ILMI = 0x0008;
inline constexpr uint16_t VC_OAM = 0x0010;
inline constexpr uint16_t VC_SUBSCRIBED = 0x0020;
inline constexpr uint16_t VC_ALARM_COUNT = 0x0080;
inline constexpr uint16_t VC_MULTIPOINT = 0x0100;
inline constexpr uint16_t VC_COS = 0x0800;
inline constexpr uint16_t VC_TRUNK = 0x1000;
inline constexpr uint16_t VC_COS8 = 0x4000;

inline constexpr uint8_t ATM_F4_CHAN = 4;

// Information flags (vpci_info's first word).
inline constexpr uint32_t VI_INARP = 0x0001;
inline constexpr uint32_t VI_ALARM_COUNT = 0x0004;
inline constexpr uint32_t VI_CR_PATH = 0x0008;
inline constexpr uint32_t VI_COS = 0x0020;
inline constexpr uint32_t VI_TRUNK_A = 0x0400;
inline constexpr uint32_t VI_MARK = 0x0800;
inline constexpr uint32_t VI_TRUNK_B = 0x1000;
inline constexpr uint32_t VI_MODE10 = 0x4000;
inline constexpr uint32_t VI_COS8 = 0x8000;
inline constexpr uint8_t VI_EPD_PRESENT = 0x4;   // in attr3: attr9 holds the EPD threshold

// Port capabilities (aifd_has_cap) and features (aifd_features).
inline constexpr uint32_t ATM_CAP_VP_STATE = 0x01;
inline constexpr uint32_t ATM_CAP_REPL = 0x02;
inline constexpr uint32_t ATM_CAP_EPD = 0x04;
inline constexpr uint32_t ATM_CAP_EXT = 0x10;
inline constexpr uint32_t ATM_CAP_EOA_LLC = 0x20;     // the port writes the bridged LLC header itself
inline constexpr uint32_t ATM_CAP_MODE8 = 0x80;
inline constexpr uint8_t ATM_FEAT_PATHS = 0x02;
inline constexpr uint8_t ATM_FEAT_VCSTATS = 0x20;
inline constexpr uint8_t ATM_FEAT_DRV_XC = 0x40;
inline constexpr uint8_t ATM_FEAT_RESHAPE = 0x80;

// Circuit actions of the driver.
enum : int {
	VPCI_ADD = 1,
	VPCI_DELETE = 2,
	VPCI_CHANGE = 3,
	VPCI_INDEX = 5,
	ATM_SEND_MPT_ADD = 6,
	ATM_SEND_MPT_DELETE = 7,
	VPCI_CRPORT_ADD = 8,
	VPCI_CRPORT_DELETE = 9,
	VPCI_CRPATH_ADD = 10,
	VPCI_CRPATH_DELETE = 11,
	VPCI_RETRY_PATH = 13,
	VPCI_RETRY_PORT = 14,
	VPCI_RETRY_VC = 15,
	VPCI_VLAN_ADD = 19,
	VPCI_VLAN_DELETE = 20,
	VPCI_RETRY_RANGE = 21,
};
inline constexpr int VPCI_ACTION_PENDING = 9999;

// Selectors of aifd_key_from.
inline constexpr int ATM_KEY_FROM_COOKIE = 4;
inline constexpr int ATM_KEY_TO_COOKIE = 17;


inline uint32_t atm_vpi(uint32_t vpci) { return (vpci >> 16) & 0xfff; }
inline uint32_t atm_vci(uint32_t vpci) { return vpci & 0xffff; }

// The circuit information a unit's address carries (160 bytes; the ATM
// options record of the link-level information).
inline constexpr uint32_t VPCI_INFO_LEN = 160;
inline constexpr uint32_t VPCI_SHAPE_LEN = 24;
using vpci_info = vpci_info_rec;
using vpci_shape = vpci_shape_1_rec;
using vpci_oam = vpci_oam_1_rec;
static_assert(sizeof(vpci_shape) == VPCI_SHAPE_LEN);
static_assert(sizeof(vpci_info) == VPCI_INFO_LEN);

// The port driver's operations (the driver is not part of this system;
// the board's stand-in is sys/netpfe/ifmedia/if_pfe_atm.cc). A null optional slot
// is a port without it.
struct atm_drv_ops {
	int (*aifd_user_request)(struct ifd_t *, const void *hdr, struct vpci_node *);
	int (*aifd_oam_list_add)(struct vpci_node *, int, int);
	int (*aifd_f4ilmi_op)(struct ifd_t *, struct ifl_t *, int, void *req, int op);
	int (*aifd_key_from)(struct ifd_t *, struct ifl_t *, struct vpci_node *, const void *in, int selector, void *out);
	int (*aifd_rx_hdr_op)(struct ifd_t *, struct ifl_t *, int, int, int selector, void *out);
	int (*aifd_vc_ready)(struct ifd_t *, int, struct vpci_node *);
	int (*aifd_ifl_query)(struct ifl_t *);
	int (*aifd_has_cap)(struct ifd_t *, uint32_t cap);
	int (*aifd_hdr_len)(struct ifd_t *);
	int (*vpci_action)(struct ifl_t *, struct ifd_t *, uint32_t vpci, uint32_t *cookie,
	    const vpci_info *, struct vpci_node *, int action);
	int (*aifd_ifl_state)(struct ifd_t *, struct ifl_t *, int down);
	int (*aifd_clear_vcindex)(struct ifd_t *, uint16_t index);
	int (*aifd_vc_replicate)(struct ifl_t *, uint32_t value, struct vpci_node *, uint32_t flags);
	// The rewrite operations the families build every link header with.
	int (*aifd_rw_len)(struct ifd_t *);
	int (*aifd_rw_query)(struct ifd_t *, struct ifl_t *, void *a, void *b, int code, int *out);
	int (*aifd_rw_fixup)(struct ifd_t *, struct ifl_t *, int, const void *key, int code, uint8_t *buf);
	int (*aifd_rw_keep_cookie)(struct ifd_t *, struct ifl_t *, int);
	int (*aifd_encap61_ok)(struct ifl_t *);
	// optional
	int (*aifd_vc_ctl)(struct ifl_t *, struct ifd_t *, int, const void *key, void *params, int, int code);
	int (*aifd_mpt_repl_set)(struct ifl_t *, uint32_t value, struct vpci_node *);
};

// Query codes of aifd_rw_query and fixup codes of aifd_rw_fixup.
inline constexpr int ATM_RWQ_OVERHEAD = 1;     // *b: the MTU checks' overhead, adjusted
inline constexpr int ATM_RWQ_EOA_LLC = 2;      // the bridged LLC header written at b, its length in *out
inline constexpr int ATM_RWQ_PAD = 5;          // padding after the VC header in *out
inline constexpr int ATM_RWQ_OVERHEAD_EOA = 8; // as 1, for encapsulation 41 only
inline constexpr int ATM_RWQ_NONE = 45;        // the port has no such thing
inline constexpr int ATM_RWF_REPL_COOKIE = 3;  // the 16-bit replication cookie of the circuit at key
inline constexpr int ATM_RWF_VC = 16;          // complete the rewrite for the unit's circuit
inline constexpr int ATM_VC_CTL_OPEN = 6, ATM_VC_CTL_CLOSE = 7;
inline constexpr int ATM_EOA_LLC_LEN = 10;     // LLC, OUI, PID and the pad of a bridged frame

// The ATM part of a device (ifd_atm, M_DEVBUF).
struct aifd_t {
	struct vpci_node *aifd_tree;      // the VPCI tree; null empty
	uint32_t aifd_availbw;
	uint64_t aifd_subscrbw;
	uint8_t aifd_oam;                 // bit 0: F5 OAM on circuits that ask
	struct patroot aifd_vptree;       // the virtual paths by VPI
	bool aifd_vptree_made;
	const struct atm_drv_ops *ops;
	uint8_t aifd_features;
	uint8_t aifd_vcmode;              // circuit-mode nibble: 1, 2, 4, 8 or 0
	uint8_t aifd_vcmark;              // circuit-marking byte
	uint8_t aifd_cbsize;              // cell-bundle size and timeout of the port
	uint16_t aifd_cbtimeout;
	uint64_t aifd_unknown_proto;
	uint64_t aifd_no_vc;
	void *aifd_drv;                   // the driver's own
};

// The port's answers as the families read them: a port without the
// operation answers as one without the thing it asks for.
inline int aifd_rw_len(struct ifd_t *ifd)
{
	const struct atm_drv_ops *o = ifd != nullptr && ifd->ifd_atm != nullptr ? ifd->ifd_atm->ops : nullptr;
	const int n = o != nullptr && o->aifd_rw_len != nullptr ? o->aifd_rw_len(ifd) : 0;
	return n > 0 ? n : 0;
}
inline int aifd_rw_query(struct ifd_t *ifd, struct ifl_t *ifl, void *a, void *b, int code, int *out)
{
	const struct atm_drv_ops *o = ifd != nullptr && ifd->ifd_atm != nullptr ? ifd->ifd_atm->ops : nullptr;
	return o != nullptr && o->aifd_rw_query != nullptr ? o->aifd_rw_query(ifd, ifl, a, b, code, out)
							 : ATM_RWQ_NONE;
}
inline int aifd_rw_fixup(struct ifd_t *ifd, struct ifl_t *ifl, int z, const void *key, int code, uint8_t *buf)
{
	const struct atm_drv_ops *o = ifd != nullptr && ifd->ifd_atm != nullptr ? ifd->ifd_atm->ops : nullptr;
	return o != nullptr && o->aifd_rw_fixup != nullptr ? o->aifd_rw_fixup(ifd, ifl, z, key, code, buf) : EOPNOTSUPP;
}
inline int aifd_has_cap(struct ifd_t *ifd, uint32_t bit)
{
	const struct atm_drv_ops *o = ifd != nullptr && ifd->ifd_atm != nullptr ? ifd->ifd_atm->ops : nullptr;
	return o != nullptr && o->aifd_has_cap != nullptr ? o->aifd_has_cap(ifd, bit) : 0;
}

// A circuit (M_RNODE, zero-filled).
struct vpci_node {
	struct ifvc_t dn_vc;              // first; ifvc_num the circuit index, ifvc_vcdlci the VPCI
	struct ifl_t *dn_ifl;
	uint32_t dn_cookie;               // network order
	uint32_t dn_downtime, dn_downsince;
	uint8_t dn_bit;                   // tested key bit; 255 the first node
	uint16_t dn_refcnt;
	struct vpci_node *dn_left, *dn_right;
	uint32_t dn_key;
	uint32_t dn_subscr;
	uint16_t dn_vcindex;
	uint8_t vn_chan_flag;
	uint8_t dn_txhdr_len;
	uint32_t dn_hdr2;
	void *vn_nh, *vn_nh6;
	vpci_info *dn_info;        // the circuit's copy, M_DEVBUF, or null
	void *oam;                        // OAM record; null (no OAM here)
	uint8_t dn_oam_stats[56];
	uint32_t dn_arp_stats[12];
	uint8_t dn_fwd8[2][8];
	struct vpci_node *dn_vpnext;      // next circuit of the path
	void *dn_mpt;                     // its multipoint record while the engines are told, or null
	struct atm_pending *dn_pending;
	uint8_t dn_fwd24[2][24];
};

// An ATM unit (M_IFLOGICAL).
inline constexpr uint32_t ATM_SDL_LEN = 176;
inline constexpr uint32_t ATM_AUX_LEN = 108;
struct atm_ifl {
	struct ifl_t ifl;                 // first
	uint32_t cookie;                  // given to the driver with the unit's circuit
	uint32_t chan_handle;             // finds the unit's circuit later
	uint16_t upvcs;
	uint8_t rwlen;
	uint8_t vc_kind;                  // 0 circuit, 1 cell-relay path, 2 cell-relay circuit, 3/5 trunks, 4 port, 6 VLAN
	uint8_t vc_mode;
	uint8_t cb_size;
	uint16_t cb_timeout;
	uint8_t unit_byte;
	uint32_t value;
	uint32_t linkparm[2];
	void *aux;                        // ATM_AUX_LEN bytes
	uint8_t *sdl;                     // the unit's address copy, ATM_SDL_LEN bytes, or null
	struct atm_tunnel_rec *tunnel;    // the PPP support's, while it tunnels the unit; not freed here
};
inline struct atm_ifl *atm_unit(struct ifl_t *ifl) { return reinterpret_cast<struct atm_ifl *>(ifl); }

// Input from a port: frames and cells (consumed; 0, ENETDOWN without a
// usable circuit or unit, EPROTONOSUPPORT for encapsulations that take
// none, ENOBUFS for a full queue, or the family's answer). ILMI cells
// wait on atm_ilmi_q for software interrupt 10, whose service hands them
// to the ATM sockets through the hook.
inline constexpr int ATM_KEY_FROM_CELLFLAG = 7;
inline constexpr int ATM_RXHDR_BRIDGED = 5;
inline constexpr int ATM_RXHDR_MAX = 64;          // the longest driver header taken
inline constexpr uint32_t ATM_ILMI_Q_PACKETS = 100, ATM_ILMI_Q_BYTES = 51200;
inline constexpr uint8_t AF_PPPOE_FAMILY = 69;
int atm_input(struct ifd_t *ifd, struct mbuf *m);
void atm_intr(struct mbuf *);
// The inet (2) and inet6 (28) families of a point-to-point unit with a
// routed encapsulation (sys/netinet/in_atm.cc, sys/netinet6/in6_atm.cc):
// op 1 add, 2 change, 3 delete; EOPNOTSUPP for the units they do not serve.
int in_atm_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg);
int in6_atm_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg);
// The multilink PPP family of a member link (sys/netinet/in_sppp_ml.cc).
int ml_atm_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg);
// Inverse ATM ARP counters of a circuit (dn_arp_stats).
enum {
	ATM_ARP_ACCEPTED = 0,
	ATM_ARP_REPLIES = 1,
	ATM_ARP_OFF = 2,
	ATM_ARP_NOT_REQUEST = 3,
	ATM_ARP_NO_INET = 4,
	ATM_ARP_SHORT = 5,
	ATM_ARP_BAD_TYPE = 6,
	ATM_ARP_BAD_PLEN = 7,
	ATM_ARP_NOBUFS = 9,
	ATM_ARP_LAST_REPLY = 10,
	ATM_ARP_LAST_RX = 11,
};
// An Inverse ATM ARP request at its LLC/SNAP header, answered on its
// circuit; the frame is always consumed.
void atm_arp(struct mbuf *m, struct ifl_t *ifl, struct vpci_node *vc, uint32_t ifl_index);
void atm_incr_local_output_stats(struct ifl_t *ifl, uint32_t cookie, int32_t bytes, int32_t packets);
// The MPLS family of ATM units and the label next hops over their inet
// families' next hops, filled by the label layer at start-up; null: the
// family is refused (EOPNOTSUPP) and so are label requests.
struct atm_tag_hooks {
	int (*iffconfig)(struct ifl_t *ifl, struct iff_t *iff, int op, void *arg);
	int (*nhresolve)(struct iff_t *iff, void *args, uint32_t v);
	int (*nhrequest)(struct rnh_t *ip, const uint8_t *tag, struct rnh_t **out);
	void (*nhfree)(struct rnh_t *nh);
	// those made over a family that goes
	void (*nhdelete)(struct iff_t *iff);
	// fn on every label next hop made over the next hop of this index
	void (*walk)(uint32_t index, void (*fn)(struct rnh_t *), bool del);
	// a label next hop's rewrite rebuilt from the next hop under it: 0, or
	// -1 when it cannot be
	int (*rw_update)(struct rnh_t *lnh);
};
extern struct atm_tag_hooks atm_tag_hooks;
// The VPLS family (50), sys/netbridge.
struct atm_vpls_hooks {
	int (*iffconfig)(struct ifl_t *ifl, struct iff_t *iff, int op, void *arg);
};
extern struct atm_vpls_hooks atm_vpls_hooks;
// The ISO family (7), sys/netiso: its configuration, and the PDUs an LLC
// unit receives (the LLC header still in front; consumed).
inline constexpr uint8_t ATM_AF_ISO = 7;
struct atm_iso_hooks {
	int (*iffconfig)(struct ifl_t *ifl, struct iff_t *iff, int op, void *arg);
	int (*input)(struct mbuf *m);
};
extern struct atm_iso_hooks atm_iso_hooks;
extern struct ifqueue atm_ilmi_q;
extern int atm_max_intr_pkts;
extern void (*atm_ilmi_deliver_hook)(struct ifd_t *ifd, struct mbuf *m, uint32_t vpci, uint32_t selector);

// ATM sockets (family AF_ATM, one raw protocol); the daemon's request in
// sys/net/media/atm_sock.h.
inline constexpr uint32_t ATM_SOCK_SPACE = 1024;
inline constexpr int ATM_SOCK_TXHDR_MAX = 64;
inline constexpr uint32_t ATM_ILMI_VPCI = 16;      // VPI 0, VCI 16
struct socket;
struct atmsocb {
	struct atmsocb *next;
	struct atmsocb **prevp;
	struct socket *so;
	uint32_t selector;            // of the last request sent
	int32_t owner;                // the creating process
	uint32_t vpci;                // of the last request sent
};
extern struct atmsocb *atmsocb_list;
extern uint32_t atm_sendspace, atm_recvspace;
extern struct pr_usrreqs atm_usrreqs;
// To the first socket whose last request named the circuit and selector
// (any socket for ILMI's circuit); consumed. A full receive buffer drops.
void atm_usr_response(struct ifd_t *ifd, struct mbuf *m, uint32_t vpci, uint32_t selector);
// The port's answer to a rate block (the driver's own, passed through).
inline constexpr int ATM_CHECK_RATES = 23;
int atm_check_rates(struct ifd_t *ifd, const void *rates);
// The first four octets of a cell header of the unit's circuit (a trunk's
// number on trunks, the VCI range on VLAN cross-connect units).
uint32_t atm_get_hdr(struct ifl_t *ifl, const vpci_info *info, uint32_t vpi, uint32_t vci, uint32_t pti,
    uint32_t clp);
// OAM's loopback answers, the circuit given by the input path's key.
void atm_usr_oam_response(struct ifd_t *ifd, struct mbuf *m, uint32_t key, uint8_t tag);

// Made once per device (0 or 12); freed with it.
int atm_alloc_ifd_state(struct ifd_t *ifd, const struct atm_drv_ops *ops);
void atm_free_ifd_state(struct ifd_t *ifd);

// The VPCI tree.
struct ifl_t *atm_vpci_find(struct ifd_t *ifd, uint32_t cookie, uint32_t *cookie_out, struct vpci_node **vc,
    int want_vc);
struct vpci_node *vpci_node_from_vpci_tree(struct ifl_t *ifl, uint32_t cookie);
uint32_t atm_cookie_from_key(struct ifd_t *ifd, uint32_t key);
int atm_add_vci_to_ifd(struct vpci_node *n, struct ifl_t *ifl, uint32_t vpci, const uint32_t *cookie);
struct vpci_node *atm_delete_vci_from_ifd(struct ifl_t *ifl, uint32_t cookie);
void atm_vpci_walk(void);
extern struct ifd_t *atm_walk_ifd;
uint32_t atm_timestamp(void);

// Circuits (vpci in network order where a request gives it).
int atm_vpci_add(struct ifl_t *ifl, struct vpci_node **out, uint32_t vpci, uint32_t *cookie,
    const vpci_info *info);
int atm_vpci_info_change(struct ifl_t *ifl, uint32_t cookie, uint32_t vpci, const vpci_info *info);
void atm_vpci_delete(struct ifl_t *ifl, uint32_t cookie);
void atm_copy_vci_info(const vpci_info *nw, vpci_info *stored);
void atm_set_ifvc_state(struct ifd_t *ifd, uint32_t vpi, struct vpci_node *vc, uint32_t vpci);
int atm_vcconfig(struct ifl_t *ifl, struct vpci_node *vc, int op, const uint16_t *flags);
int atm_config_action(struct ifl_t *ifl, struct vpci_node **out, uint32_t vpci, uint32_t *cookie,
    const vpci_info *info, int action);
void atm_vpci_reconfigure_shaping(struct ifd_t *ifd);
// The internal unit 32767: the ILMI circuit (VPI 0, VCI 16, from the
// unit's address, opened while its information carries flag 0x0002) and
// the F4 circuits of the port's paths. The port driver's aifd_f4ilmi_op:
// op 1 adds the unit (req: the ifl_config_arg, the unit in its result), 2
// deletes it, 3 changes it (req: the ifl_req); other ops 0.
int atm_f4ilmi_ifl_action(struct ifd_t *ifd, struct ifl_t *ifl, int, void *req, int op);
int atm_f4ilmi_ifl_delete(struct ifd_t *ifd, struct ifl_t *ifl, void *req);
// 0 opened (or nothing to open), 1 no circuit address, else the error.
int atm_ilmivc_add(struct ifl_t *ifl);
int atm_ilmivc_delete(struct ifl_t *ifl);
inline constexpr uint32_t VI_ILMI = 0x0002;
// Cell-relay ports and paths and VLAN cross-connect circuits: the driver's
// action, then (on ports with ATM_FEAT_DRV_XC, and always for VLAN) the
// node the driver entered finished or torn down. The cell-relay forms
// answer -1 for a missing driver, node or information.
int atm_crport_add(struct ifl_t *ifl, uint32_t *cookie);
int atm_crport_delete(struct ifl_t *ifl, uint32_t *cookie);
int atm_crvpi_add(struct ifl_t *ifl, struct vpci_node **out, uint32_t vpci, uint32_t *cookie, const vpci_info *info);
int atm_crvpi_delete(struct ifl_t *ifl, uint32_t vpci, uint32_t *cookie);
int atm_vlan_vci_ccc_ifl_add(struct ifl_t *ifl, struct vpci_node **out, uint32_t vpci, uint32_t *cookie,
    const vpci_info *info);
int atm_vlan_vci_ccc_ifl_delete(struct ifl_t *ifl, uint32_t vpci, uint32_t *cookie);
// Releases the OAM record, the information copy, the pending record and
// the node.
void if_free_vpci_node(struct vpci_node *vc);

// The device's circuit hooks: VPCI to circuit index (ifd_vcmap), a read
// or clear (ifd_vcconfig), a message's ATM members (ifd_vcstats).
int atm_vcmap(struct ifl_t *ifl, uint32_t kind, int32_t *selector, int op, void *arg);
int atm_vcget(struct ifl_t *ifl, int op, struct ifvc_t *vc, uint32_t kind);
void atm_vcinfo_fill(struct ifd_t *ifd, struct ifvc_t *vc, void *msg, uint8_t detail, struct mbuf **chain);

// Pending opens and delayed index release. A circuit's pending record:
struct atm_pending {
	struct vpci_node *next;
	struct vpci_node **prevp;          // the link that points here; null while not queued
	uint32_t expiry;                   // tenths of a second of uptime
	uint8_t retries;
};
int atm_add_to_pending_op_queue(struct vpci_node *vc);
void atm_rem_from_pending_op_queue(struct vpci_node *vc);
void atm_pending_ops_timer(void *);
int atm_delayed_clear_vcindex(struct ifl_t *ifl, uint16_t index);
void if_msg_ifl_atm_ioctl_alldone(uint16_t dev_index, uint8_t action, uint16_t index);
struct atm_pending_stats {
	uint32_t size, high_water, retries, giveups;
	uint32_t timer_expiry;
};
struct atm_pending_stats atm_pending_op_stats(void);
extern int atm_issu_state;           // the upgrade state the queue reads

// Units and families.
int atm_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *arg);
int atm_iffconfig(struct ifd_t *ifd, struct iff_t *iff, int op, void *arg);
void atm_ifl_update_sdl_epd(struct ifl_t *ifl);
bool atm_ifl_is_ccc_tcc_vpls(const struct ifl_t *ifl);
// The cross-connect families (40, 47) of ATM units and their units' input,
// filled by sys/netccc at start-up; null: refused (EOPNOTSUPP), dropped.
struct atm_ccc_hooks {
	int (*iffconfig)(struct ifl_t *ifl, struct iff_t *iff, int op, void *arg);
	int (*input)(struct ifl_t *ifl, struct mbuf *m);
};
extern struct atm_ccc_hooks atm_ccc_hooks;
// A cross-connect-down report (set) or its clearing for the circuit of a
// cross-connect unit: the circuit's flag and the unit's IFF_CCCDOWN moved
// and reported; on the way down the circuit goes to OAM (its alarm cells
// tell the far end).
void atm_ifl_ccc_status_change(struct ifd_t *ifd, struct ifl_t *ifl, bool set);
// Containers of ATM links: the bundle code (sys/netpfe) fills the hooks
// at start-up. A member unit whose first family is the container link
// (59, or 46) stands for its parent unit in the container; the container
// unit forwards over its up member, paired with the other member.
inline constexpr uint8_t ATM_AF_CONT = 59, ATM_AF_CONT_B = 46;
struct atm_cont_hooks {
	// the container-link families of a member unit (EOPNOTSUPP when null)
	int (*iffconfig)(struct ifl_t *ifl, struct iff_t *iff, int op, void *arg);
	// the bundle unit a member unit stands for, or null
	struct ifl_t *(*parent)(struct ifl_t *member);
	// the up member and its unit of the same number; any other device
	// gives itself
	void (*get_up)(struct ifd_t *ifd, struct ifl_t *ifl, struct ifd_t **out_ifd, struct ifl_t **out_ifl);
	// the other member of the pair, none when there is no other
	void (*get_paired)(struct ifd_t *bundle, struct ifl_t *unit, struct ifd_t *excl_ifd, struct ifl_t *excl_ifl,
	    struct ifd_t **out_ifd, struct ifl_t **out_ifl);
	// the multipoint circuits of a parent family before and after a member
	// unit's link change (filled by the families that keep them)
	int (*mpt_pre_op)(struct iff_t *iff, struct ifl_t *member, int op);
	int (*mpt_post_op)(struct iff_t *iff, struct ifl_t *member, int op);
	int (*mpt6_pre_op)(struct iff_t *iff, struct ifl_t *member, int op);
	int (*mpt6_post_op)(struct iff_t *iff, struct ifl_t *member, int op);
	// the parent unit's copy of its up member's circuit (null: none kept)
	struct atm_parent_rw *(*parent_rw)(struct ifl_t *parent);
	// a member's link index in its bundle (null: the bundle code gives none)
	uint8_t (*link_index)(struct ifd_t *bundle, struct ifd_t *member);
};
struct atm_parent_rw {
	uint32_t cookie;
	uint32_t chan_handle;    // 0 while the up member's unit has none to give
};
// What a parent family's change slot hears when its up member changed:
// the change bits (8 on a bridged-like parent) and the link kind (the
// parent's encapsulation 41 or 53, else its port's link code; 32767 for
// the internal unit); the slot's value is 2.
struct atm_parent_change_args {
	struct iffp_ifchange_args base;
	uint32_t link;
};
extern struct atm_cont_hooks atm_cont_hooks;
bool atm_is_container_ifd(const struct ifd_t *ifd);
// Whether the unit is a container-link member (its first family 59 or 46).
bool atm_ifl_is_cont_link(const struct ifl_t *ifl);
// Before and after the container code binds a member unit to its parent
// (op 1) or releases it (op 3): the last family result, or 0.
int if_atm_agg_link_pre_op(struct ifl_t *ifl, int op);
int if_atm_agg_link_post_op(struct ifl_t *ifl, int op);
// The parent unit's families take the rewrite data of the up member.
void if_pfe_atm_update_parent_rewrite_data(struct ifl_t *ifl);
// A configured OAM circuit goes to the port's OAM list.
void if_atm_add_to_oam_list(struct ifd_t *ifd, struct vpci_node *vc);
// PPP units carried in a tunnel (encapsulations 6, 7 and 55): the record
// the PPP support hangs on the unit (atm_ifl's tunnel), the state it is
// read into, and the PPP support's tunnel-mode hook.
struct atm_tunnel_rec {
	uint32_t a;
	uint16_t b[3];
	uint32_t c;
	uint16_t d[3];
};
struct atm_tunnel_state {
	uint8_t tunneled;
	uint32_t a;
	uint16_t b[3];
	uint32_t c;
	uint16_t d[3];
};
using atm_tunnel_update_fn = void (*)(struct ifl_t *ifl, int mode);
extern atm_tunnel_update_fn atm_update_tunnel_mode_func;
void if_set_atm_tunnel_update_func(atm_tunnel_update_fn fn);
void atm_get_tunnel_state(struct ifl_t *ifl, struct atm_tunnel_state *out);
int atm_is_ifl_tunneled(struct ifl_t *ifl);
// The device's families taken down or up on the forwarding side (its flag
// 0x2): each unit to the port's driver, then the device changed.
inline constexpr uint32_t ATM_IFD_IFFDOWN = 0x2;
inline constexpr uint32_t ATM_IFD_CHANGE_FLAGS = 0x2;
void if_pfe_atm_ifd_iffdown(struct ifd_t *ifd);

// Virtual paths (the path's VPI 4096 is a pseudo path).
inline constexpr uint16_t ATMVP_PSEUDO = 4096;
inline constexpr uint16_t VP_UP = 0x0001;
inline constexpr uint16_t VP_OAM = 0x0002;
inline constexpr uint16_t VP_SHAPED = 0x0004;
inline constexpr uint16_t VP_PASSIVE_OAM = 0x0010;
inline constexpr uint16_t VP_NO_F4_A = 0x0020;
inline constexpr uint16_t VP_NO_F4_B = 0x0040;
inline constexpr uint16_t VP_NO_F4 = 0x0080;
struct atm_vp {
	struct ifvp_t vp;                 // first: the common path record
	struct patnode node;
	uint8_t key[2];                   // the VPI, big-endian
	uint16_t vpi;
	uint16_t flags;
	uint32_t vcicnt;
	uint32_t f4_present;
	struct vpci_node *f4vc;
	vpci_oam *oam;             // while VP_OAM or VP_PASSIVE_OAM
	uint8_t *shape;                   // VPCI_SHAPE_LEN bytes while VP_SHAPED
	void *stats[4];
	struct vpci_node *avpi_vcilist;
};
struct atm_vp_config {
	uint16_t vpi;
	uint16_t flags;
	const void *shape;
	const void *oam;
};
int atm_vpconfig(struct ifd_t *ifd, int op, const struct atm_vp_config *cfg, struct atm_vp **out);
int atmvp_request(struct ifd_t *ifd, int op, uint32_t vpi, int flag, struct atm_vp **out);
int atm_vpinfo(struct ifd_t *ifd, struct ifvp_t **out, void *arg, int op, int32_t selector, int *count,
    int *error);
void atm_vpstats(struct ifd_t *ifd, struct ifvp_t *vp, void *msg, uint16_t selector);
struct atm_vp *atmvp_find(struct ifd_t *ifd, uint32_t vpi);
struct atm_vp *atmvp_get(struct ifd_t *ifd, uint16_t vpi);
struct atm_vp *atmvp_getnext(struct ifd_t *ifd, uint32_t vpi);
struct atm_vp *atmvp_findnext(struct ifd_t *ifd, struct atm_vp *vp);
void atmvp_walk(struct ifd_t *ifd, void (*fn)(void *, struct atm_vp *), void *arg);
int atmvp_add_vc(struct ifd_t *ifd, struct vpci_node *vc);
int atmvp_delete_vc(struct ifd_t *ifd, struct vpci_node *vc);
struct vpci_node *atmvp_findvci(struct ifd_t *ifd, uint32_t vpci);
int atm_add_f4_vci(struct ifd_t *ifd, struct ifl_t *ifl, struct atm_vp *vp);
int atm_change_f4_vci(struct ifd_t *ifd, struct ifl_t *ifl, struct atm_vp *vp);
void atm_delete_f4_vci(struct ifd_t *ifd, struct ifl_t *ifl, struct atm_vp *vp);
// Every path of the device goes (the device is being deleted).
void atmvp_delete_all(struct ifd_t *ifd);
// Whether the device has any virtual path.
bool atmvp_any(struct ifd_t *ifd);

// The ATM socket family's counted maps (the caller holds the root, null
// while empty): the key's value or 0; insert 0 for a new key, the count
// before the raise for the same pair again, EADDRINUSE for another value,
// ERANGE at 255 references, ENOMEM; delete drops one reference.
struct patroot;
uint32_t atm_map_find(struct patroot *root, uint32_t key);
int atm_map_insert(struct patroot **rootp, uint32_t key, uint32_t value);
void atm_map_delete(struct patroot **rootp, uint32_t key);

#endif
