// The filters applied to devices and units, to the forwarding engines.
#include "sys/netpfe/ifdl/if_pfe_dfw_msg.h"
#include "sys/net/dfw_apply.h"
#include "sys/net/if/if.h"
#include "sys/netpfe/stats/dfw_pfe.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"

namespace {

// The object's item (head bytes of it, its type) then the apply block of
// its record, when it has one.
int filter_update(struct pfe_peer_t *peer, uint32_t key, const void *obj_item, uint16_t obj_len,
    const void *apply, const char *fn, const char *what, uint32_t index)
{
	// Both callers check the peer first, since its class is read right away for the send mask. A
	// peer that does not need the message gives 0.
	const auto *rec = static_cast<const struct dfw_apply *>(apply);
	if (!peer_need_send(peer, IPC_MSG_TYPE_DFW, IF_MSG_FILTER_UPDATE, key, 0, (uint8_t)(1u << peer->pfe_class)))
		return 0;
	// The first build has no buffer and yields the block's size n, where 0 leaves the apply item
	// out. Otherwise the 4-byte head is added and the sum rounded up to a multiple of 4: n = 10
	// gives (10 + 7) & ~3 = 16.
	const uint32_t n = dfw_pfe_build_apply_info(nullptr, 0, rec);
	const uint32_t len = obj_len + (n != 0 ? (n + 7) & ~3u : 0);
	auto *b = static_cast<uint8_t *>(peer_build_ipc(peer, IPC_MSG_TYPE_DFW, IF_MSG_FILTER_UPDATE, len));
	if (b == nullptr) {
		log(LOG_ERR, "%s(): Failed to build IPC message for %s %d.\n", fn, what, (int)index);
		return ENOMEM;
	}
	bzero(b, len);
	memcpy(b, obj_item, obj_len);
	if (n != 0) {
		auto *h = reinterpret_cast<struct if_filter_item_head *>(b + obj_len);
		be16enc(h->type, IF_FILTER_ITEM_APPLY);
		// The length counts head and block but not the padding, 14 for n = 10; the two bytes
		// behind keep their zeros from bzero.
		be16enc(h->len, (uint16_t)(sizeof(*h) + n));
		(void)dfw_pfe_build_apply_info(b + obj_len + sizeof(*h), n, rec);
	}
	int err = peer_send(peer, b);
	if (err != 0)
		log(LOG_ERR, "%s(): Failed to send IPC message to %s %u.\n", fn, what, index);
	return err;
}

} // namespace

// A null device or peer means nothing to do and gives 0, not an error.
int if_msg_ifd_filter_update(struct ifd_t *ifd, struct pfe_peer_t *peer)
{
	if (ifd == nullptr || peer == nullptr)
		return 0;
	struct if_filter_ifd_item it = {};
	be16enc(it.h.type, IF_FILTER_ITEM_IFD);
	be16enc(it.h.len, sizeof(it));
	be32enc(it.index, ifd->ifd_index);
	return filter_update(peer, if_pfe_slot_key(ifd->ifd_media.ifm_fpc_slot, if_pfe_ifd_pic_slot(ifd), peer), &it,
	    sizeof(it), ifd->ifd_dfw_info, __func__, "IFD", ifd->ifd_index);
}

int if_msg_ifl_filter_update(struct ifl_t *ifl, struct pfe_peer_t *peer)
{
	struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	// A unit without a device, or on a device the engines do not have, is skipped with 0.
	if (ifd == nullptr || if_pfe_msg_ifd_present(ifd) != 0 || peer == nullptr)
		return 0;
	struct if_filter_ifl_item it = {};
	be16enc(it.h.type, IF_FILTER_ITEM_IFL);
	be16enc(it.h.len, sizeof(it));
	be32enc(it.index, ifl->ifl_index);
	be16enc(it.devidx, ifd->ifd_index);
	return filter_update(peer, if_pfe_slot_key(ifd->ifd_media.ifm_fpc_slot, if_pfe_ifd_pic_slot(ifd), peer), &it,
	    sizeof(it), ifl->ifl_dfw_info, __func__, "IFL", ifl->ifl_index);
}
