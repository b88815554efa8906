// Slot 33 of the interface cards' update vector: each flow-collector
// configuration record (ifstate type 33) as the cards' message, IPC type
// 25, or type 19 for the map from an input interface to its collector.
// Parameter sets, their commit marker and file formats go to every
// card that wants them; the maps to the cards of the device that selects
// them.
#include "sys/netpfe/feat/cp_pfe.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/net/if/if.h"
#include "sys/netpfe/feat/cp_pfe_wire.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/relayg/peer_relayg.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/cfg/rtsock_peer.h"
#include "sys/netrtsock/cp/rtsock_collector.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

const char *const rtm_op_str[10] = { "", "add", "change", "delete", "get", "get-next", "clear", "delete-all",
	"add-and-get", "change-and-get" };

const char *op_name(int op) { return op >= 0 && op < 10 ? rtm_op_str[op] : "unknown"; }

int unsupported(const char *who, int op)
{
	log(LOG_ERR, "%s(): op (%s) is not supported\n", who, op_name(op));
	return EOPNOTSUPP;
}

// A string into its field: at most size - 1 characters, NUL-terminated.
void put_str(char *dst, const char *src, size_t size)
{
	size_t n = strnlen(src, size - 1);
	memcpy(dst, src, n);
	memset(dst + n, 0, size - n);
}

void put32(uint8_t *p, uint32_t v) { be32enc(p, v); }

// The selector of a map's message for this peer: FPC x 4 + PIC for a card,
// the FPC otherwise.
uint32_t selector(const struct pfe_peer_t *peer, uint32_t fpc, uint32_t pic)
{
	return peer_class(peer) == PFE_PEER_CLASS_PIC ? fpc * 4 + pic : fpc;
}

uint8_t class_mask(const struct pfe_peer_t *peer) { return (uint8_t)(1u << peer_class(peer)); }

int cp_params_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate *ifs, void *obj)
{
	if (op != 1 && op != 2 && op != 3)
		return unsupported("cp_params_pfe_update", op);
	const uint16_t subtype = op == 1 ? CP_IPC_CFG_ADD : op == 2 ? CP_IPC_CFG_CHANGE : CP_IPC_CFG_DELETE;
	if (op != 3 && obj == nullptr)
		return 0;
	if (!peer_need_send(peer, CP_IPC_TYPE, subtype, 255, 0, 0))
		return 0;
	auto *b = static_cast<struct cp_pfe_params *>(peer_build_ipc(peer, CP_IPC_TYPE, subtype, sizeof(cp_pfe_params)));
	if (b == nullptr)
		return ENOMEM;
	memset(b, 0, sizeof(*b));
	if (op == 3) {
		const struct cp_cfg_del_info *d = rts_cp_cfg_ifstate_del_info(ifs);
		put32(b->key, d != nullptr ? d->slot : 0);
		return peer_send(peer, b);
	}
	const auto *p = static_cast<const struct cp_params *>(obj);
	put32(b->word_e, p->word_e);
	put32(b->word_f, p->word_f);
	put32(b->key, p->slot);
	put32(b->word_h, p->word_h);
	put32(b->word_i, p->word_i);
	put32(b->word_j, p->word_j);
	put_str(b->text_g, p->text_g, sizeof(b->text_g));
	put_str(b->text_d, p->text_d, sizeof(b->text_d));
	for (int i = 0; i < 2; i++) {
		put32(b->server[i].value, p->pair_word[i]);
		put_str(b->server[i].text_a, p->text_a[i], sizeof(b->server[i].text_a));
		put_str(b->server[i].text_b, p->text_b[i], sizeof(b->server[i].text_b));
		put_str(b->server[i].text_c, p->text_c[i], sizeof(b->server[i].text_c));
	}
	return peer_send(peer, b);
}

int cp_params_cmtmkr_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate *ifs, void *obj)
{
	if (op != 1 && op != 3)
		return unsupported("cp_params_cmtmkr_pfe_update", op);
	if (op == 1 && obj == nullptr)
		return 0;
	const uint16_t subtype = op == 1 ? CP_IPC_MARKER : CP_IPC_CFG_DELETE;
	if (!peer_need_send(peer, CP_IPC_TYPE, subtype, 255, 0, 0))
		return 0;
	auto *b = static_cast<uint8_t *>(peer_build_ipc(peer, CP_IPC_TYPE, subtype, 4));
	if (b == nullptr)
		return ENOMEM;
	if (op == 1) {
		put32(b, static_cast<const struct cmt_marker *>(obj)->marker);
	} else {
		const struct cp_cfg_del_info *d = rts_cp_cfg_ifstate_del_info(ifs);
		put32(b, d != nullptr ? d->slot : 0);
	}
	return peer_send(peer, b);
}

int cp_fspec_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate *ifs, void *obj)
{
	if (op != 1 && op != 2 && op != 3)
		return unsupported("cp_fspec_pfe_update", op);
	if (op != 3 && obj == nullptr)
		return 0;
	if (!peer_need_send(peer, CP_IPC_TYPE, CP_IPC_FSPEC, 255, 0, 0))
		return 0;
	const auto *f = op != 3 ? static_cast<const struct fspec_params *>(obj) : nullptr;
	const uint32_t n = f != nullptr && f->entries != nullptr ? f->num_entries : 0;
	const uint32_t len = (uint32_t)sizeof(cp_pfe_fspec_hdr) + CP_PFE_FSPEC_ENTRY * n;
	auto *b = static_cast<uint8_t *>(peer_build_ipc(peer, CP_IPC_TYPE, CP_IPC_FSPEC, len));
	if (b == nullptr)
		return ENOMEM;
	auto *h = reinterpret_cast<struct cp_pfe_fspec_hdr *>(b);
	if (f != nullptr) {
		put32(h->key, f->slot);
	} else {
		const struct cp_cfg_del_info *d = rts_cp_cfg_ifstate_del_info(ifs);
		put32(h->key, d != nullptr ? d->slot : 0);
	}
	put32(h->count, n);
	for (uint32_t i = 0; i < n; i++) {
		uint8_t *e = b + sizeof(*h) + CP_PFE_FSPEC_ENTRY * i;
		memcpy(e, f->entries + CP_PFE_FSPEC_ENTRY * i, CP_PFE_FSPEC_ENTRY);
		for (uint32_t w = 0; w < CP_PFE_FSPEC_ENTRY_WORDS; w++)
			be32enc(e + 4 * w, le32dec(e + 4 * w));
	}
	return peer_send(peer, b);
}

int cp_iif_fspec_map_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate *ifs, void *obj)
{
	if (op != 1 && op != 2 && op != 3)
		return unsupported("cp_iif_fspec_map_pfe_update", op);
	uint32_t fpc, pic, key;
	const char *iif, *fspec;
	uint16_t subtype;
	if (op != 3) {
		if (obj == nullptr)
			return 0;
		const auto *t = static_cast<const struct ifsmap_table *>(obj);
		struct ifd_t *ifd = nullptr;
		struct ifl_t *ifl = nullptr;
		if (cp_check_ifd_ifl(t->cp_name, &ifd, &ifl) != 0 || ifl == nullptr)
			return 0;
		fpc = ifd->ifd_media.ifm_fpc_slot;
		pic = ifd->ifd_media.ifm_pic_slot;
		key = t->value;
		iif = t->iif_name;
		fspec = t->fspec_name;
		subtype = CP_IPC_IFSMAP_ADD;
	} else {
		const struct cp_cfg_del_info *d = rts_cp_cfg_ifstate_del_info(ifs);
		if (d == nullptr)
			return 0;
		fpc = d->fpc;
		pic = d->pic;
		key = d->value;
		iif = d->iif_name;
		fspec = d->fspec_name;
		subtype = CP_IPC_IFSMAP_DELETE;
	}
	const uint32_t sel = selector(peer, fpc, pic);
	const uint8_t classes = class_mask(peer);
	if (!peer_need_send(peer, CP_IPC_TYPE, subtype, sel, 1, classes))
		return 0;
	auto *b = static_cast<struct cp_pfe_ifsmap *>(peer_build_ipc(peer, CP_IPC_TYPE, subtype, sizeof(cp_pfe_ifsmap)));
	if (b == nullptr)
		return ENOMEM;
	(void)peer_build_ipc_relayg_filter(peer, b, sel, classes, 2);
	memset(b, 0, sizeof(*b));
	put32(b->key, key);
	put_str(b->iif_name, iif, sizeof(b->iif_name));
	put_str(b->fspec_name, fspec, sizeof(b->fspec_name));
	return peer_send(peer, b);
}

int cp_iif_cp_map_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate *ifs, void *obj)
{
	if (op != 1 && op != 2 && op != 3)
		return unsupported("cp_iif_cp_map_pfe_update", op);
	const struct icpmap_table *t = nullptr;
	uint32_t fpc, pic, ifd_index;
	struct ifd_t *ifd = nullptr;
	if (op != 3) {
		if ((t = static_cast<const struct icpmap_table *>(obj)) == nullptr)
			return 0;
		char dev[CP_NAME_LEN];
		put_str(dev, t->mo_name, sizeof(dev));
		if (char *dot = strchr(dev, '.'))
			*dot = '\0';
		struct ifl_t *ifl = nullptr;
		if (cp_check_ifd_ifl(dev, &ifd, &ifl) != 0)
			return 0;
		fpc = ifd->ifd_media.ifm_fpc_slot;
		pic = ifd->ifd_media.ifm_pic_slot;
		ifd_index = ifd->ifd_index;
	} else {
		const struct cp_cfg_del_info *d = rts_cp_cfg_ifstate_del_info(ifs);
		if (d == nullptr)
			return 0;
		fpc = d->fpc;
		pic = d->pic;
		ifd_index = d->ifd_index & 0xffff;
	}
	const uint32_t sel = selector(peer, fpc, pic);
	const uint8_t classes = class_mask(peer);
	if (!peer_need_send(peer, CP_IPC_ICPMAP_TYPE, CP_IPC_ICPMAP_SUBTYPE, sel, 1, classes))
		return 0;
	const uint32_t n = t != nullptr && t->entries != nullptr ? t->num_entries : 0;
	const uint32_t len = (uint32_t)sizeof(cp_pfe_icpmap) + (uint32_t)sizeof(cp_pfe_icpmap_entry) * n;
	auto *b = static_cast<uint8_t *>(peer_build_ipc(peer, CP_IPC_ICPMAP_TYPE, CP_IPC_ICPMAP_SUBTYPE, len));
	if (b == nullptr)
		return ENOMEM;
	(void)peer_build_ipc_relayg_filter(peer, b, sel, classes, 2);
	memset(b, 0, len);
	auto *h = reinterpret_cast<struct cp_pfe_icpmap *>(b);
	put32(h->ifd_index, ifd_index);
	if (t != nullptr) {
		put32(h->key, t->value);
		put32(h->count, n);
		put_str(h->name2, t->name2, sizeof(h->name2));
		auto *e = reinterpret_cast<struct cp_pfe_icpmap_entry *>(b + sizeof(*h));
		for (uint32_t i = 0; i < n; i++) {
			put32(e[i].w0, t->entries[i].w0);
			put32(e[i].w1, t->entries[i].w1);
			put_str(e[i].name0, t->entries[i].name0, sizeof(e[i].name0));
			put_str(e[i].name1, t->entries[i].name1, sizeof(e[i].name1));
		}
	}
	return peer_send(peer, b);
}

} // namespace

int cp_check_ifd_ifl(const char *name, struct ifd_t **ifd_out, struct ifl_t **ifl_out)
{
	*ifd_out = nullptr;
	*ifl_out = nullptr;
	size_t len = strnlen(name, CP_NAME_LEN);
	struct ifd_t *ifd = ifd_find(name, (uint32_t)len);
	if (ifd == nullptr) {
		log(LOG_DEBUG, "%s(): ifd for %s doesnt exist\n", "cp_check_ifd_ifl", name);
		return ENOENT;
	}
	if (len >= 2 && name[0] == 'c' && name[1] == 'p') {
		struct ifl_t *ifl = ifl_find(ifd, 0);
		if (ifl == nullptr) {
			log(LOG_DEBUG, "%s(): ifl for %s.%d doesnt exist\n", "cp_check_ifd_ifl", name, 0);
			return ENOENT;
		}
		*ifl_out = ifl;
	}
	*ifd_out = ifd;
	return 0;
}

int cp_cfg_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *)
{
	if (peer == nullptr || ident == nullptr)
		return 0;
	struct rts_ifstate *ifs = rts_ifstate_of_ident(ident);
	const uint32_t kind = rts_cp_cfg_ifstate_kind(ifs);
	void *obj = rts_cp_cfg_ifstate_object(ifs);
	int error;
	switch (kind) {
	case CP_KIND_PARAMS: error = cp_params_pfe_update(peer, op, ifs, obj); break;
	case CP_KIND_MARKER: error = cp_params_cmtmkr_pfe_update(peer, op, ifs, obj); break;
	case CP_KIND_FSPEC: error = cp_fspec_pfe_update(peer, op, ifs, obj); break;
	case CP_KIND_IFSMAP: error = cp_iif_fspec_map_pfe_update(peer, op, ifs, obj); break;
	case CP_KIND_ICPMAP: error = cp_iif_cp_map_pfe_update(peer, op, ifs, obj); break;
	default:
		log(LOG_ERR, "%s(): Unknown collector cfg type (%d) \n", "cp_cfg_pfe_update", (int)kind);
		return 0;
	}
	return error == 0 ? 1 : 0;
}

void cp_peer_update_register(peer_update_slot_t *pic_vector) { pic_vector[IFS_TYPE_CP_CFG] = cp_cfg_pfe_update; }
