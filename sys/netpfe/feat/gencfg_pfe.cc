// Configuration blobs to the peers: slot 39 of the engines', the cards'
// and the routing engines' update vectors. An engine or a card gets the
// blob as message type 27 in fragments, each with the 284-byte header, when
// the blob's peer entries name it (or name none); the backup routing engine
// gets the routing socket's message. The Resync blobs go again to an
// engine that resynchronises.
#include "sys/netpfe/feat/gencfg_pfe.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "schema/gencfg.h"
#include "sys/net/if/if.h"
#include "sys/netpfe/feat/gencfg_pfe_wire.h"
#include "sys/netpfe/mirror/re_re_msg.h"
#include "sys/netpfe/relayg/peer_relayg.h"
#include "sys/netrtsock/cfg/rtsock_gencfg.h"
#include "sys/netrtsock/cfg/rtsock_relayg.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

int gencfg_ipc_debug_major = -1;
int gencfg_ipc_debug_minor = -1;

SYSCTL_INT(_kern, OID_AUTO, gencfg_ipc_debug_major, CTLFLAG_RW, &gencfg_ipc_debug_major, 0,
    "Enable gencfg IPC debugs for a specific major type");
SYSCTL_INT(_kern, OID_AUTO, gencfg_ipc_debug_minor, CTLFLAG_RW, &gencfg_ipc_debug_minor, 0,
    "Enable gencfg IPC debugs for a specific minor type");

struct gencfg_resolve_t gencfg_resolve = { nullptr, gencfg_resolve_ifd };

namespace {

constexpr uint32_t NFPC = 24, NPIC = 4;
constexpr uint32_t GENCFG_MAJOR_FLOOD = 13;
constexpr uint32_t GENCFG_MAJOR_RESYNC = 32;
constexpr uint32_t HDR_LEN = sizeof(gencfg_ipc_hdr);

bool debug_on(const gencfg_t *n)
{
	if (!gencfg_logger_enable)
		return false;
	if (gencfg_ipc_debug_major == 255)
		return true;
	return gencfg_ipc_debug_major > 0 && (uint32_t)gencfg_ipc_debug_major == n->gc_major &&
	       (gencfg_ipc_debug_minor < 0 || (uint32_t)gencfg_ipc_debug_minor == n->gc_minor);
}

#define GDEBUG(n, ...)                                                                                       \
	do {                                                                                                 \
		if (debug_on(n))                                                                             \
			log(LOG_DEBUG, __VA_ARGS__);                                                         \
	} while (0)

uint16_t subtype_of(uint32_t major) { return (major & 0x8000) ? GENCFG_PFE_HIGH : (uint16_t)major; }

// The bit of (fpc, member) in a mask: five bits an FPC, six FPCs a word.
bool mask_bit(const uint32_t mask[4], uint32_t fpc, uint32_t member)
{
	uint32_t w = (5 * fpc) / 30, b = (5 * fpc) % 30 + member;
	return w < 4 && (mask[w] >> b & 1u) != 0;
}

const uint32_t *peer_mask_of(const gencfg_peerinfo_rec *e) { return e->index.u.gencfg_type_peer_mask.mask; }

} // namespace

const char *gencfg_ipc_get_majortype_string(uint32_t major) { return rts_gencfg_majortype(major); }

int gencfg_decode_peer_mask(const uint32_t mask[4], uint32_t pclass, uint32_t fpc, uint32_t pic)
{
	if (fpc >= NFPC)
		return -1;
	if (pclass == PFE_PEER_CLASS_PFE)
		return mask_bit(mask, fpc, 0) ? (int)fpc : -1;
	if (pclass == PFE_PEER_CLASS_PIC && pic < NPIC)
		return mask_bit(mask, fpc, 1 + pic) ? (int)(fpc * NPIC | pic) : -1;
	return -1;
}

bool gencfg_is_peer_present_in_peer_mask(const uint32_t mask[4], uint32_t pclass, uint32_t index)
{
	if (pclass == PFE_PEER_CLASS_PFE)
		return index < NFPC && mask_bit(mask, index, 0);
	if (pclass == PFE_PEER_CLASS_PIC)
		return index / NPIC < NFPC && mask_bit(mask, index / NPIC, 1 + index % NPIC);
	return false;
}

int gencfg_resolve_ifd(uint32_t ifd_index, struct pfe_peer_t *)
{
	struct ifd_t *ifd = ifd_index <= 0xffff ? ifd_get_by_index((uint16_t)ifd_index) : nullptr;
	if (ifd == nullptr) {
		log(LOG_ERR, "%s: IFD lookup failed\n", "gencfg_resolve_ifd");
		return -1;
	}
	// No device type of this board maps its devices to cards.
	log(LOG_ERR, "%s: Unsupported operation\n", "gencfg_resolve_ifd");
	return -1;
}

uint32_t gencfg_frag_size(uint32_t limit)
{
	uint32_t room = ((limit - 8) & ~3u);
	if (room <= HDR_LEN)
		return 0;
	return ((room - HDR_LEN) / 4 * 4) & ~4095u;
}

namespace {

// Where a fragment goes: the message built for it, or why none was.
struct frag_target {
	void *body;
	bool nomem;   // the last attempt could not build a message
};

void *build(struct pfe_peer_t *peer, uint16_t subtype, uint32_t len, frag_target &t)
{
	void *b = peer_build_ipc(peer, GENCFG_PFE_MSG_TYPE, subtype, len);
	t.nomem = b == nullptr;
	return b;
}

void *build_for_selector(struct pfe_peer_t *peer, uint16_t subtype, uint32_t len, int sel, frag_target &t)
{
	if (!peer_need_send(peer, GENCFG_PFE_MSG_TYPE, subtype, (uint32_t)sel, 1, (uint8_t)(1u << peer->pfe_class)))
		return nullptr;
	void *b = build(peer, subtype, len, t);
	if (b != nullptr)
		(void)peer_build_ipc_relayg_filter(peer, b, (uint32_t)sel, (uint8_t)(1u << peer->pfe_class), 2);
	return b;
}

// The message for one fragment, or null: nothing for this peer (t.nomem
// says whether for lack of memory). resolved ends the walk without a
// message (an entry the resolver could not place).
void *choose(const gencfg_t *n, struct pfe_peer_t *peer, uint16_t subtype, uint32_t len, int forced, int selector,
    frag_target &t)
{
	t.nomem = false;
	if (selector != -1) {
		if (!peer_is_relayg(peer))
			return nullptr;
		return build_for_selector(peer, subtype, len, selector, t);
	}
	if (forced != 0 || n->gc_npeers == 0 || n->gc_peerinfo == nullptr) {
		if (!peer_need_send(peer, GENCFG_PFE_MSG_TYPE, subtype, 255, 0, 0))
			return nullptr;
		return build(peer, subtype, len, t);
	}
	const uint32_t pclass = peer->pfe_class;
	for (uint32_t i = 0; i < n->gc_npeers; i++) {
		const gencfg_peerinfo_rec *e = &n->gc_peerinfo[i];
		void *b = nullptr;
		switch (e->index.sel) {
		case GENCFG_TYPE_DEFAULT:
			b = build_for_selector(peer, subtype, len, e->index.u.gencfg_type_default.slot & 0xff, t);
			break;
		case GENCFG_TYPE_IFD: {
			if (pclass != PFE_PEER_CLASS_PIC)
				break;
			uint32_t ifd = (e->kind & GENCFG_PEER_IFD) ? e->index.u.gencfg_type_ifd.ifd_index : 0;
			if (gencfg_resolve.ifd == nullptr) {
				log(LOG_ERR, "%s: Unsupported operation\n", "gencfg_send_update");
				return nullptr;
			}
			int sel = gencfg_resolve.ifd(ifd, peer);
			if (sel < 0) {
				log(LOG_DEBUG, "%s: Gencfg resolve failed for peer %d\n", "gencfg_send_update", (int)ifd);
				return nullptr;
			}
			b = build_for_selector(peer, subtype, len, sel, t);
			break;
		}
		case GENCFG_TYPE_PEER_MASK: {
			const uint32_t *mask = peer_mask_of(e);
			if (gencfg_is_peer_present_in_peer_mask(mask, pclass, peer->pfe_index)) {
				b = build_for_selector(peer, subtype, len, (int)peer->pfe_index, t);
			} else if (peer_is_relayg(peer)) {
				for (uint32_t f = 0; f < NFPC && b == nullptr && !t.nomem; f++)
					for (uint32_t p = 0; p < NPIC && b == nullptr && !t.nomem; p++) {
						int sel = gencfg_decode_peer_mask(mask, pclass, f, p);
						if (sel >= 0)
							b = build_for_selector(peer, subtype, len, sel, t);
						if (pclass == PFE_PEER_CLASS_PFE)
							break;
					}
			}
			break;
		}
		default:
			break;
		}
		if (b != nullptr)
			return b;
	}
	return nullptr;
}

// A relay group's members the blob is for, marked in the message's filter.
void mark_members(const gencfg_t *n, struct pfe_peer_t *peer, int selector, void *body)
{
	if (selector != -1) {
		peer_relayg_update_filter_bitmask(peer, (uint32_t)selector, body);
		return;
	}
	const uint32_t pclass = peer->pfe_class;
	for (uint32_t i = 0; i < n->gc_npeers; i++) {
		const gencfg_peerinfo_rec *e = &n->gc_peerinfo[i];
		if (e->index.sel == GENCFG_TYPE_DEFAULT && (e->kind & pclass) != 0)
			peer_relayg_update_filter_bitmask(peer, e->index.u.gencfg_type_default.slot & 0xffu, body);
		else if (e->index.sel == GENCFG_TYPE_PEER_MASK)
			for (uint32_t f = 0; f < NFPC; f++)
				for (uint32_t p = 0; p < NPIC; p++) {
					int sel = gencfg_decode_peer_mask(peer_mask_of(e), pclass, f, p);
					if (sel >= 0)
						peer_relayg_update_filter_bitmask(peer, (uint32_t)sel, body);
				}
	}
}

void fill_header(gencfg_ipc_hdr *h, const gencfg_t *n, int op, uint32_t len, uint32_t off, bool more)
{
	be16enc(h->major, subtype_of(n->gc_major));
	be16enc(h->minor, n->gc_minor);
	be32enc(h->op, (uint32_t)op);
	be32enc(h->kernel_id, n->gc_kernel_id);
	be32enc(h->data_len, len);
	be32enc(h->total_len, n->gc_bloblen);
	be32enc(h->offset, off);
	be32enc(h->flags, n->gc_flags);
	be16enc(h->attr, n->gc_blob_version);
	h->more = more ? 1 : 0;
	if ((n->gc_flags & GENCFG_F_KEYED) && n->gc_keyrec != nullptr) {
		uint32_t k = n->gc_keylen < GENCFG_PFE_KEY_ROOM ? n->gc_keylen : GENCFG_PFE_KEY_ROOM;
		be16enc(h->key_len, (uint16_t)k);
		memcpy(h->key, n->gc_keyrec->key, k);
	}
}

} // namespace

int gencfg_send_update(int op, const gencfg_t *n, struct pfe_peer_t *peer, int forced, int selector)
{
	const uint32_t frag = gencfg_frag_size(pfe_max_ipc_send(peer));
	if (n->gc_mem_mgr == nullptr) {
		GDEBUG(n, "%s:%u: No mem mgr\n", __func__, __LINE__);
		return 0;
	}
	if (frag == 0)
		return EMSGSIZE;
	const uint16_t subtype = subtype_of(n->gc_major);
	const int sent_op = forced != 0 ? forced : op == RTM_ADD ? 1 : op == RTM_CHANGE ? 2 : 3;
	uintptr_t cookie = 0;
	bool opened = false;
	uint32_t off = 0;
	int error = 0;
	do {
		const uint32_t left = n->gc_bloblen - off;
		const uint32_t len = left < frag ? left : frag;
		const bool more = off + len < n->gc_bloblen;
		frag_target t = {};
		auto *body = static_cast<uint8_t *>(choose(n, peer, subtype, HDR_LEN + len, forced, selector, t));
		if (body == nullptr) {
			if (t.nomem) {
				GDEBUG(n, "%s:%u: No memory to construct the message\n", __func__, __LINE__);
				return ENOMEM;
			}
			GDEBUG(n, "%s:%u: No message to send\n", __func__, __LINE__);
			return 0;
		}
		if (peer_is_relayg(peer) && n->gc_npeers != 0)
			mark_members(n, peer, selector, body);
		memset(body, 0, HDR_LEN + len);
		auto *h = reinterpret_cast<gencfg_ipc_hdr *>(body);
		fill_header(h, n, sent_op, len, off, more);
		if (!opened) {
			cookie = n->gc_mem_mgr->read_init(n->gc_blob);
			opened = true;
			if (cookie == 0 && n->gc_bloblen != 0) {
				GDEBUG(n, "%s:%u: read_ptr is NULL\n", __func__, __LINE__);
				peer_release_ipc(peer, body);
				return 1;
			}
		}
		if (len != 0) {
			error = n->gc_mem_mgr->read(&cookie, body + HDR_LEN, len);
			if (error != 0) {
				GDEBUG(n, "%s:%u: mem_read failed\n", __func__, __LINE__);
				peer_release_ipc(peer, body);
				return error;
			}
		}
		// The flood blobs' first word is read by the engines in network order.
		if (n->gc_major == GENCFG_MAJOR_FLOOD && off == 0 && len >= 4 && peer->pfe_class == PFE_PEER_CLASS_PFE)
			be32enc(body + HDR_LEN, le32dec(body + HDR_LEN));
		error = peer_send(peer, body);
		if (debug_on(n)) {
			char key[128];
			log(LOG_DEBUG, "major: %d minor: %u, key: %s, op: %d, peer index: %u, peer type: %d, peer mgmt addr: 0x%x\n",
			    (int)n->gc_major, (unsigned)n->gc_minor, gencfg_print_key(n, key, sizeof(key)), sent_op,
			    (unsigned)peer->pfe_index, (int)peer->pfe_type, (unsigned)peer->pfe_mgmt_addr);
			if (error == 0)
				log(LOG_DEBUG, "%s:%u: Sent node successfully.\n", __func__, __LINE__);
			else
				log(LOG_DEBUG, "%s:%u: Failed to send node, err: %d\n", __func__, __LINE__, error);
		}
		if (error != 0) {
			GDEBUG(n, "%s:%u: Peer send failed\n", __func__, __LINE__);
			return error;
		}
		off += len;
	} while (off < n->gc_bloblen);
	return 0;
}

int gencfg_peer_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *, void *object)
{
	if (peer->pfe_class != PFE_PEER_CLASS_PFE && peer->pfe_class != PFE_PEER_CLASS_PIC)
		panic("Unknown peer class\n");
	auto *record = static_cast<struct rts_ifstate *>(object);
	gencfg_t tmp;
	const gencfg_t *n;
	if (op == RTM_DELETE) {
		if (rts_gencfg_ident_cp(record, &tmp) != 0) {
			log(LOG_ERR, "%s: gencfg_node alloc failed \n", __func__);
			return 0;
		}
		n = &tmp;
	} else {
		n = rts_gencfg_ifstate_node(record);
		if (n == nullptr) {
			log(LOG_ERR, "%s Cannot retrieve gencfg node from ifstate \n", __func__);
			return 0;
		}
	}
	int error = gencfg_send_update(op, n, peer, 0, -1);
	if (error != 0)
		log(LOG_ERR, "%s: Failed to send update for gencfg blob major type %d minor type %d peer %p op %d. Err = %d\n",
		    __func__, (int)n->gc_major, (int)n->gc_minor, (void *)peer, op, error);
	if (op != RTM_DELETE)
		return 1;
	return error == 0 ? 1 : 0;
}

int gencfg_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *, void *object)
{
	auto *record = static_cast<struct rts_ifstate *>(object);
	gencfg_t tmp;
	const gencfg_t *n;
	if (op == RTM_DELETE) {
		if (rts_gencfg_ident_cp(record, &tmp) != 0) {
			log(LOG_ERR, "%s: gencfg_node alloc failed \n", __func__);
			return 0;
		}
		n = &tmp;
	} else if ((n = rts_gencfg_ifstate_node(record)) == nullptr) {
		return 0;
	}
	struct mbuf *list = nullptr;
	if (rts_gencfgmput(op, 0, n, &list) != 0 || list == nullptr) {
		m_freem(list);
		return 0;
	}
	return peer_send_idl_ref(peer, list, record, GENCFG_PFE_MSG_TYPE, subtype_of(n->gc_major));
}

int pfe_msg_send_gencfg_on_resync(struct pfe_peer_t *peer)
{
	const gencfg_procs_t *t = gencfg_procs[GENCFG_MAJOR_RESYNC];
	int result = 0;
	if (t == nullptr || t->gencfg_proc_getnext == nullptr) {
		log(LOG_NOTICE, "%s: gencfg_getnext not configured for %s\n", __func__,
		    gencfg_ipc_get_majortype_string(GENCFG_MAJOR_RESYNC));
		result = EOPNOTSUPP;
	} else {
		gencfg_msg_rec m = {};
		m.gm_major = GENCFG_MAJOR_RESYNC;
		m.gm_flags = GENCFG_F_WALK_MAJOR;
		for (gencfg_t *n = t->gencfg_proc_getnext(nullptr, &m); n != nullptr && n->gc_major == GENCFG_MAJOR_RESYNC;
		     n = t->gencfg_proc_getnext(n, &m)) {
			if ((n->gc_flags & GENCFG_F_DEL_PENDING) || n->gc_ifstate == nullptr)
				continue;
			int e = peer_deliver_msg(peer, n->gc_ifstate, 2);
			if (e == 0) {
				log(LOG_ERR, "%s:(0x%p,0x%x) failed to send gencfg on resync peer_deliver_msg failed error %d\n",
				    __func__, (void *)peer, (unsigned)peer->pfe_index, e);
				result = EINVAL;
				break;
			}
		}
	}
	if (result != 0)
		log(LOG_ERR, "%s:(0x%p,0x%x) return %d\n", __func__, (void *)peer, (unsigned)peer->pfe_index, result);
	return result;
}

void gencfg_peer_update_register(peer_update_slot_t *vec) { vec[IFS_TYPE_GENCFG] = gencfg_peer_update; }

namespace {

void gencfg_pfe_start(void *)
{
	pfe_peer_update_vector[IFS_TYPE_GENCFG] = gencfg_peer_update;
	re_peer_update_vector[IFS_TYPE_GENCFG] = gencfg_re_update;
	pfe_peer_resync_hook = pfe_msg_send_gencfg_on_resync;
}

} // namespace

SYSINIT(gencfg_pfe, SI_SUB_CONFIGURE, SI_ORDER_ANY, gencfg_pfe_start, nullptr);
