// Interface statistics requests to the forwarding engines (IFD stats, IFL
// stats) and their replies. A reply is untrusted: it is added into a read
// only when it fits its own message, names a read of its kind for the same
// object, and comes from an engine that still owes that read a reply.
// Everything else is dropped and logged at a limited rate.
#include <initializer_list>

#include "sys/netpfe/stats/if_pfe_stats.h"
#include "sys/net/if/if_family.h"
#include "sys/netpfe/stats/if_pfe_stats_var.h"

#include "sys/net/if/if.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/if/if_stats.h"
#include "sys/netbridge/stp_idx.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/stats/if_pfe_ae_stats.h"
#include "sys/netpfe/stats/if_pfe_agg_stats.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/ifdl/if_pfe_ifl.h"
#include "sys/netpfe/stats/if_pfe_qstats.h"
#include "sys/netpfe/stats/pfestat.h"
#include "sys/netrtsock/cfg/rtsock_peer.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/time.h"

uint32_t if_pfe_stats_dropped;

SYSCTL_DECL(_net_pfe);
SYSCTL_UINT(_net_pfe, OID_AUTO, stats_replies_dropped, CTLFLAG_RD, &if_pfe_stats_dropped, 0,
    "interface statistics replies dropped as malformed, stale or unasked");

namespace {

constexpr int DROP_LOG_PPS = 10;
int drop_last, drop_pps;   // Giant

constexpr uint32_t ENODEV_ERR = 19;
constexpr uint8_t AF_VPLS_FAMILY = 50;

int drop(int error, uint16_t subtype, int slot, uint32_t index, const char *why)
{
	return if_pfe_stats_drop(error, subtype, slot, index, why);
}

uint8_t peer_stats_flags(const struct pfe_peer_t *p)
{
	return p->pfe_ops != nullptr ? p->pfe_ops->stats_flags : 0;
}

// The TLVs after the fixed part: each {u16 type, u16 length with its
// header, value}, the next at the length rounded up to 4. false when one
// runs past the area or is shorter than its header.
bool tlvs_ok(const uint8_t *p, uint32_t len)
{
	for (uint32_t off = 0; off < len;) {
		if (len - off < 4)
			return false;
		uint16_t tlen = be16dec(p + off + 2);
		if (tlen < 4 || tlen > len - off)
			return false;
		off += (tlen + 3u) & ~3u;
	}
	return true;
}

// A reply's pre-classifier counters: a slot whose class byte is 255 is not
// in use and keeps what it had.
void precl_take(struct if_pfe_precl_stats *s, const uint8_t *v)
{
	for (uint32_t slot = 0; slot < PRECL_SLOTS; slot++) {
		uint8_t cls = v[sizeof(struct if_pfe_precl_counters) + slot];
		s->classes[slot] = cls;
		if (cls == 255)
			continue;
		for (uint32_t a = 0; a < 3; a++)
			s->cur.c[a][slot] = be64dec(v + 8 * (a * PRECL_SLOTS + slot));
	}
}

// A reply's MACsec counters: the engines send counters 25-27 after the
// other twelve the record keeps in 25-36.
void macsec_take(struct if_pfe_macsec_stats *s, const uint8_t *v)
{
	struct if_pfe_macsec_counters *c = &s->cur;
	for (uint32_t k = 0; k < MACSEC_COUNTERS; k++) {
		uint32_t to = k <= 24 ? k : k <= 27 ? k + 12 : k - 3;
		c->c[to] = be64dec(v + 8 * k);
	}
	c->w16[0] = be16dec(v + 320);
	c->w16[1] = be16dec(v + 322);
	c->w32 = be32dec(v + 324);
}

// The TLVs of a device's (unit < 0) or a unit's reply, already checked to
// fit: multicast counters are added into `mcast` (written over it with
// `store`; null: the object keeps none); a device's pre-classifier and
// MACsec counters go into the records of `rec` that its card counts them
// in. A TLV too short for its value is passed.
void tlvs_apply(const uint8_t *p, uint32_t len, const char *name, int unit, bool traced, void *mcast,
    struct ifd_pfe *rec, bool store = false)
{
	const bool dev = unit < 0;
	const char *decode = dev ? "if_msg_ifd_stats_reply_tlv_decode" : "if_msg_ifl_stats_reply_tlv_decode";
	if (traced && len != 0) {
		if (dev)
			log(LOG_DEBUG, "%s: if_msg_ifd_stats_reply has tlv's, tlv_len(%u), ifd(%s)\n",
			    "if_msg_ifd_stats_ipc_handler", len, name);
		else
			log(LOG_DEBUG, "%s: if_msg_ifd_stats_reply has tlv's, tlv_len(%u), ifl(%s.%d)\n",
			    "if_msg_ifl_stat_ipc_handler", len, name, unit);
	}
	for (uint32_t off = 0; off + 4 <= len;) {
		uint16_t type = be16dec(p + off), tlen = be16dec(p + off + 2);
		if (tlen < 4)
			break;
		const uint8_t *v = p + off + 4;
		uint32_t vlen = tlen - 4u;
		if (type == IFTLV_TYPE_MCAST_STATS_T) {
			if (traced) {
				if (dev)
					log(LOG_DEBUG, "%s: Found IFTLV_TYPE_MCAST_STATS_T, tlv-type-len(%u), ifd(%s)\n", decode,
					    tlen, name);
				else
					log(LOG_DEBUG, "%s: Found IFTLV_TYPE_MCAST_STATS_T, tlv-type-len(%u), ifl(%s.%d)\n", decode,
					    tlen, name, unit);
			}
			if (mcast != nullptr)
				ifs_mcast_stats_msg_get_info(v, vlen, mcast, store);
		} else if (dev && type == IFTLV_TYPE_PRECL_STATS_T) {
			if (traced)
				log(LOG_DEBUG, "%s: Found IFTLV_TYPE_PRECL_STATS_T, tlv-type-len(%u), ifd(%s)\n", decode, tlen,
				    name);
			if (rec != nullptr && rec->precl_stats != nullptr && vlen >= PRECL_TLV_VALUE_LEN)
				precl_take(rec->precl_stats, v);
		} else if (dev && type == IFTLV_TYPE_MACSEC_STATS_T) {
			if (traced)
				log(LOG_DEBUG, "%s: Found IFTLV_TYPE_MACSEC_STATS_T, tlv-type-len(%u), ifd(%s)\n", decode, tlen,
				    name);
			if (rec != nullptr && rec->macsec_stats != nullptr && vlen >= sizeof(struct if_pfe_macsec_counters))
				macsec_take(rec->macsec_stats, v);
		} else if (traced) {
			if (dev)
				log(LOG_DEBUG, "%s: Unknown TLV sent, tlv-type(%u), tlv-type-len(%u), ptr(%p), ifd(%s)\n", decode,
				    type, tlen, p + off, name);
			else
				log(LOG_DEBUG, "%s: Unknown TLV sent, tlv-type(%u), tlv-type-len(%u), ptr(%p), ifl(%s.%d)\n",
				    decode, type, tlen, p + off, name, unit);
		}
		off += (tlen + 3u) & ~3u;
	}
}

struct reply_tlvs {
	const uint8_t *p;
	uint16_t len;
};

// What every reply passes before it is added: its fixed part and its TLVs
// inside the message, then the checks of reply_req. The fixed part is
// copied into *m.
template <typename Reply>
struct pfestat_req *reply_check(const uint8_t *msg, int slot, uint16_t subtype, uint32_t index, uint32_t key,
    const struct pfestat_ops *ops, Reply *m, struct reply_tlvs *tlvs, int *error, const struct ifd_t *keyed)
{
	uint16_t len = pfe_msg_hdr(msg)->length;
	if (len < sizeof(Reply)) {
		*error = if_pfe_stats_drop(EINVAL, subtype, slot, index, "shorter than its fixed part");
		return nullptr;
	}
	memcpy(m, pfe_msg_body(msg), sizeof(*m));
	tlvs->p = pfe_msg_body(msg) + sizeof(*m);
	tlvs->len = be16dec(&m->tlv_len);
	if (tlvs->len > len - sizeof(*m) || !tlvs_ok(tlvs->p, tlvs->len)) {
		*error = if_pfe_stats_drop(EINVAL, subtype, slot, index, "TLVs run past the message");
		return nullptr;
	}
	// A read made for the master routing engine has its reply relayed
	// first; the reply is then used here as any other.
	struct pfestat_req *found;
	auto *body = const_cast<uint8_t *>(pfe_msg_body(msg));
	(void)if_pfestat_ntoh_get_and_relay(body + offsetof(Reply, req_id), body + offsetof(Reply, peer), slot,
	    const_cast<uint8_t *>(msg), &found);
	return if_pfe_stats_reply_req(be16dec(&m->req_id), ops, subtype, key, slot, index, error, keyed);
}

// The traffic counters both replies carry, in host order.
template <typename Reply> struct if_traffic_rec traffic_in(const Reply &m)
{
	struct if_traffic_rec t = {};
	t.ipackets = be64dec(&m.ipackets);
	t.opackets = be64dec(&m.opackets);
	t.ibytes = be64dec(&m.ibytes);
	t.obytes = be64dec(&m.obytes);
	t.ipackets2 = be64dec(&m.ipackets2);
	t.ibytes2 = be64dec(&m.ibytes2);
	t.opackets2 = be64dec(&m.opackets2);
	t.obytes2 = be64dec(&m.obytes2);
	t.a = be32dec(&m.a);
	t.b = be32dec(&m.b);
	t.c9 = be64dec(&m.c9);
	t.c10 = be64dec(&m.c10);
	return t;
}

// Subtracts an excluded count, floored at zero.
uint64_t less(uint64_t v, uint64_t x) { return v > x ? v - x : 0; }

bool excludes_input(uint16_t pt)
{
	static constexpr uint16_t types[] = { 29, 81, 82, 83, 84, 90, 99, 119, 120, 137, 138, 139, 171, 172, 193, 194,
		195 };
	for (uint16_t t : types)
		if (t == pt)
			return true;
	return false;
}

// An engine's slot takes its latest counters; with `never_less` (a
// bundle device, whose members may move between engines) each counter
// keeps the larger of the two, so the share kept when the engine leaves
// never shrinks.
void store_slot(struct if_traffic_rec **slots, uint32_t n, int slot, const struct if_traffic_rec &t,
    bool never_less = false)
{
	if (slots == nullptr || (uint32_t)slot >= n)
		return;
	if (slots[slot] == nullptr)
		slots[slot] = static_cast<struct if_traffic_rec *>(malloc(sizeof(t), M_IFSTAT, M_NOWAIT | M_ZERO));
	if (slots[slot] == nullptr)
		return;
	struct if_traffic_rec *s = slots[slot];
	for (uint64_t if_traffic_rec::*c : { &if_traffic_rec::ibytes, &if_traffic_rec::obytes, &if_traffic_rec::ipackets,
		 &if_traffic_rec::opackets, &if_traffic_rec::ibytes2, &if_traffic_rec::obytes2, &if_traffic_rec::ipackets2,
		 &if_traffic_rec::opackets2, &if_traffic_rec::imcast, &if_traffic_rec::omcast })
		s->*c = never_less && s->*c > t.*c ? s->*c : t.*c;
}

// A peer's device reply in the device's slot for it.
void if_pfe_ifd_stats_platform_reply(struct ifd_t *ifd, int slot, const struct if_traffic_rec &t)
{
	if (struct if_pfe_ifd_stats *s = ifd->ifd_pfe_stats)
		store_slot(s->peer, s->npeer, slot, t, if_pfe_platform_peer_stats && ifd_is_ae_bundle(ifd));
}

// A peer's unit reply in the unit's slot for it.
void if_pfe_ifl_stats_platform_reply(struct ifl_t *ifl, int slot, const struct if_traffic_rec &t)
{
	if (struct if_pfe_ifl_stats *s = ifl->ifl_pfe_stats)
		store_slot(s->peer, s->npeer, slot, t);
}

// The reply's state byte: 0 clears the device's state bit, 2 leaves it,
// anything else sets it.
void apply_state(struct ifd_t *ifd, uint8_t state)
{
	struct ifd_pfe *rec = ifd->ifd_pfe;
	if (rec == nullptr || state == 2)
		return;
	if (state == 0)
		rec->mcast_flags &= ~IFD_SPEC_STATS_STATE;
	else
		rec->mcast_flags |= IFD_SPEC_STATS_STATE;
}

} // namespace

void ifs_mcast_stats_msg_get_info(const uint8_t *value, uint32_t len, void *mcast, bool store)
{
	if (value == nullptr || mcast == nullptr)
		return;
	uint8_t *to = static_cast<uint8_t *>(mcast);
	for (uint32_t off = 0; off + 8 <= len && off + 8 <= IFS_MCAST_COUNTERS_LEN; off += 8) {
		uint64_t c = be64dec(value + off), was = 0;
		if (!store)
			memcpy(&was, to + off, sizeof(was));
		c += was;
		memcpy(to + off, &c, sizeof(c));
	}
}

int if_pfestat_ntoh_get_and_relay(uint8_t *id_field, uint8_t *peer_field, int slot, uint8_t *msg,
    struct pfestat_req **req)
{
	int error = pfestat_req_get(be16dec(id_field), req);
	if (*req != nullptr)
		pfestat_msg_relay(id_field, peer_field, slot, msg);
	return error;
}

void if_pfe_stats_unmatched(const struct ifd_t *ifd, uint16_t id, const char *fmt)
{
	if_pfe_stats_dropped++;
	if (ifd != nullptr && (if_pfe_trace_flags(ifd) & 1) != 0)
		log(LOG_DEBUG, fmt != nullptr ? fmt : "%s: Could not get req for id=%d ifdname=%s ifd_index=%d\n",
		    "if_pfe_msg_if_reply", (int)id, ifd->ifd_name, (int)ifd->ifd_index);
}

struct pfestat_req *if_pfe_stats_reply_req(uint16_t id, const struct pfestat_ops *ops, uint16_t subtype, uint32_t key, int slot,
    uint32_t index, int *error, const struct ifd_t *keyed, const char *fmt)
{
	struct pfestat_req *req = nullptr;
	if (pfestat_req_get(id, &req) != 0) {
		if_pfe_stats_unmatched(keyed, id, fmt);
		*error = 0;
		return nullptr;
	}
	// A bundle unit's read takes its unit statistics as a plain one does.
	bool unit_read = ops == &ifl_stats_ops && req->ops.complete == ae_ifl_stats_ops.complete;
	if (req->ops.complete != ops->complete && !unit_read) {
		*error = if_pfe_stats_drop(EINVAL, subtype, slot, index, "request of another kind");
		return nullptr;
	}
	if (!pfestat_req_owes(req, IPC_MSG_TYPE_IFM, subtype, key, (uint32_t)slot)) {
		*error = if_pfe_stats_drop(ENOENT, subtype, slot, index, "not asked");
		return nullptr;
	}
	return req;
}

int if_pfe_stats_send(struct rts_ifstate *ifs, uint16_t subtype, uint32_t slot, uint8_t cmask, const void *body,
    uint32_t len, struct pfestat_req *req, uint32_t key, struct pfestat_mask *shared, bool multi_slot,
    struct ifd_t *for_ifd)
{
	struct pfestat_mask set;
	int error = multi_slot ? peer_get_multi_slot_ifs_mask(IPC_MSG_TYPE_IFM, subtype, slot, cmask, &set, ifs) :
	                         peer_get_multi_stats_ifs_mask(IPC_MSG_TYPE_IFM, subtype, slot, cmask, &set, ifs);
	if (error != 0)
		return error;
	if (pfestat_mask_empty(&set))
		return 0;
	if (!multi_slot) {
		error = peer_stats_writeable(&set);
		if (error != 0)
			return error == EAGAIN ? ENOMEM : error;
	}
	// A device's statistics go only to the peers whose type wants them.
	if (for_ifd != nullptr) {
		peer_update_mask_need_send_ifd_ipc(&set, for_ifd);
		if (pfestat_mask_empty(&set))
			return 0;
	}
	void *b = peer_build_ipc_stats_msg(IPC_MSG_TYPE_IFM, subtype, len, slot, &set);
	if (b == nullptr)
		return ENOMEM;
	memcpy(b, body, len);
	if ((error = peer_send_multi(&set, b)) != 0)
		return error;
	// A shared set is flushed once by the caller, after its last subtype.
	if (shared == nullptr && (error = peer_flush_multi(&set)) != 0)
		return error;
	if ((error = pfestat_req_expect(req, IPC_MSG_TYPE_IFM, subtype, key, set)) != 0)
		return error;
	if (shared != nullptr)
		pfestat_mask_or(shared, &set);
	return 0;
}

int if_pfe_stats_drop(int error, uint16_t subtype, int slot, uint32_t index, const char *why)
{
	if_pfe_stats_dropped++;
	const struct if_pfe_msg_desc *row = if_pfe_msg_lookup(subtype);
	if (ppsratecheck(&drop_last, &drop_pps, DROP_LOG_PPS))
		log(LOG_ERR, "%s: %s reply from peer %d for index %u dropped: %s\n", "if_pfe_stats",
		    row != nullptr ? row->name : "statistics", slot, index, why);
	return error;
}

int if_msg_ifd_stats(struct ifd_t *ifd, struct pfestat_req *req)
{
	if (ifd == nullptr || req == nullptr)
		return EINVAL;
	if (if_pfe_msg_ifd_present(ifd) != 0)
		return 0;
	struct if_msg_ifd_stats_req b = {};
	be32enc(&b.ifd_index, ifd->ifd_index);
	be16enc(&b.req_id, req->id);
	return if_pfe_stats_send(static_cast<struct rts_ifstate *>(ifd->ifd_ifstate), IF_MSG_IFD_STATS,
	    get_peer_index_by_pic_type(ifd), get_peer_class_mask(ifd, nullptr), &b, sizeof(b), req, 0, nullptr, false, ifd);
}

bool ifl_l2_policers(const struct ifl_t *ifl, uint32_t *in, uint32_t *out)
{
	*in = *out = 0;
	for (const struct iff_t *iff = ifl->ifl_family; iff != nullptr; iff = iff->iff_next) {
		if (iff->iff_filters == nullptr)
			continue;
		const uint8_t *list = static_cast<const uint8_t *>(iff->iff_filters);
		uint16_t n;
		memcpy(&n, list, sizeof(n));
		if (n == 0 || n > IFF_FILTERS_POLICER_MAX)
			continue;
		const auto *e = reinterpret_cast<const struct iff_filter_entry *>(list + IFF_FILTERS_HDR);
		bool seen_in = false, seen_out = false;
		for (uint16_t i = 0; i < n; i++) {
			if (e[i].kind == IFF_FILTER_IN_POLICER && !seen_in) {
				seen_in = true;
				*in = e[i].value;
			} else if (e[i].kind == IFF_FILTER_OUT_POLICER && !seen_out) {
				seen_out = true;
				*out = e[i].value;
			}
		}
		if (*in != 0 || *out != 0)
			return true;
	}
	return false;
}

int if_msg_ifl_stats(struct ifl_t *ifl, int all_engines, struct pfestat_req *req)
{
	if (ifl == nullptr || req == nullptr)
		return EINVAL;
	struct ifd_t *l2 = ifl_get_l2ifd(ifl);
	if (l2 == nullptr)
		return (int)ENODEV_ERR;
	if (if_pfe_msg_ifd_present(l2) != 0)
		return 0;
	if (if_pfe_trace_flags(l2) & 1) {
		log(LOG_DEBUG, "if_msg_ifl_stats(%d)\n", (int)ifl->ifl_index);
		log(LOG_DEBUG, "phy_ifd=%s \n", l2->ifd_name);
	}
	// A unit of a scheduled device has queues of its own.
	if (int error = if_msg_ifl_q_stats(ifl, l2, l2, req))
		return error;
	// The engines that police the unit at layer 2 count for it.
	uint32_t pin, pout;
	if (ifl_l2_policers(ifl, &pin, &pout)) {
		if (if_pfe_trace_flags(l2) & 1)
			log(LOG_DEBUG, "Get Layer policer stats in = %d out = %d\n", (int)pin, (int)pout);
		struct if_msg_ifl_pol_stats_req pb = {};
		be32enc(&pb.ifl_index, ifl->ifl_index);
		be16enc(&pb.req_id, req->id);
		int error = if_pfe_stats_send(static_cast<struct rts_ifstate *>(ifl->ifl_ifstate), IF_MSG_IFL_L2_POLICER_STATS,
		    get_peer_index_by_pic_type(l2), get_peer_class_mask(l2, nullptr), &pb, sizeof(pb), req, ifl->ifl_index);
		if (error != 0)
			return error;
	}
	struct if_msg_ifl_stats_req b = {};
	be32enc(&b.ifl_index, ifl->ifl_index);
	be16enc(&b.req_id, req->id);
	uint32_t slot = all_engines ? 255 : get_peer_index_by_pic_type(l2);
	uint8_t cmask = all_engines ? 1 : get_peer_class_mask(l2, nullptr);
	return if_pfe_stats_send(static_cast<struct rts_ifstate *>(ifl->ifl_ifstate), IF_MSG_IFL_STATS, slot, cmask, &b,
	    sizeof(b), req, ifl->ifl_index, nullptr, false, l2);
}

int if_msg_iff_stats(struct iff_t *iff, int all_engines, struct pfestat_req *req)
{
	if (iff == nullptr || req == nullptr || iff->iff_ifl == nullptr)
		return EINVAL;
	if (iff->iff_af != AF_VPLS_FAMILY)
		return -1;
	struct ifd_t *ifd = iff->iff_ifl->ifl_dev;
	if (ifd == nullptr)
		return (int)ENODEV_ERR;
	if (if_pfe_msg_ifd_present(ifd) != 0)
		return 0;
	struct if_msg_iff_stats_req b = {};
	be32enc(&b.ifl_index, iff->iff_ifl->ifl_index);
	be32enc(&b.word, iff->iff_rtbid);
	be16enc(&b.req_id, req->id);
	uint32_t slot = all_engines ? 255 : ifd->ifd_media.ifm_fpc_slot;
	return if_pfe_stats_send(static_cast<struct rts_ifstate *>(iff->iff_ifstate), IF_MSG_IFF_VPLS_STATS, slot, 1, &b,
	    sizeof(b), req, 0);
}

int if_pfe_msg_iff_stats(struct ifl_t *ifl, const uint8_t *msg, int slot)
{
	constexpr uint16_t ST = IF_MSG_IFF_VPLS_STATS;
	if (ifl == nullptr || pfe_index_to_peer(slot) == nullptr)
		return drop(EINVAL, ST, slot, 0, "no such unit or peer");
	struct if_msg_iff_stats_reply m;
	if (pfe_msg_hdr(msg)->length < sizeof(m))
		return drop(EINVAL, ST, slot, ifl->ifl_index, "shorter than its body");
	memcpy(&m, pfe_msg_body(msg), sizeof(m));
	int error = 0;
	struct pfestat_req *req = if_pfe_stats_reply_req(be16dec(&m.req_id), &iff_stats_ops, ST, 0, slot, ifl->ifl_index, &error,
	    ifl->ifl_dev);
	if (req == nullptr)
		return error;
	auto *r = reinterpret_cast<struct iff_stats_req *>(req);
	if (r->ifl_index != ifl->ifl_index || r->ifl_gen != ifl->ifl_gen || iff_find(ifl, r->af) == nullptr)
		return drop(EINVAL, ST, slot, ifl->ifl_index, "request of another family");
	struct if_iff_counters *acc = &r->acc;
	for (int k = 2; k <= 5; k++)
		acc->c[k] += be64dec(&m.f[k]);
	acc->flags |= 0x1;
	if (be32dec(&m.flags) & IFF_STATS_ALL_VALID) {
		for (int k : { 0, 1, 6, 7 })
			acc->c[k] += be64dec(&m.f[k]);
		acc->flags |= 0x3;
	}
	return pfestat_req_receive(req, 0, msg, slot);
}

int if_pfe_msg_ifvp_stats(struct ifd_t *ifd, const uint8_t *msg, int slot)
{
	constexpr uint16_t ST = IF_MSG_IFVP_STATS;
	if (ifd == nullptr || pfe_index_to_peer(slot) == nullptr)
		return drop(EINVAL, ST, slot, 0, "no such device or peer");
	struct if_msg_ifvp_stats_reply m;
	if (pfe_msg_hdr(msg)->length < sizeof(m))
		return drop(EINVAL, ST, slot, ifd->ifd_index, "shorter than its body");
	memcpy(&m, pfe_msg_body(msg), sizeof(m));
	const uint16_t id = be16dec(&m.req_id);
	struct pfestat_req *req = nullptr;
	if (pfestat_req_get(id, &req) != 0) {
		if_pfe_stats_unmatched(ifd, id);
		return 0;
	}
	return drop(EINVAL, ST, slot, ifd->ifd_index, "request of another kind");
}

int if_pfe_msg_ifl_pol_stats(struct ifl_t *ifl, const uint8_t *msg, int slot)
{
	constexpr uint16_t ST = IF_MSG_IFL_L2_POLICER_STATS;
	if (ifl == nullptr || ifl->ifl_dev == nullptr || pfe_index_to_peer(slot) == nullptr)
		return drop(EINVAL, ST, slot, 0, "no such unit or peer");
	struct if_msg_ifl_pol_stats_reply m;
	if (pfe_msg_hdr(msg)->length < sizeof(m))
		return drop(EINVAL, ST, slot, ifl->ifl_index, "shorter than its body");
	memcpy(&m, pfe_msg_body(msg), sizeof(m));
	int error = 0;
	struct pfestat_req *req = if_pfe_stats_reply_req(be16dec(&m.req_id), &ifl_stats_ops, ST, ifl->ifl_index, slot, ifl->ifl_index,
	    &error, ifl->ifl_dev);
	if (req == nullptr)
		return error;
	auto *r = reinterpret_cast<struct ifl_stats_req *>(req);
	if (r->ifl_index != ifl->ifl_index || r->ifl_gen != ifl->ifl_gen)
		return drop(EINVAL, ST, slot, ifl->ifl_index, "request of another unit");
	if ((req->cflags & PFESTAT_CF_RELAY) == 0) {
		void *&blk = ifl->ifl_stats[IFL_ST_POL];
		if (blk == nullptr)
			blk = malloc(IFL_POL_STATS_BYTES, M_IFSTAT, M_NOWAIT | M_ZERO);
		if (blk != nullptr) {
			uint64_t c[IFL_POL_COUNTERS];
			for (uint32_t k = 0; k < IFL_POL_COUNTERS; k++)
				c[k] = be64dec(&m.c[k]);
			memcpy(blk, c, sizeof(c));
			if (if_pfe_trace_flags(ifl->ifl_dev) & 1)
				for (int g : { 0, 15 })
					log(LOG_DEBUG, "low= %llu mlow = %llu mhigh=%llu high = %llu drop = %llu\n",
					    (unsigned long long)c[g], (unsigned long long)c[g + 1], (unsigned long long)c[g + 2],
					    (unsigned long long)c[g + 3], (unsigned long long)c[g + 4]);
		}
	}
	return pfestat_req_receive(req, ifl->ifl_index, msg, slot);
}

int if_pfe_msg_ifd_stats(struct ifd_t *ifd, const uint8_t *msg, int slot)
{
	struct pfe_peer_t *peer = pfe_index_to_peer(slot);
	if (ifd == nullptr || peer == nullptr)
		return drop(EINVAL, IF_MSG_IFD_STATS, slot, 0, "no such device or peer");
	struct if_msg_ifd_stats_reply m;
	struct reply_tlvs t_area;
	int error = 0;
	struct pfestat_req *req = reply_check(msg, slot, IF_MSG_IFD_STATS, ifd->ifd_index, 0, &ifd_stats_ops, &m,
	    &t_area, &error, ifd);
	if (req == nullptr)
		return error;
	const uint8_t *tlv = t_area.p;
	uint16_t tlv_len = t_area.len;
	auto *r = reinterpret_cast<struct ifd_stats_req *>(req);
	if (r->gone || r->ifd_index != ifd->ifd_index)
		return drop(EINVAL, IF_MSG_IFD_STATS, slot, ifd->ifd_index, "request of another device");

	uint8_t flags = peer_stats_flags(peer);
	if (flags & PEER_STATS_ERRORS) {
		uint64_t R[17];
		for (int k = 1; k <= 16; k++)
			R[k] = be64dec(&m.r[k - 1]);
		uint64_t *E = r->err.e;
		E[0] += R[1] + R[5] + R[6];
		E[1] += R[2];
		E[2] += R[3];
		E[3] += R[4];
		E[4] += R[5];
		E[5] += R[6];
		E[7] += R[9];
		E[8] += R[10];
		E[9] += R[12];
		E[10] += R[13];
		E[11] += R[7];
		E[12] += R[11];
	}
	struct if_traffic_rec t = traffic_in(m);
	t.imcast = be64dec(&m.imcast);
	t.omcast = be64dec(&m.omcast);
	if (flags & PEER_STATS_TRAFFIC) {
		struct if_traffic_rec *acc = &r->acc;
		if_add_ifstats_sum(acc, &t);
		acc->a += t.a;
		acc->b += t.b;
		acc->c9 += t.c9;
		acc->c10 += t.c10;
		// Every engine counts its share: the read sums them.
		tlvs_apply(tlv, tlv_len, ifd->ifd_name, -1, (if_pfe_trace_flags(ifd) & 1) != 0,
		    ifd->ifd_pfe != nullptr && ifd->ifd_pfe->mcast_stats != nullptr ? r->mcast : nullptr, ifd->ifd_pfe);
		if (excludes_input(ifd->ifd_media.ifm_porttype)) {
			acc->ipackets = less(acc->ipackets, be64dec(&m.x_ipackets));
			acc->ibytes = less(acc->ibytes, be64dec(&m.x_ibytes));
			acc->c9 = less(acc->c9, be64dec(&m.x_c9));
			uint64_t xa = be64dec(&m.x_a);
			acc->a = xa > 0xffffffffull ? 0 : (uint32_t)less(acc->a, xa);
		}
		ifd_stp_traffic_stats_update(ifd, be64dec(&m.stp[0]), be64dec(&m.stp[2]), be64dec(&m.stp[1]),
		    be64dec(&m.stp[3]), STP_STATS_ADD);
	}
	if_pfe_ifd_stats_platform_reply(ifd, slot, t);
	apply_state(ifd, m.status);
	if (if_pfe_plat_ifd_stats != nullptr)
		if_pfe_plat_ifd_stats(ifd, peer, msg, req);
	return pfestat_req_receive(req, 0, msg, slot);
}

int if_pfe_msg_ifl_stats(struct ifl_t *ifl, const uint8_t *msg, int slot)
{
	if (ifl == nullptr || ifl->ifl_dev == nullptr || pfe_index_to_peer(slot) == nullptr)
		return drop(EINVAL, IF_MSG_IFL_STATS, slot, 0, "no such unit or peer");
	struct if_msg_ifl_stats_reply m;
	struct reply_tlvs t_area;
	int error = 0;
	struct pfestat_req *req = reply_check(msg, slot, IF_MSG_IFL_STATS, ifl->ifl_index, ifl->ifl_index, &ifl_stats_ops,
	    &m, &t_area, &error, ifl->ifl_dev);
	if (req == nullptr)
		return error;
	const uint8_t *tlv = t_area.p;
	uint16_t tlv_len = t_area.len;
	auto *r = reinterpret_cast<struct ifl_stats_req *>(req);
	// A bundle unit's read asks its members too: their sums are their own.
	struct if_traffic_rec *acc = r->ifl_index == ifl->ifl_index && r->ifl_gen == ifl->ifl_gen ? &r->acc :
	    if_pfe_ae_member_acc(req, ifl);
	if (acc == nullptr)
		return drop(EINVAL, IF_MSG_IFL_STATS, slot, ifl->ifl_index, "request of another unit");
	// An engine whose unit counters may run backwards: the read's totals
	// are held against the last ones at its end.
	if ((peer_stats_flags(pfe_index_to_peer(slot)) & PEER_STATS_HISTORY) != 0 && acc == &r->acc) {
		struct if_pfe_ifl_stats *s = if_pfe_ifl_stats_get(ifl);
		if (s != nullptr && s->prev == nullptr)
			s->prev = static_cast<struct if_traffic_rec *>(malloc(sizeof(*s->prev), M_IFSTAT, M_NOWAIT | M_ZERO));
		r->guarded = true;
	}
	struct if_traffic_rec t = traffic_in(m);
	if_add_ifstats_sum(acc, &t);
	acc->a += t.a;
	acc->b += t.b;
	acc->c9 += t.c9;
	acc->c10 += t.c10;
	acc->flags |= 0x85;
	// A plain read sums the engines' multicast counters; a bundle member's
	// reply is its member's own.
	void *mcast = ifl->ifl_pfe != nullptr ? ifl->ifl_pfe->mcast_stats : nullptr;
	const bool own = acc == &r->acc;
	tlvs_apply(tlv, tlv_len, ifl->ifl_dev->ifd_name, (int)ifl->ifl_subunit, (if_pfe_trace_flags(ifl->ifl_dev) & 1) != 0,
	    own && mcast != nullptr ? r->mcast : mcast, nullptr, !own);
	if_pfe_ifl_stats_platform_reply(ifl, slot, t);
	return pfestat_req_receive(req, ifl->ifl_index, msg, slot);
}
