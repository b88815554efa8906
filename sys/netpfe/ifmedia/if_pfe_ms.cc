// The multiservice record of service-card devices: filled from the
// configuration elements of the device's requests (with the
// chassis-internal addresses the card must use), sent to the engines as
// IFD ioctl commands, reported back in device information.
#include "sys/netpfe/ifmedia/if_pfe_ms.h"
#include "sys/netpfe/ifdl/if_pfe_attrib.h"

#include "platform/ztseries/sys/platform_props.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "platform/ztseries/sys/whost_caps.h"
#include "schema/info.h"
#include "schema/primitives.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_pic.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_ioctl.h"
#include "sys/netpfe/ifdl/if_pfe_platform.h"
#include "sys/netpfe/pic/pic_pfe.h"
#include "sys/netpfe/relayg/peer_relayg.h"
#include "sys/netrtsock/cfg/rtsock_peer.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/nettnp/tnp_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {


bool in_list(uint32_t v, const uint32_t *l, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (l[i] == v)
			return true;
	return false;
}
template <size_t N> bool in_list(uint32_t v, const uint32_t (&l)[N]) { return in_list(v, l, N); }

bool is_rep0(void) { return qzv_kernel_caps[QZV_CAP_ISREP0] != 0; }
bool relayg_off(void) { return pfe_ipc_relay == 0; }

uint32_t pic_id_of(const struct ifd_t *ifd)
{
	if (ifd->ifd_pic != nullptr)
		return ifd->ifd_pic->pic_type_id;
	return pic_pfe_get_id(ifd->ifd_media.ifm_fpc_slot, ifd->ifd_media.ifm_pic_slot);
}

// Forwarding engines per line-card chassis: the platform's count, or the
// router's FPC slots over its line-card-chassis slots (0 when it has none).
uint32_t pfes_per_lcc(void)
{
	uint32_t n = sys_platform_max_pfe_per_lcc != nullptr ? sys_platform_max_pfe_per_lcc() : 0;
	if (n == 0 && qzv_router_max_lcc_slots > 0)
		n = (uint32_t)qzv_router_max_fpc_slots / (uint32_t)qzv_router_max_lcc_slots;
	return n;
}

// The PIC ids whose routing-engine addresses follow the chassis layout.
constexpr uint32_t chassis_addr_pics[] = { 619, 635, 657, 663, 674, 678, 679, 680, 724, 2571, 2572, 2573 };

// Worked out once, when the system is a global chassis and the device
// sits on a card; stored in network order.
void ms_addresses(struct ifd_t *ifd, if_pfe_multiservice_options_rec *o)
{
	if (qzv_kernel_caps[QZV_CAP_GLOB_CHAS] == 0 || o->pic_addr != 0 || ifd->ifd_pic == nullptr)
		return;
	const uint32_t f = ifd->ifd_pic->fpc, p = ifd->ifd_pic->pic_num;
	const bool sw = nmchassis_is_switch_chassis() != 0, kc = qzv_vc_is_enabled() != 0;
	const uint32_t per = pfes_per_lcc();
	// A chassis without line-card chassis slots names chassis 0.
	const uint32_t c = (sw || kc) && per != 0 ? ((f / per + 1) & 0xff) : 0;
	uint32_t a16 = 0x80000000u | ((p + 1) & 0x1f) << 8 | ((f + 16) & 0x3f);
	const uint32_t a18 = 0x80000001u | (c & 0x3f) << 24, a20 = 0x80000006u | (c & 0x3f) << 24;
	uint32_t a17, a19;
	uint32_t l18 = a18, l20 = a20;
	o->vc_enabled = 0;
	o->cid = 0;
	if (in_list(pic_id_of(ifd), chassis_addr_pics)) {
		if (sw) {
			a17 = l18 = 0x80000001u;
			a19 = l20 = 0x80000006u;
		} else if (kc) {
			o->vc_enabled = 1;
			o->cid = htobe16_k((uint16_t)c);
			a16 = 0x80000000u | (c & 0x3f) << 24 | ((p + 1) & 0x1f) << 8 | (((per != 0 ? f % per : f) + 16) & 0x3f);
			a17 = 0xa1000001u;
			a19 = 0xa1000006u;
			log(LOG_INFO, "%s: pic_addr %x scc_ip_addr %x lcc_ip_Addr %x  kc_enabled TRUE cid %d lcc_cid %d\n",
			    "if_pfe_multiservice_ifdconfig_tlv", a16, a17, a18, (int)c, (int)c);
		} else {
			const uint32_t s = qzv_sd_qvx_id;
			if (s >= 1 && s <= 30) {
				a17 = 0xbe000001u | (s & 0x1f) << 8;
				a19 = 0xbe000006u | (s & 0x1f) << 8;
			} else {
				const uint32_t base = (uint32_t)(tnp_chassis_id & 0x3f) << 24 |
				    (uint32_t)(nmchassis_get_cluster_id() & 0xf) << 20;
				a17 = 0x80000001u | base;
				a19 = 0x80000006u | base;
			}
			if (relayg_off()) {
				l18 = a17;
				l20 = a19;
			}
		}
	} else {
		a17 = 0x80000001u;
		a19 = 0x80000006u;
		if (relayg_off() && !sw && nmchassis_is_lcc() == 0) {
			l18 = a17;
			l20 = a19;
		}
	}
	o->pic_addr = htobe32_k(a16);
	o->scc_ip_addr = htobe32_k(a17);
	o->lcc_ip_addr = htobe32_k(l18);
	o->attr19 = htobe32_k(a19);
	o->attr20 = htobe32_k(l20);
}

const char *ifd_name(const struct ifd_t *ifd) { return ifd != nullptr ? ifd->ifd_name : ""; }

// A configured password longer than its field would have the engines
// read past it: refused, its bytes never logged.
bool password_ok(const password_msg_rec &pw, const struct ifd_t *ifd)
{
	if (pw.password_len <= IF_MS_PASSWORD_MAX)
		return true;
	log(LOG_WARNING, "%s: %s: a password of %u bytes (at most %u)\n", "if_pfe_multiservice_ifdconfig_tlv",
	    ifd_name(ifd), (unsigned)pw.password_len, (unsigned)IF_MS_PASSWORD_MAX);
	return false;
}

// The field takes the password when its length or bytes differ; no byte
// of an earlier, longer one stays behind.
void password_take(password_msg_rec &to, const password_msg_rec &from)
{
	if (to.password_len == from.password_len && memcmp(to.password, from.password, from.password_len) == 0)
		return;
	explicit_bzero(to.password, sizeof(to.password));
	memcpy(to.password, from.password, from.password_len);
	to.password_len = from.password_len;
}

void opcode_set(if_pfe_multiservice_options_rec *o, uint16_t op, uint16_t v, const struct ifd_t *ifd)
{
	switch (op) {
	case 1: o->attr1 = (uint8_t)v; break;
	case 2: o->attr2 = (uint8_t)v; break;
	case 3: o->attr10 = v; break;
	case 4: o->attr7 = v; break;
	case 5: o->attr8 = v; break;
	case 6: o->attr3 = (uint8_t)v; break;
	case 7: o->attr4 = (uint8_t)v; break;
	case 8: o->attr5 = (uint8_t)v; break;
	case 9: o->attr11 = v; break;
	case 10: o->attr12 = v; break;
	case 11: o->attr9 = v; break;
	case 12: o->attr6 = (uint8_t)v; break;
	case 13: o->attr21 = (uint8_t)v; break;
	case 14: o->attr22 = v; break;
	case 15: o->attr23 = (uint8_t)v; break;
	case 16: o->attr25 = (uint8_t)v; break;
	default:
		log(LOG_WARNING, "%s(): Unknown Multiservice TLV opcode %u (value %d) (%s)\n",
		    "if_pfe_multiservice_ifdconfig_tlv", (unsigned)op, (int)v, ifd_name(ifd));
		break;
	}
}

int options_take(struct ifd_t *ifd, if_pfe_multiservice_options_rec *o, const if_pfe_multiservice_options_rec &e)
{
	if (!password_ok(e.password, ifd))
		return EINVAL;
	if (o->pic_addr == 0) {
		o->pic_addr = e.pic_addr;
		o->scc_ip_addr = e.scc_ip_addr;
		o->lcc_ip_addr = e.lcc_ip_addr;
		o->attr19 = e.attr19;
		o->attr20 = e.attr20;
	}
	o->vc_enabled = e.vc_enabled;
	o->cid = e.cid;
	if (relayg_off() && qzv_is_chassis_lcc()) {
		const uint32_t id = (uint32_t)(tnp_chassis_id & 0x3f) << 24;
		o->lcc_ip_addr = htobe32_k(0x80000001u | id);
		o->attr20 = htobe32_k(0x80000006u | id);
	}
	o->attr13 = e.attr13;
	o->attr1 = e.attr1;
	o->attr2 = e.attr2;
	o->attr10 = e.attr10;
	o->attr7 = e.attr7;
	o->attr8 = e.attr8;
	o->attr3 = e.attr3;
	o->attr6 = e.attr6;
	o->attr25 = e.attr25;
	o->attr4 = e.attr4;
	o->attr5 = e.attr5;
	o->attr9 = e.attr9;
	o->attr11 = e.attr11;
	o->attr12 = e.attr12;
	o->attr21 = e.attr21;
	password_take(o->password, e.password);
	return 0;
}

// The decoded record of an element, when it is one of at least `want` bytes.
const void *element(const struct if_info_item *item, size_t want)
{
	if (item == nullptr || item->data == nullptr || item->rec_len < want)
		return nullptr;
	return item->data;
}

int redundancy_state(struct ifd_t *ifd, struct if_pfe_ms_ctx *c, const uint8_t *tlv, const struct if_info_item *item)
{
	const uint8_t *v;
	uint32_t len;
	if_pfe_tlv_value(tlv, item, &v, &len);
	if (v == nullptr || len < 4 || c->media_stats == nullptr || !is_rep0())
		return 0;
	uint32_t state;
	memcpy(&state, v, 4);
	c->media_stats->state = state;
	if (ifd->ifd_media.ifm_porttype != 154)
		return 0;
	const struct if_pfe_ams_drv_apis *a = if_pfe_drv_ams_get_apis();
	if (a == nullptr || a->ifd_op == nullptr) {
		log(LOG_ERR, "%s Failed to get ams driver apis\n", "if_pfe_multiservice_ifdconfig_tlv");
		return EINVAL;
	}
	if (ifd->ifd_kflags & IFD_KF_AGGREGATE)
		(void)a->ifd_op(0, ifd, state == 1 ? 3 : 4);
	return 0;
}

constexpr uint32_t svc_flag_products[] = { 21, 33, 48, 88, 89, 120, 121, 122, 123, 128, 137, 138, 152, 166, 170 };
constexpr uint32_t wzp_pics[] = { 678, 679, 680, 724, 2571, 2572, 2573, 2644, 2645, 2646, 2647, 2648 };

void fill_config(const struct ifd_t *ifd, const if_pfe_multiservice_options_rec &o, struct if_msg_ms_config *b)
{
	b->f1 = o.attr1;
	b->f2 = o.attr2;
	be16enc(b->mtu, (uint16_t)ifd->ifd_media.ifm_mtu);
	b->f7 = (uint8_t)o.attr7;
	be16enc(b->f8, (uint16_t)o.attr8);
	be32enc(b->pw_len, o.password.password_len);
	memcpy(b->pw, o.password.password, sizeof(b->pw));
	const uint32_t kept[5] = { o.pic_addr, o.scc_ip_addr, o.lcc_ip_addr, o.attr19, o.attr20 };
	memcpy(b->tnp_addr, kept, sizeof(kept));
	be32enc(b->f9, o.attr9);
	b->f6 = o.attr6;
	b->f25 = o.attr25;
	b->f11 = (uint8_t)o.attr11;
	b->f12 = (uint8_t)o.attr12;
	b->f21 = o.attr21;
	b->f26 = o.vc_enabled;
	le16enc(b->f27_le, o.cid);
	const uint16_t fpc = ifd->ifd_media.ifm_fpc_slot, pic = ifd->ifd_media.ifm_pic_slot;
	const struct pic_svc_options *s = nullptr;
	if (ifd->ifd_media.ifm_porttype == 78 && in_list(pic_id_of(ifd), wzp_pics))
		s = pic_pfe_serv_get_options_wzp(fpc, pic);
	if (s == nullptr)
		return;
	b->svc0 = s->b0;
	b->svc1 = s->b1;
	b->svc13 = s->b[1];
	b->svc14 = s->b[2];
	for (uint32_t i = 0; i < 5; i++)
		be16enc(b->svc_words[i], s->w[i]);
	b->svc12 = s->b[0];
	b->svc15 = s->b[3];
	const bool prop = wpf != nullptr && wpf->props != nullptr && wpf->props->ms_service_word == 1;
	b->svc_flag = in_list(qzv_product_type, svc_flag_products) && prop && s->b[4] != 0 ? 1 : 0;
}

void fill_svcset(const struct if_pfe_ms_svcset &r, struct if_msg_ms_svcset *b)
{
	be32enc(b->w72, r.w72);
	be32enc(b->w76, r.w76);
	be32enc(b->count, r.count);
	for (uint32_t i = 0; i < r.count; i++) {
		memcpy(b->e[i].name, r.e[i].name, strnlen(r.e[i].name, IF_MS_SVCSET_NAME));
		for (uint32_t k = 0; k < 3; k++)
			be32enc(b->e[i].v[k], r.e[i].v[k]);
	}
	memcpy(b->blob, r.blob, sizeof(b->blob));
	uint32_t first;
	memcpy(&first, r.blob, 4);
	be32enc(b->blob, first);
	be32enc(b->mode, r.mode);
	if (r.mode == 1 || r.mode == 2)
		be32enc(b->v852, r.v852);
	else
		memcpy(b->v852, &r.v852, 4);
	if (r.mode == 2)
		be32enc(b->v856, r.v856);
	else
		memcpy(b->v856, &r.v856, 4);
}

} // namespace


struct if_pfe_ms_ctx *if_pfe_ms_ctx_of(const struct ifd_t *ifd)
{
	if (ifd == nullptr || ifd->ifd_pfe == nullptr ||
	    (ifd->ifd_pfe->driver != &if_pfe_monitor_driver && ifd->ifd_pfe->driver != &if_pfe_picpeer_driver))
		return nullptr;
	static_assert(offsetof(struct if_pfe_ms_ctx, pfe) == 0);
	return reinterpret_cast<struct if_pfe_ms_ctx *>(ifd->ifd_pfe);
}

struct if_pfe_multiservice_rec *if_pfe_ms_rec_of(const struct ifd_t *ifd)
{
	struct if_pfe_ms_ctx *c = if_pfe_ms_ctx_of(ifd);
	return c != nullptr ? c->drv_data : nullptr;
}

int if_pfe_multiservice_ifdconfig(struct ifd_t *ifd, int op, void *msg)
{
	switch (op) {
	case IFR_ADD:
		return EINVAL;
	case IFR_CHANGE:
		// The request's items raise the device's change, which brings
		// every engine the device's update.
		return if_pfe_ifdconfig_change(ifd, IFR_CHANGE, static_cast<const struct ifd_req *>(msg));
	case IFR_DELETE: {
		if (ifd == nullptr)
			return EINVAL;
		const uint16_t pt = ifd->ifd_media.ifm_porttype;
		const uint32_t index = ifd->ifd_index;
		const bool ams = pt == 154, svc = pt == 154 || pt == 102 || pt == 53;
		// The loadable drivers these kinds tell of the delete: a missing
		// one cannot hold the device (it never heard of it), so its step
		// is skipped and said.
		const struct if_pfe_ams_drv_apis *a = if_pfe_drv_ams_get_apis();
		const struct if_pfe_svcs_drv_apis *s = if_pfe_drv_svcs_get_apis();
		const bool ams_ok = a != nullptr && a->ifd_op != nullptr;
		const bool svc_ok = s != nullptr && s->ifd_gone != nullptr;
		if (!patricia_isempty(&ifd->ifd_ifl_root))
			return EBUSY;
		if (ams && !ams_ok)
			log(LOG_NOTICE, "%s: %s: no aggregated-service driver: its part of the delete of port type %u skipped\n",
			    "if_pfe_multiservice_ifdconfig", ifd->ifd_name, (unsigned)pt);
		if (svc && !svc_ok)
			log(LOG_NOTICE, "%s: %s: no service driver: its part of the delete of port type %u skipped\n",
			    "if_pfe_multiservice_ifdconfig", ifd->ifd_name, (unsigned)pt);
		if (ams && ams_ok)
			(void)a->ifd_op(0, ifd, 2);
		// The options hold a password: gone before the memory is.
		if (struct if_pfe_multiservice_rec *r = if_pfe_ms_rec_of(ifd))
			explicit_bzero(r, sizeof(*r));
		if_pfe_ms_stats_free(if_pfe_ms_ctx_of(ifd));
		int err = if_pfe_ifdconfig_delete(ifd);
		if (err != 0)
			return err;
		if (svc && svc_ok)
			s->ifd_gone(index, pt);
		free(ifd, M_DEVBUF);
		return 0;
	}
	case 4:
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

int if_pfe_multiservice_ifdconfig_tlv(uint32_t type, struct ifd_t *ifd, const uint8_t *tlv,
    const struct if_info_item *item)
{
	struct if_pfe_ms_ctx *c = if_pfe_ms_ctx_of(ifd);
	if (c == nullptr || c->drv_data == nullptr)
		return EINVAL;
	if_pfe_multiservice_options_rec *o = &c->drv_data->opts;
	ms_addresses(ifd, o);
	switch (type) {
	case MS_INFO_OPCODES: {
		const struct if_pfe_opcodes w = if_pfe_item_opcodes(item);
		for (uint32_t i = 0; i < w.n; i++) {
			uint16_t op, v;
			if_pfe_opcode_at(&w, i, &op, &v);
			opcode_set(o, op, v, ifd);
		}
		return 0;
	}
	case MS_INFO_PASSWORD: {
		const auto *pw = static_cast<const password_msg_rec *>(element(item, sizeof(password_msg_rec)));
		if (pw == nullptr)
			return 0;
		if (!password_ok(*pw, ifd))
			return EINVAL;
		password_take(o->password, *pw);
		return 0;
	}
	case MS_INFO_OPTIONS: {
		const auto *e = static_cast<const if_pfe_multiservice_options_rec *>(
		    element(item, sizeof(if_pfe_multiservice_options_rec)));
		return e != nullptr ? options_take(ifd, o, *e) : 0;
	}
	case MS_INFO_UNIT: {
		const auto *e = static_cast<const ifl_idx_rec *>(element(item, sizeof(ifl_idx_rec)));
		if (e != nullptr)
			o->attr13.value = e->index;
		return 0;
	}
	case MS_INFO_REDUNDANCY: {
		const auto *e = static_cast<const if_pfe_redundancy_options_rec *>(
		    element(item, sizeof(if_pfe_redundancy_options_rec)));
		if (e == nullptr) {
			log(LOG_WARNING, "%s: info NULL for TLV %u (%s)\n", "if_pfe_multiservice_ifdconfig_tlv",
			    (unsigned)type, ifd->ifd_name);
			return EINVAL;
		}
		c->drv_data->red.attr1 = e->attr1;
		return 0;
	}
	case MS_TLV_REDUNDANCY_STATE:
		return redundancy_state(ifd, c, tlv, item);
	default:
		return 0;
	}
}

bool if_pfe_multiservice_fill(const struct ifd_t *ifd, const struct if_pfe_multiservice_rec *rec, uint8_t cmd,
    const struct if_pfe_ms_svcset *svcset, union if_msg_ms_ioctl *body)
{
	bzero(body, sizeof(*body));
	be32enc(body->head.ifd_index, ifd->ifd_index);
	body->head.cmd = cmd;
	const uint16_t pt = ifd->ifd_media.ifm_porttype;
	if (cmd == IF_MS_CMD_SVCSET) {
		if (svcset == nullptr || svcset->count > IF_MS_SVCSET_MAX)
			return false;
		fill_svcset(*svcset, &body->svcset);
		return true;
	}
	if (rec == nullptr)
		return false;
	const if_pfe_multiservice_options_rec &o = rec->opts;
	switch (cmd) {
	case IF_MS_CMD_CONFIG:
		if (pt == 102)
			return false;
		fill_config(ifd, o, &body->config);
		return true;
	case IF_MS_CMD_UNIT:
		be32enc(body->unit.f13, o.attr13.value);
		return true;
	case IF_MS_CMD_SERVICE:
		body->service.f3 = o.attr3;
		body->service.f4 = o.attr4;
		body->service.f5 = o.attr5;
		body->service.f23 = o.attr23;
		be32enc(body->service.f22, o.attr22);
		return true;
	case IF_MS_CMD_REDUNDANCY:
		if ((pt != 53 && pt != 102 && pt != 154) || o.attr24.value == 0)
			return false;
		be32enc(body->redundancy.f24, o.attr24.value);
		return true;
	default:
		return false;
	}
}

int if_pfe_multiservice_sendmsg_bundle(struct ifd_t *ifd, const struct if_pfe_multiservice_rec *rec, uint32_t mask,
    struct pfe_peer_t *peer, const struct if_pfe_ms_svcset *svcset)
{
	if (ifd == nullptr)
		return ENOENT;
	if ((mask & 0x1f) == 0 || (rec == nullptr && svcset == nullptr))
		return EINVAL;
	// A service-set record the message cannot hold is refused whole.
	if ((mask & 0x10) != 0 && svcset != nullptr && svcset->count > IF_MS_SVCSET_MAX)
		return EINVAL;
	const uint8_t fpc = ifd->ifd_media.ifm_fpc_slot;
	for (uint8_t k = 0; k < 5; k++) {
		if ((mask & (1u << k)) == 0)
			continue;
		const uint8_t cmd = (uint8_t)(k + 1);
		if ((cmd == IF_MS_CMD_SVCSET && svcset == nullptr) || (cmd != IF_MS_CMD_SVCSET && rec == nullptr))
			return EINVAL;
		if (!peer_need_send(peer, IPC_MSG_TYPE_IFM, IF_MSG_IFD_IOCTL, fpc, 0, 1))
			return 0;
		auto *b = static_cast<union if_msg_ms_ioctl *>(
		    peer_build_ipc(peer, IPC_MSG_TYPE_IFM, IF_MSG_IFD_IOCTL, IF_MSG_MS_IOCTL_LEN));
		if (b == nullptr)
			return ENOMEM;
		(void)peer_build_ipc_relayg_filter(peer, b, fpc, 1, 1);
		// Nothing to send ends the whole bundle.
		if (!if_pfe_multiservice_fill(ifd, rec, cmd, svcset, b)) {
			explicit_bzero(b, sizeof(*b));
			peer_release_ipc(peer, b);
			return 0;
		}
		if (int e = peer_send(peer, b); e != 0)
			return e;
		if (int e = peer_flush(peer); e != 0)
			return e;
	}
	return 0;
}

int if_pfe_multiservice_ifdupdate(struct ifd_t *ifd, void *peerp, int)
{
	auto *peer = static_cast<struct pfe_peer_t *>(peerp);
	if (peer == nullptr || ifd == nullptr)
		panic("peer != NULL && ifd != NULL");
	struct if_pfe_multiservice_rec *rec = if_pfe_ms_rec_of(ifd);
	if (rec == nullptr)
		return EINVAL;
	int e = if_pfe_multiservice_sendmsg_bundle(ifd, rec, 0x8, peer, nullptr);
	if (e != 0 || (ifd->ifd_flags & IFD_F_PFE_TLV) == 0)
		return e;
	return if_pfe_multiservice_sendmsg_bundle(ifd, rec, (ifd->ifd_flags & 0x800000) ? 0x1 : 0x5, peer, nullptr);
}

int if_pfe_multiservice_devinfo(struct ifd_t *ifd, struct ifd_devinfo_req *req)
{
	struct if_pfe_ms_ctx *c = if_pfe_ms_ctx_of(ifd);
	if (req == nullptr)
		return c != nullptr && c->media_stats != nullptr ? 8 : 0;
	if (req->format == 0 || req->format == 255)
		req->format = IFD_DEVINFO_TLV;
	switch (req->format) {
	case IFD_DEVINFO_TLV: {
		if (c == nullptr || (c->drv_data == nullptr && c->media_stats == nullptr))
			return EINVAL;
		if (c->media_stats == nullptr)
			return 0;
		if (req->area == nullptr || req->area_len < 8)
			return ENOBUFS;
		const uint16_t t = MS_TLV_REDUNDANCY_STATE, l = 8;
		memcpy(req->area, &t, 2);
		memcpy(req->area + 2, &l, 2);
		memcpy(req->area + 4, &c->media_stats->state, 4);
		return 0;
	}
	case IFD_DEVINFO_ITEMS: {
		if (c == nullptr || c->drv_data == nullptr || req->hdr == nullptr || req->chain == nullptr)
			return EINVAL;
		static constexpr uint32_t types[] = { MS_INFO_PFE_OPTIONS, MS_INFO_REDUNDANCY, MS_INFO_OPTIONS };
		for (uint32_t type : types) {
			auto *it = static_cast<rts_msg_info_rec *>(rts_idl_alloc(sizeof(rts_msg_info_rec), req->chain));
			if (it == nullptr)
				return ENOMEM;
			memset(it, 0, sizeof(*it));
			it->sel = type;
			if (type == MS_INFO_PFE_OPTIONS) {
				static_assert(sizeof(it->u.if_pfe_options) == PFE_OPT_LEN);
				memcpy(&it->u.if_pfe_options, &c->pfe.opts, PFE_OPT_LEN);
			} else if (type == MS_INFO_REDUNDANCY) {
				it->u.if_pfe_redundancy_options = c->drv_data->red;
			} else {
				// A daemon configured the password and has it: its
				// copies carry no secret back. The backup routing
				// engine's keeps it, for its engines after a switchover.
				if_pfe_multiservice_options_rec &o = it->u.if_pfe_multiservice_options;
				o = c->drv_data->opts;
				if (!req->secrets)
					explicit_bzero(&o.password, sizeof(o.password));
				o.attr14 = {};
			}
			if (rtsm_info_add(req->hdr, it, req->chain) != 0)
				return ENOMEM;
		}
		return 0;
	}
	default:
		return EOPNOTSUPP;
	}
}

const if_pfe_multiservice_options_rec *if_pfe_get_multiservice_options_from_ifdm(const struct ifd_req *req)
{
	if (req == nullptr)
		return nullptr;
	for (uint32_t i = 0; i < req->nitems; i++)
		if ((req->items[i].type & 0xffffff) == MS_INFO_OPTIONS)
			return static_cast<const if_pfe_multiservice_options_rec *>(
			    element(&req->items[i], sizeof(if_pfe_multiservice_options_rec)));
	return nullptr;
}
