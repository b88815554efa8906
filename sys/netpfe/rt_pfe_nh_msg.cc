// Next-hop database messages from the engines: failure replies to the
// kernel's own next-hop messages, address-resolution requests and the
// resolve exchange they start (resolve, hold, resolve-to-hold,
// hold-to-forward), and statistics replies. Every body is checked against
// the header's length before a field of it is read.
#include "sys/netpfe/rt_pfe.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/net/rnh.h"
#include "sys/net/route.h"
#include "sys/netrtsock/rtsock_rnh.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

struct rt_pfe_nh_msg_stats rt_pfe_nh_msg_stats;   // proxy threads, Giant
// While this is null, resolve requests are still checked and counted, but end with 0.
int (*rt_pfe_resolve_hook)(uint32_t nh_index, uint16_t tid, uint8_t af, uint16_t plen, const uint8_t *prefix, int slot);

namespace {

// Indexed by message subtype, so the order is fixed: entry 14 is RESOLVE ADDR and entry 40 the
// composite next hop. The unused places are filled to keep later names in position.
constexpr const char *nh_names[] = {"Undefined", "ADD NEXTHOP", "CHANGE NEXTHOP", "ADD RESOLVE NEXTHOP",
	"CHANGE RESOLVE NEXTHOP", "ADD MCAST NEXTHOP", "CHANGE MCAST NEXTHOP", "ADD UNILIST NEXTHOP",
	"CHANGE UNILIST NEXTHOP", "ADD ZYKLAR NEXTHOP", "CHANGE ZYKLAR NEXTHOP", "DELETE NEXTHOP", "Undefined",
	"SET NEXTHOP DEFAULT", "RESOLVE ADDR", "RESOLVE TO HOLD", "HOLD FWD", "RESOLVE FWD", "ADD MCAST IFL LIST",
	"DELETE MCAST IFL LIST", "CHANGE MCAST IFL LIST", "Add IDXD NEXT HOP", "CHANGE IDXD NEXT HOP",
	"ADD TABLE NEXT HOP", "CHANGE TABLE NEXT HOP", "ADD AGGREGATE NEXTHOP", "DELETE AGGREGATE NEXTHOP",
	"CHANGE AGGREGATE NEXTHOP", "ADD INDIRECT NEXTHOP", "CHANGE INDIRECT NEXTHOP", "GET NH BULK STATS",
	"ADD CRYPTO NEXTHOP", "UPDATE RE NEXTHOP", "ADD SAMPLE NEXTHOP", "ADD FLOOD NEXTHOP", "CHANGE FLOOD NEXTHOP",
	"L2ADDR REQUEST", "ADD SERVICE NH", "NH STATS", "PROBE REQUEST", "COMPOSITE NEXT HOP"};

// Protocol codes of the families a resolve request may name.
uint8_t proto_to_af(uint8_t proto)
{
	switch (proto) {
	case 2: case 4: return 2;
	case 6: case 8: return 28;
	// 0 means no supported family; resolve_prefix turns it into EINVAL.
	default: return 0;
	}
}

// Only logs. It returns 0, so a failure reply is never counted as malformed, and a missing peer is
// printed as -1.
int failure_reply(const struct pfe_ipc_hdr *h, const uint8_t *b, const struct pfe_peer_t *peer)
{
	log(LOG_ALERT, "RT_PFE: NH IPC op %u (%s) failed, err %u (%s) peer_class %d, peer_index %d peer_type %d",
	    h->subtype, rt_nh_ipc_get_subtype_string(h->subtype), h->status, pfe_ipc_get_error_string(h->status),
	    peer != nullptr ? (int)peer->pfe_class : -1, peer != nullptr ? (int)peer->pfe_index : -1,
	    peer != nullptr ? (int)peer->pfe_type : -1);
	// Details are read only when the length covers them: the composite form needs bytes 0 to 3 and
	// byte 6, so 8 is enough, while the add form reaches byte 1190 and asks for the whole fixed
	// part.
	if (h->subtype == NH_MSG_COMPOSITE && h->length >= 8)
		log(LOG_ALERT, "RT_PFE: NH details: idx %d op %d", (int)be32dec(b), b[6]);
	else if (h->subtype == NH_MSG_ADD && h->length >= RT_MSG_NH_FIXED)
		log(LOG_ALERT, "RT_PFE: NH details: idx %d type %d ifl %d", (int)be32dec(b + 32), b[1190],
		    (int)be32dec(b + 40));
	return 0;
}

// A resolve request: [index][request word][address bits][protocol][0]
// [address bytes, padded to 4].
int resolve_prefix(struct pfe_peer_t *peer, const uint8_t *b, uint32_t len, int slot)
{
	if (len < 12)
		return EINVAL;
	uint32_t index = be32dec(b);
	uint16_t bits = be16dec(b + 8);
	uint8_t proto = b[10];
	// Rounds bits up to whole bytes: 20 bits give 3, so the body must hold at least 15 bytes. The
	// padding is not demanded, and the limit of 128 bits keeps the address within 16 bytes.
	uint32_t nbytes = ((uint32_t)bits + 7) / 8;
	if (bits > 128 || 12 + nbytes > len)
		return EINVAL;
	const uint8_t *addr = b + 12;
	struct rnh_t *nh = static_cast<struct rnh_t *>(nhid_lookup_idx(index));
	// The index must name a next hop still of the resolve type; one that is gone or has changed
	// type gives ENOENT, which the handler does not count as malformed.
	if (nh == nullptr || nh->rnh_type != RNH_RESOLVE)
		return ENOENT;
	// Counted before the hook and protocol tests, so the figure includes requests that are then
	// ignored or refused.
	rt_pfe_nh_msg_stats.resolves++;
	if (rt_pfe_resolve_hook == nullptr || peer == nullptr || peer->pfe_class == PFE_PEER_CLASS_RE)
		return 0;
	uint8_t af = proto_to_af(proto);
	if (af == 0)
		return EINVAL;
	return rt_pfe_resolve_hook(index, nh->rnh_rtb_index, af, bits, addr, slot);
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

const char *rt_nh_ipc_get_subtype_string(uint32_t subtype)
{
	// The subtype is unsigned, so one bound is enough; 41 and above give the same text as the
	// unused entries, never null.
	return subtype < sizeof(nh_names) / sizeof(nh_names[0]) ? nh_names[subtype] : "Undefined";
}

int rt_pfe_nh_msg_handler(const uint8_t *msg, int slot)
{
	const struct pfe_ipc_hdr *h = pfe_msg_hdr(msg);
	// Other message types are turned away before received is raised, so the counter covers
	// next-hop messages alone.
	if (h->type != PFE_MSG_TYPE_NHDB)
		return EOPNOTSUPP;
	rt_pfe_nh_msg_stats.received++;
	// May be null; failure_reply and resolve_prefix each test for it.
	struct pfe_peer_t *peer = pfe_listener_index_to_peer(slot);
	const uint8_t *b = pfe_msg_body(msg);
	uint32_t len = h->length;
	// Status comes before subtype: a failed message must be reported, not decoded as a new
	// request.
	if (h->status != 0)
		return failure_reply(h, b, peer);
	int error = 0;
	switch (h->subtype) {
	case NH_MSG_RESOLVE_ADDR:
		error = resolve_prefix(peer, b, len, slot);
		break;
	case NH_MSG_BULK_STATS:
		error = stats_reply(msg, slot);
		break;
	case NH_MSG_L2ADDR:
		rt_pfe_nh_msg_stats.l2addr++;
		break;
	case NH_MSG_PROBE:
		rt_pfe_nh_msg_stats.probes++;
		break;
	case NH_MSG_RESOLVE_ISSU:   // the upgrade form has no decoder here
		rt_pfe_nh_msg_stats.issu_resolves++;
		break;
	default:
		rt_pfe_nh_msg_stats.unknown++;
		log(LOG_INFO, "rt_pfe_nh: Unexpected message %d", h->subtype);
		// Returns 0, so an unexpected subtype shows up in the unknown counter and the log but is
		// no error to the caller.
		return 0;
	}
	if (error == EINVAL)
		rt_pfe_nh_msg_stats.malformed++;
	return error;
}
