// Interface-card families: the table of operations a card's type id
// selects, and the channel contexts of channelised cards (per card a string
// of channels in use, per root device its own channel and device-index
// strings and counters).
//
// Locks: Giant, like the rest of the interface download.
#pragma once

#include "sys/sys/types.h"

struct ifd_t;
struct pfe_peer_t;
struct pic;
struct pic_req;

// ifd_op codes
inline constexpr int ALLOC_IFC = 1;
inline constexpr int FREE_IFC = 2;
inline constexpr int ALLOC_CHANNEL = 3;
inline constexpr int FREE_CHANNEL = 4;
inline constexpr int INVALID_CHANNEL = 5;
inline constexpr int ALLOC_IFD = 6;
inline constexpr int FREE_IFD = 7;
inline constexpr int INVALID_IFD = 8;
inline constexpr int ADD_SCHEDULER = 9;
inline constexpr int DEL_SCHEDULER = 10;

// context_op codes
inline constexpr int GET_CHANSTR = 1;
inline constexpr int GET_IFDSTR = 2;
inline constexpr int SET_CHAN_USED = 3;
inline constexpr int SET_IFD_USED = 4;
inline constexpr int GET_CHAN_USED = 5;
inline constexpr int GET_IFD_USED = 6;
inline constexpr int ADD_ROOTIFD = 7;
inline constexpr int DEL_ROOTIFD = 8;

// ifl_op codes
inline constexpr int IOCTL_CHAN_ADD = 1;
inline constexpr int IOCTL_CHAN_DEL = 2;
inline constexpr int IOCTL_CHAN_CHECK = 3;
inline constexpr int IOCTL_CHAN_SOFT_DEL = 255;

// A family's answer that the generic channel path handles the unit.
inline constexpr int PIC_OP_NOT_HANDLED = 45;

// Operations of a card family; an empty slot does nothing.
struct pic_vector {
	int (*add)(const struct pic_req *req);
	int (*ifd_op)(struct ifd_t *ifd, int op, void *input, void *inout);
	int (*ifl_op)(struct ifd_t *ifd, int op, void *unused, void *inout);
	int (*tunnel_chan_op)(uint16_t fpc, uint16_t pic, uint16_t gen, int op, uint16_t *chan);
	int (*context_op)(struct ifd_t *ifd, int op, void *input, void *output);
};

extern const struct pic_vector pic_vector_generic;
extern const struct pic_vector pic_vector_kpic;
extern const struct pic_vector pic_vector_qe3;
extern const struct pic_vector pic_vector_isdn;
extern const struct pic_vector pic_vector_zo2;
extern const struct pic_vector pic_vector_ce;
extern const struct pic_vector pic_vector_cxge;
extern const struct pic_vector pic_vector_hge;
extern const struct pic_vector pic_vector_ct1e1;
extern const struct pic_vector pic_vector_cdt1e1;
extern const struct pic_vector pic_vector_cqt1e1;
extern const struct pic_vector pic_vector_tervane;
extern const struct pic_vector pic_vector_wzp;
extern const struct pic_vector pic_vector_vzm;

// pic_context flags
inline constexpr uint32_t PIC_CTX_GLOBAL_CHAN = 0x1;
inline constexpr uint32_t PIC_CTX_PATH_CHAN = 0x2;
inline constexpr uint32_t PIC_CTX_ROOT_STRINGS = 0x4;   // roots own strings only while referenced
inline constexpr uint32_t PIC_CTX_PIC_CHANSTR = 0x8;    // one card-wide channel string

inline constexpr uint8_t PIC_ROOT_FREE = 48;

struct pic_root_ifd {
	uint8_t *chanstr;     // channels held under this root
	uint8_t *ifdstr;      // device indexes taken under this root
	int32_t resv_used;
	int32_t chan_used;
	int32_t ifd_used;
	uint8_t index;        // PIC_ROOT_FREE while free
	uint8_t refcount;
};

struct pic_context {
	uint32_t flags;
	uint8_t *chanstr;     // card-wide channel string, or null
	int32_t chan_used;
	int32_t root_count;
	struct pic_root_ifd *roots;
	// Per-unit schedulers' channel groups: one entry per global group (0
	// free, 0xFFFF used), made on first use; the channels handed to groups.
	uint16_t *grpstr;
	uint16_t grp_count;
	int32_t grp_chans;
};

// The circuit-emulation cards whose channel numbers are unique across the
// card: the channel ifds configured on the whole card follow the roots.
inline constexpr int CECOC12_MAX_IFDS = 2016;
struct pic_ce_context {
	struct pic_context c;
	uint16_t ifd_total;
};

// The OC48-class cards: per OC12 slice the STS-1s carrying sub-rate
// channels (at most 6), per STS-1 slot its sub-rate channels.
struct pic_oc_context {
	struct pic_context c;
	uint8_t sts1_per_oc12[4];
	uint16_t chan_per_sts1[48];
};

// Tunnel channel ops
inline constexpr int TUN_CHAN_ALLOC = 1;
inline constexpr int TUN_CHAN_FREE = 3;

// The tunnel channels of a zo2 card in tunnel mode 1 or 2.
struct pic_zo2_tunnel {
	uint8_t *bitmap;
	int32_t count;
	int32_t first;
	int32_t last;
};

// The family of a type id: never null (the generic card for ids without
// their own family).
const struct pic_vector *pic_pfe_get_vectors(uint16_t type);
// The card a device sits on (its attached card, else the one in its slot).
struct pic *pic_pfe_ifd_pic(const struct ifd_t *ifd);
int pic_pfe_add(const struct pic_req *req, struct pic **out);
int pic_pfe_add_generic(const struct pic_req *req);
// The last subscriber item of a request sets the card's subscriber byte.
struct pic_tlv;
void pic_pfe_add_tlvs(struct pic *p, const struct pic_tlv *tlvs, uint8_t count);
int pic_pfe_config_generic(int op, struct pic *p, const struct pic_req *req);
int pic_pointchange_generic(struct pic *p, const struct pic_req *req);
void pic_pfe_change(struct pic *p);
void pic_pfe_detach(struct pic *p);
// The buffers every card record owns (its ports' shared map) go.
void pic_pfe_release_buffers(struct pic *p);
// The card's own peer comes (attach 1) or goes (attach 0); the slot key is
// FPC slot x 4 + PIC slot. A card held by another peer is left alone.
void pic_pfe_peer_op(struct pfe_peer_t *peer, uint32_t slot_key, int attach);
// The family's context_op for the device's card: 22 without a device, 0
// when the family has none.
int pic_pfe_pic_context_op(struct ifd_t *ifd, int op, void *input, void *output);

// The walk of a card's information block: each item has its 16-bit length
// (host order, header included) at byte 2 and is padded to 4 bytes. Gives
// the current item and moves *cursor past it (null at the end), or null
// (logged) for an item shorter than its header or longer than what is left.
const uint8_t *pic_pfe_tlv_getnext(uint16_t fpc, uint16_t pic, const uint8_t **cursor, size_t *remaining);

// The root controller of a device: itself at level 0, else its first
// ancestor of level 0; null (logged) when there is none.
struct ifd_t *if_pfe_get_root_ctlr(struct ifd_t *ifd);

// The card's largest channel count (1 without the attribute), a root
// controller's device count (0 without it), the channel context of a card
// whose family has one, and the port number of a root device.
int if_pfe_max_channels(const struct pic *p);
int if_pfe_maxifd(const struct ifd_t *ifd);
struct pic_context *pic_pfe_context_of(const struct pic *p);
// The card's channel-group string with at least n entries (made or grown
// on first use), or null when the card keeps no channel context.
uint16_t *pic_pfe_chan_grpstr(struct pic *p, uint16_t n);
int pic_pfe_root_port(const struct ifd_t *ifd);

// Channel contexts of the channelised families.
struct pic_root_ifd *pic_pfe_kpic_get_root_ifd(struct pic *p, struct ifd_t *ifd);
int pic_pfe_kpic_init_root_ifd(struct pic *p, struct pic_root_ifd *root);
void pic_pfe_kpic_deinit_root_ifd(struct pic_root_ifd *root);
int pic_pfe_kpic_clear_root_ifd_chan(struct pic *p, struct pic_root_ifd *root);
struct pic_context *pic_pfe_pic_context_root_ifd_array_add(struct pic *p, int n);
int pic_pfe_kpic_context_op(struct ifd_t *ifd, int op, void *input, void *output);
int pic_pfe_kpic_alloc_failed(struct pic *p, struct ifd_t *ifd, int op, int used, int limit);
int pic_pfe_kpic_channels_reserved(const struct pic *p);
int pic_pfe_kpic_channels_unreserved_used(struct pic *p, struct pic_root_ifd *root);
int pic_pfe_kpic_config_kpic(int op, struct pic *p, const struct pic_req *req);
int pic_pfe_kpic_add_kpic(const struct pic_req *req);
int pic_pfe_kpic_add_qe3(const struct pic_req *req);
int pic_pfe_kpic_add_isdn(const struct pic_req *req);
int pic_pfe_kpic_ifd_op_kpic(struct ifd_t *ifd, int op, void *input, void *inout);
int pic_pfe_kpic_add_ct1e1(const struct pic_req *req);
int pic_pfe_kpic_add_cdt1e1(const struct pic_req *req);
int pic_pfe_kpic_add_cqt1e1(const struct pic_req *req);
int pic_pfe_kpic_ifd_op_ct1e1(struct ifd_t *ifd, int op, void *input, void *inout);
int pic_pfe_kpic_ifd_op_isdn(struct ifd_t *ifd, int op, void *input, void *inout);
int pic_pfe_kpic_add_ce(const struct pic_req *req);
int pic_pfe_kpic_config_ce(int op, struct pic *p, const struct pic_req *req);
int pic_pfe_kpic_ifd_op_ce(struct ifd_t *ifd, int op, void *input, void *inout);
struct pic_context *pic_pfe_pic_context_cecoc12(struct pic *p, int n);
struct pic_context *pic_pfe_pic_context_ce16xt1e1(struct pic *p, int n);
int pic_pfe_cvzm_channels_reserved(const struct pic *p);
int pic_pfe_add_cecoc12(const struct pic_req *req);
int pic_pfe_kpic_add_ce16xt1e1(const struct pic_req *req);
int pic_pfec_ifd_op_cecoc12(struct ifd_t *ifd, int op, void *input, void *inout);
int pic_pfe_kpic_ifd_op_ce16xt1e1(struct ifd_t *ifd, int op, void *input, void *inout);
extern const struct pic_vector pic_vector_cecoc12;
extern const struct pic_vector pic_vector_ce16xt1e1;
int pic_pfe_add_cxge(const struct pic_req *req);
int pic_pfe_config_cxge(int op, struct pic *p, const struct pic_req *req);
int pic_pfe_ifd_op_cxge(struct ifd_t *ifd, int op, void *input, void *inout);
int pic_pfe_kpic_ifd_op_hge(struct ifd_t *ifd, int op, void *input, void *inout);
int pic_pfe_kpic_add_zo2(const struct pic_req *req);
int pic_pfe_kpic_config_zo2(int op, struct pic *p, const struct pic_req *req);
int pic_pfe_kpic_ifd_op_zo2(struct ifd_t *ifd, int op, void *input, void *inout);
int pic_pfe_kpic_ifl_op_zo2(struct ifd_t *ifd, int op, void *unused, void *inout);
int pic_pfe_kpic_tunnel_channel_op(uint16_t fpc, uint16_t pic, uint16_t gen, int op, uint16_t *chan);
int pic_pfe_kpic_ifl_op_kpic(struct ifd_t *ifd, int op, void *unused, void *inout);
// The queue budget of a kpic card: the queues of its devices and of their
// units with their own scheduler against the card's 4096; 0 or ENOSPC.
int pic_pfe_kpic_check_queues_exceeded(struct pic *p, struct ifd_t *ifd);
void pic_pfe_kpic_ifd_walk(void *arg, struct ifd_t *ifd);

// Service cards: no channel context; their state, kind, services flag
// and, on a multiservices card, the options the engines are given.
const struct pic_vector *pic_pfe_serv_get_vectors(uint16_t type);
int pic_pfe_add_tervane(const struct pic_req *req);
int pic_pfe_add_vzm(const struct pic_req *req);
int pic_pfe_add_wzp(const struct pic_req *req);
int pic_pfe_pointchange_tervane(struct pic *p, const struct pic_req *req);
int pic_pfe_pointchange_services(struct pic *p, const struct pic_req *req);
int pic_pfe_config_wzp(int op, struct pic *p, const struct pic_req *req);
struct pic_svc_options;
// The options of the multiservices card in a slot, or null.
const struct pic_svc_options *pic_pfe_serv_get_options_wzp(uint16_t fpc, uint16_t pic);
const struct pic_svc_options *pic_pfe_serv_options(const struct pic *p);

// Channelised SONET and DS3 cards (k2pic family): 1-based channel numbers.
struct if_pfe_sched_ctx;
extern const struct pic_vector pic_vector_k2pic_coc12;
extern const struct pic_vector pic_vector_coc3;
extern const struct pic_vector pic_vector_ct3;
extern const struct pic_vector pic_vector_che1t1;
extern const struct pic_vector pic_vector_coc48;
extern const struct pic_vector pic_vector_4xcoc12;
const struct pic_vector *pic_pfe_k2pic_get_vectors(uint16_t type);
struct pic_context *pic_pfe_kpic_context_alloc(struct pic *p, int n);
struct pic_context *pic_pfe_k2pic_coc48_4xcoc12_context_alloc(struct pic *p, int n);
int pic_pfe_kpic_context_create(const struct pic_req *req, int n);
int pic_pfe_k2pic_coc48_4xcoc12_context_create(const struct pic_req *req, int n);
int pic_pfe_kpic_add_coc12(const struct pic_req *req);
int pic_pfe_kpic_add_coc3(const struct pic_req *req);
int pic_pfe_kpic_add_ct3(const struct pic_req *req);
int pic_pfe_kpic_add_che1t1(const struct pic_req *req);
int pic_pfe_kpic_add_coc48(const struct pic_req *req);
int pic_pfe_kpic_add_4xcoc12(const struct pic_req *req);
int pic_pfe_kpic_config_k2pic(int op, struct pic *p, const struct pic_req *req);
int pic_pfe_k2pic_coc48_4xcoc12_config(int op, struct pic *p, const struct pic_req *req);
int pic_pfe_kpic_ifd_op_k2pic(struct ifd_t *ifd, int op, void *input, void *inout);
int pic_pfe_kpic_ifd_op_coc12(struct ifd_t *ifd, int op, void *input, void *inout);
int pic_pfe_kpic_ifd_op_ct3(struct ifd_t *ifd, int op, void *input, void *inout);
int pic_pfe_kpic_ifd_op_che1t1(struct ifd_t *ifd, int op, void *input, void *inout);
int pic_pfe_kpic_ifd_op_coc48(struct ifd_t *ifd, int op, void *input, void *inout);
int pic_pfe_kpic_ifd_op_4xcoc12(struct ifd_t *ifd, int op, void *input, void *inout);
int pic_pfe_kpic_ifl_op_k2pic(struct ifd_t *ifd, int op, void *unused, void *inout);
int pic_pfe_kpic_ifd_chan_replicate(struct pic *p, struct pic_context *c, struct pic_root_ifd *r,
    struct if_pfe_sched_ctx *sched, struct ifd_t *ifd, int32_t *inout);
int pic_pfe_kpic_coc48_4xcoc12_ifd_chan_replicate(struct pic *p, struct pic_context *c, struct pic_root_ifd *r,
    struct if_pfe_sched_ctx *sched, struct ifd_t *ifd, int32_t *inout);
// The first reserved channel of the device's OC12 slice.
int pic_pfe_kpic_channels_reserved_offset(struct pic *p, struct ifd_t *ifd);
// Op 3 counts the device into the STS-1 map, any other op out; 0 or -1.
int pic_pfe_k2pic_updt_4xcoc12_coc48_chsts(struct pic_context *c, struct ifd_t *ifd, int op);
int pic_pfe_k2pic_sts1_chan_update(struct ifd_t *ifd, int op);
int if_pfe_add_scheduler_k2pic(struct ifd_t *ifd);
int if_pfe_del_scheduler_k2pic(struct ifd_t *ifd);
// The long failure report (with used and limit in its lines).
int pic_pfe_kpic_alloc_failed_long(struct pic *p, struct ifd_t *ifd, int op, int used, int limit);

// The zomcc card: 0-based channel numbers.
extern const struct pic_vector pic_vector_zomcc;
int pic_pfe_zomcc_pic_channels_reserved(const struct pic *p);
struct pic_context *pic_pfe_zomcc_pic_context_alloc(struct pic *p, int n);
int pic_pfe_zomcc_pic_add_oc48(const struct pic_req *req);
int pic_pfe_zomcc_pic_config(int op, struct pic *p, const struct pic_req *req);
int pic_pfe_zomcc_pic_ifd_op_oc48(struct ifd_t *ifd, int op, void *input, void *inout);
int pic_pfe_zomcc_pic_ifl_op_oc48(struct ifd_t *ifd, int op, void *unused, void *inout);
int pic_pfe_zomcc_pic_ifd_chan_replicate(struct pic *p, struct pic_context *c, struct pic_root_ifd *r,
    struct ifd_t *ifd, int32_t *inout);
