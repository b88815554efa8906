// The family's records shared inside sys/netiso: local next hops, the ISO
// part of route tables, and the entry points of CLNP input and output.
#pragma once

#include "sys/net/if/if_family.h"
#include "sys/net/media/if_uppp_fam.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/netiso/iso.h"

struct rtb;
struct socket;
struct thread;
struct ifa_t;

inline constexpr uint8_t RNH_ISO_LOCAL = 8;
inline constexpr int IFA_NH_LOCAL_ISO = 1;   // the address's local next hop
inline constexpr int ISO_IFREQ_NAMELEN = 60;

// A local next hop: its address (one zero transport selector behind it),
// its address-list entry in the table's local family, its references.
struct iso_nhlocal_t {
	struct rnh_t lnh;
	struct iso_sockaddr lnh_siso;
	struct ifa_t *lnh_ifa;
	uint32_t lnh_refs;
};

// The ISO part of a table: the primary-address record, the primary
// address, whether that lies on the loopback.
struct iso_rtb_ctx {
	struct iso_sockaddr rec;
	struct ifa_t *primary;
	bool on_lo;
};

int clnp_input(struct rnh_t *nh, void *m, int flags);
int iso_getnh(struct rtb *rtb, uint8_t type, uint32_t index, uint16_t tid, struct rnh_t **out);
int iso_ifarequest(struct iff_t *iff, void *arg, uint32_t op);
int iso_rtrequest(struct iff_t *iff, void *arg, uint32_t op);
int iso_mfilter(struct iff_t *iff, void *arg, uint32_t op);
// The next-hop slots of media without neighbour next hops (ATM, FDDI):
// no next hop to give; one reference of a local next hop released.
int iso_nhrequest(struct iff_t *iff, void *arg, uint32_t);
int iso_nhfree(struct iff_t *iff, void *nh, uint32_t);
void iso_ifaddrchange(struct iff_t *iff);
int iso_iffchange(struct iff_t *iff, uint32_t mtu, uint64_t flags);
// The tail of a point-to-point medium's family change: the filters, then
// the MTU and flags set and told when anything changed; and the record's
// release with its filters.
struct iffilter_rec;
int iso_media_change(struct iff_t *iff, uint32_t mtu, uint64_t flags, const struct iffilter_rec *filters,
    uint32_t indicator);
void iso_media_free(struct iff_t *f);
// The family configuration of a point-to-point medium whose PPP kinds the
// user-space support negotiates: its own steps; the family waits down
// until OSINLCP opens and is not deleted while it has addresses.
constexpr struct uppp_fam_ops iso_media_ops(bool (*ppp_unit)(struct ifl_t *),
    int (*add_check)(struct ifl_t *, const struct iff_req *), const struct iff_procs_t *(*procs)(struct ifl_t *),
    void (*add_mtu)(struct iff_t *, struct ifl_t *, uint32_t),
    int (*change)(struct ifl_t *, struct iff_t *, const struct iff_req *, const struct iffilter_rec *, uint32_t),
    void (*release)(struct iff_t *))
{
	struct uppp_fam_ops o = {};
	o.af = AF_ISO_FAMILY;
	o.starts_down = true;
	o.delete_needs_no_addrs = true;
	o.ppp_unit = ppp_unit;
	o.add_check = add_check;
	o.procs = procs;
	o.add_flags = iff_flags_settable;
	o.add_mtu = add_mtu;
	o.change = change;
	o.release = release;
	o.free = iso_media_free;
	return o;
}
void iso_rtb_init(void);
const struct iso_nsap *iso_ifa_addr(const struct ifa_t *ifa);
// The table's primary address; a static one-byte zero address when it has
// no record; length 0 when its primary went.
const struct iso_nsap *iso_primary(struct rtb *rtb);
// The table for a packet (its unit), a table id, a socket's bound table,
// the socket's logical router, else router 0's default.
struct rtb *iso_rtb_lookup(uint32_t ifl_index, uint16_t tid, uint16_t bound_tid, const struct socket *so);
int iso_control(struct socket *so, uint32_t cmd, char *data, struct ifl_t *ifl, struct thread *td);

struct sockopt;
int rclnp_ctloutput(struct socket *so, struct sockopt *sopt);
void rclnp_init(void);
void iso_gre_init(void);
// The family on PPP and Cisco HDLC units and the hand-off of their input.
void iso_sppp_init(void);
// The family on Frame Relay units.
void iso_fr_init(void);
// The family on point-to-point ATM units and the PDUs of their LLC form.
extern const struct iff_procs_t iso_atm_linkprocs;
int iso_atm_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *arg);
void iso_atm_init(void);
// The family on label-switched interface units (a record, no slots).
extern const struct iff_procs_t iso_lsi_linkprocs;
int iso_lsi_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *arg);
void iso_lsi_init(void);

// The unit's one ISO next hop for a request, or, with a label request, a
// label next hop over it; their free and their release with the family.
struct in_tun_ops;
int iso_unit_nhrequest(struct iff_t *iff, void *args, const struct in_tun_ops *ops);
int iso_unit_nhfree(struct iff_t *iff, void *nh, uint32_t);
void iso_unit_release(struct iff_t *iff);
