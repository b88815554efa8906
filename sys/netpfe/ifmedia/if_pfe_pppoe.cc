// The PPPoE device "pp0" and the board's stand-in for the PPPoE media
// module: the device's add (`device add pp0`), the unit, family and input
// hooks it installs, and the module's vector table: a session unit's
// PPPoE information item (134) fills its session record and puts it on
// the idle timer's list or takes it off; session deletes and releases
// have nothing further to tell on this board.
//
// Item 134 (`if_pfe_pppoe_info`) as this module reads it: attr1 the
// session kind, attr2 the session id, attr4 the peer's MAC, attr8 the
// configured MRU, attr11 the idle timeout in seconds, attr12 the session
// word, attr13 established (non-zero once discovery completed), attr14
// active (non-zero while the PPP session runs).
//
// Locks: Giant, like the rest of the interface download.
#include "schema/info.h"
#include "schema/pppoe.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_pppoe.h"
#include "sys/net/media/if_sppp.h"
#include "sys/mbuf.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/ifdl/if_pfe_attrib.h"
#include "sys/netpfe/ifdl/if_pfe_platform.h"
#include "sys/netpfe/peer/pfe_modevent.h"
#include "sys/netpfe/stats/if_pfe_stats.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

struct ifd_add_entry ifd_add_pppoe;
constexpr uint32_t PP_MTU = 1500;
constexpr uint32_t INFO_ITEM = 134;

int pp_ifdconfig_tlv(uint32_t, struct ifd_t *, const uint8_t *, const struct if_info_item *) { return EINVAL; }
int pp_ifdstat_ipc(struct ifd_t *, const uint8_t *, int) { return 0; }
int pp_iflstat_ipc(struct ifd_t *, struct ifl_t *, const uint8_t *, int) { return 0; }
const struct if_pfe_driver pp_driver = { pp_ifdconfig_tlv, pp_ifdstat_ipc, pp_iflstat_ipc };

void pp_free(struct ifd_t *ifd)
{
	if (ifd->ifd_pfe != nullptr)
		free(ifd->ifd_pfe, M_DEVBUF);
	if_pfe_ifd_stats_free(ifd);
	free(ifd, M_DEVBUF);
}

int pp_input(struct ifl_t *ifl, struct mbuf *m)
{
	if (ifl != nullptr)
		m->m_pkthdr.rcvidx = ifl->ifl_index;
	return pppoe_input(ifl != nullptr ? ifl->ifl_dev : nullptr, m);
}

int pp_ifdconfig(struct ifd_t *ifd, int op, void *request)
{
	switch (op) {
	case IFR_CHANGE:
		if (int e = if_pfe_ifdconfig_change(ifd, op, static_cast<const struct ifd_req *>(request)))
			return e;
		ifd->ifd_media.ifm_type = PPPOE_MEDIA_TYPE;
		return 0;
	case IFR_DELETE: {
		if (!patricia_isempty(&ifd->ifd_ifl_root))
			return EBUSY;
		int e = if_pfe_ifdconfig_delete(ifd);
		if (e == 0)
			pp_free(ifd);
		return e;
	}
	case 4:
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

int pp_ifd_add(const char *name, uint32_t len, void *argp)
{
	auto *arg = static_cast<struct ifd_add_arg *>(argp);
	const struct ifd_req *req = arg->req;
	// One PPPoE device: "pp" followed by the digit 0.
	if (len != 3 || memcmp(name, "pp0", 3) != 0)
		return EINVAL;
	auto *ifd = static_cast<struct ifd_t *>(malloc(sizeof(struct ifd_t), M_DEVBUF, M_NOWAIT | M_ZERO));
	if (ifd == nullptr)
		return ENOMEM;
	if (int e = if_pfe_ifd_attach(ifd, &pp_driver)) {
		pp_free(ifd);
		return e;
	}
	const bool rep = if_platform()->is_rep != 0;
	ifd->ifd_flags = rep ? req->dev_flags : 0;
	struct ifmedia_t *md = &ifd->ifd_media;
	md->ifm_type = PPPOE_MEDIA_TYPE;
	md->ifm_mtu = req->attrs != nullptr && req->attrs->media.ifm_mtu != 0 ? req->attrs->media.ifm_mtu : PP_MTU;
	md->ifm_hdrlen = 6;
	ifd->ifd_ifdconfig = pp_ifdconfig;
	ifd->ifd_iflconfig = pppoe_iflconfig;
	ifd->ifd_iffconfig = pppoe_iffconfig;
	ifd->ifd_iffinfo = pppoe_iffinfo;
	ifd->ifd_iffpointchange = sppp_iffpointchange;   // the daemon's family records
	ifd->ifd_input = pp_input;
	memcpy(ifd->ifd_name, name, len);
	ifd->ifd_snmp_id = req->snmp_id;
	if (rep)
		ifd->ifd_index = req->index;
	if (ifd_attach(ifd) != 0) {
		pp_free(ifd);
		return ENOMEM;
	}
	arg->ifd = ifd;
	return 0;
}

// ---- the module's vectors

int session_delete(struct ifd_t *, struct ifl_t *, const uint8_t *) { return 0; }
int session_op(struct ifl_t *, int) { return 0; }
int session_release(struct ifl_t *) { return 0; }
int tunnel_update(struct ifl_t *, int) { return 0; }

int info_item(struct ifd_t *, struct ifl_t *ifl, uint32_t, const struct if_info_item *it)
{
	struct pppoe_ifl *p = pppoe_ifl_of(ifl);
	if (p == nullptr || (it->type & 0xffffff) != INFO_ITEM)
		return 0;
	const if_pfe_pppoe_info_rec *r = nullptr;
	if (it->data != nullptr)
		r = it->by_ref ? static_cast<const idl_ptr<if_pfe_pppoe_info_rec> *>(it->data)->get()
			       : it->rec_len == sizeof(if_pfe_pppoe_info_rec) ? static_cast<const if_pfe_pppoe_info_rec *>(it->data)
									     : nullptr;
	if (r == nullptr)
		return EINVAL;
	struct pppoe_session *s = p->sess;
	s->kind = r->attr1;
	s->session_id = r->attr2;
	memcpy(s->peer_mac, r->attr4, sizeof(s->peer_mac));
	s->mru = r->attr8;
	s->idle_timeout = r->attr11;
	s->session_word = r->attr12;
	s->established = r->attr13;
	s->active = r->attr14;
	if (s->established) {
		uint8_t rw[PPPOE_RW_BUF];
		if (pppoe_setrewrite(ifl, rw, nullptr, 0, 1) == 0) {
			s->l2hdr_len = pppoe_ifl_l2hdr_len(ifl);
			s->len_off = rw[PPPOE_RW_OFF_AT];
		}
	} else {
		s->l2hdr_len = s->len_off = 0;
	}
	if (s->established && s->idle_timeout != 0)
		pppoe_add_to_list(ifl->ifl_index);
	else
		pppoe_remove_from_list(ifl->ifl_index);
	ifl_change(ifl, 0x10);
	return 0;
}

const struct pppoe_vec pp_vectors = { session_delete, session_op, session_release, info_item, tunnel_update };

bool flag1() { return (platform_attributes.flags & 0x1) != 0; }
bool src_inserted(const struct ifd_t *ifd) { return is_pic_inserts_src_mac(ifd) != 0; }

int pp_modevent(struct module *, int event, void *argument) { return pfe_modevent_load_once("if_pfe_pppoe", event, argument); }

int pp_attach(void)
{
	strlcpy(ifd_add_pppoe.name, "pp", sizeof(ifd_add_pppoe.name));
	ifd_add_pppoe.add = pp_ifd_add;
	ifd_add_register(&ifd_add_pppoe);
	pppoe_env_hooks = { flag1, src_inserted };
	if_pppoe_set_vectors(&pp_vectors);
	return 0;
}

moduledata_t pp_mod = { "if_pfe_pppoe", pp_modevent, reinterpret_cast<void *>(pp_attach) };

} // namespace

DECLARE_MODULE(if_pfe_pppoe, pp_mod, SI_SUB_PSEUDO, SI_ORDER_ANY);
