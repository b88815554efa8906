// Next-hop database messages from the engines: failure replies to the
// kernel's own next-hop messages, address-resolution requests and the
// resolve exchange they start (resolve, hold, resolve-to-hold,
// hold-to-forward), and statistics replies. Every body is checked against
// the header's length before a field of it is read.
#include "sys/netpfe/peer/pfe_dwn_map.h"

#include "lib/libidl/idl_schema.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "platform/ztseries/sys/whost_caps.h"
#include "schema/pfe_peer_net.h"
#include "sys/netpfe/rtdl/rt_pfe.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/net/route/rtresolve.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/netrtsock/nh/rtsock_rnh.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

struct rt_pfe_nh_msg_stats rt_pfe_nh_msg_stats;   // proxy threads, Giant
int (*rt_pfe_forward_to_master)(const uint8_t *msg);

namespace {

constexpr const char *nh_names[] = {"Undefined", "ADD NEXTHOP", "CHANGE NEXTHOP", "ADD RESOLVE NEXTHOP",
	"CHANGE RESOLVE NEXTHOP", "ADD MCAST NEXTHOP", "CHANGE MCAST NEXTHOP", "ADD UNILIST NEXTHOP",
	"CHANGE UNILIST NEXTHOP", "ADD ZYKLAR NEXTHOP", "CHANGE ZYKLAR NEXTHOP", "DELETE NEXTHOP", "Undefined",
	"SET NEXTHOP DEFAULT", "RESOLVE ADDR", "RESOLVE TO HOLD", "HOLD FWD", "RESOLVE FWD", "ADD MCAST IFL LIST",
	"DELETE MCAST IFL LIST", "CHANGE MCAST IFL LIST", "Add IDXD NEXT HOP", "CHANGE IDXD NEXT HOP",
	"ADD TABLE NEXT HOP", "CHANGE TABLE NEXT HOP", "ADD AGGREGATE NEXTHOP", "DELETE AGGREGATE NEXTHOP",
	"CHANGE AGGREGATE NEXTHOP", "ADD INDIRECT NEXTHOP", "CHANGE INDIRECT NEXTHOP", "GET NH BULK STATS",
	"ADD CRYPTO NEXTHOP", "UPDATE RE NEXTHOP", "ADD SAMPLE NEXTHOP", "ADD FLOOD NEXTHOP", "CHANGE FLOOD NEXTHOP",
	"L2ADDR REQUEST", "ADD SERVICE NH", "NH STATS", "PROBE REQUEST", "COMPOSITE NEXT HOP"};

int failure_reply(const struct pfe_ipc_hdr *h, const uint8_t *b, const struct pfe_peer_t *peer)
{
	log(LOG_ALERT, "RT_PFE: NH IPC op %u (%s) failed, err %u (%s) peer_class %d, peer_index %d peer_type %d",
	    h->subtype, rt_nh_ipc_get_subtype_string(h->subtype), h->status, pfe_ipc_get_error_string(h->status),
	    peer != nullptr ? (int)peer->pfe_class : -1, peer != nullptr ? (int)peer->pfe_index : -1,
	    peer != nullptr ? (int)peer->pfe_type : -1);
	if (h->subtype == NH_MSG_COMPOSITE && h->length >= 8)
		log(LOG_ALERT, "RT_PFE: NH details: idx %d op %d", (int)be32dec(b), b[6]);
	else if (h->subtype == NH_MSG_ADD && h->length >= RT_MSG_NH_FIXED)
		log(LOG_ALERT, "RT_PFE: NH details: idx %d type %d ifl %d", (int)be32dec(b + 32), b[1190],
		    (int)be32dec(b + 40));
	return 0;
}

// A bulk statistics reply, summed into the request it answers.
int stats_reply(const uint8_t *msg, int slot)
{
	int error = rt_pfe_nh_stats_reply(msg, slot);
	if (error == 0)
		rt_pfe_nh_msg_stats.stats_replies++;
	else
		rt_pfe_nh_msg_stats.stats_dropped++;
	return error;
}

} // namespace

// A resolve request the backup could not answer during an upgrade, sent
// on to the master in the TLV form: rebuilt as the plain request and
// resolved here. The address travels as bytes; the plain request counts
// its prefix in bits.
int rt_pfe_nh_resolve_issu(struct pfe_peer_t *peer, const uint8_t *b, uint32_t len)
{
	if (qzv_kernel_caps[QZV_CAP_MASTER] == 0 ||
	    (qzv_kernel_caps[QZV_CAP_PBACKUP] != 0 && nmchassis_cluster_is_enabled())) {
		log(LOG_INFO, "RT_PFE: Cannot handle NHDB_MSG_RESOLVE_ADDR_REQUEST_ISSU on slave\n");
		return 0;
	}
	nhdb_msg_resolve_addr_request_issu_rec r = {};
	nhdb_msg_resolve_addr_request_issu_map map = {};
	if (tlv_decode_nhdb_msg_resolve_addr_request_issu_0(&r, &map, b, len, kernel_idl_alloc, nullptr) <= 0) {
		tlv_release_nhdb_msg_resolve_addr_request_issu_0(&r, &map, kernel_idl_free, nullptr);
		log(LOG_WARNING, "RT_PFE: NHDB_MSG_RESOLVE_ADDR_REQUEST_ISSU decode failed\n");
		return 0;
	}
	uint32_t nbytes = r.address.len;
	if (nbytes > 16) {
		tlv_release_nhdb_msg_resolve_addr_request_issu_0(&r, &map, kernel_idl_free, nullptr);
		log(LOG_WARNING, "RT_PFE: NHDB_MSG_RESOLVE_ADDR_REQUEST_ISSU decode failed\n");
		return 0;
	}
	uint32_t body = RT_PFE_RESOLVE_HDR + ((nbytes + 3) & ~3u);
	auto *req = static_cast<uint8_t *>(malloc(body, M_RTNEXTHOP, M_NOWAIT | M_ZERO));
	if (req == nullptr) {
		tlv_release_nhdb_msg_resolve_addr_request_issu_0(&r, &map, kernel_idl_free, nullptr);
		log(LOG_ERR, "RT_PFE: malloc of nhdb_msg_resolve_addr_request_t failed\n");
		return 0;
	}
	be32enc(req, r.nh_index);
	be32enc(req + 4, r.resolve_arg);
	be16enc(req + 8, (uint16_t)(nbytes * 8));
	req[10] = r.aux_byte;
	if (nbytes != 0)
		memcpy(req + RT_PFE_RESOLVE_HDR, r.address.ptr.get(), nbytes);
	tlv_release_nhdb_msg_resolve_addr_request_issu_0(&r, &map, kernel_idl_free, nullptr);
	rt_pfe_nh_resolve_prefix(peer, req, body);
	free(req, M_RTNEXTHOP);
	return 0;
}

int rt_pfe_nh_resolve_prefix(struct pfe_peer_t *peer, const uint8_t *b, uint32_t len)
{
	if (len < RT_PFE_RESOLVE_HDR)
		return EINVAL;
	uint32_t index = be32dec(b);
	uint32_t word = be32dec(b + 4);
	uint16_t bits = be16dec(b + 8);
	uint32_t nbytes = prefix_bytes(bits);
	if (bits > 128 || RT_PFE_RESOLVE_HDR + nbytes > len)
		return EINVAL;
	uint8_t addr[16] = {};
	memcpy(addr, b + RT_PFE_RESOLVE_HDR, nbytes);
	bool mc = rtr_key_is_mcast(addr);
	if (mc)
		rtr_stats[1]++;
	struct rnh_t *nh = static_cast<struct rnh_t *>(nhid_lookup_idx(index));
	if (nh == nullptr || nh->rnh_type != RNH_RESOLVE) {
		if (mc)
			rtr_stats[0]++;
		return ENOENT;
	}
	rt_pfe_nh_msg_stats.resolves++;
	unsigned int resolutions = rtr_resolve_cnt;
	struct rtentry *rt = rtr_resolve(nh, addr, bits, word);
	// Nothing resolved: this board has no switch-card chassis or master
	// engine to hand the request to.
	if (rt == nullptr || peer == nullptr)
		return 0;
	if (!(rt->rt_flags & RTF_PFE) || peer->pfe_class == PFE_PEER_CLASS_RE)
		return 0;
	if (rt->rt_nh != nullptr && rt->rt_nh->rnh_type == RNH_HOLD) {
		// A hold made now: every peer learns of it with the host route.
		// A hold met again: the asking peer is told once it has the host
		// route, at once when it has it already (nothing else would read
		// an entry for a route that does not change).
		auto *rifs = static_cast<struct rts_ifstate *>(rt->rt_ifstate);
		struct rts_ifstate_client *asker = nullptr;
		if (rtr_resolve_cnt == resolutions && rifs != nullptr && peer->pfe_ifclient != nullptr) {
			if (rts_ifstate_ops(rifs, peer->pfe_ifclient) == 0)
				return rt_msg_resolve_to_hold(peer, rt->rt_plen, rt_key(rt), rt->rt_nh, index);
			asker = peer->pfe_ifclient;
		}
		int error = rts_rnh_resolve_ifstate_attach(rt, rt->rt_nh, index, asker);
		return error == ENOMEM ? ENOMEM : 0;
	}
	return rt_msg_resolve_to_forward(peer, rt->rt_plen, rt_key(rt), index);
}

int rt_pfe_nh_resolve_ifstate_update(struct pfe_peer_t *peer, struct rtentry *rt, struct rnh_t *nh)
{
	auto *rec = nh != nullptr ? static_cast<struct rts_rnh_ifstate *>(nh->rnh_ifstate) : nullptr;
	if (rec == nullptr || peer == nullptr || peer->pfe_ifclient == nullptr)
		return 0;
	uint32_t client = (uint32_t)get_pfe_peer_client_num(peer);
	uint32_t nbytes = prefix_bytes(rt->rt_plen);
	int result = 0;
	struct rts_rnh_resolve_entry *next;
	for (struct rts_rnh_resolve_entry *e = rec->resolve_head; e != nullptr; e = next) {
		next = e->next;
		if (e->index == 0)
			log(LOG_ERR, "%s: resolve nhindex 0 unexpected, cleaning up", "rt_pfe_nh_resolve_ifstate_update");
		struct rnh_t *rnh = e->index != 0 ? static_cast<struct rnh_t *>(nhid_lookup_idx(e->index)) : nullptr;
		if (rnh == nullptr || rnh->rnh_type != RNH_RESOLVE) {
			rts_rnh_resolve_ident_free(&rec->base, e);
			continue;
		}
		if (!ifs_mask_test(IFS_TYPE_NEXTHOP, &e->clients, client) || e->plen != rt->rt_plen ||
		    memcmp(e->prefix, rt_key(rt), nbytes) != 0)
			continue;
		int error = rt->rt_nh != nullptr && rt->rt_nh->rnh_type == RNH_HOLD
		    ? rt_msg_resolve_to_hold(peer, rt->rt_plen, rt_key(rt), rt->rt_nh, e->index)
		    : rt_msg_resolve_to_forward(peer, rt->rt_plen, rt_key(rt), e->index);
		if (error != 0) {
			if (result == 0)
				result = error;
			continue;
		}
		ifs_mask_clear(IFS_TYPE_NEXTHOP, &e->clients, client);
		if (!ifs_mask_any(IFS_TYPE_NEXTHOP, &e->clients))
			rts_rnh_resolve_ident_free(&rec->base, e);
	}
	return result;
}

int rt_pfe_nh_replace_ifstate_update(struct pfe_peer_t *peer, struct rtentry *rt)
{
	struct rnh_t *nh = rt->rt_nh;
	auto *rec = nh != nullptr ? static_cast<struct rts_rnh_ifstate *>(nh->rnh_ifstate) : nullptr;
	if (rec == nullptr || rec->replace == nullptr || peer == nullptr || peer->pfe_ifclient == nullptr)
		return 0;
	uint32_t client = (uint32_t)get_pfe_peer_client_num(peer);
	struct rts_rnh_replace_entry *next;
	for (struct rts_rnh_replace_entry *e = rec->replace; e != nullptr; e = next) {
		next = e->next;
		struct rnh_t *old = e->index != 0 ? static_cast<struct rnh_t *>(nhid_lookup_idx(e->index)) : nullptr;
		if (old == nullptr) {
			rts_rnh_replace_ident_free(&rec->base, e);
			continue;
		}
		// A hold is forwarded once the peer has the route that replaced it.
		if (!ifs_mask_test(IFS_TYPE_NEXTHOP, &e->clients, client) || !rts_rnh_replace_entry_matches(e, rt))
			continue;
		if (old->rnh_type == RNH_DISCARD || old->rnh_type == RNH_HOLD) {
			log(LOG_DEBUG, "%s: sending hold to forward message for nhid %d and replace_rnh index is %d",
			    "rt_pfe_nh_replace_ifstate_update", (int)nh->rnh_index, (int)e->index);
			int error = rt_msg_hold_to_forward(peer, old);
			if (error != 0)
				return error;
		}
		ifs_mask_clear(IFS_TYPE_NEXTHOP, &e->clients, client);
		if (!ifs_mask_any(IFS_TYPE_NEXTHOP, &e->clients))
			rts_rnh_replace_ident_free(&rec->base, e);
	}
	return 0;
}

int rt_pfe_nh_send_resolve_request(const struct rnh_t *nh, uint32_t word, uint16_t bits, const uint8_t *addr)
{
	if (nh == nullptr || bits > 128 || (addr == nullptr && bits != 0))
		return EINVAL;
	uint32_t nbytes = prefix_bytes(bits);
	uint32_t body = RT_PFE_RESOLVE_HDR + ((nbytes + 3) & ~3u);
	auto *msg = static_cast<uint8_t *>(malloc(PFE_IPC_HDR_LEN + body, M_RTNEXTHOP, M_NOWAIT | M_ZERO));
	if (msg == nullptr)
		return ENOMEM;
	auto *h = reinterpret_cast<struct pfe_ipc_hdr *>(msg);
	h->type = PFE_MSG_TYPE_NHDB;
	h->subtype = NH_MSG_RESOLVE_ADDR;
	h->length = (uint16_t)body;
	uint8_t *b = msg + PFE_IPC_HDR_LEN;
	be32enc(b, nh->rnh_index);
	be32enc(b + 4, word);
	be16enc(b + 8, bits);
	b[10] = rt_pfe_nh_af_to_proto(nh->rnh_af, nh->rnh_iff != nullptr ? nh->rnh_iff->iff_af : 0, nullptr, nh);
	if (nbytes != 0)
		memcpy(b + RT_PFE_RESOLVE_HDR, addr, nbytes);
	int error = rt_pfe_forward_to_master != nullptr ? rt_pfe_forward_to_master(msg) : EOPNOTSUPP;
	free(msg, M_RTNEXTHOP);
	return error;
}

const char *rt_nh_ipc_get_subtype_string(uint32_t subtype)
{
	return subtype < sizeof(nh_names) / sizeof(nh_names[0]) ? nh_names[subtype] : "Undefined";
}

int (*rt_pfe_l2addr_hook)(struct pfe_peer_t *, const uint8_t *, uint32_t);

int rt_pfe_nh_msg_handler(const uint8_t *msg, int slot)
{
	const struct pfe_ipc_hdr *h = pfe_msg_hdr(msg);
	if (h->type != PFE_MSG_TYPE_NHDB)
		return EOPNOTSUPP;
	rt_pfe_nh_msg_stats.received++;
	struct pfe_peer_t *peer = pfe_listener_index_to_peer(slot);
	const uint8_t *b = pfe_msg_body(msg);
	uint32_t len = h->length;
	// A probe's reply answers its daemon whatever its status.
	if (h->subtype == NH_MSG_PROBE) {
		rt_pfe_nh_msg_stats.probes++;
		return pfe_dwn_map_process_pfe_rsp(peer, b, len, h->status);
	}
	if (h->status != 0)
		return failure_reply(h, b, peer);
	int error = 0;
	switch (h->subtype) {
	case NH_MSG_RESOLVE_ADDR:
		error = rt_pfe_nh_resolve_prefix(peer, b, len);
		break;
	case NH_MSG_BULK_STATS:
		error = stats_reply(msg, slot);
		break;
	case NH_MSG_L2ADDR:
		rt_pfe_nh_msg_stats.l2addr++;
		if (rt_pfe_l2addr_hook != nullptr)
			(void)rt_pfe_l2addr_hook(peer, b, len);
		break;
	case NH_MSG_RESOLVE_ISSU:
		rt_pfe_nh_msg_stats.issu_resolves++;
		error = rt_pfe_nh_resolve_issu(peer, b, len);
		break;
	default:
		rt_pfe_nh_msg_stats.unknown++;
		log(LOG_INFO, "rt_pfe_nh: Unexpected message %d", h->subtype);
		return 0;
	}
	if (error == EINVAL)
		rt_pfe_nh_msg_stats.malformed++;
	return error;
}
