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
#include "sys/netpfe/stats/if_pfe_macstats.h"
#include "sys/netpfe/stats/if_pfe_stats.h"
#include "sys/netpfe/stats/if_pfe_stats_var.h"
#include "sys/netpfe/stats/pfestat.h"
#include "sys/netrtsock/if/rtsock_ifsm_wire.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"

namespace {

constexpr uint32_t GE_TRACE_DEBUG = 0x1;
constexpr uint16_t TLV_DEVINFO = 5, TLV_GE_RECORD = 34, TLV_MAC_CUR = 35, TLV_MAC_BASE = 36, TLV_OPTICS_PM = 362;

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

bool put_tlv(uint8_t *buf, uint32_t room, uint32_t *off, uint16_t type, const void *value, uint32_t len)
{
	const uint32_t total = tlv_bytes(len);
	if (total > 0xffff || room < *off || room - *off < total)
		return false;
	const uint16_t t = type, l = (uint16_t)total;
	memcpy(buf + *off, &t, 2);
	memcpy(buf + *off + 2, &l, 2);
	memcpy(buf + *off + IF_TLV_HDR, value, len);
	*off += total;
	return true;
}

} // namespace

uint32_t if_pfe_ge_stat_tlv_len(uint16_t porttype)
{
	uint32_t n = 2 * tlv_bytes(GE_MAC_COUNTERS * 8) + tlv_bytes(8) + tlv_bytes(GE_STATS_TLV34_LEN);
	if (porttype == GE_PORTTYPE_OPTICS_PM)
		n += tlv_bytes(GE_OPTICS_PM_WORDS * 4);
	return n;
}

int if_pfe_ge_stat(struct ifd_t *ifd, int op, struct ifl_t *ifl, uint8_t kind, struct ifallstats *st)
{
	if (kind == IFSTAT_TYPE1 || kind > 4)
		return -1;
	if (kind == IFSTAT_TRAFFIC || ifl != nullptr)
		return if_pfe_ifd_statsop(ifd, op, ifl, kind, st);
	struct if_pfe_ge_stats *rec = if_pfe_ge_stats_of(ifd);
	if (rec == nullptr)
		return -1;
	if (op == IFR_CLEAR) {
		memcpy(rec->mac_base, rec->mac_cur, sizeof(rec->mac_base));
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
	const uint32_t room = st != nullptr ? st->tlv_len : 0;
	const uint32_t own = if_pfe_ge_stat_tlv_len(ifd->ifd_media.ifm_porttype);
	if (st != nullptr && st->tlv != nullptr && room < own) {
		log(LOG_CRIT, "Mismatch of allocated tlv_stat len(%d) and current pfe_tlv_len(%d) for IFD %s \n", (int)room,
		    (int)own, ifd->ifd_name);
		return -1;
	}
	// The engines' common counters take the room the port's own TLVs leave.
	if (st != nullptr && st->tlv != nullptr)
		st->tlv_len = room - own;
	int e = if_pfe_ifd_statsop(ifd, op, nullptr, kind, st);
	if (e != 0 || st == nullptr || st->tlv == nullptr)
		return e;
	uint32_t off = st->tlv_len;
	uint8_t devinfo[8] = {};
	if (struct if_pfe_ge_softc *sc = if_pfe_ge_softc_of(ifd); sc != nullptr)
		memcpy(devinfo, &sc->info_word, sizeof(sc->info_word));
	bool ok = put_tlv(st->tlv, room, &off, TLV_MAC_CUR, rec->mac_cur, sizeof(rec->mac_cur)) &&
	    put_tlv(st->tlv, room, &off, TLV_MAC_BASE, rec->mac_base, sizeof(rec->mac_base)) &&
	    put_tlv(st->tlv, room, &off, TLV_DEVINFO, devinfo, sizeof(devinfo)) &&
	    put_tlv(st->tlv, room, &off, TLV_GE_RECORD, rec, GE_STATS_TLV34_LEN);
	if (ok && ifd->ifd_media.ifm_porttype == GE_PORTTYPE_OPTICS_PM)
		ok = put_tlv(st->tlv, room, &off, TLV_OPTICS_PM, rec->optics_pm[0], sizeof(rec->optics_pm[0]));
	st->tlv_len = off;
	return ok ? 0 : -1;
}
