// Interface-bridge-domain bindings of VPLS families, the bridge-domain
// bridge domains they name, and PBB transmit (see vpls_ifbd.h,
// bridge_domain.h).
#include "sys/netbridge/vpls_ifbd.h"

#include "sys/mbuf.h"
#include "sys/net/if.h"
#include "sys/net/if_ether.h"
#include "sys/net/route.h"
#include "sys/netbridge/vpls.h"
#include "sys/netbridge/bridge_domain.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

MALLOC_DEFINE(M_IFBD, "ifbd", "interface-bridge-domain bindings");

struct ifbd_kern_stats_t ifbd_kern_stats;
uint32_t ifbd_generation = 129;
uint32_t priv_ifbd_generation = 1;
int ifbd_kernel_loglevel_debug;
struct ifbd_rts_ops ifbd_rts_hooks;

namespace {

PATNODE_TO_STRUCT(ifbd_of, ifbd_t, ifbd_node)

bool is_rep() { return if_platform()->is_rep != 0; }

#define IFBD_DEBUG(...)                                                                                                \
	do {                                                                                                           \
		if (ifbd_kernel_loglevel_debug)                                                                        \
			log(LOG_DEBUG, __VA_ARGS__);                                                                    \
	} while (0)

uint16_t key_bd(const struct ifbd_key *k) { return be16dec(k->bd_index); }
uint32_t key_index(const struct ifbd_key *k)
{
	uint32_t v;
	memcpy(&v, k->index, 4);
	return v;
}
uint32_t key_isid(const struct ifbd_key *k) { return be32dec(k->isid); }

struct ifl_t *unit_of(const struct vpls_iff_aux *a) { return ifl_get_by_index(a->viff_ifl_index); }
const char *dev_name(const struct vpls_iff_aux *a)
{
	struct ifl_t *l = unit_of(a);
	return l && l->ifl_dev ? l->ifl_dev->ifd_name : "Unknown";
}
int unit_no(const struct vpls_iff_aux *a)
{
	struct ifl_t *l = unit_of(a);
	return l ? (int)l->ifl_subunit : -1;
}

void tree_init(struct vpls_iff_aux *a)
{
	if (!a->viff_ifbd_tree) {
		patricia_root_init(&a->viff_ifbd_root, false, IFBD_KEYLEN, 0);
		a->viff_ifbd_tree = true;
	}
}

// A binding hangs from its family: the one binding, or in the tree.
bool hang(struct vpls_iff_aux *a, ifbd_t *b)
{
	b->ifbd_key.pad = 0;
	if (a->viff_has_default_bd && b->ifbd_key.kind == IFBD_KIND_IF) {
		if (a->viff_ifbd != nullptr)
			return false;
		a->viff_ifbd = b;
		return true;
	}
	tree_init(a);
	patricia_node_init_length(&b->ifbd_node, IFBD_KEYLEN);
	return patricia_add(&a->viff_ifbd_root, &b->ifbd_node);
}

void unhang(struct vpls_iff_aux *a, ifbd_t *b)
{
	if (a->viff_ifbd == b) {
		a->viff_ifbd = nullptr;
		return;
	}
	if (a->viff_ifbd_tree && patricia_node_in_tree(&b->ifbd_node) &&
	    !patricia_delete(&a->viff_ifbd_root, &b->ifbd_node))
		IFBD_DEBUG("%s: Failed to delete ifbd on iff <%s.%d> from the patricia tree\n", "ifbd_delete_node",
		    dev_name(a), unit_no(a));
}

void count_in(const ifbd_t *b, int delta)
{
	ifbd_kern_stats.total += delta;
	if (b->ifbd_kflags & IFBD_KF_IMPLICIT)
		ifbd_kern_stats.implicit_n += delta;
	else
		ifbd_kern_stats.explicit_n += delta;
}

void announce(ifbd_t *b)
{
	if (ifbd_rts_hooks.report)
		ifbd_rts_hooks.report(1, b);
	if (ifbd_rts_hooks.ifstate_attach)
		(void)ifbd_rts_hooks.ifstate_attach(b);
}

void withdraw(ifbd_t *b, int flush)
{
	if (!flush && ifbd_rts_hooks.report)
		ifbd_rts_hooks.report(3, b);
	if (ifbd_rts_hooks.ifstate_detach)
		ifbd_rts_hooks.ifstate_detach(b);
}

ifbd_t *tree_next(struct vpls_iff_aux *a, const struct ifbd_key *key, bool from_first)
{
	if (!a->viff_ifbd_tree)
		return nullptr;
	if (from_first)
		return ifbd_of(patricia_getnext(&a->viff_ifbd_root, 0, nullptr, false));
	struct ifbd_key k = *key;
	k.pad = 0;
	return ifbd_of(patricia_getnext(&a->viff_ifbd_root, IFBD_KEYLEN, &k, false));
}

ifbd_t *tree_get(struct vpls_iff_aux *a, const struct ifbd_key *key)
{
	if (!a->viff_ifbd_tree)
		return nullptr;
	struct ifbd_key k = *key;
	k.pad = 0;
	return ifbd_of(patricia_get(&a->viff_ifbd_root, IFBD_KEYLEN, &k));
}

} // namespace

// ---- bindings ----

void ifbd_default_key_create(struct ifbd_key *key, uint32_t ifl_index, uint16_t bd_index)
{
	memset(key, 0, sizeof(*key));
	memcpy(key->index, &ifl_index, 4);
	be16enc(key->bd_index, bd_index);
	key->kind = IFBD_KIND_IF;
}

void ifbdparms_set_default_values(struct ifbdparms *p, size_t size)
{
	memset(p, 0, size < sizeof(*p) ? size : sizeof(*p));
	if (size >= sizeof(*p))
		p->ifbdp_stp_index = 0xffff;
}

void ifbd_assign_gen_num(ifbd_t *b, uint32_t generation)
{
	if (b->ifbd_kflags & IFBD_KF_IMPLICIT) {
		b->ifbd_gen = priv_ifbd_generation++;
		return;
	}
	if (is_rep()) {
		b->ifbd_gen = generation;
		if (ifbd_generation <= generation)
			ifbd_generation = generation + 1;
		return;
	}
	if (b->ifbd_gen == 0)
		b->ifbd_gen = ifbd_generation++;
}

uint32_t vpls_get_ifbd_flags(const ifbd_t *b) { return b->ifbd_key.kind == IFBD_KIND_IF ? b->ifbd_opt_flags : b->ifbd_opt_flags16; }

int vpls_ifbd_chg_opt_values(const struct ifbdparms *p, ifbd_t *b)
{
	IFBD_DEBUG("%s: Entered function\n", "vpls_ifbd_chg_opt_values");
	const uint8_t kind = b->ifbd_key.kind;
	uint32_t f = vpls_get_ifbd_flags(b);
	f = (f & ~p->ifbdp_flag_mask) | (p->ifbdp_flag_values & p->ifbdp_flag_mask);
	if (kind == IFBD_KIND_IF)
		b->ifbd_opt_flags = f;
	else
		b->ifbd_opt_flags16 = (uint16_t)f;
	for (int pass = 0; pass < 2; pass++) {
		const bool set = pass == 0;
		const uint16_t opts = set ? p->ifbdp_set : p->ifbdp_clear;
		auto mark = [&](int bit) {
			if (set)
				b->ifbd_opt_present |= (uint8_t)(1u << bit);
			else
				b->ifbd_opt_present &= (uint8_t)~(1u << bit);
		};
		if (opts & IFBD_OPT_SEQ) {
			b->ifbd_seq_no = !set ? 0 : is_rep() ? p->ifbdp_seq_delta : (uint16_t)(b->ifbd_seq_no + p->ifbdp_seq_delta);
			mark(0);
		}
		if (kind == IFBD_KIND_IF) {
			if (opts & IFBD_OPT_MAX_LEARN) {
				b->ifbd_max_learn = set ? p->ifbdp_max_learn : 0;
				mark(1);
			}
			if (opts & IFBD_OPT_STP) {
				b->ifbd_stp_index = set ? p->ifbdp_stp_index : 0xffff;
				mark(2);
			}
			if (opts & IFBD_OPT_PARAM_A) {
				b->ifbd_param_a = set ? p->ifbdp_param_a : 0;
				mark(3);
			}
			if (opts & IFBD_OPT_PARAM_B) {
				if (set)
					memcpy(b->ifbd_param_b, p->ifbdp_param_b, 8);
				else
					memset(b->ifbd_param_b, 0, 8);
				mark(4);
			}
			if (opts & IFBD_OPT_VALUE32) {
				b->ifbd_param_c = set ? p->ifbdp_value32 : 0;
				mark(5);
			}
			if (opts & IFBD_OPT_PARAM_D) {
				b->ifbd_param_d = set ? p->ifbdp_param_d : 0;
				mark(6);
			}
			if (opts & IFBD_OPT_FLAG7)
				mark(7);
			if (opts & IFBD_OPT_EXTRA)
				b->ifbd_opt_extra = set ? 1 : 0;
		} else if (kind == IFBD_KIND_ISID) {
			if (opts & IFBD_OPT_VALUE32) {
				b->ifbd_mmrp_token = set ? p->ifbdp_value32 : 0;
				mark(1);
			}
			if (opts & IFBD_OPT_PBN_BD) {
				if (b->ifbd_pbn_bd_index != VPLS_BD_NONE)
					bd_pbn_unref(b->ifbd_pbn_bd_index);
				b->ifbd_pbn_bd_index = set ? p->ifbdp_pbn_bd_index : VPLS_BD_NONE;
				if (set && b->ifbd_pbn_bd_index != VPLS_BD_NONE)
					bd_pbn_ref(b->ifbd_pbn_bd_index);
				mark(2);
			}
			if (opts & IFBD_OPT_BDA) {
				if (set)
					memcpy(b->ifbd_bda, p->ifbdp_bda, 6);
				else
					memset(b->ifbd_bda, 0, 6);
				mark(3);
			}
		} else if (opts & IFBD_OPT_MAX_LEARN) {
			b->ifbd_max_learn = set ? p->ifbdp_max_learn : 0;
			mark(1);
		}
	}
	IFBD_DEBUG("%s: Exiting function\n", "vpls_ifbd_chg_opt_values");
	return 0;
}

int ifbd_create_node(struct vpls_iff_aux *aux, const struct ifbdparms *p, struct bridge_domain *bd, ifbd_t **out,
    int is_explicit)
{
	*out = nullptr;
	auto *b = static_cast<ifbd_t *>(malloc(sizeof(ifbd_t), M_IFBD, M_NOWAIT | M_ZERO));
	if (b == nullptr) {
		IFBD_DEBUG("%s: No memory to create IFBD\n", "ifbd_create_node");
		return ENOMEM;
	}
	b->ifbd_key = p->ifbdp_key;
	b->ifbd_stp_index = 0xffff;
	b->ifbd_pbn_bd_index = VPLS_BD_NONE;
	if (!hang(aux, b)) {
		IFBD_DEBUG("%s: Failed to add ifbd_t <%p> to the patriciatree of the iff <%s.%d> <%p>\n", "ifbd_create_node",
		    (void *)b, dev_name(aux), unit_no(aux), (void *)aux);
		free(b, M_IFBD);
		return 0;
	}
	b->ifbd_aux = aux;
	b->ifbd_vlan_id = p->ifbdp_vlan_id;
	b->ifbd_hw_token = p->ifbdp_hw_token;
	if (int e = bd_ifbd_attach(bd, b)) {
		unhang(aux, b);
		IFBD_DEBUG("%s: Failed to create ifbd on <%s.%u>. [err: %d]\n", "ifbd_create_node", dev_name(aux),
		    (unsigned)unit_no(aux), e);
		free(b, M_IFBD);
		return e;
	}
	b->ifbd_bd = bd;
	if (is_explicit)
		b->ifbd_kflags &= ~IFBD_KF_IMPLICIT;
	else
		b->ifbd_kflags |= IFBD_KF_IMPLICIT;
	count_in(b, 1);
	ifbd_assign_gen_num(b, p->ifbdp_generation);
	(void)vpls_ifbd_chg_opt_values(p, b);
	if (is_explicit) {
		IFBD_DEBUG("%s: Announcing to the world\n", "ifbd_create_node");
		announce(b);
	} else {
		IFBD_DEBUG("%s: Implicit IFBD hiding off world\n", "ifbd_create_node");
	}
	*out = b;
	return 0;
}

int isidbd_create_node(struct vpls_iff_aux *aux, const struct ifbdparms *p, struct bridge_domain *, ifbd_t **out,
    int is_explicit)
{
	*out = nullptr;
	auto *b = static_cast<ifbd_t *>(malloc(sizeof(ifbd_t), M_IFBD, M_NOWAIT | M_ZERO));
	if (b == nullptr) {
		IFBD_DEBUG("%s: No memory to create IFBD\n", "isidbd_create_node");
		return ENOMEM;
	}
	b->ifbd_key = p->ifbdp_key;
	b->ifbd_pbn_bd_index = VPLS_BD_NONE;
	b->ifbd_stp_index = 0xffff;
	if (!hang(aux, b)) {
		IFBD_DEBUG("%s: Failed to create ifbd on <%s.%u>. [err: %d]\n", "isidbd_create_node", dev_name(aux),
		    (unsigned)unit_no(aux), EEXIST);
		free(b, M_IFBD);
		return 0;
	}
	b->ifbd_aux = aux;
	b->ifbd_vlan_id = p->ifbdp_vlan_id;
	if (!is_explicit)
		b->ifbd_kflags |= IFBD_KF_IMPLICIT;
	count_in(b, 1);
	ifbd_assign_gen_num(b, p->ifbdp_generation);
	(void)vpls_ifbd_chg_opt_values(p, b);
	if (is_explicit)
		announce(b);
	*out = b;
	return 0;
}

int ifbd_delete_node(ifbd_t *b, int flush)
{
	if (b == nullptr) {
		IFBD_DEBUG("%s: Spurios Delete of non-existant IFBD\n", "ifbd_delete_node");
		return 0;
	}
	struct vpls_iff_aux *aux = b->ifbd_aux;
	if (aux == nullptr)
		panic("Assertion %s (file %s, line %d) failed!", "vpls_iff != NULL", __FILE__, __LINE__);
	if (!(b->ifbd_kflags & IFBD_KF_IMPLICIT))
		withdraw(b, flush);
	count_in(b, -1);
	if (struct bridge_domain *bd = b->ifbd_bd) {
		if (bd_ifbd_detach(bd, b) != 0)
			IFBD_DEBUG("%s: Failed to part iff <%s.%d> bd <%s> relation", "ifbd_delete_node", dev_name(aux),
			    unit_no(aux), bd->bd_name);
		if (b->ifbd_kflags & IFBD_KF_IMPLICIT) {
			if (bd->bd_index != aux->viff_def_bd_index)
				panic("Assertion %s (file %s, line %d) failed!", "bd->bd_index == vpls_iff->viff_def_bd_index",
				    __FILE__, __LINE__);
		} else {
			bd_try_delete(bd);
		}
	} else {
		IFBD_DEBUG("%s: No bridge domain attached to ifbd <%s.%d>\n", "ifbd_delete_node", dev_name(aux), unit_no(aux));
	}
	unhang(aux, b);
	free(b, M_IFBD);
	return 0;
}

int isidbd_delete_node(ifbd_t *b, int flush)
{
	if (b == nullptr)
		return 0;
	struct vpls_iff_aux *aux = b->ifbd_aux;
	if (aux == nullptr)
		panic("Assertion %s (file %s, line %d) failed!", "vpls_iff != NULL", __FILE__, __LINE__);
	if (!(b->ifbd_kflags & IFBD_KF_IMPLICIT))
		withdraw(b, flush);
	count_in(b, -1);
	if (b->ifbd_pbn_bd_index != VPLS_BD_NONE) {
		uint16_t bb = b->ifbd_pbn_bd_index;
		b->ifbd_pbn_bd_index = VPLS_BD_NONE;
		bd_pbn_unref(bb);
	}
	unhang(aux, b);
	free(b, M_IFBD);
	return 0;
}

int ifbd_destroy(ifbd_t *b, int flush)
{
	if (b == nullptr)
		return 0;
	return b->ifbd_key.kind == IFBD_KIND_ISID ? isidbd_delete_node(b, flush) : ifbd_delete_node(b, flush);
}

void ifbd_flush_tree(struct vpls_iff_aux *aux)
{
	if (aux == nullptr)
		return;
	if (aux->viff_ifbd != nullptr) {
		(void)ifbd_delete_node(aux->viff_ifbd, 0);
		aux->viff_ifbd = nullptr;
	} else if (aux->viff_has_default_bd) {
		IFBD_DEBUG("%s: Spurios Delete of IFBD\n", "ifbd_flush_tree");
	}
	if (!aux->viff_ifbd_tree)
		return;
	struct patnode *n;
	while ((n = patricia_getnext(&aux->viff_ifbd_root, 0, nullptr, false)) != nullptr)
		(void)ifbd_destroy(ifbd_of(n), 1);
	// the root lives in the record: nothing of it to free
	aux->viff_ifbd_tree = false;
}

ifbd_t *ifbd_get_by_iff_aux(struct vpls_iff_aux *aux, const struct ifbd_key *key, int op)
{
	if (aux == nullptr || key == nullptr)
		return nullptr;
	if (op == 4)
		return aux->viff_has_default_bd ? aux->viff_ifbd : tree_get(aux, key);
	if (op == 5) {
		if (aux->viff_has_default_bd) {
			IFBD_DEBUG("%s: The IFF <%s.%d> is non-trunk\n", "ifbd_get_by_iff_aux", dev_name(aux), unit_no(aux));
			return nullptr;
		}
		return tree_next(aux, key, key_bd(key) == VPLS_BD_NONE);
	}
	IFBD_DEBUG("%s: Invalid operation <%d>\n", "ifbd_get_by_iff_aux", op);
	return nullptr;
}

ifbd_t *ifbd_isid_get_by_iff_aux(struct vpls_iff_aux *aux, const struct ifbd_key *key, int op)
{
	if (aux == nullptr)
		return nullptr;
	if (op == 4)
		return key ? tree_get(aux, key) : nullptr;
	if (op == 5)
		return tree_next(aux, key, key == nullptr);
	return nullptr;
}

ifbd_t *ifbd_lookup(const struct ifbd_key *key, int op)
{
	if (key == nullptr)
		return nullptr;
	if (key->kind != IFBD_KIND_IF && key->kind != IFBD_KIND_ISID)
		return nullptr;
	struct vpls_iff_aux *aux = vpls_iff_aux_lookup(key_index(key));
	if (aux == nullptr) {
		IFBD_DEBUG("%s: No vpls_iff_aux found for index <%u>, type <%s>\n", "iff_ifbd_lookup", key_index(key),
		    key->kind == IFBD_KIND_IF ? "IF" : "ISID");
		return nullptr;
	}
	return key->kind == IFBD_KIND_IF ? ifbd_get_by_iff_aux(aux, key, op) : ifbd_isid_get_by_iff_aux(aux, key, op);
}

int vpls_ifbd_config(struct vpls_iff_aux *aux, int op, struct ifbdparms *p, ifbd_t **out)
{
	*out = nullptr;
	if (aux == nullptr || p == nullptr)
		return EINVAL;
	p->ifbdp_key.kind = IFBD_KIND_IF;
	ifbd_t *b = ifbd_get_by_iff_aux(aux, &p->ifbdp_key, 4);
	const uint16_t bdi = key_bd(&p->ifbdp_key);
	switch (op) {
	case 2:
		if (b == nullptr) {
			IFBD_DEBUG("%s: No IFBD exists for iff <%s.%d>, BD-ID <%d>\n", "vpls_ifbd_config", dev_name(aux),
			    unit_no(aux), bdi);
			return ENOENT;
		}
		(void)vpls_ifbd_chg_opt_values(p, b);
		if (ifbd_rts_hooks.change)
			ifbd_rts_hooks.change(b);
		*out = b;
		return 0;
	case 3:
		if (b == nullptr) {
			IFBD_DEBUG("%s: IFBD no longer exists for iff <%s.%d> and BD Index <%d>\n", "vpls_ifbd_config",
			    dev_name(aux), unit_no(aux), bdi);
			return 0;
		}
		return ifbd_delete_node(b, 0);
	case 1: {
		struct bridge_domain *bd = bd_lookup_index(bdi);
		if (b != nullptr) {
			IFBD_DEBUG("%s: IFBD already exists iff <%s.%d> bd <%s>\n", "vpls_ifbd_config", dev_name(aux), unit_no(aux),
			    bd ? bd->bd_name : "NULL");
			return EEXIST;
		}
		if (bd == nullptr) {
			IFBD_DEBUG("%s: No Bridge Domain exists with Index: %d\n", "vpls_ifbd_config", bdi);
			return EINVAL;
		}
		if (bd->bd_deleted)
			return ENOENT;
		return ifbd_create_node(aux, p, bd, out, 1);
	}
	default:
		return EINVAL;
	}
}

int vpls_isidbd_config(struct vpls_iff_aux *aux, int op, struct ifbdparms *p, ifbd_t **out)
{
	*out = nullptr;
	if (aux == nullptr || p == nullptr)
		return EINVAL;
	if (aux->viff_has_default_bd)
		panic("Assertion %s (file %s, line %d) failed!", "viff_aux->viff_has_default_bd == FALSE", __FILE__, __LINE__);
	p->ifbdp_key.kind = IFBD_KIND_ISID;
	ifbd_t *b = ifbd_isid_get_by_iff_aux(aux, &p->ifbdp_key, 4);
	switch (op) {
	case 2:
		if (b == nullptr)
			return ENOENT;
		(void)vpls_ifbd_chg_opt_values(p, b);
		if (ifbd_rts_hooks.change)
			ifbd_rts_hooks.change(b);
		*out = b;
		return 0;
	case 3:
		return b == nullptr ? 0 : isidbd_delete_node(b, 0);
	case 1: {
		if (b != nullptr) {
			IFBD_DEBUG("%s: IFBD already exists iff <%s.%d> ISID <%d>\n", "vpls_isidbd_config", dev_name(aux),
			    unit_no(aux), (int)key_isid(&p->ifbdp_key));
			return EEXIST;
		}
		if (p->ifbdp_set & IFBD_OPT_PBN_BD) {
			struct bridge_domain *bb = bd_lookup_index(p->ifbdp_pbn_bd_index);
			if (bb == nullptr) {
				IFBD_DEBUG("%s: No PBBN Bridge Domain exists for Index: %d\n", "vpls_isidbd_config",
				    (int)p->ifbdp_pbn_bd_index);
				return EINVAL;
			}
			if (bb->bd_deleted)
				return ENOENT;
		}
		return isidbd_create_node(aux, p, nullptr, out, 1);
	}
	default:
		return EINVAL;
	}
}

int vpls_ifbd_auxtree_walk(struct vpls_iff_aux *aux, int (*fn)(ifbd_t *, void *), void *arg)
{
	if (fn == nullptr)
		return EINVAL;
	if (aux == nullptr)
		return ENOENT;
	if (aux->viff_has_default_bd)
		return aux->viff_ifbd ? fn(aux->viff_ifbd, arg) : 0;
	if (!aux->viff_ifbd_tree)
		return 0;
	struct patnode *n = patricia_getnext(&aux->viff_ifbd_root, 0, nullptr, false);
	while (n != nullptr) {
		// the handler may delete the binding it gets
		struct patnode *next = patricia_find_next(&aux->viff_ifbd_root, n);
		if (int r = fn(ifbd_of(n), arg)) {
			log(LOG_ERR, "%s: Error encounted while walking with handler%p on iff <%s.%u>\n", "vpls_ifbd_auxtree_walk",
			    (void *)fn, dev_name(aux), (unsigned)unit_no(aux));
			return r;
		}
		n = next;
	}
	return 0;
}

// ---- PBB ----

namespace {

struct pbb_itag {
	uint8_t flags;
	uint8_t isid[3];
};
struct pbb_bhdr {
	uint8_t dst[6], src[6];
	uint8_t type[2];
};
struct pbb_bhdr_tagged {
	uint8_t dst[6], src[6];
	uint8_t tpid[2], tci[2];
	uint8_t type[2];
};
static_assert(sizeof(struct pbb_itag) == 4 && sizeof(struct pbb_bhdr) == 14 && sizeof(struct pbb_bhdr_tagged) == 18);
constexpr uint16_t ETHERTYPE_PBB_ITAG = 0x88e7;

// n bytes in front of the packet; null (the packet gone) without buffers.
struct mbuf *grow_front(struct mbuf *m, int n)
{
	if (m_leadingspace(m) >= n) {
		m->m_data -= n;
		m->m_len += n;
	} else if ((m = m_prepend(m, n, M_NOWAIT)) == nullptr) {
		return nullptr;
	}
	if (m->m_flags & M_PKTHDR)
		m->m_pkthdr.len += n;
	return m;
}

} // namespace

struct mbuf *pbb_encap(struct mbuf *m, uint32_t isid, const uint8_t bda[6], const uint8_t bsa[6], uint16_t tpid,
    uint16_t vlan_id)
{
	if ((m = grow_front(m, (int)sizeof(struct pbb_itag))) == nullptr)
		return nullptr;
	auto *t = mtod(m, struct pbb_itag *);
	t->flags = 0;
	t->isid[0] = (uint8_t)(isid >> 16);
	t->isid[1] = (uint8_t)(isid >> 8);
	t->isid[2] = (uint8_t)isid;
	const int hl = tpid ? (int)sizeof(struct pbb_bhdr_tagged) : (int)sizeof(struct pbb_bhdr);
	if ((m = grow_front(m, hl)) == nullptr)
		return nullptr;
	uint8_t *h = mtod(m, uint8_t *);
	memcpy(h, bda, 6);
	memcpy(h + 6, bsa, 6);
	if (tpid) {
		auto *th = reinterpret_cast<struct pbb_bhdr_tagged *>(h);
		be16enc(th->tpid, tpid);
		be16enc(th->tci, vlan_id);
		be16enc(th->type, ETHERTYPE_PBB_ITAG);
	} else {
		be16enc(reinterpret_cast<struct pbb_bhdr *>(h)->type, ETHERTYPE_PBB_ITAG);
	}
	return m;
}

int pbb_interface_fwd(uint32_t ifl_index, const uint8_t bda[6], uint16_t bd_index, struct mbuf *m)
{
	struct ifl_t *ifl = ifl_get_by_index(ifl_index);
	struct bridge_domain *cbd = bd_lookup_index(bd_index);
	if (ifl == nullptr || cbd == nullptr || bda == nullptr || m == nullptr) {
		m_freem(m);
		return EINVAL;
	}
	struct ifbd_key key;
	memset(&key, 0, sizeof(key));
	memcpy(key.index, &ifl_index, 4);
	be32enc(key.isid, cbd->bd_pbn_isid);
	be16enc(key.bd_index, VPLS_BD_NONE);
	key.kind = IFBD_KIND_ISID;
	ifbd_t *b = ifbd_lookup(&key, 4);
	struct bridge_domain *bbd = b ? bd_lookup_index(b->ifbd_pbn_bd_index) : nullptr;
	if (bbd == nullptr) {
		m_freem(m);
		return ENOENT;
	}
	// the backbone header carries one tag at most; a daemon can configure
	// two on the backbone domain
	int ntags = 0;
	const struct bridge_vtag *vt = bd_get_bridge_vtag(bbd, &ntags);
	if (ntags == 2) {
		log(LOG_ERR, "%s: backbone bridge domain %u has two tags\n", "pbb_interface_fwd", (unsigned)bbd->bd_index);
		m_freem(m);
		return EINVAL;
	}
	struct ifd_t *dev = ifl->ifl_dev;
	const struct ether_dev *ed = dev ? static_cast<const struct ether_dev *>(dev->ifd_lladdr) : nullptr;
	if (ed == nullptr) {
		m_freem(m);
		return EINVAL;
	}
	m = pbb_encap(m, cbd->bd_pbn_isid, bda, ed->ed_mac, ntags ? (vt->bv_tpid ? vt->bv_tpid : 0x8100) : 0, ntags ? vt->bv_outer : 0);
	if (m == nullptr)
		return ENOBUFS;
	// out of the backbone domain's port towards the backbone address
	struct rtb *t = rt_table_get(AF_VPLS, bbd->bd_rtb_id);
	uint8_t k[10];
	be16enc(k, bbd->bd_index);
	be16enc(k + 2, 0);
	memcpy(k + 4, bda, 6);
	struct rtentry *rt = t && t->rtb_ops ? t->rtb_ops->rn_find(t, 80, k, 0, 0, 0, 0) : nullptr;
	struct ifl_t *out = rt ? ifl_get_by_index(rt->rt_owner) : nullptr;
	struct ether_dev *oed = out && out->ifl_dev ? static_cast<struct ether_dev *>(out->ifl_dev->ifd_lladdr) : nullptr;
	if (oed == nullptr || oed->ed_output == nullptr) {
		m_freem(m);
		return ENOENT;
	}
	m->m_pkthdr.rcvidx = out->ifl_index;
	return oed->ed_output(oed, m);
}

// ---- diagnostics ----

namespace {

int sysctl_dump_stats(SYSCTL_HANDLER_ARGS)
{
	char buf[128];
	int n = snprintf(buf, sizeof(buf), "\n total_ifbds    : %u\n explicit ifbds : %u\n implicit ifbds : %u\n",
	    ifbd_kern_stats.total, ifbd_kern_stats.explicit_n, ifbd_kern_stats.implicit_n);
	return SYSCTL_OUT(req, buf, (size_t)n + 1);
}

} // namespace

SYSCTL_NODE(_debug, OID_AUTO, ifbd, CTLFLAG_RW, nullptr, "interface-bridge-domain bindings");
SYSCTL_PROC(_debug_ifbd, OID_AUTO, dump_stats, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0, sysctl_dump_stats, "A",
    "binding counts");
SYSCTL_INT(_debug_ifbd, OID_AUTO, kernel_loglevel_debug, CTLFLAG_RW, &ifbd_kernel_loglevel_debug, 0,
    "binding debug logs");
