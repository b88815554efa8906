// Logical tunnel MAC addresses: an Ethernet unit's address is the device's
// base address plus an offset, 0 or 1 within a pair of Ethernet units, or
// the lowest free offset of the pool of the table its cross-connect or
// VPLS peer enters. A VPLS peer also holds the address as a static MAC
// route, so that the instance never floods frames meant for the unit.
//
// Locks: Giant (the configuration paths).
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/tunnel/if_lt.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/route/route.h"
#include "sys/netbridge/vpls.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

MALLOC_DECLARE(M_IFLOGICAL);

namespace {

PATNODE_TO_STRUCT(inst_of, struct lt_mac_instance, node)

bool rep() { return qzv_kernel_caps[QZV_CAP_ISREP0] != 0; }

struct lt_ifl *U(struct ifl_t *ifl) { return reinterpret_cast<struct lt_ifl *>(ifl); }

// Bit of offset n in an instance.
uint32_t bit_of(uint32_t n) { return 1u << (31 - n % 32); }

// The peer's family whose table keys the pool: cross-connect for 27 and
// 39, VPLS for 49 and 50.
struct iff_t *pool_family(struct ifl_t *p)
{
	return iff_get_by_index(lt_encaps_ccc(p->ifl_encaps) ? 40 : 50, p->ifl_index);
}

struct lt_mac_instance *inst_find(struct lt_ifd *d, uint16_t table)
{
	uint8_t key[2] = { (uint8_t)(table >> 8), (uint8_t)table };
	return inst_of(patricia_get(&d->lt_mac_tree, 2, key));
}

void set_address(struct lt_ifl *u, uint16_t offset)
{
	const struct lt_ifd *d = lt_dev(u->ifl.ifl_dev);
	u->lt_mac_sdl = d->lt_base_sdl;
	lt_mac_add_offset(u->lt_mac_sdl.mac, offset);
	u->lt_mac_offset = offset;
}

void clear_address(struct lt_ifl *u)
{
	memset(&u->lt_mac_sdl, 0, sizeof(u->lt_mac_sdl));
	u->lt_mac_offset = LT_NO_MAC;
	u->lt_mac_pooled = 0;
}

// A pooled offset goes back to the pool it came from: the unit keeps the
// pool's table, as its peer may since have been renumbered or changed.
void pool_release(struct lt_ifd *d, struct lt_ifl *u)
{
	struct lt_mac_instance *in = inst_find(d, u->lt_mac_pool_key);
	if (in == nullptr)
		panic("lt_ifl_free_mac_addr : no MAC allocation instance");
	const uint32_t off = u->lt_mac_offset & 0xff;
	if (off >= d->lt_mac_capacity || off >= 64)
		panic("lt_ifl_free_mac_addr : offset out of bound");
	in->words[off / 32] &= ~bit_of(off);
	if (in->words[0] == 0 && in->words[1] == 0) {
		(void)patricia_delete(&d->lt_mac_tree, &in->node);
		free(in, M_IFLOGICAL);
	}
}

// The master's static-MAC next-hop index of a replayed request (0 outside
// one): the request type names the information's kind.
uint32_t smac_index(uint32_t reqtype)
{
	struct if_req_ctx *c = if_req_current();
	if (!rep() || c == nullptr || c->addi == nullptr)
		return 0;
	if (!c->addi_valid || c->addi_type != reqtype)
		panic("Assertion %s failed!", reqtype == IF_OBJ_IFF ? "addi && current_rtcb->rtcb_type == 7"
		                                                   : "addi && current_rtcb->rtcb_type == 6");
	for (uint32_t i = 0; i < c->addi_count; i++)
		if (c->addi[i].type == 4 && c->addi[i].id == 5)
			return c->addi[i].value;
	return 0;
}

// A static MAC route request in memory of its own (M_IFLOGICAL), null
// when there is none.
static_assert(sizeof(struct lt_smac_req) == sizeof(struct vpls_l2addr_entry) + 6);
void *smac_req(uint32_t ifl_index, uint8_t op, const uint8_t mac[6])
{
	void *r = malloc(sizeof(struct lt_smac_req), M_IFLOGICAL, M_NOWAIT | M_ZERO);
	if (r == nullptr)
		return nullptr;
	struct lt_smac_req q = { ifl_index, 6, op, 0, {} };
	memcpy(q.mac, mac, 6);
	memcpy(r, &q, sizeof(q));
	return r;
}

} // namespace

void lt_mac_add_offset(uint8_t mac[6], uint16_t offset)
{
	uint32_t carry = offset & 0xff;
	for (int i = 5; i >= 0 && carry != 0; i--) {
		carry += mac[i];
		mac[i] = (uint8_t)carry;
		carry >>= 8;
	}
}

int lt_ifl_alloc_mac_addr(struct ifl_t *ui, struct ifl_t *p, uint32_t reqtype)
{
	struct lt_ifl *u = U(ui);
	struct lt_ifd *d = lt_dev(ui->ifl_dev);
	if (d == nullptr)
		return EINVAL;
	if (u->lt_mac_sdl.len != 0) {
		log(LOG_WARNING, "%s:MAC addr already allocated for %s.%d\n", "lt_ifl_alloc_mac_addr", ui->ifl_dev->ifd_name,
		    (int)ui->ifl_subunit);
		return EADDRINUSE;
	}
	if (p != nullptr && (lt_encaps_addressed(p->ifl_encaps) || (d->lt_paired_mac && lt_encaps_pool(p->ifl_encaps)))) {
		set_address(u, ui->ifl_subunit >= p->ifl_subunit ? 1 : 0);
		return 0;
	}
	if (p == nullptr || !lt_encaps_pool(p->ifl_encaps))
		return EPROTONOSUPPORT;
	struct iff_t *f = pool_family(p);
	if (f == nullptr)
		return ENOENT;
	struct lt_mac_instance *in = inst_find(d, f->iff_rtbid);
	if (in == nullptr) {
		in = static_cast<struct lt_mac_instance *>(malloc(sizeof(*in), M_IFLOGICAL, M_NOWAIT | M_ZERO));
		if (in == nullptr)
			return ENOMEM;
		in->key[0] = (uint8_t)(f->iff_rtbid >> 8);
		in->key[1] = (uint8_t)f->iff_rtbid;
		patricia_node_init_length(&in->node, 2);
		if (!patricia_add(&d->lt_mac_tree, &in->node)) {
			free(in, M_IFLOGICAL);
			return ENOMEM;
		}
	}
	uint32_t off;
	if (rep()) {
		if (u->lt_rep_mac_offset == LT_NO_MAC)
			return ENOSPC;
		off = u->lt_rep_mac_offset;
	} else if (in->words[0] != 0xffffffffu) {
		off = (uint32_t)__builtin_clz(~in->words[0]);
	} else if (d->lt_mac_capacity > 32 && in->words[1] != 0xffffffffu) {
		off = 32 + (uint32_t)__builtin_clz(~in->words[1]);
	} else {
		u->lt_mac_offset = LT_NO_MAC;
		return ENOSPC;
	}
	if (off >= d->lt_mac_capacity || off >= 64) {
		u->lt_mac_offset = LT_NO_MAC;
		return ENOSPC;
	}
	in->words[off / 32] |= bit_of(off);
	set_address(u, (uint16_t)off);
	u->lt_mac_pooled = 1;
	u->lt_mac_pool_key = f->iff_rtbid;
	if (lt_encaps_vpls(p->ifl_encaps))
		(void)lt_vpls_add_peer_mac_addr_route(p, ui, smac_index(reqtype));
	return 0;
}

void lt_ifl_free_mac_addr(struct ifl_t *ui, struct ifl_t *p)
{
	struct lt_ifl *u = U(ui);
	struct lt_ifd *d = lt_dev(ui->ifl_dev);
	if (d == nullptr || u->lt_mac_sdl.len == 0)
		return;
	if (u->lt_mac_pooled) {
		struct lt_ifl *pu = p != nullptr && lt_encaps_vpls(p->ifl_encaps) ? U(p) : nullptr;
		if (pu != nullptr && pu->lt_vpls_smac != nullptr) {
			if (void *r = smac_req(p->ifl_index, 3, u->lt_mac_sdl.mac)) {
				(void)vpls_update_static_smac(static_cast<const struct vpls_l2addr_entry *>(r), RT_OP_DELETE,
				    pu->lt_vpls_smac, nullptr, 0);
				pu->lt_vpls_smac = nullptr;
				free(r, M_IFLOGICAL);
			}
		}
		pool_release(d, u);
		clear_address(u);
		return;
	}
	if (p != nullptr && (lt_encaps_addressed(p->ifl_encaps) || (d->lt_paired_mac && lt_encaps_pool(p->ifl_encaps))))
		clear_address(u);
}

int lt_vpls_add_peer_mac_addr_route(struct ifl_t *v, struct ifl_t *e, uint32_t index)
{
	struct lt_ifl *vu = U(v), *eu = U(e);
	if (vu->lt_vpls_smac != nullptr || eu->lt_mac_sdl.len == 0)
		return 0;
	void *r = smac_req(v->ifl_index, 1, eu->lt_mac_sdl.mac);
	if (r == nullptr)
		return ENOMEM;
	struct rtentry *h = nullptr;
	const int err = vpls_update_static_smac(static_cast<const struct vpls_l2addr_entry *>(r), RT_OP_ADD, nullptr, &h,
	    index);
	if (err == 0 && h != nullptr)
		vu->lt_vpls_smac = h;
	free(r, M_IFLOGICAL);
	return err;
}

const uint8_t *lt_vpls_get_peer_mac_addr(struct ifl_t *v)
{
	struct lt_ifl *vu = lt_unit(v);
	if (vu == nullptr || !lt_encaps_vpls(v->ifl_encaps))
		return nullptr;
	struct lt_ifl *e = lt_unit(ifl_find(v->ifl_dev, vu->lt_peer_unit));
	return e != nullptr && e->lt_mac_sdl.len != 0 ? e->lt_mac_sdl.mac : nullptr;
}

uint32_t lt_vpls_peer_smac_nh(struct lt_ifl *u)
{
	// The static-MAC next hop of the VPLS peer's family: the VPLS family's
	// next hops are not made on these units, so there is none to report.
	(void)u;
	return 0;
}
