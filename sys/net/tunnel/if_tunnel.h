#ifndef _NET_IF_TUNNEL_H_
#define _NET_IF_TUNNEL_H_
// The generic tunnel layer: the record every tunnel unit carries, the
// per-(table, destination) record with its clone route, path-MTU ageing,
// the encapsulating unit and the per-forwarding-engine cookie database.
//
// Locks: none of its own. The routing-socket request path, the route
// layer's change callbacks and the ageing callout (Giant) serialise it.
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/route/route.h"
#include "sys/sys/types.h"

struct rnh_t;
struct if_tunnel_dest;

// Unit link types of the tunnel kinds.
inline constexpr uint8_t IFL_LT_IPIP = 6;
inline constexpr uint8_t IFL_LT_GRE = 7;
inline constexpr uint8_t IFL_LT_PIME = 8;
inline constexpr uint8_t IFL_LT_PIMD = 9;
inline constexpr uint8_t IFL_LT_IPSEC = 18;
inline constexpr uint8_t IFL_LT_VT = 24;
inline constexpr uint8_t IFL_LT_LT = 35;
inline constexpr uint8_t IFL_LT_PIMD6 = 37;
inline constexpr uint8_t IFL_LT_UT = 51;
inline constexpr uint8_t IFL_LT_XT = 53;
inline constexpr uint8_t IFL_LT_UDPT = 55;
inline constexpr uint8_t IFL_LT_IPIP6 = 57;
inline constexpr uint8_t IFL_LT_PS = 60;
inline constexpr uint8_t IFL_LT_PS_VLAN = 61;
// Multicast tunnel units share GRE's link types; their devices' media
// link byte tells them apart.
inline constexpr uint8_t MT_MEDIA_LINK = 18;

inline constexpr uint16_t IFTUN_PFE_NO_COOKIE = 0;
inline constexpr uint16_t IFTUN_KIND_DEST = 4;       // iftd_kind of every destination record
inline constexpr uint16_t IFTUN_OPT_NO_PMTU = 0x1;   // iftun_options bit 0
inline constexpr uint32_t IFTUN_TLV_OPTIONS = 176;
inline constexpr uint32_t IFTUN_NO_MTU = 0xffffffffu;

// Notify states.
inline constexpr int IFTUN_UP = 0;
inline constexpr int IFTUN_DOWN = 1;
inline constexpr int IFTUN_LOOPED = 2;

struct if_tunnel_data {
	struct if_tunnel_data *iftun_next;
	struct if_tunnel_data **iftun_prev;
	struct if_tunnel_dest *iftun_dest;
	struct ifl_t *iftun_ifl;
	void (*iftun_notify)(struct if_tunnel_data *, uint32_t mtu, int state);
	uint16_t iftun_decap_cookie;
	uint16_t iftun_encap_cookie;
	uint16_t iftun_pfe_index;
	uint16_t iftun_cookie_base;
	struct ifl_t *iftun_encaps_ifl;
	uint16_t iftun_options;
	uint8_t iftun_spare[2];
};

// The clone route's qualifier comes first: the route layer reaches the
// record through it (rq_rt is iftd_rt, rq_change iftd_rtchange, rq_key1
// iftd_kind).
struct if_tunnel_dest {
	struct rt_qual iftd_q;
	struct rtb *iftd_rtb;
	struct if_tunnel_data *iftd_head;
	struct if_tunnel_data **iftd_tail;
	struct if_tunnel_dest *iftd_to_next;
	struct if_tunnel_dest **iftd_to_prev;
	uint32_t iftd_expire;
	uint32_t iftd_mtu;
	uint32_t iftd_ifindex;
	uint8_t iftd_af;
	uint8_t iftd_down;
};
static inline struct rtentry *iftd_rt(const struct if_tunnel_dest *d) { return d->iftd_q.rq_rt; }

extern int debug_tunnels;
extern uint32_t if_tunnel_nexttime;
inline constexpr uint32_t if_tunnel_pmtu_timeout = 300;

struct if_tunnel_data *if_tunnel_ptr_from_ifl_ptr(struct ifl_t *ifl);
uint8_t if_tunnel_down_flag_from_ifl_ptr(struct ifl_t *ifl);
bool if_is_tunnel_ifl(const struct ifl_t *ifl);

struct if_tunnel_dest *if_tunnel_new(struct rtb *rtb, const uint8_t *key, uint16_t keylen);
int if_tunnel_add(struct rtb *rtb, struct if_tunnel_data *rec, const uint8_t *key, uint16_t keylen, uint32_t *mtu,
    uint8_t *down);
void if_tunnel_change(struct if_tunnel_dest *dest, struct if_tunnel_data *rec, uint32_t *mtu, uint8_t *down);
void if_tunnel_delete(struct if_tunnel_data *rec);
void if_tunnel_abort(struct if_tunnel_dest *dest);
int if_tunnel_rtchange(struct rtb *rtb, int op, struct rtentry *clone, struct rnh_t *nh);
void if_tunnel_pmtu(struct rtentry *clone, uint32_t mtu);
void if_tunnel_do_timeout(void *);
void if_tunnel_untimeout(struct if_tunnel_dest *dest);
void if_tunnel_looped_rep(struct rtentry *clone, struct rtb *rtb, struct rnh_t *nh, int op, uint8_t *down);
void if_tunnel_set_clone_nh(struct rtentry *clone, struct rtb *rtb, struct rnh_t *nh, int op, bool looped);
void if_tunnel_set_encap_ifl(struct if_tunnel_data *rec, int op, struct rnh_t *nh);
int if_tunnel_update_encapifl(struct ifl_t *tun, struct ifl_t *encaps);
// Items {4, subkind, value} at index: subkind 0 the encapsulation index,
// 1 the decapsulation index. Returns the index plus 2.
uint32_t if_tunnel_iflinfo(void *, struct ifl_t *ifl, struct if_obj_entry *items, uint32_t index);
// The tunnel options as the unit's item 176 (0, or ENOMEM).
struct iff_info_builder;
int if_tunnel_get_tlv_info(const struct if_tunnel_data *rec, struct iff_info_builder *b);
int if_tunnel_set_tlv_info(struct if_tunnel_data *rec, const struct if_info_item *items, uint32_t n,
    uint32_t *changes);
int if_tunnel_set_gsp_cookie(struct ifl_t *ifl, uint8_t *out);
// The destination's clone route's next hop, or null.
struct rnh_t *if_tunnel_clone_nh(const struct if_tunnel_data *rec);

// What the tunnel kinds need from the layers above, defined there: the
// route-table topic of the routing socket (sys/netrtsock/rtsock_tun_hooks.cc)
// and the PIC attributes of the engines' layer (sys/netpfe/ifmedia/if_pfe_tun.cc).
// The MPLS family of a tunnel kind's units and the label resolver of its
// inet family's table, filled by the label layer (sys/nettag); a kind
// without them refuses MPLS with EPROTONOSUPPORT.
struct tun_tag_hooks_t {
	int (*iffconfig)(struct ifl_t *ifl, struct iff_t *iff, int op, uint32_t mtu, uint64_t flags, uint16_t rtbid,
	    const void *items, uint32_t nitems, struct iff_t **result);
	int (*nhresolve)(struct iff_t *iff, void *args, uint32_t);
	// Label input of a packet taken out of the tunnel (its receiving unit
	// set; the packet consumed).
	void (*input)(struct mbuf *m);
	// A label next hop over a family's own next hop base (the VPLS family
	// of vt units), the request's flags ORed into it; its release.
	int (*nhrequest)(struct rnh_t *base, const uint8_t *tag, uint16_t flags, struct rnh_t **out);
	int (*nhfree)(struct iff_t *iff, struct rnh_t *nh);
	// Every label next hop made over the family's next hops goes.
	void (*nhdelete)(struct iff_t *iff);
	// The label next hops made over one next hop (by its index) go with it.
	void (*nh_detach)(uint32_t index);
	// The MPLS family's information items (its maximum labels).
	int (*iffinfo)(int op, struct iff_t *iff, struct iff_info_builder *b);
};
extern struct tun_tag_hooks_t gre_tag_hooks, ipip_tag_hooks, vt_tag_hooks;
// A family request of MPLS handed to a kind's hook.
int tun_tag_iffconfig(const struct tun_tag_hooks_t *h, struct ifl_t *ifl, struct iff_t *iff, int op,
    struct iff_config_arg *arg);

struct xt_token_info;
struct tun_rts_ops {
	int (*rtb_register)(int unregister, void (*cb)(void *arg, int op, struct rtb *rtb), void *arg);
	// An xt unit's token change (op 1 announce, 3 withdraw) as a record on
	// the unit's ifstate record, read by every ifstate client; false when
	// it could not be made (nothing announced).
	bool (*xt_token_update)(struct ifl_t *ifl, const struct xt_token_info *info);
};
extern const struct tun_rts_ops tun_rts_hooks;
// The physical location a tunnel device's engines' driver checks.
struct tun_pfe_loc {
	uint8_t fpc, pic;
	uint16_t port, porttype, channel, pic_id;
	uint8_t link;
};
struct tun_pfe_ops {
	// The first two bytes of PIC attribute 15 of a PIC type, 0 without one.
	uint16_t (*pic_attr15)(uint32_t pic_type);
	// Bracket every device add, change and delete (ops 1 to 3): start
	// answers 0 or an errno; done hangs, changes or frees the device's
	// forwarding-engine context.
	int (*ifd_start)(int op, const struct tun_pfe_loc *loc);
	void (*ifd_done)(int op, struct ifd_t *ifd, uint32_t change_flags);
	// Installs the statistics hook and the forwarding-engine unit hook
	// (which runs the kind's own unit hook first).
	void (*ifd_hooks)(struct ifd_t *ifd);
	// The engines' side of a unit of a tunnel port (ops 1 to 3, 4 nothing).
	int (*iflconfig)(struct ifl_t *ifl, int op, void *arg);
	// The device's class-of-service binding to one engine.
	int (*ifd_update_cos)(struct ifd_t *ifd, void *peer);
	// The shared-uplink driver's vector is there; its link-state entry
	// (the uplink unit 1 up, 2 down).
	bool (*sul_apis)(void);
	void (*sul_link_state)(struct ifl_t *uplink, int state);
};
inline constexpr uint32_t TUN_PFE_CHANGE_ADD = 0x7f2f;
// Whether the engines' driver gave the device its context.
inline bool tun_pfe_has_ctx(const struct ifd_t *ifd) { return ifd != nullptr && ifd->ifd_pfe != nullptr; }
// The location of a device (its own media fields) or of an add request.
struct tun_pfe_loc tun_pfe_loc_of(const struct ifmedia_t *m, uint8_t pic_slot);
extern const struct tun_pfe_ops tun_pfe_hooks;

// Cookie database.
inline constexpr uint32_t IFT_PFE_SLOTS = 64;
inline constexpr uint16_t IFT_COOKIE_LIMIT = 8192;
struct ift_pfe_db_entry {
	struct itable16 *ift_table;
	uint16_t references;
	uint8_t nic;
	uint8_t pic;
	uint16_t pic_i2c_id;
	uint16_t pic_id;
	int (*svc_cookie_cb)(int op, uint16_t *index);
	uint32_t pending_del;
};
extern struct ift_pfe_db_entry ift_pfe_db[IFT_PFE_SLOTS];
extern uint32_t ift_pfe_maxused;

// The fields of a deleted tunnel unit's identity this layer keeps.
struct tifl_ident {
	uint16_t encap_cookie;
	uint32_t encaps_ifl_index;
	uint16_t decap_cookie;
	uint16_t pfe_index;
	uint16_t cookie_base;
	uint8_t linktype;
	uint8_t fpc_slot;
	uint8_t svc_pic;
};

// The device's slot in the database (its PFE index), kept by the tunnel kinds.
int if_tunnel_cookie_init(struct ifd_t *ifd, uint16_t *pfe_index);
void if_tunnel_cookie_release(uint8_t fpc, uint8_t pic, uint16_t slot);
int if_tunnel_cookie_get(struct if_tunnel_data *rec, uint16_t pfe_index);
void if_tunnel_cookie_free(struct if_tunnel_data *rec);
void if_tunnel_cookie_remove(const struct tifl_ident *id);
void if_tunnel_update_pending_del_count(const struct tifl_ident *id, int increment);
void if_tunnel_set_cookies_from_info(struct ifl_t *ifl);
int if_tunnel_cookie_op(int op, struct if_tunnel_data *rec, uint16_t slot, uint16_t *index, bool svc);
bool if_tunnel_cookies(struct ifl_t *ifl, struct tifl_ident *id);
bool if_tunnel_svc_pic(uint16_t pic_type);

#endif
