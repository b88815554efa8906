// Plain type 86: the counters of objects a configuration blob stands for.
// A daemon stores a baseline with the blob (op 1), drops the statistics
// (3), or fetches them from the engines that hold the blob, with (4) or
// without (6) an answer of the blob's identity, counters and baseline.
#include "schema/gencfg.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/cfg/rtsock_gencfg.h"
#include "sys/netrtsock/cfg/rtsock_gencfg_stats_wire.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

MALLOC_DECLARE(M_GENCFG);

int (*gencfg_stats_fetch_hook)(int op, uint8_t kind, uint16_t version, gencfg_t *node);   // Giant

// Replies up to this length are built in their buffer.
constexpr uint32_t RTS_GENCFG_STATS_INPLACE = 2048;

namespace {

struct pfestat_info_rec {
	uint16_t flags;
	uint16_t relay_id;
	uint16_t msg_type;
	uint16_t subtype;
};

uint32_t pad4(uint32_t n) { return (n + 3) & ~3u; }

// The node's statistics area, made when absent.
struct gencfg_stats_area *area_of(gencfg_t *node, bool make)
{
	auto *a = static_cast<struct gencfg_stats_area *>(node->gc_stats);
	if (a == nullptr && make) {
		a = static_cast<struct gencfg_stats_area *>(malloc(sizeof(*a), M_GENCFG, M_NOWAIT | M_ZERO));
		node->gc_stats = a;
		if (a != nullptr)
			gencfg_blob_stats[gencfg_slot(node->gc_major)].total_size += 4;
	}
	return a;
}

// The blob a statistics request names, as a type-72 request would find it.
gencfg_t *stats_node(const rts_gencfg_stats_msg *h, const uint8_t *key)
{
	const gencfg_procs_t *t = gencfg_procs[gencfg_slot(h->major)];
	if (t == nullptr || t->gencfg_proc_get == nullptr) {
		GENCFG_LOG("%s:%u: Invalid gencfg_procs_p or gencfg_get for stats msg with type: %u, major type: %u, minor type: "
		     "%u\n",
		    "gencfg_stats_get_node", __LINE__, h->type, h->major, h->minor);
		return nullptr;
	}
	gencfg_msg_rec m = {};
	m.gm_major = h->major;
	m.gm_minor = h->minor;
	m.gm_flags = h->flags;
	m.gm_kernel_id = h->kernel_id;
	if (key != nullptr) {
		m.gm_key.ptr.set(const_cast<uint8_t *>(key));
		m.gm_key.len = h->key_len;
	}
	return t->gencfg_proc_get(&m);
}

int store_baseline(gencfg_t *node, const uint8_t *src, uint32_t len)
{
	struct gencfg_stats_area *a = area_of(node, true);
	if (a == nullptr)
		return ENOMEM;
	if (a->base_len != len) {
		uint8_t *nb = static_cast<uint8_t *>(malloc(len, M_GENCFG, M_NOWAIT));
		if (nb == nullptr)
			return ENOMEM;
		free(a->base, M_GENCFG);
		struct gencfg_blob_stats_row *row = &gencfg_blob_stats[gencfg_slot(node->gc_major)];
		row->total_size = row->total_size - (a->base_len <= row->total_size ? a->base_len : row->total_size) + len;
		a->base = nb;
		a->base_len = len;
	}
	memcpy(a->base, src, len);
	return 0;
}

} // namespace

uint32_t rts_gencfg_stats_mlen(const gencfg_t *node)
{
	const auto *a = static_cast<const struct gencfg_stats_area *>(node->gc_stats);
	uint32_t n = RTS_GENCFG_STATS_HDRLEN + 24u * node->gc_npeers;
	if (node->gc_keyrec != nullptr)
		n += pad4(node->gc_keylen);
	if (a != nullptr)
		n += pad4(a->stats_len) + pad4(a->base_len);
	return n;
}

uint32_t rts_gencfg_stats_mput(int op, uint32_t seq, uint8_t kind, const gencfg_t *node, uint8_t *b, uint32_t len)
{
	memset(b, 0, len);
	rts_gencfg_stats_msg h = {};
	h.version = RTS_GENCFG_STATS_VERSION;
	h.type = RTS_TYPE_GENCFG_STATS;
	h.op = (uint8_t)op;
	h.msglen = len;
	h.seq = seq;
	h.var_off = RTS_GENCFG_STATS_HDRLEN;
	h.major = node->gc_major;
	h.minor = node->gc_minor;
	h.blob_version = node->gc_blob_version;
	h.flags = node->gc_flags;
	h.kernel_id = node->gc_kernel_id;
	h.npeers = node->gc_npeers;
	h.peers_off = RTS_GENCFG_STATS_HDRLEN;
	uint32_t at = RTS_GENCFG_STATS_HDRLEN;
	if (node->gc_npeers != 0) {
		memcpy(b + at, node->gc_peerinfo, 24u * node->gc_npeers);
		at += 24u * node->gc_npeers;
	}
	if (node->gc_keyrec != nullptr) {
		h.key_len = node->gc_keylen;
		h.key_off = (uint16_t)at;
		memcpy(b + at, node->gc_keyrec->key, node->gc_keylen);
		at += pad4(node->gc_keylen);
	}
	const auto *a = static_cast<const struct gencfg_stats_area *>(node->gc_stats);
	if (a != nullptr) {
		h.stats_len = a->stats_len;
		h.stats_off = (uint16_t)at;
		if (a->stats_len != 0)
			memcpy(b + at, a->stats, a->stats_len);
		at += pad4(a->stats_len);
		h.base_len = (uint16_t)a->base_len;
		h.base_off = (uint16_t)at;
		if (a->base_len != 0)
			memcpy(b + at, a->base, a->base_len);
	}
	(void)kind;
	memcpy(b, &h, sizeof(h));
	return len;
}

int rts_gencfg_stats_mput_chain(int op, uint32_t seq, uint8_t kind, const gencfg_t *node, struct mbuf **mp)
{
	uint32_t len = rts_gencfg_stats_mlen(node);
	// The reply's offsets are 16 bits wide.
	if (len > 0xffff)
		return E2BIG;
	char kb[128];
	struct mbuf *r = rts_getbuf((int)len, nullptr, 0);
	if (r == nullptr) {
		GENCFG_LOG("%s:%u: Failed to allocate buffer for node with major type: %u, minor type: %u, key: %s\n",
		    "rts_gencfg_stats_mput_chain", __LINE__, node->gc_major, node->gc_minor, gencfg_print_key(node, kb, sizeof kb));
		return ENOBUFS;
	}
	if (len <= RTS_GENCFG_STATS_INPLACE && r->m_next == nullptr && (uint32_t)r->m_len == len) {
		rts_gencfg_stats_mput(op, seq, kind, node, mtod(r, uint8_t *), len);
		*mp = r;
		return 0;
	}
	uint8_t *img = static_cast<uint8_t *>(malloc(len, M_TEMP, M_NOWAIT));
	if (img == nullptr) {
		GENCFG_LOG("%s:%u: Failed to allocate buffer for stats. gencfg major type: %u, minor type: %u, key: %s \n",
		    "rts_gencfg_stats_mput_chain", __LINE__, node->gc_major, node->gc_minor, gencfg_print_key(node, kb, sizeof kb));
		m_freem(r);
		return ENOMEM;
	}
	rts_gencfg_stats_mput(op, seq, kind, node, img, len);
	m_copyback(r, 0, (int)len, img);
	free(img, M_TEMP);
	*mp = r;
	return 0;
}

void gencfg_stats_area_free(gencfg_t *node)
{
	auto *a = static_cast<struct gencfg_stats_area *>(node->gc_stats);
	if (a == nullptr)
		return;
	struct gencfg_blob_stats_row *row = &gencfg_blob_stats[gencfg_slot(node->gc_major)];
	uint32_t size = a->stats_len + a->base_len + 4;
	row->total_size -= size <= row->total_size ? size : row->total_size;
	free(a->stats, M_GENCFG);
	free(a->base, M_GENCFG);
	free(a, M_GENCFG);
	node->gc_stats = nullptr;
}

int rts_gencfg_statsmproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb)
{
	uint32_t total = (uint32_t)m_length(m, nullptr);
	rts_gencfg_stats_msg h = {};
	m_copydata(m, 0, (int)min(total, (uint32_t)sizeof(h)), &h);
	if ((h.version >= RTS_GENCFG_STATS_VERSION && total < RTS_GENCFG_STATS_HDRLEN) ||
	    h.var_off < RTS_GENCFG_STATS_HDRLEN || (!(h.major & 0x8000) && h.major >= GENCFG_N_MAJOR)) {
		GENCFG_LOG("%s:%u: rts_gencfg_stats_validate_msg failed for stats msg. Type: %u, major type: %u, minor type: %u\n",
		    "rts_gencfg_statsmproc", __LINE__, h.type, h.major, h.minor);
		return EINVAL;
	}
	int op = h.op;
	if (op != RTM_ADD && op != RTM_DELETE && op != RTM_GET && op != GENCFG_STATS_OP_QUIET) {
		GENCFG_LOG("%s:%u: Unsupported operation on gencfg stats msg for type: %u, major type: %u, minor type: %u \n",
		    "rts_gencfg_statsmproc", __LINE__, h.type, h.major, h.minor);
		return EOPNOTSUPP;
	}
	if (op != RTM_ADD && m->m_next != nullptr) {
		GENCFG_LOG("%s:%u: stats gencfg msg too large, operation: %d size %d\n", "rts_gencfg_statsmproc", __LINE__, op,
		    (int)total);
		return EMSGSIZE;
	}
	bool nonblock = (h.stats_flags & GENCFG_STATS_NONBLOCK) != 0;
	bool ack = (h.stats_flags & GENCFG_STATS_NONBLOCK_ACK) != 0;
	if (nonblock != ack || (nonblock && h.relay_id == 0)) {
		if (nonblock && h.relay_id == 0 && ack)
			GENCFG_LOG("%s:%u: Invalid relay ID: %u in stats msg. Type: %u, major type: %u, minor type: %u\n",
			    "rts_gencfg_statsmproc", __LINE__, h.relay_id, h.type, h.major, h.minor);
		else
			GENCFG_LOG("%s:%u: Incorrect stats msg flags: %u for %s mode. Type: %u, major type: %u, minor type: %u\n",
			    "rts_gencfg_statsmproc", __LINE__, h.stats_flags, nonblock ? "non blocking" : "blocking", h.type,
			    h.major, h.minor);
		return EINVAL;
	}
	// Every part the request points at lies inside it.
	uint8_t *key = nullptr;
	if ((h.flags & GENCFG_F_KEYED) && h.key_len != 0) {
		if (h.key_len > GENCFG_KEY_MAX || h.key_off < RTS_GENCFG_STATS_HDRLEN || h.key_off > total ||
		    total - h.key_off < h.key_len)
			return EINVAL;
		key = static_cast<uint8_t *>(malloc(h.key_len, M_TEMP, M_WAITOK));
		m_copydata(m, h.key_off, h.key_len, key);
	}
	int error = 0;
	gencfg_t *node = nullptr;
	if (op == RTM_ADD) {
		if (h.base_len == 0 || h.base_off == 0 || h.base_off < RTS_GENCFG_STATS_HDRLEN || h.base_off > total ||
		    total - h.base_off < h.base_len) {
			error = EINVAL;
		} else if ((node = stats_node(&h, key)) == nullptr) {
			error = ENOENT;
		} else {
			uint8_t *base = static_cast<uint8_t *>(malloc(h.base_len, M_TEMP, M_WAITOK));
			m_copydata(m, h.base_off, h.base_len, base);
			error = store_baseline(node, base, h.base_len);
			free(base, M_TEMP);
		}
		free(key, M_TEMP);
		return error;
	}
	if (rtcb->rtcb_pfestati != nullptr) {
		free(key, M_TEMP);
		return EBUSY;
	}
	pfestat_info_rec info = { h.stats_flags, h.relay_id, RTS_TYPE_GENCFG_STATS, 0 };
	rtcb->rtcb_pfestati = &info;
	node = stats_node(&h, key);
	free(key, M_TEMP);
	if (node == nullptr)
		error = ENOENT;
	else if (op == RTM_DELETE)
		gencfg_stats_area_free(node);
	else if (gencfg_stats_fetch_hook != nullptr) {
		uint16_t version = (h.hdr_flags & GENCFG_STATS_VERSION_OVERRIDE) &&
					   (h.major == 10 || h.major == 33 || h.major == 56)
				       ? h.blob_version
				       : node->gc_blob_version;
		error = gencfg_stats_fetch_hook(op, h.stats_kind, version, node);
	}
	if (error == 0 && op == RTM_GET) {
		error = rts_gencfg_stats_mput_chain(op, h.seq, h.stats_kind, node, mp);
		if (error != 0)
			GENCFG_LOG("%s:%u: rts_gencfg_stats_mput_chain failed \n", "rts_gencfg_statsmproc", __LINE__);
		else
			error = -1;
	}
	rtcb->rtcb_pfestati = nullptr;
	return error;
}

namespace {

void rts_gencfg_stats_init(void *) { rts_msgproc_register(RTS_TYPE_GENCFG_STATS, rts_gencfg_statsmproc); }

} // namespace

SYSINIT(rts_gencfg_stats, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rts_gencfg_stats_init, nullptr);
