// An Ethernet port's statistics: the engines' get-info, MAC statistics,
// MAC database and optics replies fill the port's record; the statistics
// hook asks the engines for fresh counters and hands the record to the
// daemons as TLVs, and a clear makes the current MAC counters the baseline.
#include "sys/netpfe/ifmedia/if_pfe_ge_stat.h"
#include "sys/netpfe/ifmedia/if_pfe_ge.h"

#include "sys/net/if/if.h"
#include "sys/net/if/if_stats.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netbridge/stp_idx.h"
#include "sys/netpfe/stats/if_pfe_macstats.h"
#include "sys/netpfe/stats/if_pfe_qstats.h"
#include "sys/netpfe/stats/if_pfe_stats.h"
#include "sys/netpfe/stats/if_pfe_stats_var.h"
#include "sys/netpfe/stats/pfestat.h"
#include "sys/netrtsock/if/rtsock_ifsm_wire.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"

namespace {

constexpr uint32_t GE_TRACE_DEBUG = 0x1;
constexpr uint16_t TLV_DEVINFO = 5, TLV_TRAFFIC = 6, TLV_TRAFFIC_BASE = 7, TLV_GE_RECORD = 34, TLV_MAC_CUR = 35, TLV_MAC_BASE = 36, TLV_OPTICS_PM = 362;

bool traced(struct ifd_t *ifd) { return (if_pfe_trace_flags(ifd) & GE_TRACE_DEBUG) != 0; }

// Big-endian words of a reply, read where they stand.
uint64_t rd64(const uint64_t &v) { return be64dec(&v); }
uint32_t rd32(const uint32_t &v) { return be32dec(&v); }
uint16_t rd16(const uint16_t &v) { return be16dec(&v); }

// The request a reply names, if the sender still owes it one of this
// kind; null (and the debug line) otherwise.
struct pfestat_req *owed_request(struct ifd_t *ifd, uint16_t subtype, uint16_t id, int slot)
{
	struct pfestat_req *req = nullptr;
	if (pfestat_req_get(id, &req) != 0 || req == nullptr || slot < 0 ||
	    !pfestat_req_owes(req, IPC_MSG_TYPE_IFM, subtype, 0, (uint32_t)slot)) {
		if (traced(ifd))
			log(LOG_DEBUG, "%s: Could not get req for id=%d ifdname=%s ifd_index=%d\n", "if_pfe_ge_ifdstat_ipc",
			    (int)id, ifd->ifd_name, (int)ifd->ifd_index);
		return nullptr;
	}
	return req;
}

// The engine's MAC counters in the record's order.
void mac_counters(const struct if_msg_ge_info_reply *r, uint64_t out[GE_MAC_COUNTERS])
{
	for (uint32_t i = 0; i < 57; i++)
		out[i] = rd64(r->c[i]);
	out[57] = rd64(r->c[59]);
	out[58] = rd64(r->c[60]);
	// Two words converted apart, the low one first.
	out[59] = (uint64_t)rd32(r->w[6]) << 32 | rd32(r->w[5]);
	out[60] = rd64(r->c[57]);
	out[61] = rd64(r->c[58]);
	out[62] = (uint64_t)rd32(r->w[3]) << 32 | rd32(r->w[2]);
	for (uint32_t i = 0; i < 4; i++)
		out[63 + i] = rd64(r->c4[i]);
	for (uint32_t i = 0; i < 8; i++) {
		out[67 + i] = rd64(r->c8a[i]);
		out[75 + i] = rd64(r->c8b[i]);
	}
}

// The optics link information in host order (words and lanes).
void optics_link_host(const struct if_msg_ge_optics_link *in, struct if_msg_ge_optics_link *out)
{
	for (uint32_t i = 0; i < 42; i++)
		out->w[i] = rd32(in->w[i]);
	out->lane_count = rd32(in->lane_count);
	for (uint32_t l = 0; l < GE_OPTICS_LANES; l++) {
		for (uint32_t i = 0; i < 4; i++)
			out->lane[l].w[i] = rd32(in->lane[l].w[i]);
		memcpy(out->lane[l].b, in->lane[l].b, sizeof(out->lane[l].b));
		out->lane[l].w20 = rd32(in->lane[l].w20);
	}
	for (uint32_t i = 0; i < 26; i++)
		out->info[i] = rd32(in->info[i]);
	for (uint32_t i = 0; i < 2; i++)
		out->tail[i] = rd32(in->tail[i]);
}

int get_info_reply(struct ifd_t *ifd, struct if_pfe_ge_stats *rec, const uint8_t *body, uint32_t len, int slot)
{
	if (len < sizeof(struct if_msg_ge_info_reply))
		return EINVAL;
	struct if_msg_ge_info_reply r;
	memcpy(&r, body, sizeof(r));
	const uint32_t flags = rd32(r.flags);
	if (traced(ifd))
		log(LOG_DEBUG, "if_msg_ge_get_info:(%s #%d flags=0x%x)- reply\n", ifd->ifd_name, (int)ifd->ifd_index, flags);
	struct pfestat_req *req = owed_request(ifd, IF_MSG_GE_GET_INFO, rd16(r.req_id), slot);
	if (req == nullptr)
		return 0;
	if (r.port_kind != 0)
		ifd->ifd_port_kind = r.port_kind;
	if (!(flags & GE_INFO_NO_MAC)) {
		uint64_t cur[GE_MAC_COUNTERS];
		mac_counters(&r, cur);
		memcpy(rec->mac_cur, cur, sizeof(cur));
		for (uint32_t i = 0; i < 2; i++)
			rec->mac_w[i] = rd32(r.w[i]);
		rec->mac_w[2] = rd32(r.w[4]);
		rec->mac64 = rd64(r.mac64);
		rec->mac_b20 = r.lm[1];
		rec->mac_b23 = r.lm[4];
		rec->both_b30 = r.lm[11];
		rec->mac_b33 = r.lm[12];
		rec->mac_b52[0] = r.lm[13];
		rec->mac_b52[1] = r.lm[0];
	}
	if (!(flags & GE_INFO_NO_LINK)) {
		rec->link64 = rd64(r.link64);
		memcpy(rec->link_b21, &r.lm[2], sizeof(rec->link_b21));
		memcpy(rec->link_b24, &r.lm[5], sizeof(rec->link_b24));
		rec->both_b30 = r.lm[11];
		memcpy(rec->link_b31, r.link2, sizeof(rec->link_b31));
	}
	if (!(flags & GE_INFO_NO_OPTICS)) {
		struct if_msg_ge_optics_link host;
		optics_link_host(&r.optics, &host);
		(void)if_pfe_optics_link_info_ipc(&host, rec->optics);
	}
	return pfestat_req_receive(req, 0, body - PFE_IPC_HDR_LEN, slot);
}

// The MAC statistics block: which words are which width.
struct width_run {
	uint16_t at, count, width;
};
constexpr width_run macstats_runs[] = {
	{ 0, 1, 8 }, { 8, 2, 1 }, { 10, 1, 2 }, { 12, 1, 4 }, { 16, 4, 8 }, { 48, 2, 4 }, { 56, 2, 8 }, { 72, 2, 4 },
	{ 80, 14, 8 }, { 192, 2, 4 }, { 200, 2, 8 }, { 216, 2, 4 }, { 224, 10, 8 },
};

void macstats_host(const uint8_t *in, uint8_t *out)
{
	for (const width_run &w : macstats_runs) {
		for (uint32_t i = 0; i < w.count; i++) {
			const uint32_t at = w.at + i * w.width;
			if (w.width == 8) {
				uint64_t v = be64dec(in + at);
				memcpy(out + at, &v, 8);
			} else if (w.width == 4) {
				uint32_t v = be32dec(in + at);
				memcpy(out + at, &v, 4);
			} else if (w.width == 2) {
				uint16_t v = be16dec(in + at);
				memcpy(out + at, &v, 2);
			} else
				out[at] = in[at];
		}
	}
}

int macstats_reply(struct ifd_t *ifd, struct if_pfe_ge_stats *rec, const uint8_t *body, uint32_t len, int slot)
{
	if (len < sizeof(struct if_msg_ge_macstats_reply))
		return EINVAL;
	const auto *r = reinterpret_cast<const struct if_msg_ge_macstats_reply *>(body);
	if (traced(ifd))
		log(LOG_DEBUG, "if_msg_ge_get_mac_stats:(%s #%d) - reply\n", ifd->ifd_name, (int)ifd->ifd_index);
	struct pfestat_req *req = owed_request(ifd, IF_MSG_GE_MAC_STATS, be16dec(&r->req_id), slot);
	if (req == nullptr)
		return 0;
	macstats_host(r->block, rec->macstats);
	return pfestat_req_receive(req, 0, body - PFE_IPC_HDR_LEN, slot);
}

void macdb_entry_host(const struct if_msg_ge_macdb_entry *in, uint8_t *out)
{
	struct if_msg_ge_macdb_entry e;
	for (uint32_t i = 0; i < 5; i++)
		e.c[i] = rd64(in->c[i]);
	e.w40 = rd32(in->w40);
	e.handle = rd16(in->handle);
	memcpy(e.b, in->b, sizeof(e.b));
	memcpy(out, &e, sizeof(e));
}

int macdb_reply(struct ifd_t *ifd, struct if_pfe_ge_stats *rec, const uint8_t *body, uint32_t len, int slot)
{
	if (len < sizeof(struct if_msg_ge_macdb_reply))
		return EINVAL;
	const auto *r = reinterpret_cast<const struct if_msg_ge_macdb_reply *>(body);
	const uint16_t count = be16dec(&r->count);
	if (traced(ifd))
		log(LOG_DEBUG, "if_msg_ge_get_mac_db:(%s #%d) - reply:%d\n", ifd->ifd_name, (int)ifd->ifd_index, (int)count);
	struct pfestat_req *req = owed_request(ifd, IF_MSG_GE_MAC_DB, be16dec(&r->req_id), slot);
	if (req == nullptr)
		return 0;
	if (count > GE_MACDB_ENTRIES) {
		// Left for the request's time-out: the engine's table is not ours.
		if (traced(ifd))
			log(LOG_DEBUG, "%s:(%s #%d)handle mismatch:exp 0x%04x recv 0x%04x\n", "if_msg_ge_get_mac_db",
			    ifd->ifd_name, (int)ifd->ifd_index, rec->macdb_expect, be16dec(&r->table[0][0].handle));
		return 0;
	}
	rec->macdb_ifd = (uint16_t)ifd->ifd_index;
	rec->macdb_word = be16dec(&r->word12);
	rec->macdb_count = count;
	for (uint32_t t = 0; t < 2; t++)
		for (uint32_t i = 0; i < count; i++)
			macdb_entry_host(&r->table[t][i], rec->macdb[t] + i * GE_MACDB_ENTRY_LEN);
	return pfestat_req_receive(req, 0, body - PFE_IPC_HDR_LEN, slot);
}

int optics_pm_reply(struct ifd_t *ifd, struct if_pfe_ge_stats *rec, const uint8_t *body, uint32_t len, int slot)
{
	if (len < sizeof(struct if_msg_ge_optics_pm_reply))
		return EINVAL;
	const auto *r = reinterpret_cast<const struct if_msg_ge_optics_pm_reply *>(body);
	if (traced(ifd))
		log(LOG_DEBUG, "if_msg_ge_optics_pm_get_info:(%s #%d) - reply\n", ifd->ifd_name, (int)ifd->ifd_index);
	struct pfestat_req *req = owed_request(ifd, IF_MSG_GE_OPTICS_PM, be16dec(&r->req_id), slot);
	if (req == nullptr)
		return 0;
	// Only the first block is converted, and only when the engine counts one.
	uint32_t blocks[2][GE_OPTICS_PM_WORDS];
	memcpy(blocks, r->block, sizeof(blocks));
	if (be16dec(&r->count) >= 1)
		for (uint32_t i = 0; i < GE_OPTICS_PM_WORDS; i++)
			blocks[0][i] = rd32(blocks[0][i]);
	uint32_t stored[2][GE_OPTICS_PM_WORDS];
	for (uint32_t b = 0; b < 2; b++)
		(void)if_pfe_optics_pm_link_info_ipc(blocks[b], stored[b]);
	memcpy(rec->optics_pm, stored, sizeof(stored));
	return pfestat_req_receive(req, 0, body - PFE_IPC_HDR_LEN, slot);
}

int optics_ext(struct if_pfe_ge_stats *rec, const uint8_t *body, uint32_t len)
{
	if (len < sizeof(struct if_msg_ge_optics_ext))
		return EINVAL;
	return if_pfe_optics_ext_info_ipc(reinterpret_cast<const struct if_msg_ge_optics_ext *>(body),
	    rec->optics + GE_OPTICS_EXT_AT);
}

} // namespace

int if_pfe_ge_stat_reply(struct ifd_t *ifd, struct if_pfe_ge_stats *rec, const uint8_t *msg, int slot)
{
	if (ifd == nullptr || rec == nullptr || msg == nullptr)
		return EINVAL;
	struct pfe_ipc_hdr h;
	memcpy(&h, msg, sizeof(h));
	const uint8_t *body = msg + PFE_IPC_HDR_LEN;
	switch (h.subtype) {
	case IF_MSG_GE_GET_INFO:
		return get_info_reply(ifd, rec, body, h.length, slot);
	case IF_MSG_GE_MAC_STATS:
		return macstats_reply(ifd, rec, body, h.length, slot);
	case IF_MSG_GE_MAC_DB:
		return macdb_reply(ifd, rec, body, h.length, slot);
	case IF_MSG_GE_OPTICS_PM:
		return optics_pm_reply(ifd, rec, body, h.length, slot);
	case IF_MSG_GE_OPTICS_EXT:
		return optics_ext(rec, body, h.length);
	default:
		return 0;
	}
}

// ---- the optics decoders (host order in, host order out)

namespace {

bool optics_args(const void *src, const void *dst, const char *fn)
{
	if (src != nullptr && dst != nullptr)
		return true;
	log(LOG_ERR, "%s: bad parameters dst(%p), src(%p)\n", fn, dst, src);
	return false;
}

void put32(uint8_t *dst, uint32_t at, uint32_t v) { memcpy(dst + at, &v, 4); }

// Runs of words of the link information: source word, destination byte, words.
struct word_run {
	uint16_t src, dst, words;
};
constexpr word_run link_runs[] = {
	{ 412 / 4, 4, 2 }, { 4 / 4, 12, 4 }, { 28 / 4, 28, 1 }, { 20 / 4, 32, 2 }, { 32 / 4, 40, 13 },
	{ 100 / 4, 92, 4 }, { 84 / 4, 108, 4 }, { 116 / 4, 124, 3 }, { 128 / 4, 136, 9 }, { 420 / 4, 560, 1 },
	{ 492 / 4, 564, 1 }, { 516 / 4, 568, 1 }, { 424 / 4, 588, 17 }, { 496 / 4, 696, 5 }, { 520 / 4, 716, 1 },
};

} // namespace

int if_pfe_optics_lane_info_ipc(const struct if_msg_ge_optics_lane *src, uint8_t *dst)
{
	if (!optics_args(src, dst, "if_pfe_optics_lane_info_ipc"))
		return EINVAL;
	for (uint32_t i = 0; i < 4; i++)
		put32(dst, 4 * i, src->w[i]);
	memcpy(dst + 16, src->b, 3);
	put32(dst, 20, src->w20);
	return 0;
}

int if_pfe_optics_link_info_ipc(const struct if_msg_ge_optics_link *src, uint8_t *dst)
{
	if (!optics_args(src, dst, "if_pfe_optics_link_info_ipc"))
		return EINVAL;
	uint32_t words[sizeof(*src) / 4];
	memcpy(words, src, sizeof(words));
	const uint16_t first = (uint16_t)words[0], mid = (uint16_t)words[164 / 4];
	memcpy(dst, &first, 2);
	memcpy(dst + 2, &mid, 2);
	for (const word_run &r : link_runs)
		for (uint32_t i = 0; i < r.words; i++)
			put32(dst, r.dst + 4 * i, words[r.src + i]);
	put32(dst, 172, src->lane_count);
	// An engine may count more lanes than the block holds.
	const uint32_t lanes = src->lane_count < GE_OPTICS_LANES ? src->lane_count : GE_OPTICS_LANES;
	for (uint32_t l = 0; l < lanes; l++)
		(void)if_pfe_optics_lane_info_ipc(&src->lane[l], dst + 176 + 24 * l);
	return 0;
}

int if_pfe_optics_pm_link_info_ipc(const uint32_t *src, uint32_t *dst)
{
	if (!optics_args(src, dst, "if_pfe_optics_pm_link_info_ipc"))
		return EINVAL;
	memcpy(dst, src, GE_OPTICS_PM_WORDS * 4);
	return 0;
}

int if_pfe_optics_ext_info_ipc(const struct if_msg_ge_optics_ext *src, uint8_t *dst)
{
	if (!optics_args(src, dst, "if_pfe_optics_ext_info_ipc"))
		return EINVAL;
	if (src->len1 >= 1 && src->len1 <= sizeof(src->text1))
		memcpy(dst, src->text1, src->len1);
	if (src->len2 >= 1 && src->len2 <= sizeof(src->text2))
		memcpy(dst + 20, src->text2, src->len2);
	return 0;
}

// ---- the statistics hook

namespace {

constexpr uint32_t tlv_bytes(uint32_t value_len) { return IF_TLV_HDR + value_len; }

const struct pfestat_ops ge_info_ops = {};

// Asks the engines holding the port for their get-info (and, on an
// optics port, their PM) answers and waits.
int get_info(struct ifd_t *ifd)
{
	struct if_msg_ge_info_req body = {};
	be32enc(&body.ifd_index, ifd->ifd_index);
	struct if_pfe_ask ask = { { IF_MSG_GE_GET_INFO, IF_MSG_GE_OPTICS_PM },
		ifd->ifd_media.ifm_porttype == GE_PORTTYPE_OPTICS_PM ? 2u : 1u, &body, sizeof(body),
		offsetof(struct if_msg_ge_info_req, req_id), &ge_info_ops,
		traced(ifd) ? "if_pfe_ge_ifdstat: timed out\n" : nullptr };
	return if_pfe_ifd_ask_engines(ifd, &ask);
}

// A TLV writer bounded by its buffer's room; without a buffer it only
// counts what it would write.
struct tlv_out {
	uint8_t *buf;
	uint32_t room, off;
	bool ok;
	// A value whose first halfword reads `count` (a block's own count).
	void put(uint16_t type, const void *value, uint32_t len, const uint16_t *count = nullptr)
	{
		const uint32_t total = tlv_bytes(len);
		if (total > 0xffff || (buf != nullptr && (room < off || room - off < total))) {
			ok = false;
			return;
		}
		if (buf != nullptr) {
			const uint16_t t = type, l = (uint16_t)total;
			memcpy(buf + off, &t, 2);
			memcpy(buf + off + 2, &l, 2);
			memcpy(buf + off + IF_TLV_HDR, value, len);
			if (count != nullptr && len >= 2)
				memcpy(buf + off + IF_TLV_HDR, count, 2);
		}
		off += total;
	}
};

constexpr uint16_t TLV_Q = 110, TLV_Q_BASE = 111, TLV_CHASSIS_Q = 119, TLV_CHASSIS_Q_BASE = 120,
		   TLV_INGRESS_Q = 204, TLV_INGRESS_Q_BASE = 205, TLV_FURTHER_Q = 171, TLV_FURTHER_Q_BASE = 172,
		   TLV_REM_INGRESS_Q = 211, TLV_REM_INGRESS_Q_BASE = 212, TLV_VOQ = 381, TLV_VOQ_BASE = 382, TLV_FC = 372,
		   TLV_FC_BASE = 373, TLV_LSI = 154, TLV_LSI_BASE = 155;
constexpr uint32_t LSI_LEN = 28, FC_HDR = 8;

uint32_t q_len(const struct if_pfe_q_area *a) { return sizeof(*a) + a->nqueues * sizeof(a->q[0]); }
uint32_t voq_len(const struct if_pfe_voq_area *a) { return sizeof(*a) + a->nqueues * sizeof(a->q[0]); }
uint32_t fc_len(uint16_t n) { return FC_HDR + n * (uint32_t)sizeof(struct if_pfe_fc_class); }

// Chassis queue counters are the port's when its card or its queues say so.
bool chassis_queues(const struct if_pfe_ge_softc *sc, const struct if_pfe_ifd_qstats *q)
{
	return (sc->pic_attr != nullptr && (sc->pic_attr->stats_b & 1) != 0) || (q->flags2 & IF_QS_CHASSIS) != 0;
}

bool stp_stats(struct ifd_t *ifd, const struct if_pfe_ge_softc *sc)
{
	return sc->pic_attr != nullptr && (sc->pic_attr->stats_a & 1) != 0 && ifd_get_stp_forw_state(ifd) != nullptr;
}

// The current and baseline class counts: the engines' last count (the
// configured one before any answer), and the count at the last clear.
uint16_t fc_cur_count(const struct if_pfe_ifd_qstats *q)
{
	uint16_t n = q->fc_count != 0 ? q->fc_count : q->fc_configured;
	return n <= IF_PFE_FC_CLASSES ? n : IF_PFE_FC_CLASSES;
}
uint16_t fc_base_count(const struct if_pfe_ifd_qstats *q)
{
	uint16_t n = q->fc_clear_count != 0 ? q->fc_clear_count : fc_cur_count(q);
	return n <= IF_PFE_FC_CLASSES ? n : IF_PFE_FC_CLASSES;
}

template <typename A> A *area_like(const A *cur, uint32_t len)
{
	auto *a = static_cast<A *>(malloc(len, M_IFSTAT, M_NOWAIT | M_ZERO));
	if (a != nullptr)
		a->nqueues = cur->nqueues;
	return a;
}

// Baselines for the blocks the port has: zero, of the current count.
struct if_pfe_ge_qbase *qbase_of(struct if_pfe_ge_softc *sc, const struct if_pfe_ifd_qstats *q)
{
	if (sc->qbase == nullptr &&
	    (sc->qbase = static_cast<struct if_pfe_ge_qbase *>(malloc(sizeof(*sc->qbase), M_IFSTAT, M_NOWAIT | M_ZERO))) ==
		nullptr)
		return nullptr;
	struct if_pfe_ge_qbase *b = sc->qbase;
	auto make = [](struct if_pfe_q_area *cur, struct if_pfe_q_area **base) {
		if (cur != nullptr && *base == nullptr)
			*base = area_like(cur, q_len(cur));
	};
	make(q->egress, &b->egress);
	make(q->chassis, &b->chassis);
	make(q->ingress, &b->ingress);
	make(q->remaining, &b->remaining);
	make(q->ingress_remaining, &b->ingress_remaining);
	if (q->voq != nullptr && b->voq == nullptr)
		b->voq = area_like(q->voq, voq_len(q->voq));
	return b;
}

// The port's fabric counters as the engines last gave them.
struct if_pfe_ge_traffic traffic_now(const struct if_pfe_ifd_qstats *q)
{
	struct if_pfe_ge_traffic t = {};
	static_assert(sizeof(t.fixed) == sizeof(q->fixed));
	memcpy(t.fixed, q->fixed, sizeof(t.fixed));
	t.reply_flags = q->reply_flags;
	return t;
}

// A clear: the current blocks become the baselines. A baseline of
// another count than its block (the port's queues were set up again) is
// taken anew at the block's count, so the port's reads agree again.
void copy_counters(struct ifd_t *ifd, struct if_pfe_ge_softc *sc, struct if_pfe_ifd_qstats *q)
{
	struct if_pfe_ge_qbase *b = qbase_of(sc, q);
	if (b == nullptr)
		return;
	auto copy = [&](const struct if_pfe_q_area *cur, struct if_pfe_q_area **base) {
		if (cur == nullptr || *base == nullptr)
			return;
		if ((*base)->nqueues != cur->nqueues) {
			log(LOG_CRIT, "%s: cannot copy mismatched PFE queue counters, src %d, dst %d\n", ifd->ifd_name,
			    (int)cur->nqueues, (int)(*base)->nqueues);
			free(*base, M_IFSTAT);
			if ((*base = area_like(cur, q_len(cur))) == nullptr)
				return;
		}
		memcpy(*base, cur, q_len(cur));
	};
	copy(q->egress, &b->egress);
	copy(q->chassis, &b->chassis);
	copy(q->ingress, &b->ingress);
	copy(q->remaining, &b->remaining);
	copy(q->ingress_remaining, &b->ingress_remaining);
	memcpy(&b->lsi, &q->lsi, sizeof(b->lsi));
	b->traffic = traffic_now(q);
	// The classes, when the port has them configured.
	if (q->fc_configured != 0 && q->fc != nullptr && q->fc_clear != nullptr) {
		memcpy(q->fc_clear, q->fc, sizeof(*q->fc));
		q->fc_clear_count = fc_cur_count(q);
	}
	// The output queues, when the port has them.
	if ((q->flags2 & IF_QS_VOQ) != 0 && q->voq != nullptr && b->voq != nullptr) {
		if (b->voq->nqueues != q->voq->nqueues) {
			log(LOG_ERR, "%s: cannot copy mismatched PFE VOQ counters, src %d, dst %d\n", ifd->ifd_name,
			    (int)q->voq->nqueues, (int)b->voq->nqueues);
			free(b->voq, M_IFSTAT);
			if ((b->voq = area_like(q->voq, voq_len(q->voq))) == nullptr)
				return;
		}
		memcpy(b->voq, q->voq, voq_len(q->voq));
	}
}

// The queue-level part of the statistics group, in the order daemons
// read it; false (logged) when a block and its baseline count differently.
bool put_queues(struct ifd_t *ifd, const struct if_pfe_ge_softc *sc, const struct if_pfe_ifd_qstats *q,
    const struct if_pfe_ge_qbase *b, tlv_out *w)
{
	auto counts_agree = [&](uint32_t cur, uint32_t base, const char *fmt) {
		if (cur == base)
			return true;
		if (w->buf != nullptr)
			log(LOG_CRIT, fmt, (int)cur, (int)base);
		return false;
	};
	auto pair = [&](uint16_t t, uint16_t tb, const struct if_pfe_q_area *cur, const struct if_pfe_q_area *base,
			const char *fmt) {
		if (cur == nullptr || cur->nqueues == 0 || base == nullptr)
			return true;
		if (fmt != nullptr && !counts_agree(cur->nqueues, base->nqueues, fmt))
			return false;
		w->put(t, cur, q_len(cur));
		w->put(tb, base, q_len(base));
		return true;
	};
	constexpr const char *QUEUES = "inconsistent number of queues in PFE statistics, %d, %d\n";
	if (!pair(TLV_Q, TLV_Q_BASE, q->egress, b->egress, QUEUES))
		return false;
	if (chassis_queues(sc, q))
		(void)pair(TLV_CHASSIS_Q, TLV_CHASSIS_Q_BASE, q->chassis, b->chassis, nullptr);
	if (if_pfe_ifd_has_ingress(ifd, q) && !pair(TLV_INGRESS_Q, TLV_INGRESS_Q_BASE, q->ingress, b->ingress, QUEUES))
		return false;
	(void)pair(TLV_FURTHER_Q, TLV_FURTHER_Q_BASE, q->remaining, b->remaining, nullptr);
	if (!pair(TLV_REM_INGRESS_Q, TLV_REM_INGRESS_Q_BASE, q->ingress_remaining, b->ingress_remaining,
		"inconsistent number of ingress remaining queues in PFE statistics, %d, %d\n"))
		return false;
	if (q->voq != nullptr && q->voq->nqueues != 0 && b->voq != nullptr) {
		if (!counts_agree(q->voq->nqueues, b->voq->nqueues,
			"inconsistent number of VOQ queues in PFE statistics, %d, %d\n"))
			return false;
		w->put(TLV_VOQ, q->voq, voq_len(q->voq));
		w->put(TLV_VOQ_BASE, b->voq, voq_len(b->voq));
	}
	if (q->fc_configured != 0 && q->fc != nullptr) {
		const uint16_t cur = fc_cur_count(q), base = fc_base_count(q);
		if (q->fc_clear != nullptr &&
		    !counts_agree(cur, base, "inconsistent number of FC in PFE statistics, %d, %d\n"))
			return false;
		w->put(TLV_FC, q->fc, fc_len(cur), &cur);
		if (q->fc_clear != nullptr)
			w->put(TLV_FC_BASE, q->fc_clear, fc_len(base), &base);
	}
	w->put(TLV_LSI, &q->lsi, LSI_LEN);
	w->put(TLV_LSI_BASE, &b->lsi, LSI_LEN);
	return true;
}

static_assert(sizeof(struct if_pfe_extra_block) >= LSI_LEN);

// The most queues a daemon may give a port: its egress, chassis and
// ingress blocks with their baselines and every fixed TLV of a read still
// fit one reply's 16-bit variable part.
static_assert(6 * (IF_TLV_HDR + sizeof(struct if_pfe_q_area) + RTS_IFD_MAX_QUEUES * sizeof(struct if_pfe_q_block)) +
        2 * tlv_bytes(LSI_LEN) + 2 * tlv_bytes(GE_MAC_COUNTERS * 8) + 2 * tlv_bytes(sizeof(struct if_pfe_ge_traffic)) +
        tlv_bytes(8) + tlv_bytes(GE_STATS_TLV34_LEN) +
        tlv_bytes(GE_OPTICS_PM_WORDS * 4) + 2 * STP_STATS_TLV_LEN + 2 * tlv_bytes(IFS_MCAST_COUNTERS_LEN) +
        PRECL_TLVS_LEN + MACSEC_TLVS_LEN <=
    0xffff);

// Both groups of a read: the statistics group (MAC counters, queue-level
// counters, STP), then the device information group (the record, its
// optics PM block, multicast, pre-classifier and MACsec statistics).
// False when the counts disagree (the TLVs before the disagreeing block
// are written) or the room runs out.
bool pack(struct ifd_t *ifd, struct if_pfe_ge_softc *sc, tlv_out *w)
{
	struct if_pfe_ge_stats *rec = &sc->stats;
	const struct if_pfe_ifd_qstats *q = if_pfe_ifd_qstats_of(ifd);
	const struct if_pfe_ge_qbase *b = q != nullptr ? qbase_of(sc, q) : nullptr;
	if (q != nullptr && b == nullptr)
		return false;
	// A port without queue-level counters has had no fabric counters.
	const struct if_pfe_ge_traffic now = q != nullptr ? traffic_now(q) : if_pfe_ge_traffic{},
				       base = b != nullptr ? b->traffic : if_pfe_ge_traffic{};
	w->put(TLV_MAC_CUR, rec->mac_cur, sizeof(rec->mac_cur));
	w->put(TLV_TRAFFIC, &now, sizeof(now));
	w->put(TLV_MAC_BASE, rec->mac_base, sizeof(rec->mac_base));
	w->put(TLV_TRAFFIC_BASE, &base, sizeof(base));
	if (q != nullptr && !put_queues(ifd, sc, q, b, w))
		return false;
	if (stp_stats(ifd, sc)) {
		if (w->buf == nullptr)
			w->off += 2 * STP_STATS_TLV_LEN;
		else if (w->room >= w->off && w->room - w->off >= 2 * STP_STATS_TLV_LEN) {
			uint8_t *at = w->buf + w->off;
			get_stp_traffic_stats(ifd, &at, &w->off);
		} else
			w->ok = false;
	}
	uint8_t devinfo[8] = {};
	memcpy(devinfo, &sc->info_word, sizeof(sc->info_word));
	w->put(TLV_DEVINFO, devinfo, sizeof(devinfo));
	w->put(TLV_GE_RECORD, rec, GE_STATS_TLV34_LEN);
	if (ifd->ifd_media.ifm_porttype == GE_PORTTYPE_OPTICS_PM)
		w->put(TLV_OPTICS_PM, rec->optics_pm[0], sizeof(rec->optics_pm[0]));
	const struct ifd_pfe *pr = ifd->ifd_pfe;
	if (w->buf == nullptr) {
		w->off += if_pfe_ifd_mcast_tlv_len(pr) + if_pfe_ifd_precl_macsec_tlv_len(pr);
		return w->ok;
	}
	if (if_pfe_ifd_mcast_stats_on(pr) && traced(ifd))
		log(LOG_DEBUG, "%s: Sending multicast statistics as TLV for ifd(%s), mcsp(%p), tmcsp(%p), cmcsp(%p)\n",
		    "if_pfe_ge_ifdstat", ifd->ifd_name, pr->mcast_stats, (void *)nullptr, pr->mcast_base);
	const uint32_t left = w->room >= w->off ? w->room - w->off : 0;
	const uint32_t mlen = if_pfe_ifd_mcast_tlv_len(pr), plen = if_pfe_ifd_precl_macsec_tlv_len(pr);
	if (left < mlen + plen)
		return false;
	w->off += if_pfe_ifd_mcast_tlv_put(pr, w->buf + w->off, mlen);
	w->off += if_pfe_ifd_precl_macsec_tlv_put(pr, w->buf + w->off, plen);
	return w->ok;
}

// A port whose sent traffic only its egress queues count: its output
// counters, and those of the record a clear saved, are what left the
// queues then.
void queue_counted_traffic(struct ifd_t *ifd, const struct if_pfe_ge_softc *sc)
{
	const struct if_pfe_ifd_qstats *q = if_pfe_ifd_qstats_of(ifd);
	if (q == nullptr || ifd->ifd_pfe == nullptr || !(ifd->ifd_pfe->media_cfg.linkflags & IF_LF_QUEUE_COUNTERS) ||
	    !if_pfe_q_counted_encaps(ifd->ifd_media.ifm_link))
		return;
	if_pfe_q_traffic_sum(reinterpret_cast<struct if_traffic_rec *>(ifd->ifd_counters), q->egress);
	if (ifd->ifd_stats != nullptr && sc->qbase != nullptr)
		if_pfe_q_traffic_sum(static_cast<struct if_traffic_rec *>(ifd->ifd_stats), sc->qbase->egress);
}

} // namespace

void if_pfe_ge_qbase_free(struct if_pfe_ge_qbase *b)
{
	if (b == nullptr)
		return;
	void *const areas[] = { b->egress, b->chassis, b->ingress, b->remaining, b->ingress_remaining, b->voq };
	for (void *a : areas)
		if (a != nullptr)
			free(a, M_IFSTAT);
	free(b, M_IFSTAT);
}

uint32_t if_pfe_ge_stat_tlv_len(uint16_t porttype)
{
	uint32_t n = 2 * tlv_bytes(GE_MAC_COUNTERS * 8) + 2 * tlv_bytes(sizeof(struct if_pfe_ge_traffic)) + tlv_bytes(8) +
	    tlv_bytes(GE_STATS_TLV34_LEN);
	if (porttype == GE_PORTTYPE_OPTICS_PM)
		n += tlv_bytes(GE_OPTICS_PM_WORDS * 4);
	return n;
}

uint32_t if_pfe_ge_stat_buffer_len(struct ifd_t *ifd)
{
	struct if_pfe_ge_softc *sc = if_pfe_ge_softc_of(ifd);
	if (sc == nullptr)
		return 0;
	tlv_out w = { nullptr, 0, 0, true };
	(void)pack(ifd, sc, &w);
	return w.off;
}

int if_pfe_ge_stat(struct ifd_t *ifd, int op, struct ifl_t *ifl, uint8_t kind, struct ifallstats *st)
{
	if (kind == IFSTAT_TYPE1 || kind > 4)
		return -1;
	if (kind == IFSTAT_TRAFFIC || ifl != nullptr)
		return if_pfe_ifd_statsop(ifd, op, ifl, kind, st);
	struct if_pfe_ge_softc *sc = if_pfe_ge_softc_of(ifd);
	if (sc == nullptr)
		return -1;
	struct if_pfe_ge_stats *rec = &sc->stats;
	if (op == IFR_CLEAR) {
		memcpy(rec->mac_base, rec->mac_cur, sizeof(rec->mac_base));
		if (struct if_pfe_ifd_qstats *q = if_pfe_ifd_qstats_of(ifd); q != nullptr)
			copy_counters(ifd, sc, q);
		return if_pfe_ifd_statsop(ifd, op, nullptr, kind, st);
	}
	if (op != IFR_GET && op != IFR_GETNEXT)
		return 0;
	// Fresh counters only when the port's cached ones are old.
	const struct if_pfe_ifd_stats *s = ifd->ifd_pfe_stats;
	if (s == nullptr || (s->pending == nullptr && stats_need_refresh(s->refresh))) {
		if (int e = get_info(ifd); e != 0)
			return e;
	}
	// The engines' traffic and queue counters; the TLVs are written here.
	if (int e = if_pfe_ifd_statsop(ifd, op, nullptr, kind, nullptr); e != 0)
		return e;
	if (st == nullptr || st->tlv == nullptr)
		return 0;
	return if_pfe_ge_stat_pack(ifd, st);
}

int if_pfe_ge_stat_pack(struct ifd_t *ifd, struct ifallstats *st)
{
	struct if_pfe_ge_softc *sc = if_pfe_ge_softc_of(ifd);
	if (sc == nullptr)
		return -1;
	queue_counted_traffic(ifd, sc);
	if (st == nullptr || st->tlv == nullptr)
		return -1;
	const uint32_t room = st->tlv_len;
	const uint32_t own = if_pfe_ge_stat_buffer_len(ifd);
	if (room < own) {
		log(LOG_CRIT, "Mismatch of allocated tlv_stat len(%d) and current pfe_tlv_len(%d) for IFD %s \n", (int)room,
		    (int)own, ifd->ifd_name);
		return -1;
	}
	tlv_out w = { st->tlv, room, 0, true };
	const bool ok = pack(ifd, sc, &w);
	st->tlv_len = w.off;
	return ok ? 0 : -1;
}
