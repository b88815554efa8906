// The firewall's plain messages: counters and policers of a filter (type
// 22) and the packet log (type 23), answered from the kernel's own filters
// as type-22 messages, cut into pieces of whole records when the data does
// not fit one message.
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/dfw/dfw.h"
#include "sys/nettnp/tnp_var.h"
#include "sys/sys/platform_hooks.h"
#include "sys/netrtsock/rt/rtsock_dfw.h"
#include "sys/netrtsock/rt/rtsock_dfw_wire.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/syslog.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/cfg/rtsock_pfestat.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/rtsock_plain.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/systm.h"

namespace {

constexpr uint32_t MSG_MAX = 65535;
static_assert(RTS_DFWS_REQ_ASYNC == PFESTAT_CF_ASYNC);

uint32_t pad4(uint32_t n) { return (n + 3) & ~3u; }

// The reply: one message per piece of whole records, each with a copy of
// the header, its own data length and fragment flag (and, through fill,
// its record count), linked as separate records.
int reply_pieces(const uint8_t *hdr, uint32_t hdrlen, const uint8_t *data, uint32_t len, uint32_t rec,
    void (*fill)(uint8_t *hdr, uint32_t data_len, uint8_t frag, uint32_t rec), struct mbuf **mp)
{
	uint32_t per = (MSG_MAX - hdrlen) / rec * rec;
	uint32_t pieces = len == 0 ? 1 : (len + per - 1) / per;
	struct mbuf *head = nullptr, *last = nullptr;
	uint8_t h[64];
	for (uint32_t i = 0; i < pieces; i++) {
		uint32_t off = i * per, n = len - off < per ? len - off : per;
		uint8_t frag = pieces == 1 ? RTS_DFW_FRAG_SINGLE : i + 1 < pieces ? RTS_DFW_FRAG_MORE : RTS_DFW_FRAG_LAST;
		memcpy(h, hdr, hdrlen);
		fill(h, n, frag, rec);
		uint32_t total = hdrlen + pad4(n);
		memcpy(h + offsetof(struct rts_dfw_plain_hdr, msglen), &total, 4);
		struct mbuf *m = i == 0 || mbuf_throttle(M_NOWAIT, MT_DATA) == 0 ? rts_getbuf((int)total, nullptr, 0) : nullptr;
		if (m == nullptr) {
			while (head != nullptr) {
				struct mbuf *next = head->m_nextpkt;
				m_freem(head);
				head = next;
			}
			return ENOBUFS;
		}
		m_copyback(m, 0, (int)hdrlen, h);
		if (n != 0)
			m_copyback(m, (int)hdrlen, (int)n, data + off);
		if (pad4(n) != n) {
			uint8_t zero[4] = {};
			m_copyback(m, (int)(hdrlen + n), (int)(pad4(n) - n), zero);
		}
		if (last != nullptr)
			last->m_nextpkt = m;
		else
			head = m;
		last = m;
	}
	*mp = head;
	return -1;
}

void fill_stats(uint8_t *b, uint32_t n, uint8_t frag, uint32_t)
{
	auto *h = reinterpret_cast<struct rts_dfws_msg *>(b);
	h->name_len = (uint16_t)n;
	h->frag = frag;
}

void fill_log(uint8_t *b, uint32_t n, uint8_t frag, uint32_t rec)
{
	auto *h = reinterpret_cast<struct rts_dfwl_msg *>(b);
	h->data_len = (uint16_t)n;
	h->frag = frag;
	h->count = (uint16_t)(n / rec);
}

bool known_source(uint8_t source) { return source == RTS_DFW_SRC_KERNEL || source == RTS_DFW_SRC_PFE; }

// A routing engine of no known type asks engines only on the chassis that
// has them (or the simulated chipset); elsewhere its own filters answer.
bool asks_engines(uint8_t source)
{
	return source == RTS_DFW_SRC_PFE && (qzv_re_type != 0 || tnp_chassis_id == 16 || qzv_is_pemra_solvane());
}

} // namespace

int rts_dfwsmproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb)
{
	uint32_t total = (m->m_flags & M_PKTHDR) != 0 ? (uint32_t)m->m_pkthdr.len : 0;
	struct rts_dfws_msg h;
	memset(&h, 0, sizeof(h));
	m_copydata(m, 0, (int)(total < sizeof(h) ? total : sizeof(h)), reinterpret_cast<char *>(&h));
	if ((h.h.version > RTS_DFWS_VERSION && total < sizeof(h)) || total < h.h.hdrlen)
		return EMSGSIZE;
	if ((h.h.version > RTS_DFWS_VERSION && h.h.hdrlen < sizeof(h)) || h.h.hdrlen < 24)
		return EINVAL;
	// the fields past the given header read as zero
	if (h.h.hdrlen < sizeof(h))
		memset(reinterpret_cast<uint8_t *>(&h) + h.h.hdrlen, 0, sizeof(h) - h.h.hdrlen);
	if ((uint64_t)h.h.hdrlen + pad4(h.name_len) + pad4(h.psa_len) > total)
		return EMSGSIZE;
	if (h.h.op != RTM_GET && h.h.op != RTM_GETNEXT && h.h.op != RTM_CLEAR)
		return EOPNOTSUPP;
	char name[DFW_NAME_LEN], psa[DFW_NAME_LEN];
	uint32_t nlen = h.name_len < sizeof(name) ? h.name_len : (uint32_t)sizeof(name);
	if (nlen != 0)
		m_copydata(m, (int)h.h.hdrlen, (int)nlen, name);
	// the PSA name follows the counter name
	uint32_t plen = h.psa_len < sizeof(psa) ? h.psa_len : (uint32_t)sizeof(psa);
	if (plen != 0)
		m_copydata(m, (int)(h.h.hdrlen + pad4(h.name_len)), (int)plen, psa);
	if (!known_source(h.source))
		return EOPNOTSUPP;
	bool engines = asks_engines(h.source);
	// what the engine layer asks the engines with
	struct pfestat_info info = { h.req_flags, h.relay, RTS_TYPE_DFWSTATS, 0 };
	rts_plain::req_scope scope(rtcb, RTS_TYPE_DFWSTATS, h.h.op, &info);
	if (h.h.op == RTM_CLEAR) {
		int e = dfwstats_reset(engines ? DFW_WHERE_PFE : DFW_WHERE_KERNEL, h.index, nlen ? name : nullptr, nlen,
		    h.counter_type);
		return e == EAGAIN ? 0 : e;
	}
	uint32_t index = h.index;
	uint8_t *data = nullptr;
	uint32_t len = 0;
	struct dfw_async_reply later = { rtcb->rtcb_socket, h.h.seq, index, h.ctx1, h.ctx2, h.h.op, h.source };
	if (int e = dfwstats_request(h.h.op, engines ? DFW_WHERE_PFE : DFW_WHERE_KERNEL, h.start, h.start2,
		h.counter_type, name, nlen, psa, plen, &index, &data, &len, (h.dflags & 1) != 0, &later))
		// the engines' answer follows on its own
		return e == EAGAIN ? 0 : e;
	int e = rts_dfwsmput(h.h.op, h.h.seq, h.source, false, index, h.ctx1, h.ctx2, data, len, mp);
	if (data != nullptr)
		free(data, M_TEMP);
	return e == 0 ? -1 : e;
}

int rts_dfwsmput(uint8_t op, uint32_t seq, uint8_t source, bool incomplete, uint32_t index, uint32_t ctx1,
    uint32_t ctx2, const uint8_t *data, uint32_t len, struct mbuf **list)
{
	struct rts_dfws_msg r;
	memset(&r, 0, sizeof(r));
	r.h.version = RTS_DFWS_VERSION;
	r.h.type = RTS_TYPE_DFWSTATS;
	r.h.op = op;
	r.h.seq = seq;
	r.h.hdrlen = sizeof(r);
	r.source = source;
	r.index = index;
	r.ctx1 = ctx1;
	r.ctx2 = ctx2;
	if (incomplete)
		r.dflags = RTS_DFWS_F_INCOMPLETE;
	int e = reply_pieces(reinterpret_cast<const uint8_t *>(&r), sizeof(r), data, len, sizeof(struct dfw_counter_rec),
	    fill_stats, list);
	return e == -1 ? 0 : e;
}

void dfw_sm_reply(struct socket *so, struct mbuf *list)
{
	long total = 0;
	for (struct mbuf *m = list; m != nullptr; m = m->m_nextpkt)
		total += m_length(m, nullptr);
	// half an answer would read as a whole one: all pieces or none
	if (so == nullptr || sbspace(&so->so_rcv) < total) {
		log(LOG_INFO, "%s: %s\n", "dfw_sm_reply", so == nullptr ? "lost our socket" : "no room for the reply");
		while (list != nullptr) {
			struct mbuf *next = list->m_nextpkt;
			m_freem(list);
			list = next;
		}
		return;
	}
	while (list != nullptr) {
		struct mbuf *next = list->m_nextpkt;
		list->m_nextpkt = nullptr;
		rts_plain::sm_append_later(so, list);
		list = next;
	}
}

int rts_dfwlmproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb)
{
	uint32_t total = (m->m_flags & M_PKTHDR) != 0 ? (uint32_t)m->m_pkthdr.len : 0;
	struct rts_dfwl_msg h;
	memset(&h, 0, sizeof(h));
	m_copydata(m, 0, (int)(total < sizeof(h) ? total : sizeof(h)), reinterpret_cast<char *>(&h));
	if ((h.h.version > RTS_DFWL_VERSION && total < sizeof(h)) || total < h.h.hdrlen)
		return EMSGSIZE;
	if ((h.h.version > RTS_DFWL_VERSION && h.h.hdrlen < sizeof(h)) || h.h.hdrlen < 24)
		return EINVAL;
	if (h.h.hdrlen < sizeof(h))
		memset(reinterpret_cast<uint8_t *>(&h) + h.h.hdrlen, 0, sizeof(h) - h.h.hdrlen);
	if ((uint64_t)h.h.hdrlen + pad4(h.data_len) > total)
		return EMSGSIZE;
	if (h.h.op != RTM_GET && h.h.op != RTM_GETNEXT && h.h.op != RTM_CLEAR)
		return EOPNOTSUPP;
	if (!known_source(h.source))
		return EOPNOTSUPP;
	bool engines = asks_engines(h.source);
	struct pfestat_info info = { h.req_flags, h.relay, RTS_TYPE_DFWLOG, 0 };
	rts_plain::req_scope scope(rtcb, RTS_TYPE_DFWLOG, h.h.op, &info);
	uint32_t index = h.index;
	uint8_t *data = nullptr;
	uint32_t count = 0;
	bool since = h.since[0] != 0 || h.since[1] != 0;
	// a clear has no answer of its own
	if (int e = dfwlog_request(h.h.op, engines ? DFW_WHERE_PFE : DFW_WHERE_KERNEL, since, h.since[0], h.since[1],
		&index, h.match, &count, &data))
		return e;
	if (h.h.op == RTM_CLEAR)
		return 0;
	struct rts_dfwl_msg r;
	memset(&r, 0, sizeof(r));
	r.h.version = RTS_DFWL_REPLY_VERSION;
	r.h.type = RTS_TYPE_DFWSTATS;
	r.h.op = h.h.op;
	r.h.seq = h.h.seq;
	r.h.hdrlen = sizeof(r);
	r.source = h.source;
	r.option = h.option;
	r.since[0] = h.since[0];
	r.since[1] = h.since[1];
	r.match = h.match;
	r.index = index;
	int e = reply_pieces(reinterpret_cast<const uint8_t *>(&r), sizeof(r), data,
	    count * (uint32_t)sizeof(struct dfw_log_rec), sizeof(struct dfw_log_rec), fill_log, mp);
	if (data != nullptr)
		free(data, M_TEMP);
	return e;
}

namespace {

void rts_dfw_stats_init(void *)
{
	rts_msgproc_register(RTS_TYPE_DFWSTATS, rts_dfwsmproc);
	rts_msgproc_register(RTS_TYPE_DFWLOG, rts_dfwlmproc);
}

} // namespace

SYSINIT(rts_dfw_stats, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rts_dfw_stats_init, nullptr);
