// The tunnel cookie database: per forwarding engine a table of 13-bit
// indexes naming tunnel units, each device's slot in it, the units'
// decapsulation and encapsulation cookies, and the deferred release of a
// deleted unit's indexes until every consumer has seen the deletion.
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/tunnel/if_tunnel.h"
#include "sys/net/tree/itable.h"
#include "sys/sys/errno.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

struct ift_pfe_db_entry ift_pfe_db[IFT_PFE_SLOTS];
uint32_t ift_pfe_maxused = 1;

namespace {

bool replica() { return qzv_kernel_caps[QZV_CAP_ISREP0] != 0; }

uint16_t kind_tag(uint8_t lt)
{
	switch (lt) {
	case IFL_LT_IPIP: case IFL_LT_IPIP6: return 0xa000;
	case IFL_LT_GRE: return 0xe000;
	case IFL_LT_PIME: case IFL_LT_PIMD: return 0xc000;
	case IFL_LT_VT: return 0x6000;
	case IFL_LT_PIMD6: return 0x2000;
	case IFL_LT_UDPT: return 0x4000;
	case IFL_LT_LT: case IFL_LT_UT: case IFL_LT_XT: case IFL_LT_PS: case IFL_LT_PS_VLAN: return 0;
	default: panic("if_tunnel_cookie_get funky link type");
	}
}

const char *dev_name(const struct ifl_t *ifl) { return ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "unknown"; }

uint16_t index_of(uint16_t cookie, uint16_t base) { return (uint16_t)((uint16_t)(cookie - base) & 0x1fff); }

bool table_init(struct ift_pfe_db_entry *e)
{
	struct itable_params p = { 1, 0, 0, 1, 0 };
	e->ift_table = itable16_create(&p);
	if (e->ift_table == nullptr)
		return false;
	itable16_set_maxindex(e->ift_table, IFT_COOKIE_LIMIT);
	itable16_set_packed(e->ift_table, 1);
	return true;
}

} // namespace

bool if_tunnel_svc_pic(uint16_t t)
{
	switch (t) {
	case 619: case 635: case 657: case 663: case 674: case 678: case 679: case 680: case 724: case 2571: case 2572:
	case 2573:
		return true;
	default:
		return false;
	}
}

int if_tunnel_cookie_init(struct ifd_t *ifd, uint16_t *pfe_index)
{
	*pfe_index = 0;
	if (ifd == nullptr || ifd->ifd_media.ifm_porttype == 0)
		return 0;
	const uint8_t nic = ifd->ifd_media.ifm_fpc_slot, pic = ifd->ifd_media.ifm_pic_slot;
	uint32_t free_slot = 0;
	for (uint32_t s = 1; s < ift_pfe_maxused; s++) {
		struct ift_pfe_db_entry *e = &ift_pfe_db[s];
		if (e->references != 0 && e->nic == nic && e->pic == pic) {
			// This platform marks no services PIC as owner of its cookies:
			// no callback is ever recorded.
			e->references++;
			*pfe_index = (uint16_t)s;
			return 0;
		}
		if (e->references == 0 && free_slot == 0)
			free_slot = s;
	}
	if (free_slot == 0) {
		if (ift_pfe_maxused >= IFT_PFE_SLOTS)
			return ETOOMANYREFS;
		free_slot = ift_pfe_maxused++;
	}
	struct ift_pfe_db_entry *e = &ift_pfe_db[free_slot];
	if (e->ift_table == nullptr && !table_init(e))
		return ENOMEM;
	e->references = 1;
	e->nic = nic;
	e->pic = pic;
	e->pic_i2c_id = ifd->ifd_media.ifm_card_id;
	e->svc_cookie_cb = nullptr;
	*pfe_index = (uint16_t)free_slot;
	return 0;
}

void if_tunnel_cookie_release(uint8_t fpc, uint8_t pic, uint16_t slot)
{
	if (slot == 0 || slot >= ift_pfe_maxused)
		panic("if_tunnel_cookie_release database not present");
	struct ift_pfe_db_entry *e = &ift_pfe_db[slot];
	if (e->nic != fpc || e->pic != pic)
		panic("if_tunnel_cookie_release table has invalid values");
	if (e->references > 0 && --e->references == 0) {
		e->nic = 0;
		e->pic = 0;
		e->pic_i2c_id = 0;
		e->pic_id = 0;
	}
}

int if_tunnel_cookie_op(int op, struct if_tunnel_data *rec, uint16_t slot, uint16_t *index, bool svc)
{
	if (index == nullptr || (op != IF_OP_ADD && op != IF_OP_DELETE) || slot == 0 || slot >= IFT_PFE_SLOTS)
		return EINVAL;
	struct ift_pfe_db_entry *e = &ift_pfe_db[slot];
	if (op == IF_OP_ADD) {
		int err;
		const bool cb = svc && e->svc_cookie_cb != nullptr;
		if (cb) {
			err = e->svc_cookie_cb(IF_OP_ADD, index);
			if (err == ENOSPC && debug_tunnels)
				log(LOG_DEBUG, "%s: All cookies are used up \n", "if_tunnel_cookie_op");
		} else if (replica()) {
			err = itable16_insert(e->ift_table, rec, index);
		} else {
			// the index table answers ENOMEM when no index below its limit is free
			err = itable16_alloc(e->ift_table, rec, index, ITABLE_PUBLIC);
			if (err == ENOMEM)
				err = ENOSPC;
		}
		if (err == ENOSPC) {
			if (e->pending_del != 0) {
				if (debug_tunnels)
					log(LOG_DEBUG, "%s:EBUSY: pfe_db: references=%u nic=%u pic=%u pending_del=%u \n",
					    "if_tunnel_cookie_op", e->references, e->nic, e->pic, e->pending_del);
				return EBUSY;
			}
			log(LOG_ERR, "number of tunnels reached the limit \n");
			return ENOSPC;
		}
		if (err != 0)
			return err;
		if (*index >= IFT_COOKIE_LIMIT) {
			if (cb)
				(void)e->svc_cookie_cb(IF_OP_DELETE, index);
			else
				itable16_remove(e->ift_table, index);
			return ETOOMANYREFS;
		}
		return 0;
	}
	if (*index >= IFT_COOKIE_LIMIT)
		return EINVAL;
	if (svc && e->svc_cookie_cb != nullptr)
		return e->svc_cookie_cb(IF_OP_DELETE, index);
	if (e->ift_table != nullptr && itable16_lookup(e->ift_table, index) != nullptr)
		itable16_remove(e->ift_table, index);
	return 0;
}

int if_tunnel_cookie_get(struct if_tunnel_data *rec, uint16_t pfe_index)
{
	if (rec == nullptr || rec->iftun_ifl == nullptr)
		panic("%s: ifl not filled in", "if_tunnel_cookie_get");
	struct ifl_t *ifl = rec->iftun_ifl;
	const bool rep = replica();
	if (!rep && (rec->iftun_decap_cookie != 0 || rec->iftun_encap_cookie != 0))
		panic("if_tunnel_cookie_get already has cookie");
	if (rep && rec->iftun_decap_cookie == 0 && rec->iftun_encap_cookie == 0) {
		log(LOG_INFO, "%s(): On replicated RE the encap cookie and decap cookie is IFTUN_PFE_NO_COOKIE for ifl %s.%u",
		    "if_tunnel_cookie_get", dev_name(ifl), ifl->ifl_subunit);
		return 0;
	}
	if (ifl->ifl_dev == nullptr || ifl->ifl_dev->ifd_media.ifm_porttype == 0) {
		rec->iftun_decap_cookie = rec->iftun_encap_cookie = IFTUN_PFE_NO_COOKIE;
		return 0;
	}
	if (pfe_index == 0 || pfe_index >= ift_pfe_maxused)
		panic("if_tunnel_cookie_get no cookie database");
	const bool svc = if_tunnel_svc_pic(ifl->ifl_dev->ifd_media.ifm_card_id);
	const uint8_t lt = ifl->ifl_linktype;
	const uint16_t tag = kind_tag(lt);
	// a pseudo-service unit's one index is its encapsulation cookie's
	const bool ps = lt == IFL_LT_PS || lt == IFL_LT_PS_VLAN;
	uint16_t decap = rep ? index_of(ps ? rec->iftun_encap_cookie : rec->iftun_decap_cookie, rec->iftun_cookie_base) : 0;
	uint16_t encap = rep ? index_of(rec->iftun_encap_cookie, rec->iftun_cookie_base) : 0;
	if (int e = if_tunnel_cookie_op(IF_OP_ADD, rec, pfe_index, &decap, svc)) {
		log(LOG_ERR, "%s(): Decap idx allocation failed. Decap idx %hu, err %d, ifl_linktype %u\n",
		    "if_tunnel_cookie_get", decap, e, lt);
		return e;
	}
	switch (lt) {
	case IFL_LT_IPIP: case IFL_LT_GRE: case IFL_LT_UT: case IFL_LT_XT: case IFL_LT_UDPT: case IFL_LT_IPIP6:
		if (int e = if_tunnel_cookie_op(IF_OP_ADD, rec, pfe_index, &encap, svc)) {
			log(LOG_ERR, "%s(): Encap idx allocation failed. Encap idx %hu, err %d, ifl_linktype %u\n",
			    "if_tunnel_cookie_get", encap, e, lt);
			if (int e2 = if_tunnel_cookie_op(IF_OP_DELETE, rec, pfe_index, &decap, svc))
				panic("%s(): failed to delete Decap idx %hu, err %d, ifl_linktype %u!", "if_tunnel_cookie_get",
				    decap, e2, lt);
			return e;
		}
		break;
	case IFL_LT_PIME: case IFL_LT_PIMD: case IFL_LT_VT: case IFL_LT_PIMD6: case IFL_LT_PS: case IFL_LT_PS_VLAN:
		encap = decap;
		break;
	case IFL_LT_LT:
		encap = 0;
		break;
	default:
		panic("%s: unexpected link type %u", "if_tunnel_cookie_get", lt);
	}
	rec->iftun_decap_cookie = (uint16_t)((decap | tag) + rec->iftun_cookie_base);
	rec->iftun_encap_cookie = (uint16_t)(lt == IFL_LT_LT ? 0 : (encap | tag) + rec->iftun_cookie_base);
	rec->iftun_pfe_index = pfe_index;
	if (debug_tunnels)
		log(LOG_DEBUG, "%s: tifl %s.%d cookies: decaps 0x%x encaps 0x%x \n", "if_tunnel_cookie_get", dev_name(ifl),
		    (int)ifl->ifl_subunit, rec->iftun_decap_cookie, rec->iftun_encap_cookie);
	return 0;
}

void if_tunnel_cookie_free(struct if_tunnel_data *rec)
{
	if (rec == nullptr || rec->iftun_ifl == nullptr)
		panic("if_tunnel_cookie_free not filled in");
	const uint8_t lt = rec->iftun_ifl->ifl_linktype;
	if (rec->iftun_decap_cookie == IFTUN_PFE_NO_COOKIE) {
		if (debug_tunnels)
			log(LOG_DEBUG, "%s(): Decap cookie set to IFTUN_PFE_NO_COOKIE, ifl_linktype %u", "if_tunnel_cookie_free", lt);
		return;
	}
	const uint16_t d = index_of(rec->iftun_decap_cookie, rec->iftun_cookie_base);
	if (debug_tunnels)
		log(LOG_DEBUG, "%s(): Encap idx %hu, Decap idx %hu, ifl_linktype %u\n", "if_tunnel_cookie_free",
		    index_of(rec->iftun_encap_cookie, rec->iftun_cookie_base), d, lt);
	const uint16_t s = rec->iftun_pfe_index;
	if (s >= IFT_PFE_SLOTS || ift_pfe_db[s].references == 0)
		panic("if_tunnel_cookie_free no database");
	if (ift_pfe_db[s].svc_cookie_cb == nullptr && itable16_lookup(ift_pfe_db[s].ift_table, &d) != rec)
		panic("if_tunnel_cookie_free not in table");
	if (struct rnh_t *nh = if_tunnel_clone_nh(rec))
		if_tunnel_set_encap_ifl(rec, IF_OP_DELETE, nh);
	rec->iftun_decap_cookie = rec->iftun_encap_cookie = IFTUN_PFE_NO_COOKIE;
	rec->iftun_pfe_index = 0;
}

bool if_tunnel_cookies(struct ifl_t *ifl, struct tifl_ident *id)
{
	struct if_tunnel_data *rec = if_tunnel_ptr_from_ifl_ptr(ifl);
	*id = {};
	if (rec == nullptr)
		return false;
	id->encap_cookie = rec->iftun_encap_cookie;
	id->encaps_ifl_index = rec->iftun_encaps_ifl != nullptr ? rec->iftun_encaps_ifl->ifl_index : 0;
	id->decap_cookie = rec->iftun_decap_cookie;
	id->fpc_slot = ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_media.ifm_fpc_slot : 0;
	id->linktype = ifl->ifl_linktype;
	id->pfe_index = rec->iftun_pfe_index;
	id->cookie_base = rec->iftun_cookie_base;
	id->svc_pic = ifl->ifl_dev != nullptr && if_tunnel_svc_pic(ifl->ifl_dev->ifd_media.ifm_card_id);
	return id->svc_pic != 0;
}

void if_tunnel_update_pending_del_count(const struct tifl_ident *id, int increment)
{
	if (id->pfe_index >= IFT_PFE_SLOTS)
		panic("%s: no database, tifl_ident->pfe_index=%u \n", "if_tunnel_update_pending_del_count", id->pfe_index);
	struct ift_pfe_db_entry *e = &ift_pfe_db[id->pfe_index];
	if (increment) {
		e->pending_del++;
	} else if (e->pending_del == 0) {
		log(LOG_ERR, "%s: count already zero! pfe_db: idx=%u references=%u nic=%u pic=%u \n",
		    "if_tunnel_update_pending_del_count", id->pfe_index, e->references, e->nic, e->pic);
	} else {
		e->pending_del--;
	}
}

void if_tunnel_cookie_remove(const struct tifl_ident *id)
{
	if (id->pfe_index >= IFT_PFE_SLOTS)
		panic("if_tunnel_cookie_remove no database");
	if (id->decap_cookie == id->cookie_base)
		return;
	uint16_t d = index_of(id->decap_cookie, id->cookie_base), en = index_of(id->encap_cookie, id->cookie_base);
	if (debug_tunnels)
		log(LOG_DEBUG, "%s(): Encap idx %hu, Decap idx %hu, ifl_linktype %u\n", "if_tunnel_cookie_remove", en, d,
		    id->linktype);
	if (int e = if_tunnel_cookie_op(IF_OP_DELETE, nullptr, id->pfe_index, &d, id->svc_pic))
		log(LOG_ERR, "%s(): failed to delete Decap idx %hu, err %d, linktype %u\n", "if_tunnel_cookie_remove", d, e,
		    id->linktype);
	if (id->linktype == IFL_LT_LT)
		return;
	if (int e = if_tunnel_cookie_op(IF_OP_DELETE, nullptr, id->pfe_index, &en, id->svc_pic); e != 0 && e != ENOENT)
		log(LOG_ERR, "%s(): unable to free tunnel encap index %hu for linktype %u, err %d\n", "if_tunnel_cookie_remove",
		    en, id->linktype, e);
}

void if_tunnel_set_cookies_from_info(struct ifl_t *ifl)
{
	struct if_tunnel_data *rec = if_tunnel_ptr_from_ifl_ptr(ifl);
	if (rec == nullptr)
		return;
	rec->iftun_encap_cookie = rec->iftun_decap_cookie = 0;
	struct if_req_ctx *c = if_req_current();
	if (!replica() || c == nullptr || c->addi == nullptr)
		return;
	if (!c->addi_valid || c->addi_type != IF_OBJ_IFL)
		panic("Assertion %s failed!", "addi && current_rtcb->rtcb_type == 6");
	// the master's items {4, 0, encapsulation index} and {4, 1, decapsulation index}
	const uint16_t tag = kind_tag(ifl->ifl_linktype);
	for (uint32_t i = 0; i < c->addi_count; i++) {
		const struct if_obj_entry &e = c->addi[i];
		if (e.type != 4 || e.id > 1)
			continue;
		const uint16_t v = (uint16_t)(((e.value & 0x1fff) | tag) + rec->iftun_cookie_base);
		(e.id == 0 ? rec->iftun_encap_cookie : rec->iftun_decap_cookie) = v;
	}
}
