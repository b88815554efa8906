#ifndef _NET_IF_TUNSUBR_H_
#define _NET_IF_TUNSUBR_H_
// What the point-to-point tunnel kinds (GRE, IP-IP) do alike at the
// device and unit level: the device add from a PIC attribute block, the
// device flag change, the table references, the first TLV of a type and
// the cookies of a refused unit.
#include "sys/net/tunnel/if_tunnel.h"

struct ifd_req;

// The two route-table ids that end a tunnel address's selector (host order).
struct __attribute__((packed)) tun_sel_tables {
	uint16_t src_rtbid;
	uint16_t dst_rtbid;
};
static_assert(sizeof(struct tun_sel_tables) == 4);


// The settable unit flags and the device flags a request gives.
uint32_t tun_ifl_flags_mask(void);
bool tun_is_replica(void);

// The device flags a kind takes from a request at add and replaces at a
// change, on a master and on a replica; null: the tunnel kinds' own.
struct tun_flag_masks {
	uint32_t req, req_rep, chg, chg_rep;
};

// A device of size bytes (its ifd_t first) made from a request with a
// PIC attribute block: the engines' driver told first (its refusal
// returned, or with keep_refused ignored: the device then stands without
// their context), the cookie slot at *pfe_index of the new record, then
// attach(device, name length, name, flags, speed).
int tun_ifd_add(uint32_t namelen, const char *name, struct ifd_req *req, size_t size, size_t pfe_off,
    int (*attach)(struct ifd_t *, uint32_t, const char *, uint32_t, uint64_t), bool keep_refused, struct ifd_t **out,
    const struct tun_flag_masks *masks = nullptr);
// A device change's flags (within the change masks) and SNMP index (from
// routing-socket clients 7 and 12), not yet announced: the change bits 0x2
// and 0x20.
uint32_t tun_ifd_change_bits(struct ifd_t *ifd, const struct ifd_req *req, const struct tun_flag_masks *masks = nullptr);
// The device change of the request's flags and SNMP index, announced and,
// for a device of a tunnel port, told to the engines' driver: 0 or its
// refusal; *moved_down when the change moved the device's IFF_DOWN bit (on
// a master only).
int tun_ifd_change(struct ifd_t *ifd, const struct ifd_req *req, bool *moved_down,
    const struct tun_flag_masks *masks = nullptr);
// The delete of a device of a tunnel port, which goes when the engines'
// driver lets it; EOPNOTSUPP for the kind's default device.
int tun_ifd_delete(struct ifd_t *ifd);
// A deleted device goes: detached, its cookie slot released, its record
// (an M_DEVBUF allocation with the device first) freed.
void tun_ifd_free(struct ifd_t *ifd, uint16_t slot);
// tun_ifd_delete, then the device goes: detached, its cookie slot (at
// pfe_off) released and its record, made by tun_ifd_add, freed. The
// interface model has refused the delete of a device with units.
int tun_ifd_remove(struct ifd_t *ifd, size_t pfe_off);
// The device hook of a kind whose devices are records of size bytes (the
// cookie slot at pfe_off) made by attach: add (tun_ifd_add), change
// (tun_ifd_change; *moved as it says, may be null), delete (tun_ifd_remove); others
// EOPNOTSUPP.
int tun_ifdconf(struct ifd_t *ifd, int op, uint32_t namelen, const char *name, void *req, struct ifd_t **out,
    size_t size, size_t pfe_off, int (*attach)(struct ifd_t *, uint32_t, const char *, uint32_t, uint64_t),
    bool *moved);
// A new device's name (cut to the field), point-to-point link flags,
// flags and speed, as a tunnel kind's attach sets them.
void tun_ifd_name_flags(struct ifd_t *ifd, uint32_t namelen, const char *name, uint32_t flags, uint64_t speed);

// Registers a device-add record: names beginning with prefix are made by add.
void tun_ifd_add_register(struct ifd_add_entry *e, const char *prefix, int (*add)(const char *, uint32_t, void *));

// A reference on a destination table; the last one gone releases a table
// marked for release.
void tun_table_ref(struct rtb *rtb, int delta);
// The first TLV of a type among the request's items, or null.
const struct if_info_item *tun_find_item(const struct ifd_req *req, uint32_t type);
// Gives a refused unit's cookie indexes back at once: no deletion of it is
// ever announced to release them later.
void tun_cookies_back(struct ifl_t *ifl, struct if_tunnel_data *rec);
// The unit's configured MTU from the request's link parameters (0: none).
uint32_t tun_req_mtu(const struct ifl_req *lr);
// A new unit's number, index, device, SNMP and auxiliary ids, logical
// router and bandwidth (the device's speed) from its request.
void tun_ifl_identity(struct ifl_t *ifl, struct ifd_t *ifd, const struct ifl_req *lr);
// Keeps a copy of the request's tunnel address in the unit's room and
// makes it the unit's link-level address, which its messages carry (the
// backup builds the same unit from it); an address that does not fit is
// not kept.
void tun_keep_lladdr(struct ifl_t *ifl, uint8_t *room, uint32_t cap, const uint8_t *sa);
// The unit's SNMP index from a request of routing-socket client 7 or 12;
// true when it changed.
bool tun_req_snmp(uint32_t *snmp, uint32_t want);


// The route-table listener of a tunnel kind: when a table goes, each unit
// of the kind's devices whose destination table it was goes down (unit
// flag bit 0), announced with bits and logged under name.
struct tun_monitor {
	const char *name;
	int (*iflconfig)(struct ifd_t *, struct ifl_t *, int, void *);   // the kind's devices
	struct rtb *(*dst_rtb)(struct ifl_t *);                          // null: not the kind's unit
	uint32_t bits;
	bool on;
};
// Registers the listener once; ENOSPC when the topic is full.
int tun_monitor_on(struct tun_monitor *m);

// A new unit joins its destination: its cookies (from the request's
// information on a replica, else made here: unit flag 0x4000), then the
// destination record of key in dst_rtb with its path MTU and down byte
// (unit flag bit 0 when down); 0 or an error, undone by tun_unit_undo.
int tun_unit_join(struct ifl_t *ifl, struct if_tunnel_data *rec, uint16_t pfe_index, struct rtb *dst_rtb,
    const uint8_t *key, uint16_t keybits, uint32_t *path_mtu, uint8_t *down);
// After ifl_attach: the encapsulating unit and the table reference.
void tun_unit_attached(struct if_tunnel_data *rec, struct rtb *dst_rtb);
// Undoes a refused unit's steps in reverse order (attached: ifl_attach and
// tun_unit_attached were done; joined: tun_unit_join was).
void tun_unit_undo(struct ifl_t *ifl, struct if_tunnel_data *rec, struct rtb *dst_rtb, bool attached, bool joined);

struct mbuf;
// The counters a tunnel output adds to: the unit's and its device's.
struct tun_out_counters {
	uint64_t *unit_bytes, *unit_pkts, *dev_bytes, *dev_pkts, *dev_oerrors;
};
// Sends a chain of packets that start with the unit's outer header
// through the destination's clone route: complete(ctx, &m) fills each
// one's header in place first. A call while the unit is already sending
// is a loop: logged with loopfmt (name, device, unit, index), the unit
// notified looped, the chain dropped, ELOOP. Otherwise 0, EHOSTUNREACH
// without a route, or the first failure (the rest of the chain dropped).
int tun_output(struct ifl_t *ifl, struct if_tunnel_data *rec, uint8_t *reentry, const char *name, const char *loopfmt,
    struct mbuf *m, int (*complete)(void *ctx, struct mbuf **mp), void *ctx, const struct tun_out_counters *c);
// The next-hop index range of a tunnel unit's decapsulation next hops
// (from its second flag word).
int tun_nh_class(const struct ifl_t *ifl);
// A tunnel's next hop of the given size, index and scope in *out: 0,
// ENOMEM, or EINVAL (logged as who) on a replica the master named no
// index for.
int tun_nh_alloc(uint32_t size, uint32_t index, int scope, const struct ifl_t *ifl, const char *who,
    struct rnh_t **out);
// Detaches a next hop and lets its last reference go.
void tun_nh_release(struct rnh_t *nh);
// A packet the engines hand up on a tunnel unit, checked against the
// table of its receive unit's inet family and reassembled: 0 with *mp the
// packet and *hlenp its header length; 0 with *mp null when consumed (no
// such family, counted; a datagram not yet whole); EINVAL when the check
// disposed of it.
int tun_l2_check(struct mbuf **mp, int *hlenp);
// Re-points the route in *slot at nh; the old next hop goes. 0, or ENOMEM
// with the route and its next hop kept and nh released.
int tun_repoint(struct rtb *rtb, struct rtentry **slot, struct rnh_t *nh);
struct iff_info_builder;
// A tunnel unit's information items: the forwarding-class statistics
// options (all zeros).
int tun_iflitems(int op, struct ifl_t *ifl, struct iff_info_builder *b);
// A tunnel device's update hook (GRE, IP-IP, UDP tunnels): an engine
// new to the device hears its class-of-service binding.
int tun_ifd_update(struct ifd_t *ifd, void *peer, int op);
// The entries as one object-index item (104): 0, or ENOMEM.
struct if_obj_entry;
int tun_obj_index_item(struct iff_info_builder *b, const struct if_obj_entry *e, uint32_t n);
// On a replica the master's next-hop index of the replayed request: the
// value of its item {item_type, item_id} (0 when none), or EINVAL (logged
// as who: what) when the information is of another object than obj_type.
int tun_addi_nh_index(uint32_t obj_type, uint32_t item_type, uint32_t item_id, const char *who, const char *what,
    uint32_t *index);
// The replayed request names the master's cookie indexes.
bool tun_req_has_cookies(void);
// Adds a packet to the statistics words of the next hop's route.
void tun_nh_count(struct rnh_t *nh, uint32_t bytes);

// A frame the engines hand up on a VPN tunnel or label-switched unit (null:
// none by its index): VPLS OAM to the VPLS input, a frame of the unit's
// bridging path to Ethernet input (its answer in *result). False: nobody
// took it, and m is still the caller's.
bool tun_unit_frame_input(struct ifl_t *ifl, struct mbuf *m, int *result);

#endif
