#ifndef _NET_IF_VT_H_
#define _NET_IF_VT_H_
// VPN tunnel (vt) devices and units: the tunnel end of a VPN instance on a
// tunnel-services port. The engines switch the instance's traffic through
// the unit's cookies; the kernel keeps the unit, its cookies and rewrite,
// one interface next hop per unit and one discarding next hop per family.
#include "sys/net/nexthop/mnh_list.h"
#include "sys/net/tunnel/if_tunnel.h"

struct rnh_t;

inline constexpr uint8_t VT_ENCAPS = 40;
inline constexpr uint32_t VT_LLADDR_MAX = 64;

struct vt_ifl {
	struct ifl_t ifl;
	struct if_tunnel_data tun;
	struct rnh_t *vt_nh;              // the unit's interface next hop
	uint16_t vt_rewrite[2];           // decapsulation and encapsulation cookies
	uint16_t vt_rewrite_len;          // 4 once both are stored
	uint32_t value;                   // the request's word after its common byte
	uint8_t vt_linkaddr_buf[VT_LLADDR_MAX];
	struct mnh_head vt_mnh;           // multicast next hops over the unit
};

struct vt_ifd {
	struct ifd_t ifd;
	uint16_t pfe_index;
	uint64_t in_drops;                // input frames no unit took
};

static inline struct vt_ifl *vt_unit(struct ifl_t *ifl)
{
	return ifl != nullptr && ifl->ifl_linktype == IFL_LT_VT ? reinterpret_cast<struct vt_ifl *>(ifl) : nullptr;
}

int vpn_tun_ifdconf(struct ifd_t *ifd, int op, uint32_t namelen, const char *name, void *req, struct ifd_t **out);
int vpn_tun_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *arg);
int vpn_tun_iffconfig(struct ifd_t *ifd, struct iff_t *iff, int op, void *arg);
uint32_t vpn_tun_iflinfo(int op, struct ifl_t *ifl, uint8_t *buf, uint32_t room);
// A frame the engines hand up on a unit: VPLS OAM to the VPLS input, a
// frame of the unit's bridging path to Ethernet input; anything else (no
// unit, not taken) is dropped and counted in the device's in_drops.
struct mbuf;
int vpn_tun_iflinput(struct ifl_t *rcv, struct mbuf *m);
// The unit's multicast member list (the device's ifd_mnh_attach) and its
// membership change, which the VPLS route watcher reports.
int vpn_tun_mnh_attach(struct ifl_t *ifl, void *arg, struct rnh_t *new_nh, struct rnh_t *old_nh);
int vpn_tun_report_membership_change(struct ifl_t *ifl, int op);
// A family's information: inet and inet6 name their next hop (5, 2), MPLS
// its label settings, VPLS its hardware-token kind (5, 19) and its TLVs.
inline constexpr uint32_t VT_OBJ_FAMILY = 5, VT_OBJ_FAMILY_NH = 2, VT_OBJ_TOKEN_KIND = 19;
struct iff_info_builder;
int vpn_tun_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b);
// The family's one next hop (type 2 only, else EINVAL): made, kept in the
// family and attached, or the one it has.
int vpn_tun_nh_alloc(struct iff_t *iff, uint32_t index, uint8_t type, uint16_t value, uint32_t flags,
    struct rnh_t **out);
// Mode 2: the two cookies, big-endian, in one static buffer; other modes 0.
int vpn_tun_getrewrite(const struct rnh_t *nh, int mode, const uint8_t **out);

// An error number's text, for the families' logs.
const char *vpn_tun_strerror(int e);
// The VPLS family (50) of a vt unit: it faces a pseudowire (an aux record
// of a virtual-Ethernet kind, the device's MTU); a change always stands.
struct iff_req;
extern const struct iff_procs_t vpls_vt_iffprocs;
int vpls_vt_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, const struct iff_req *req, struct iff_t **out);
// Its next hop (address kind 0 or 7): the pseudowire's that the route
// watcher set (ENOENT, counted, before there is one); a replica's is the
// family's own base next hop, made on first use and discarding. With a
// label request, the label layer's next hop over that base, the request
// flags ORed into it.
int vpls_vt_nhrequest(struct iff_t *iff, uint8_t addr_kind, uint32_t index, const uint8_t *tag, uint16_t flags,
    struct rnh_t **out);
void vpls_vt_nhfree(struct iff_t *iff, struct rnh_t *nh);

#endif
