// Interface-bridge-domain bindings of VPLS families, the bridge-domain
// bridge domains they name, and PBB transmit (see vpls_ifbd.h,
// bridge_domain.h).
#include "sys/netbridge/vpls_ifbd.h"
#include "sys/netrtsock/cfg/rtsock_gencfg.h"

#include "sys/mbuf.h"
#include "sys/net/if/if.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/tree/itable.h"
#include "sys/net/route/route.h"
#include "sys/netbridge/vpls.h"
#include "sys/netbridge/bridge_domain.h"
#include "sys/netbridge/irb.h"
#include "sys/netbridge/stp_idx.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/if/hw_token.h"
#include "sys/net/nexthop/rnh_li.h"
#include "sys/netbridge/vpls_token.h"

// Keeps the bindings that tie a VPLS family on a unit, or a next hop, to bridge domains, and sends
// PBB frames through the ISID kind. A config call looks up the key, then creates, changes or
// deletes the record. Creation hangs the record from its owner, links it to its domain, applies
// options and announces it last; deletion withdraws it first and frees it last. The counters, the
// generation numbers, the next-hop table and the dump selections are globals used without a lock
// of their own, so callers must be serialised.
MALLOC_DEFINE(M_IFBD, "ifbd", "interface-bridge-domain bindings");

struct ifbd_kern_stats_t ifbd_kern_stats;
// Explicit bindings take their numbers from here, implicit ones from priv_ifbd_generation, so
// creating an implicit binding leaves no gap in the explicit sequence. On a replica
// ifbd_assign_gen_num keeps this counter above the highest number received.
uint32_t ifbd_generation = 129;
uint32_t priv_ifbd_generation = 1;
int ifbd_kernel_loglevel_debug;
namespace {
// These stand in for the hooks until others are installed in ifbd_rts_hooks. With every slot
// filled, announce, withdraw and change_binding can call through the table without testing for
// null.
void ifbd_no_report(int, ifbd_t *) {}
int ifbd_no_attach(ifbd_t *) { return 0; }
void ifbd_no_ifbd(ifbd_t *) {}
} // namespace
constexpr struct ifbd_rts_ops ifbd_rts_noops = {ifbd_no_report, ifbd_no_attach, ifbd_no_ifbd, ifbd_no_ifbd};
struct ifbd_rts_ops ifbd_rts_hooks = ifbd_rts_noops;

namespace {

PATNODE_TO_STRUCT(ifbd_of, ifbd_t, ifbd_node)

bool is_rep() { return if_platform()->is_rep != 0; }

// The arguments sit inside the if, so with the log level at 0 the dev_name and unit_no lookups in
// them are not evaluated. An argument must therefore have no side effect the code relies on.
#define IFBD_DEBUG(...)                                                                                                \
	do {                                                                                                           \
		if (ifbd_kernel_loglevel_debug)                                                                        \
			log(LOG_DEBUG, __VA_ARGS__);                                                                    \
	} while (0)

// The domain index and the ISID are stored big-endian in the key, while the interface or next-hop
// index is in host order. Anything that builds a key has to follow this, because keys are matched
// as bytes.
uint16_t key_bd(const struct ifbd_key *k) { return be16dec(k->bd_index); }
uint32_t key_index(const struct ifbd_key *k)
{
	uint32_t v;
	memcpy(&v, k->index, 4);
	return v;
}
uint32_t key_isid(const struct ifbd_key *k) { return be32dec(k->isid); }

struct ifl_t *unit_of(const struct vpls_iff_aux *a) { return ifl_get_by_index(a->viff_ifl_index); }
// Used for log text, so a unit or device that no longer exists gives a printable name and not a
// null pointer.
const char *dev_name(const struct vpls_iff_aux *a)
{
	struct ifl_t *l = unit_of(a);
	return l && l->ifl_dev ? l->ifl_dev->ifd_name : "Unknown";
}
// A unit that is gone gives -1; messages that print it with %u show 4294967295.
int unit_no(const struct vpls_iff_aux *a)
{
	struct ifl_t *l = unit_of(a);
	return l ? (int)l->ifl_subunit : -1;
}

// The root is set up on first use. viff_ifbd_tree says whether viff_ifbd_root may be touched at
// all, which is why tree_next and tree_get test it first.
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
	// The pad byte is part of the bytes compared, so it is zeroed here and in each lookup;
	// otherwise two keys with equal fields could fail to match.
	b->ifbd_key.pad = 0;
	// A family with a default bridge domain has one slot for an interface binding. Other kinds go
	// to the tree even there, so such a family can use both places.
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
	// The slot is tested by pointer, so the binding is found wherever hang put it without looking
	// at its kind or at the family's flags.
	if (a->viff_ifbd == b) {
		a->viff_ifbd = nullptr;
		return;
	}
	if (a->viff_ifbd_tree && patricia_node_in_tree(&b->ifbd_node) &&
	    !patricia_delete(&a->viff_ifbd_root, &b->ifbd_node))
		IFBD_DEBUG("%s: Failed to delete ifbd on iff <%s.%d> from the patricia tree\n", "ifbd_delete_node",
		    dev_name(a), unit_no(a));
}

// The implicit flag picks the counter, so it must be set before the +1 and stay unchanged until
// the -1; otherwise one counter drifts up and the other down while the total still looks right.
void count_in(const ifbd_t *b, int delta)
{
	ifbd_kern_stats.total += delta;
	if (b->ifbd_kflags & IFBD_KF_IMPLICIT)
		ifbd_kern_stats.implicit_n += delta;
	else
		ifbd_kern_stats.explicit_n += delta;
}

// Report first, then the ifstate record. The attach result is dropped: a binding whose record
// could not be made stays in place, and ifbd_delete_node copes with a null ifbd_ifstate.
void announce(ifbd_t *b)
{
	ifbd_rts_hooks.report(1, b);
	(void)ifbd_rts_hooks.ifstate_attach(b);
}

// A flush leaves out the report but still detaches the ifstate record, so no record is left
// pointing at a freed binding.
void withdraw(ifbd_t *b, int flush)
{
	if (!flush)
		ifbd_rts_hooks.report(3, b);
	ifbd_rts_hooks.ifstate_detach(b);
}

// A key length of 0 asks for the first node of the tree. Otherwise the search starts from a copy
// of the key with its pad cleared, so the caller's const key is left alone.
ifbd_t *root_next(struct patroot *root, const struct ifbd_key *key, bool from_first)
{
	if (from_first)
		return ifbd_of(patricia_getnext(root, 0, nullptr, false));
	struct ifbd_key k = *key;
	k.pad = 0;
	return ifbd_of(patricia_getnext(root, IFBD_KEYLEN, &k, false));
}

ifbd_t *root_get(struct patroot *root, const struct ifbd_key *key)
{
	struct ifbd_key k = *key;
	k.pad = 0;
	return ifbd_of(patricia_get(root, IFBD_KEYLEN, &k));
}

ifbd_t *tree_next(struct vpls_iff_aux *a, const struct ifbd_key *key, bool from_first)
{
	return a->viff_ifbd_tree ? root_next(&a->viff_ifbd_root, key, from_first) : nullptr;
}

ifbd_t *tree_get(struct vpls_iff_aux *a, const struct ifbd_key *key)
{
	return a->viff_ifbd_tree ? root_get(&a->viff_ifbd_root, key) : nullptr;
}

// Every binding of a tree in key order, the next one fetched before fn
// runs (fn may delete the one it gets); the first non-zero result.
int root_walk(struct patroot *root, int (*fn)(ifbd_t *, void *), void *arg)
{
	// The next node is held across the call, so fn may delete the binding it was given but no
	// other; deleting the following one would leave this loop on freed memory.
	struct patnode *n = patricia_getnext(root, 0, nullptr, false);
	while (n != nullptr) {
		struct patnode *next = patricia_find_next(root, n);
		if (int r = fn(ifbd_of(n), arg))
			return r;
		n = next;
	}
	return 0;
}

// Created when the first next hop is added. Until then it is null, which vpls_nh_aux_lookup treats
// as having no records.
struct itable32 *vpls_nh_aux_table;

// A change request on a binding that exists: its options, then the report.
// An interface binding (stp) moves to the record of its new effective
// STP index; only a move that succeeds is reported. A refused move leaves
// the binding as it was: with the new options kept, its index would name
// no record and every later change would be refused.
int change_binding(ifbd_t *b, const struct ifbdparms *p, ifbd_t **out, bool stp = false)
{
	// Has to be read before the options are applied: afterwards the effective index is already the
	// new one, and vpls_ifbd_stp_update needs to know which record the binding leaves.
	const uint16_t old = stp ? ifbd_stp_effective_index(b) : 0;
	// A copy of the whole record, so a refused move takes back every option of the request and not
	// just the STP index.
	const ifbd_t before = *b;
	(void)vpls_ifbd_chg_opt_values(p, b);
	if (stp)
		if (int e = vpls_ifbd_stp_update(b, old)) {
			*b = before;
			return e;
		}
	// Reached only when the change stands, so listeners are not told of options that were rolled
	// back.
	ifbd_rts_hooks.change(b);
	*out = b;
	return 0;
}

} // namespace

// ---- bindings ----

void ifbd_default_key_create(struct ifbd_key *key, uint32_t ifl_index, uint16_t bd_index)
{
	// Clearing the whole key first gives the unused ISID and the pad known values, which byte-wise
	// matching needs. A bd_index of 258, for example, is then stored as the bytes 01 02.
	memset(key, 0, sizeof(*key));
	memcpy(key->index, &ifl_index, 4);
	be16enc(key->bd_index, bd_index);
	key->kind = IFBD_KIND_IF;
}

void ifbdparms_set_default_values(struct ifbdparms *p, size_t size)
{
	// A caller may pass a size smaller than the struct; only that many bytes are cleared, and the
	// STP default below is written only when the whole struct is there. A larger size is cut to
	// the struct.
	memset(p, 0, size < sizeof(*p) ? size : sizeof(*p));
	if (size >= sizeof(*p))
		p->ifbdp_stp_index = 0xffff;
}

void ifbd_assign_gen_num(ifbd_t *b, uint32_t generation)
{
	// Implicit bindings are numbered locally on master and replica alike; the generation passed in
	// is ignored for them.
	if (b->ifbd_kflags & IFBD_KF_IMPLICIT) {
		b->ifbd_gen = priv_ifbd_generation++;
		return;
	}
	// A replica takes the given number and moves its own counter past it. With the counter at 129
	// and a generation of 200, the binding gets 200 and the counter becomes 201; a later 150
	// leaves it at 201.
	if (is_rep()) {
		b->ifbd_gen = generation;
		if (ifbd_generation <= generation)
			ifbd_generation = generation + 1;
		return;
	}
	// Elsewhere a binding that already has a number keeps it, so calling this twice does not use
	// up a second one. Zero means not numbered yet.
	if (b->ifbd_gen == 0)
		b->ifbd_gen = ifbd_generation++;
}

// Interface bindings keep their flags in a 32-bit field, the other kinds in a 16-bit one; readers
// should come through here and not pick a field themselves.
uint32_t vpls_get_ifbd_flags(const ifbd_t *b) { return b->ifbd_key.kind == IFBD_KIND_IF ? b->ifbd_opt_flags : b->ifbd_opt_flags16; }

int vpls_ifbd_chg_opt_values(const struct ifbdparms *p, ifbd_t *b)
{
	IFBD_DEBUG("%s: Entered function\n", "vpls_ifbd_chg_opt_values");
	const uint8_t kind = b->ifbd_key.kind;
	uint32_t f = vpls_get_ifbd_flags(b);
	// Only bits in the mask change. With flags 0x5, mask 0x6 and values 0x2, bit 0 is kept, bit 1
	// is set and bit 2 is cleared, giving 0x3.
	f = (f & ~p->ifbdp_flag_mask) | (p->ifbdp_flag_values & p->ifbdp_flag_mask);
	if (kind == IFBD_KIND_IF)
		b->ifbd_opt_flags = f;
	else
		b->ifbd_opt_flags16 = (uint16_t)f;
	// The first pass applies the options to set, the second those to clear, so an option named in
	// both ends up cleared.
	for (int pass = 0; pass < 2; pass++) {
		const bool set = pass == 0;
		const uint16_t opts = set ? p->ifbdp_set : p->ifbdp_clear;
		// Records in ifbd_opt_present whether an option was given. The bit numbers depend on the
		// kind: bit 1 is the learn limit on interface and next-hop bindings, but the MMRP token on
		// ISID ones.
		auto mark = [&](int bit) {
			if (set)
				b->ifbd_opt_present |= (uint8_t)(1u << bit);
			else
				b->ifbd_opt_present &= (uint8_t)~(1u << bit);
		};
		if (opts & IFBD_OPT_SEQ) {
			// The master adds the delta to its own number, wrapping at 16 bits, so 65535 plus 1
			// becomes 0. A replica stores the value as it comes, since adding it again would move
			// it away from the master's number.
			b->ifbd_seq_no = !set ? 0 : is_rep() ? p->ifbdp_seq_delta : (uint16_t)(b->ifbd_seq_no + p->ifbdp_seq_delta);
			mark(0);
		}
		if (kind == IFBD_KIND_IF) {
			if (opts & IFBD_OPT_MAX_LEARN) {
				b->ifbd_max_learn = set ? p->ifbdp_max_learn : 0;
				mark(1);
			}
			if (opts & IFBD_OPT_STP) {
				// 0xffff stands for no index of its own; dump_long then shows the family's index
				// as inherited.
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
			// This option has a field of its own, because the eight bits of ifbd_opt_present are
			// already taken by the others.
			if (opts & IFBD_OPT_EXTRA)
				b->ifbd_opt_extra = set ? 1 : 0;
		} else if (kind == IFBD_KIND_ISID) {
			if (opts & IFBD_OPT_VALUE32) {
				b->ifbd_mmrp_token = set ? p->ifbdp_value32 : 0;
				mark(1);
			}
			if (opts & IFBD_OPT_PBN_BD) {
				// Whatever domain was named before gives up its reference first, in both passes,
				// so a binding holds at most one backbone reference. That is why a new record must
				// start at VPLS_BD_NONE: any other value would be unreferenced here.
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

// Builds an interface binding in steps, each undone in reverse order if a later one fails.
// is_explicit decides whether listeners hear of it; an implicit binding is created silently.
int ifbd_create_node(struct vpls_iff_aux *aux, const struct ifbdparms *p, struct bridge_domain *bd, ifbd_t **out,
    int is_explicit)
{
	*out = nullptr;
	// M_NOWAIT means the allocation may fail instead of sleeping, and M_ZERO lets the code below
	// set only the fields whose empty value is not zero.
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
		// The binding must leave its family before it is freed; otherwise the slot or the tree
		// would keep a pointer to freed memory.
		unhang(aux, b);
		IFBD_DEBUG("%s: Failed to create ifbd on <%s.%u>. [err: %d]\n", "ifbd_create_node", dev_name(aux),
		    (unsigned)unit_no(aux), e);
		free(b, M_IFBD);
		return e;
	}
	b->ifbd_bd = bd;
	// a unit of a VXLAN bridge domain needs a binding token, except a
	// tunnel endpoint's own; a replica keeps the master's
	const struct ifl_t *ifl = aux->viff_iff != nullptr ? aux->viff_iff->iff_ifl : nullptr;
	// The token hooks may be absent altogether or lack this entry. The binding then keeps the
	// token copied from the request, and without IFBD_KF_VXLAN_TOKEN nothing will try to free it.
	const struct hw_token_procs_t *hp = hw_token_procs;
	if (hp != nullptr && hp->ifbd_vxlan_alloc_hw_token != nullptr && (bd->bd_cfg_flags & BD_CFG_VXLAN) &&
	    (ifl == nullptr || ifl->ifl_linktype != IFL_LINKTYPE_VTEP)) {
		if (int e = hp->ifbd_vxlan_alloc_hw_token(&b->ifbd_hw_token)) {
			log(LOG_ERR, "%s: VXLAN IFBD hw token couldn't be allocated for <%s.%u>\n", "ifbd_create_node",
			    dev_name(aux), (unsigned)unit_no(aux));
			(void)bd_ifbd_detach(bd, b);
			// By now the binding is also on the domain's list, so both links are undone before the
			// free.
			unhang(aux, b);
			IFBD_DEBUG("%s: Failed to create ifbd on <%s.%u>. [err: %d]\n", "ifbd_create_node", dev_name(aux),
			    (unsigned)unit_no(aux), e);
			free(b, M_IFBD);
			return e;
		}
		// Marks the token as obtained from the allocator; ifbd_vxlan_token_free does nothing for a
		// binding without this flag.
		b->ifbd_kflags |= IFBD_KF_VXLAN_TOKEN;
	}
	// Settled before count_in and ifbd_assign_gen_num, since both choose their counter by this
	// flag.
	if (is_explicit)
		b->ifbd_kflags &= ~IFBD_KF_IMPLICIT;
	else
		b->ifbd_kflags |= IFBD_KF_IMPLICIT;
	count_in(b, 1);
	ifbd_assign_gen_num(b, p->ifbdp_generation);
	(void)vpls_ifbd_chg_opt_values(p, b);
	(void)vpls_ifbd_stp_attach(b);
	if (is_explicit) {
		IFBD_DEBUG("%s: Announcing to the world\n", "ifbd_create_node");
		// Comes last, so the report describes a binding that already has its generation number,
		// options and STP record.
		announce(b);
	} else {
		IFBD_DEBUG("%s: Implicit IFBD hiding off world\n", "ifbd_create_node");
	}
	*out = b;
	return 0;
}

// Takes the flags and the token by value, so it can be called without a live binding. The token is
// freed only if the flag says it was allocated and the hook is present.
void ifbd_vxlan_token_free(uint32_t kflags, uint32_t token)
{
	const struct hw_token_procs_t *hp = hw_token_procs;
	if ((kflags & IFBD_KF_VXLAN_TOKEN) && hp != nullptr && hp->ifbd_vxlan_free_hw_token != nullptr)
		(void)hp->ifbd_vxlan_free_hw_token(token);
}

// The bridge-domain argument is not used: an ISID binding is on no domain's list and its ifbd_bd
// stays null. Its only tie to a domain is the backbone index, which the options set and count
// through bd_pbn_ref.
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
	// Must be in place before the options are applied, because vpls_ifbd_chg_opt_values drops a
	// reference on any index other than this one.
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

// Undoes ifbd_create_node. A non-zero flush suppresses the delete report; everything else is taken
// down the same way.
int ifbd_delete_node(ifbd_t *b, int flush)
{
	if (b == nullptr) {
		IFBD_DEBUG("%s: Spurios Delete of non-existant IFBD\n", "ifbd_delete_node");
		return 0;
	}
	struct vpls_iff_aux *aux = b->ifbd_aux;
	if (aux == nullptr)
		panic("Assertion %s (file %s, line %d) failed!", "vpls_iff != NULL", __FILE__, __LINE__);
	(void)vpls_ifbd_stp_detach(b);
	// an explicit binding's token goes when its ifstate record is freed
	if (b->ifbd_kflags & IFBD_KF_IMPLICIT) {
		if (b->ifbd_kflags & IFBD_KF_VXLAN_TOKEN)
			IFBD_DEBUG("%s: Deleting ifbd <%s.%u> vxlan hw_token: %u\n", "ifbd_delete_node", dev_name(aux),
			    (unsigned)unit_no(aux), (unsigned)b->ifbd_hw_token);
		ifbd_vxlan_token_free(b->ifbd_kflags, b->ifbd_hw_token);
	} else {
		// Read before withdraw, because the detach hook receives the binding and may clear the
		// pointer. Without a record nobody else will free the token, so it is freed below.
		const bool recorded = b->ifbd_ifstate != nullptr;
		withdraw(b, flush);
		if (!recorded)
			ifbd_vxlan_token_free(b->ifbd_kflags, b->ifbd_hw_token);
	}
	// Done while ifbd_kflags is still intact, so the counter that went up at creation is the one
	// that goes down.
	count_in(b, -1);
	if (struct bridge_domain *bd = b->ifbd_bd) {
		if (bd_ifbd_detach(bd, b) != 0)
			IFBD_DEBUG("%s: Failed to part iff <%s.%d> bd <%s> relation", "ifbd_delete_node", dev_name(aux),
			    unit_no(aux), bd->bd_name);
		// An implicit binding belongs to the family's default domain and to no other, so a
		// different index means the records are corrupt and the kernel stops.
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
	// IRB next hops still queued on the member outlive their binding
	if (b->ifbd_bd != nullptr) {
		mtx_lock(&irb_mtx);
		const struct irb_member *mb = irb_member_lookup(aux->viff_ifl_index, b->ifbd_bd->bd_index);
		if (mb != nullptr && mb->first != nullptr)
			log(LOG_ERR, "%s: NHID Q not empty for ifbd  <%s.%u>,%d \n", "ifbd_delete_node", dev_name(aux),
			    (unsigned)unit_no(aux), (int)b->ifbd_bd->bd_index);
		mtx_unlock(&irb_mtx);
	}
	IFBD_DEBUG("%s: Delete of ifbd attached to <%s.%u> Successful\n", "ifbd_delete_node", dev_name(aux),
	    (unsigned)unit_no(aux));
	free(b, M_IFBD);
	return 0;
}

// Shorter than ifbd_delete_node, since an ISID binding has no STP record, no VXLAN token and no
// place on a domain's list; it only has a backbone reference to give back.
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
		// The index is saved and cleared first, so the binding no longer names the backbone domain
		// by the time its reference is dropped.
		uint16_t bb = b->ifbd_pbn_bd_index;
		b->ifbd_pbn_bd_index = VPLS_BD_NONE;
		bd_pbn_unref(bb);
	}
	unhang(aux, b);
	free(b, M_IFBD);
	return 0;
}

// Picks the delete routine for the bindings a family can hold. Next-hop bindings do not come this
// way; their callers use nhbd_delete_node directly.
int ifbd_destroy(ifbd_t *b, int flush)
{
	if (b == nullptr)
		return 0;
	return b->ifbd_key.kind == IFBD_KIND_ISID ? isidbd_delete_node(b, flush) : ifbd_delete_node(b, flush);
}

// Empties a family: the single binding goes with a delete report, those in the tree without one. A
// null family is accepted.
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
	// Asks for the first node again each time, since the previous one has been freed. The loop
	// ends only because each delete routine takes its binding out of the tree.
	while ((n = patricia_getnext(&aux->viff_ifbd_root, 0, nullptr, false)) != nullptr)
		(void)ifbd_destroy(ifbd_of(n), 1);
	// the root lives in the record: nothing of it to free
	aux->viff_ifbd_tree = false;
}

// Operation 4 finds a binding, 5 gives the one after the key. The two forms of family answer
// differently, so callers must not expect a walk with 5 to work on both.
ifbd_t *ifbd_get_by_iff_aux(struct vpls_iff_aux *aux, const struct ifbd_key *key, int op)
{
	if (aux == nullptr || key == nullptr)
		return nullptr;
	// With a default domain the key is not compared: the single binding is returned whatever
	// domain the key names. An add for a second domain on such a family therefore finds a binding
	// and gets EEXIST.
	if (op == 4)
		return aux->viff_has_default_bd ? aux->viff_ifbd : tree_get(aux, key);
	if (op == 5) {
		if (aux->viff_has_default_bd) {
			IFBD_DEBUG("%s: The IFF <%s.%d> is non-trunk\n", "ifbd_get_by_iff_aux", dev_name(aux), unit_no(aux));
			return nullptr;
		}
		// VPLS_BD_NONE as the domain index starts the walk at the first binding; any other key
		// continues after it.
		return tree_next(aux, key, key_bd(key) == VPLS_BD_NONE);
	}
	IFBD_DEBUG("%s: Invalid operation <%d>\n", "ifbd_get_by_iff_aux", op);
	return nullptr;
}

// Looks only in the tree, with or without a default domain, because hang puts ISID bindings there
// in both cases. Here a null key, and not a special index, starts a walk.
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

namespace {

const char *kind_name(uint8_t kind)
{
	return kind == IFBD_KIND_IF ? "IF" : kind == IFBD_KIND_ISID ? "ISID" : kind == IFBD_KIND_NH ? "NH" : "Unknown";
}

// The family a key names (a next-hop key names none).
struct vpls_iff_aux *key_family(const struct ifbd_key *key, const char *who)
{
	struct vpls_iff_aux *aux = key->kind != IFBD_KIND_NH ? vpls_iff_aux_lookup(key_index(key)) : nullptr;
	if (aux == nullptr)
		IFBD_DEBUG("%s: No vpls_iff_aux found for index <%u>, type <%s>\n", who, key_index(key),
		    kind_name(key->kind));
	return aux;
}

} // namespace

ifbd_t *iff_ifbd_lookup(const struct ifbd_key *key, int op)
{
	struct vpls_iff_aux *aux = key != nullptr ? key_family(key, "iff_ifbd_lookup") : nullptr;
	return aux != nullptr ? ifbd_get_by_iff_aux(aux, key, op) : nullptr;
}

ifbd_t *isid_ifbd_lookup(const struct ifbd_key *key, int op)
{
	struct vpls_iff_aux *aux = key != nullptr ? key_family(key, "isid_ifbd_lookup") : nullptr;
	return aux != nullptr ? ifbd_isid_get_by_iff_aux(aux, key, op) : nullptr;
}

// The owner is looked up by next-hop index and only for keys of that kind; the same number in an
// interface key would name a unit, not a next hop.
ifbd_t *nh_ifbd_lookup(const struct ifbd_key *key, int op)
{
	if (key == nullptr)
		return nullptr;
	struct vpls_nh_aux *nx = key->kind == IFBD_KIND_NH ? vpls_nh_aux_lookup(key_index(key)) : nullptr;
	if (nx == nullptr) {
		IFBD_DEBUG("%s: No nh_aux found for index <%u>, type <%s>\n", "nh_ifbd_lookup", key_index(key),
		    kind_name(key->kind));
		return nullptr;
	}
	return ifbd_get_by_nh_aux(nx, key, op);
}

ifbd_t *ifbd_lookup(const struct ifbd_key *key, int op)
{
	if (key == nullptr)
		return nullptr;
	switch (key->kind) {
	case IFBD_KIND_IF: return iff_ifbd_lookup(key, op);
	case IFBD_KIND_NH: return nh_ifbd_lookup(key, op);
	case IFBD_KIND_ISID: return isid_ifbd_lookup(key, op);
	default: return nullptr;
	}
}

// Searches the domain's list in linear time. For operation 5 the key itself must still be on the
// list; there is no key that means start from the first, and the last binding gives null.
ifbd_t *ifbd_get_by_bd(struct bridge_domain *bd, const struct ifbd_key *key, int op)
{
	if (bd == nullptr || key == nullptr || (op != 4 && op != 5))
		return nullptr;
	struct ifbd_key k = *key;
	k.pad = 0;
	for (ifbd_t *b = bd->bd_ifbd_list; b != nullptr; b = b->ifbd_next)
		if (memcmp(&b->ifbd_key, &k, sizeof(k)) == 0)
			return op == 4 ? b : b->ifbd_next;
	IFBD_DEBUG("%s: No ifbd found for the key <%d.%u> type %s\n", "ifbd_get_by_bd", (int)key_bd(&k),
	    key_index(&k), kind_name(k.kind));
	return nullptr;
}

// Stops at the first non-zero result of fn and returns it, so a handler that only collects output
// should return 0. An unknown domain or a null fn gives EINVAL without any call.
int vpls_ifbd_bd_list_walk(uint16_t bd_index, int (*fn)(ifbd_t *, void *), void *arg)
{
	struct bridge_domain *bd = bd_lookup_index(bd_index);
	if (fn == nullptr || bd == nullptr) {
		IFBD_DEBUG("%s: No BD <%p> not found for BD index %d\n", "vpls_ifbd_bd_list_walk", (void *)bd, (int)bd_index);
		return EINVAL;
	}
	int r = bd_ifbd_list_walk(bd, fn, arg);
	if (r != 0)
		log(LOG_ERR, "%s: Error encounted while walking with handler%p on bd <%s>\n", "vpls_ifbd_bd_list_walk",
		    (void *)fn, bd->bd_name);
	return r;
}

// Operation 1 adds, 2 changes and 3 deletes. *out is set only by a successful add or change, and
// the key kind in the caller's parameters is overwritten.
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
		return change_binding(b, p, out, true);
	case 3:
		if (b == nullptr) {
			IFBD_DEBUG("%s: IFBD no longer exists for iff <%s.%d> and BD Index <%d>\n", "vpls_ifbd_config",
			    dev_name(aux), unit_no(aux), bdi);
			// Deleting what is already gone counts as success, so a repeated delete does no harm;
			// changing it is an error.
			return 0;
		}
		// Must come before the delete, as it needs the binding that the next call frees.
		gencfg_proxy_mark_delete(GENCFG_DEP_IFBD, b);
		return ifbd_delete_node(b, 0);
	case 1: {
		struct bridge_domain *bd = bd_lookup_index(bdi);
		// Tested before the domain, so an existing binding gives EEXIST even if its domain can no
		// longer be looked up.
		if (b != nullptr) {
			IFBD_DEBUG("%s: IFBD already exists iff <%s.%d> bd <%s>\n", "vpls_ifbd_config", dev_name(aux), unit_no(aux),
			    bd ? bd->bd_name : "NULL");
			return EEXIST;
		}
		if (bd == nullptr) {
			IFBD_DEBUG("%s: No Bridge Domain exists with Index: %d\n", "vpls_ifbd_config", bdi);
			return EINVAL;
		}
		// A domain marked deleted takes no new bindings; one more would hold it on.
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
	// ISID bindings are configured only on families without a default domain, and the caller has
	// to make sure of that: this is a panic, not an error return.
	if (aux->viff_has_default_bd)
		panic("Assertion %s (file %s, line %d) failed!", "viff_aux->viff_has_default_bd == FALSE", __FILE__, __LINE__);
	p->ifbdp_key.kind = IFBD_KIND_ISID;
	ifbd_t *b = ifbd_isid_get_by_iff_aux(aux, &p->ifbdp_key, 4);
	switch (op) {
	case 2:
		if (b == nullptr)
			return ENOENT;
		return change_binding(b, p, out);
	case 3:
		return b == nullptr ? 0 : isidbd_delete_node(b, 0);
	case 1: {
		if (b != nullptr) {
			IFBD_DEBUG("%s: IFBD already exists iff <%s.%d> ISID <%d>\n", "vpls_isidbd_config", dev_name(aux),
			    unit_no(aux), (int)key_isid(&p->ifbdp_key));
			return EEXIST;
		}
		// The backbone domain is checked before anything is built, because the reference is taken
		// while applying the options, and that step reports no failure. Without the option in the
		// request no domain is needed yet.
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

// With a default domain fn runs at most once, on the single binding, and the tree is not visited.
// A family without any bindings gives 0, a null family ENOENT.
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
	int r = root_walk(&aux->viff_ifbd_root, fn, arg);
	if (r != 0)
		log(LOG_ERR, "%s: Error encounted while walking with handler%p on iff <%s.%u>\n", "vpls_ifbd_auxtree_walk",
		    (void *)fn, dev_name(aux), (unsigned)unit_no(aux));
	return r;
}

// ---- next-hop bindings ----

struct vpls_nh_aux *vpls_nh_aux_lookup(uint32_t nh_index)
{
	if (vpls_nh_aux_table == nullptr || nh_index == 0)
		return nullptr;
	return static_cast<struct vpls_nh_aux *>(itable32_lookup(vpls_nh_aux_table, &nh_index));
}

// Operation 1 makes the binding record of a next hop and 3 removes it with everything on it; other
// values do nothing and return 0.
int vpls_nh_aux_op(struct rnh_t *nh, int op)
{
	if (nh == nullptr)
		return EINVAL;
	uint32_t idx = nh->rnh_index;
	if (op == 1) {
		// a record left by a next hop that went without its delete: its
		// bindings go, the new next hop starts with none
		if (vpls_nh_aux_lookup(idx) != nullptr) {
			log(LOG_ERR, "%s: next hop %u already has binding state; dropped\n", "vpls_lenh_op_handler",
			    (unsigned)idx);
			(void)vpls_nh_aux_op(nh, 3);
		}
		if (vpls_nh_aux_table == nullptr) {
			struct itable_params prm = { 1, 0, 0, 1, 0 };
			if ((vpls_nh_aux_table = itable32_create(&prm)) == nullptr)
				return ENOMEM;
		}
		auto *nx = static_cast<struct vpls_nh_aux *>(malloc(sizeof(struct vpls_nh_aux), M_IFBD, M_NOWAIT | M_ZERO));
		if (nx == nullptr) {
			IFBD_DEBUG("%s: No memory to create NH Aux\n", "vpls_lenh_op_handler");
			return ENOMEM;
		}
		// The index has to be stored before the insert, which takes its key from this field.
		nx->vnh_index = idx;
		nx->vnh_nh = nh;
		patricia_root_init(&nx->vnh_ifbd_root, false, IFBD_KEYLEN, 0);
		if (itable32_insert(vpls_nh_aux_table, nx, &nx->vnh_index) != 0) {
			free(nx, M_IFBD);
			return ENOMEM;
		}
		// a next hop without a route underneath still takes bindings
		(void)nhbd_create_token_route(nh);
		return 0;
	}
	if (op == 3) {
		struct vpls_nh_aux *nx = vpls_nh_aux_lookup(idx);
		if (nx == nullptr)
			return 0;   // its record could not be made
		// Runs while the record is still in the table, because nhbd_delete_token_route finds it
		// there by next-hop index.
		nhbd_delete_token_route(nh);
		struct patnode *n;
		// Flush is set, so the bindings go without delete reports. Each call removes the first
		// node, so the tree must be empty before the record that holds its root is freed.
		while ((n = patricia_getnext(&nx->vnh_ifbd_root, 0, nullptr, false)) != nullptr)
			(void)nhbd_delete_node(ifbd_of(n), 1);
		itable32_remove(vpls_nh_aux_table, &idx);
		free(nx, M_IFBD);
	}
	return 0;
}

namespace {

constexpr uint32_t NH_TOKEN_RT_FLAGS = 0x2020;
constexpr uint8_t NH_TOKEN_RT_TYPE = 1;

// The token a replica must take: the master's, in the request's
// additional information; 0 elsewhere.
uint32_t nh_wanted_token(void)
{
	if (!rnh_is_replicated())
		return 0;
	struct rnh_rtcb *cb = rnh_addi_current();
	if (cb == nullptr || !cb->rtcb_addi_present || cb->rtcb_addi == nullptr || cb->rtcb_type != RTCB_TYPE_NH)
		return 0;
	return cb->rtcb_addi[ADDI_HW_ID].value;
}

} // namespace

// Gives the next hop a token and a route that leads from that token to it. All checks come before
// the allocation, so the early returns have nothing to undo.
int nhbd_create_token_route(struct rnh_t *nh)
{
	struct vpls_nh_aux *nx = nh != nullptr ? vpls_nh_aux_lookup(nh->rnh_index) : nullptr;
	struct rnh_le_t *le = rnh_le_of(nh);
	if (nx == nullptr || le == nullptr)
		return EINVAL;
	const uint32_t under_index = le->rnhle_value;
	auto *under = under_index != 0 ? static_cast<struct rnh_t *>(nhid_lookup_idx(under_index)) : nullptr;
	// Only an indirect or unilist next hop is accepted underneath; anything else counts as not
	// found. vpls_nh_aux_op ignores that result and keeps the record.
	if (under == nullptr || (under->rnh_type != RNH_INDR && under->rnh_type != RNH_UNILIST)) {
		log(LOG_ERR, "Error on nh %u\n", (unsigned)under_index);
		return ENOENT;
	}
	// only an instance's table takes token routes
	struct rtb *rtb = nh->rnh_af == AF_VPLS ? rt_table_get(AF_VPLS, nh->rnh_rtb_index) : nullptr;
	if (rtb == nullptr) {
		log(LOG_ERR, "Can not get route_table\n");
		return EINVAL;
	}
	uint32_t token = 0;
	int e = vpls_token_alloc(&token, nx, nh_wanted_token(), VPLS_TOKEN_CLASS_UCAST);
	if (e != 0) {
		log(LOG_ERR, "Token allocation failed\n");
		return e;
	}
	// Stored before the route is added, so the token is on record whatever rt_add does.
	nx->vnh_token = token;
	nx->vnh_has_token = true;
	uint8_t key[8];
	vpls_token_rt_key(key, VPLS_BD_NONE, 0, token);
	nx->vnh_token_rt = rt_add(rtb, VPLS_TOKEN_RT_PLEN, key, 0, NH_TOKEN_RT_TYPE, nh->rnh_index, NH_TOKEN_RT_FLAGS,
	    under, nullptr);
	if (nx->vnh_token_rt == nullptr) {
		log(LOG_ERR, "Can not create route\n");
		// A replicated next hop keeps its token even without the route. vnh_has_token stays true,
		// so nhbd_delete_token_route frees it when the next hop goes.
		if (!rnh_is_replicated()) {
			(void)vpls_token_free(token);
			nx->vnh_has_token = false;
			nx->vnh_token = 0;
		}
		return EINVAL;
	}
	return 0;
}

void nhbd_delete_token_route(struct rnh_t *nh)
{
	struct vpls_nh_aux *nx = nh != nullptr ? vpls_nh_aux_lookup(nh->rnh_index) : nullptr;
	if (nx == nullptr)
		return;
	// The flag, not the token's value, tells whether there is one to free. Clearing both makes a
	// second call harmless.
	if (nx->vnh_has_token) {
		(void)vpls_token_free(nx->vnh_token);
		nx->vnh_has_token = false;
		nx->vnh_token = 0;
	}
	struct rtentry *rt = nx->vnh_token_rt;
	if (rt == nullptr)
		return;
	if (rt->rt_plen != VPLS_TOKEN_RT_PLEN) {
		log(LOG_ERR, "Can not get proper route\n");
		return;
	}
	// A replicated next hop does not delete the route here; it only forgets the pointer below.
	if (!rnh_is_replicated()) {
		struct rtb *rtb = rt_table_get(nh->rnh_af, nh->rnh_rtb_index);
		if (rtb == nullptr)
			log(LOG_ERR, "Can not get route_table\n");
		else
			rt_delete(rtb, rt);
	}
	nx->vnh_token_rt = nullptr;
}

// The next-hop counterpart of ifbd_create_node. There is no STP record, VXLAN token or implicit
// form, so each binding made here is announced.
int nhbd_create_node(struct vpls_nh_aux *nx, const struct ifbdparms *p, struct bridge_domain *bd, ifbd_t **out)
{
	*out = nullptr;
	auto *b = static_cast<ifbd_t *>(malloc(sizeof(ifbd_t), M_IFBD, M_NOWAIT | M_ZERO));
	if (b == nullptr) {
		IFBD_DEBUG("%s: No memory to create IFBD\n", "nhbd_create_node");
		return ENOMEM;
	}
	b->ifbd_key = p->ifbdp_key;
	// Same rule as in hang, which is not used here: root_get and ifbd_get_by_bd search with a
	// zeroed pad.
	b->ifbd_key.pad = 0;
	b->ifbd_stp_index = 0xffff;
	b->ifbd_pbn_bd_index = VPLS_BD_NONE;
	patricia_node_init_length(&b->ifbd_node, IFBD_KEYLEN);
	// The root was set up by vpls_nh_aux_op together with the record, so unlike a family's tree it
	// needs no check before use.
	if (!patricia_add(&nx->vnh_ifbd_root, &b->ifbd_node)) {
		free(b, M_IFBD);
		return 0;
	}
	b->ifbd_nh_aux = nx;
	b->ifbd_vlan_id = p->ifbdp_vlan_id;
	if (int e = bd_ifbd_attach(bd, b)) {
		(void)patricia_delete(&nx->vnh_ifbd_root, &b->ifbd_node);
		free(b, M_IFBD);
		return e;
	}
	b->ifbd_bd = bd;
	count_in(b, 1);
	ifbd_assign_gen_num(b, p->ifbdp_generation);
	(void)vpls_ifbd_chg_opt_values(p, b);
	announce(b);
	*out = b;
	return 0;
}

// The binding is withdrawn while it is still complete, then leaves its domain and its tree, and
// only then is freed. The domain's own delete is tried after the detach, when this binding no
// longer holds it.
int nhbd_delete_node(ifbd_t *b, int flush)
{
	if (b == nullptr)
		return 0;
	struct vpls_nh_aux *nx = b->ifbd_nh_aux;
	if (nx == nullptr)
		panic("Assertion %s (file %s, line %d) failed!", "vnh_aux != NULL", __FILE__, __LINE__);
	withdraw(b, flush);
	count_in(b, -1);
	if (struct bridge_domain *bd = b->ifbd_bd) {
		(void)bd_ifbd_detach(bd, b);
		bd_try_delete(bd);
	}
	(void)patricia_delete(&nx->vnh_ifbd_root, &b->ifbd_node);
	free(b, M_IFBD);
	return 0;
}

ifbd_t *ifbd_get_by_nh_aux(struct vpls_nh_aux *nx, const struct ifbd_key *key, int op)
{
	if (nx == nullptr || key == nullptr)
		return nullptr;
	if (op == 4)
		return root_get(&nx->vnh_ifbd_root, key);
	if (op == 5)
		return root_next(&nx->vnh_ifbd_root, key, key_bd(key) == VPLS_BD_NONE);
	return nullptr;
}

// Follows the operation numbers of vpls_ifbd_config: a missing binding is an error for a change
// but not for a delete, and an existing one gives EEXIST on add.
int vpls_nhbd_config(struct vpls_nh_aux *nx, int op, struct ifbdparms *p, ifbd_t **out)
{
	*out = nullptr;
	if (nx == nullptr || p == nullptr)
		return EINVAL;
	p->ifbdp_key.kind = IFBD_KIND_NH;
	ifbd_t *b = ifbd_get_by_nh_aux(nx, &p->ifbdp_key, 4);
	const uint16_t bdi = key_bd(&p->ifbdp_key);
	switch (op) {
	case 2:
		if (b == nullptr) {
			IFBD_DEBUG("%s: No IFBD exists for nh %d BD-ID <%d>\n", "vpls_nhbd_config", (int)nx->vnh_index, bdi);
			return ENOENT;
		}
		return change_binding(b, p, out);
	case 3:
		return b == nullptr ? 0 : nhbd_delete_node(b, 0);
	case 1: {
		struct bridge_domain *bd = bd_lookup_index(bdi);
		if (b != nullptr) {
			IFBD_DEBUG("%s: IFBD already exists for nh id %d bd <%s>\n", "vpls_nhbd_config", (int)nx->vnh_index,
			    bd ? bd->bd_name : "NULL");
			return EEXIST;
		}
		if (bd == nullptr)
			return EINVAL;
		return nhbd_create_node(nx, p, bd, out);
	}
	default:
		return EINVAL;
	}
}

// Returns ENOENT for a next hop without a record, which is different from a record with no
// bindings: that gives 0 without calling fn.
int vpls_nhbd_auxtree_walk(struct rnh_t *nh, int (*fn)(ifbd_t *, void *), void *arg)
{
	if (fn == nullptr || nh == nullptr) {
		IFBD_DEBUG("%s: A NULL nexthop was passed in\n", "vpls_nhbd_auxtree_walk");
		return EINVAL;
	}
	struct vpls_nh_aux *nx = vpls_nh_aux_lookup(nh->rnh_index);
	if (nx == nullptr) {
		IFBD_DEBUG("%s: No NH aux data for NH %d\n", "vpls_nhbd_auxtree_walk", (int)nh->rnh_index);
		return ENOENT;
	}
	int r = root_walk(&nx->vnh_ifbd_root, fn, arg);
	if (r != 0)
		log(LOG_ERR, "%s: Error encounted while walking with handler%p \n", "vpls_nhbd_auxtree_walk", (void *)fn);
	return r;
}

// ---- PBB ----

namespace {

// These headers are written straight over packet bytes. They consist of byte arrays only, so they
// need no alignment and have no padding; the assertion below guards their wire sizes.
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
	// Free space in front of the data is used first; only without it is another mbuf put in front.
	// The new bytes are not cleared, so the caller must write all of them.
	if (m_leadingspace(m) >= n) {
		m->m_data -= n;
		m->m_len += n;
	} else if ((m = m_prepend(m, n, M_NOWAIT)) == nullptr) {
		return nullptr;
	}
	// Both branches change only the mbuf's own length, so the packet total is raised here, once. A
	// 100-byte packet grown by 4 and then by 18 ends at 122.
	if (m->m_flags & M_PKTHDR)
		m->m_pkthdr.len += n;
	return m;
}

} // namespace

// Adds the headers from the inside out: the I-TAG goes in front of the customer frame, then the
// backbone header in front of that. On null the packet is already gone and the caller must not
// free it.
struct mbuf *pbb_encap(struct mbuf *m, uint32_t isid, const uint8_t bda[6], const uint8_t bsa[6], uint16_t tpid,
    uint16_t vlan_id)
{
	if ((m = grow_front(m, (int)sizeof(struct pbb_itag))) == nullptr)
		return nullptr;
	auto *t = mtod(m, struct pbb_itag *);
	t->flags = 0;
	// The ISID is 24 bits on the wire, high byte first: 0x012345 becomes 01 23 45. Higher bits of
	// the argument are dropped.
	t->isid[0] = (uint8_t)(isid >> 16);
	t->isid[1] = (uint8_t)(isid >> 8);
	t->isid[2] = (uint8_t)isid;
	// A tpid of 0 means no backbone tag. The packet grows by 4 + 14 = 18 bytes without a tag and
	// by 4 + 18 = 22 with one.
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

// Returns a pointer into the next hop's own address bytes, so it is good only as long as the next
// hop. The header is copied to a local first, which avoids reading it at an unaligned address.
const uint8_t *pbb_le_bda(const struct rnh_t *nh)
{
	const struct rnh_le_t *le = rnh_le_of(nh);
	if (le == nullptr)
		return nullptr;
	struct pbb_le_addr a;
	memcpy(&a, le->rnhle_addr, sizeof(a));
	// The address counts only if both its length and its family say it is a link-level address of
	// this exact layout; otherwise the bytes at mac mean something else.
	if (a.len != sizeof(a) || a.family != ETHER_SDL_FAMILY)
		return nullptr;
	return le->rnhle_addr + offsetof(struct pbb_le_addr, mac);
}

// Takes over the packet: each error path frees it or finds it already freed, so the caller must
// not touch it after the call. The way leads from the customer domain's ISID to its binding, then
// to the backbone domain and its route.
int pbb_interface_fwd(uint32_t ifl_index, uint32_t nh_index, uint16_t bd_index, struct mbuf *m)
{
	struct ifl_t *ifl = ifl_get_by_index(ifl_index);
	const struct rnh_t *nh = static_cast<const struct rnh_t *>(nhid_lookup_idx(nh_index));
	struct bridge_domain *cbd = bd_lookup_index(bd_index);
	const uint8_t *bda = pbb_le_bda(nh);
	if (ifl == nullptr || nh == nullptr || cbd == nullptr || bda == nullptr || m == nullptr) {
		m_freem(m);
		return EINVAL;
	}
	struct ifbd_key key;
	memset(&key, 0, sizeof(key));
	memcpy(key.index, &ifl_index, 4);
	// The key has to equal the stored one byte for byte: big-endian ISID, host-order interface
	// index and VPLS_BD_NONE as the domain.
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
	// The frame's source address is that of the device the given unit belongs to, not of the port
	// it finally leaves by, which is found only after encapsulation.
	const uint8_t *bsa = ifl->ifl_dev != nullptr ? ether_station_mac(ifl->ifl_dev) : nullptr;
	if (bsa == nullptr) {
		m_freem(m);
		return EINVAL;
	}
	// A tag without a TPID gets 0x8100, the usual VLAN type; passing 0 on would make pbb_encap
	// leave the tag out.
	m = pbb_encap(m, cbd->bd_pbn_isid, bda, bsa, ntags ? (vt->bv_tpid ? vt->bv_tpid : 0x8100) : 0, ntags ? vt->bv_outer : 0);
	if (m == nullptr)
		return ENOBUFS;
	// the backbone route of the destination names the port it leaves by
	struct rtb *t = rt_table_get(AF_VPLS, bbd->bd_rtb_id);
	// The route key is 10 bytes, the 80 bits given to rn_find: domain index, two zero bytes and
	// the destination MAC. Domain 5 gives 00 05 00 00 followed by the address.
	uint8_t k[10];
	be16enc(k, bbd->bd_index);
	be16enc(k + 2, 0);
	memcpy(k + 4, bda, 6);
	struct rtentry *rt = t && t->rtb_ops ? t->rtb_ops->rn_find(t, 80, k, 0, 0, 0, 0) : nullptr;
	const struct rnh_t *rnh = rt != nullptr ? rt->rt_nh.get() : nullptr;
	struct ifl_t *out = rnh != nullptr && rnh->rnh_iff != nullptr ? rnh->rnh_iff->iff_ifl : nullptr;
	// No route, or one without a usable port, drops the packet; nothing is flooded here.
	if (out == nullptr || out->ifl_dev == nullptr) {
		m_freem(m);
		return ENOENT;
	}
	m->m_pkthdr.fwdidx = out->ifl_index;
	return ether_output_frame(out, m);
}

// ---- diagnostics ----

namespace {

int sysctl_dump_stats(SYSCTL_HANDLER_ARGS)
{
	char buf[128];
	// Three 32-bit numbers and their labels need at most 88 characters, so the buffer cannot
	// overflow and n is the full length. The copy adds one byte for the terminating zero.
	int n = snprintf(buf, sizeof(buf), "\n total_ifbds    : %u\n explicit ifbds : %u\n implicit ifbds : %u\n",
	    ifbd_kern_stats.total, ifbd_kern_stats.explicit_n, ifbd_kern_stats.implicit_n);
	return SYSCTL_OUT(req, buf, (size_t)n + 1);
}

// The dump nodes: a daemon or an operator writes what to show (a bridge
// domain, a next hop, a unit or a device); the next read prints its
// bindings and forgets the selection.
constexpr size_t DUMP_TEXT = 16384;
constexpr size_t DUMP_NAME = 60;
// One selection per dump node, shared by all users of it: a second write before the read replaces
// the first.
uint16_t dump_bd_sel = VPLS_BD_NONE;
uint32_t dump_nh_sel;
char dump_ifl_sel[DUMP_NAME];
char dump_summary_sel[DUMP_NAME];

// len counts the text without its terminating zero and never goes above DUMP_TEXT - 1, so the
// reader can copy len + 1 bytes.
struct dump_text {
	char *buf;
	size_t len;
};

void put(struct dump_text *t, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void put(struct dump_text *t, const char *fmt, ...)
{
	if (t->len + 1 >= DUMP_TEXT)
		return;
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(t->buf + t->len, DUMP_TEXT - t->len, fmt, ap);
	va_end(ap);
	// vsnprintf returns the length it wanted, not what it wrote. At len 16380 a 10-character text
	// stores only 3 and a zero, so len is held at 16383; from then on the test at the top drops
	// all further text.
	if (n > 0)
		t->len = t->len + (size_t)n < DUMP_TEXT ? t->len + (size_t)n : DUMP_TEXT - 1;
}

uint32_t key_index(const ifbd_t *b)
{
	uint32_t v;
	memcpy(&v, b->ifbd_key.index, sizeof(v));
	return v;
}

// The first lines of a binding: what it binds (nl: the line breaks of the
// long form); false for a unit that is gone (the line says so).
bool dump_head(struct dump_text *t, const ifbd_t *b, bool nl)
{
	const char *br = nl ? "\n" : "";
	const uint32_t idx = key_index(b);
	// Next-hop bindings are handled before the unit lookup, because their index is not an
	// interface index.
	if (b->ifbd_key.kind == IFBD_KIND_NH) {
		put(t, "IFBD NH Index: %-5u IFBD BD Index: %-4d %s", (unsigned)idx, (int)be16dec(b->ifbd_key.bd_index), br);
		return true;
	}
	struct ifl_t *ifl = ifl_get_by_index(idx);
	if (ifl == nullptr) {
		put(t, "IFL does not exist for index: %u\n", (unsigned)idx);
		return false;
	}
	char name[IFD_NAMELEN + 16];
	snprintf(name, sizeof(name), "%s.%d", ifl->ifl_dev ? ifl->ifl_dev->ifd_name : "Unknown", (int)ifl->ifl_subunit);
	put(t, "IFBD IFL Name: %-9s %s", name, br);
	if (b->ifbd_key.kind == IFBD_KIND_ISID)
		put(t, "IFBD IFL Index: %-5u IFBD ISID: %-4d %s", (unsigned)idx, (int)be32dec(b->ifbd_key.isid), br);
	else
		put(t, "IFBD IFL Index: %-5u IFBD BD Index: %-4d %s", (unsigned)idx, (int)be16dec(b->ifbd_key.bd_index), br);
	return true;
}

// Returns 0 even when the unit is gone, so that one stale binding neither ends the walk nor gets
// logged as an error.
int dump_long(ifbd_t *b, void *arg)
{
	auto *t = static_cast<struct dump_text *>(arg);
	if (!dump_head(t, b, true))
		return 0;
	if (b->ifbd_key.kind == IFBD_KIND_ISID) {
		put(t, "IFBD PBBN BD Index: %u\nISID BDA: %02x:%02x:%02x:%02x:%02x:%02x\nMMRP TOKEN: %d\n",
		    (unsigned)b->ifbd_pbn_bd_index, b->ifbd_bda[0], b->ifbd_bda[1], b->ifbd_bda[2], b->ifbd_bda[3],
		    b->ifbd_bda[4], b->ifbd_bda[5], (int)b->ifbd_mmrp_token);
	} else {
		put(t, "IFBD BD Name: %s\nIFBD VLAN ID: %u\n", b->ifbd_bd ? b->ifbd_bd->bd_name : "NULL",
		    (unsigned)b->ifbd_vlan_id);
	}
	const bool own_stp = (b->ifbd_opt_present & 0x4) != 0;
	uint32_t stp = own_stp ? b->ifbd_stp_index : 0xffff;
	// An interface binding without its own STP index shows the family's, marked as inherited.
	if (!own_stp && b->ifbd_key.kind == IFBD_KIND_IF && b->ifbd_aux != nullptr)
		stp = b->ifbd_aux->viff_stp_index;
	put(t, "IFBD Type: %s\nIFBD Generation Index: %u\nIFBD Flags: %u\nIFBD STP Index: %u.%s\n",
	    (b->ifbd_kflags & IFBD_KF_IMPLICIT) ? "Implicit" : "Explicit", (unsigned)b->ifbd_gen,
	    (unsigned)vpls_get_ifbd_flags(b), (unsigned)stp, own_stp ? "" : "[INHERITED]");
	put(t, "IFBD BD PTR: 0x%p\nIFBD IFF/NH AUX PTR: 0x%p\nIFBD IFSTATE PTR: 0x%p\nIFBD Patricia Node: 0x%p\n\n",
	    (void *)b->ifbd_bd, (void *)b->ifbd_aux, b->ifbd_ifstate, (void *)&b->ifbd_node);
	return 0;
}

int dump_short(ifbd_t *b, void *arg)
{
	auto *t = static_cast<struct dump_text *>(arg);
	if (!dump_head(t, b, false))
		return 0;
	if (b->ifbd_key.kind == IFBD_KIND_ISID)
		put(t, " IFBD VLAN ID: %-5u \n", (unsigned)b->ifbd_vlan_id);
	else
		put(t, " IFBD VLAN ID: %-5u \nIFBD BD Name: %-13s\n", (unsigned)b->ifbd_vlan_id,
		    b->ifbd_bd ? b->ifbd_bd->bd_name : "NULL");
	return 0;
}

// "DEVICE.UNIT" or, with allow_dev, "DEVICE": the device and the unit (null
// for a whole device); false when neither exists.
bool name_to_units(const char *name, bool allow_dev, struct ifd_t **dev, struct ifl_t **unit)
{
	*dev = nullptr;
	*unit = nullptr;
	const size_t len = strnlen(name, DUMP_NAME);
	// The full name is tried as a device first, so a device with a dot in its own name is still
	// found when whole devices are allowed.
	if (allow_dev && (*dev = ifd_find(name, (uint32_t)len)) != nullptr)
		return true;
	// Splits at the last dot: "em0.5" gives device em0 and unit 5. A dot at either end, or
	// anything but digits up to the end as in "em0.5x", is refused.
	const char *dot = strrchr(name, '.');
	if (dot == nullptr || dot == name || dot[1] == 0)
		return false;
	char *end = nullptr;
	unsigned long u = strtoul(dot + 1, &end, 10);
	if (end == nullptr || *end != 0 || u > 0xffffffffu)
		return false;
	if ((*dev = ifd_find(name, (uint32_t)(dot - name))) == nullptr)
		return false;
	*unit = ifl_find(*dev, (uint32_t)u);
	return *unit != nullptr;
}

void dump_unit(struct ifl_t *ifl, int (*fn)(ifbd_t *, void *), struct dump_text *t)
{
	// A unit without a VPLS family just prints nothing: the walk returns an error for it, which is
	// ignored so that a device dump goes on to the next unit.
	if (ifl != nullptr)
		(void)vpls_ifbd_auxtree_walk(vpls_iff_aux_lookup(ifl->ifl_index), fn, t);
}

// The values travel as arg2 of the sysctl nodes below, which is how a single handler serves four
// nodes.
enum dump_kind { DUMP_BD, DUMP_NH, DUMP_IFL, DUMP_SUMMARY };

// What the selection shows: 0, or ENOENT for a next hop or unit that is gone.
int dump_fill(int kind, struct dump_text *t)
{
	switch (kind) {
	case DUMP_BD:
		(void)vpls_ifbd_bd_list_walk(dump_bd_sel, dump_long, t);
		return 0;
	case DUMP_NH: {
		auto *nh = static_cast<struct rnh_t *>(nhid_lookup_idx(dump_nh_sel));
		if (nh == nullptr)
			return ENOENT;
		(void)vpls_nhbd_auxtree_walk(nh, dump_long, t);
		return 0;
	}
	case DUMP_IFL: {
		struct ifd_t *d;
		struct ifl_t *l;
		if (!name_to_units(dump_ifl_sel, false, &d, &l))
			return ENOENT;
		dump_unit(l, dump_long, t);
		return 0;
	}
	default: {
		struct ifd_t *d;
		struct ifl_t *l;
		// Unlike the unit dump, an unknown name here gives an empty text and not an error.
		if (!name_to_units(dump_summary_sel, true, &d, &l))
			return 0;
		if (l != nullptr)
			dump_unit(l, dump_short, t);
		else
			for (struct ifl_t *u = ifl_findnext(d, nullptr); u != nullptr; u = ifl_findnext(d, u))
				dump_unit(u, dump_short, t);
		return 0;
	}
	}
}

void dump_reset(int kind)
{
	switch (kind) {
	case DUMP_BD: dump_bd_sel = VPLS_BD_NONE; break;
	case DUMP_NH: dump_nh_sel = 0; break;
	case DUMP_IFL: dump_ifl_sel[0] = 0; break;
	default: dump_summary_sel[0] = 0; break;
	}
}

int dump_select(int kind, const char *in)
{
	char *end = nullptr;
	switch (kind) {
	case DUMP_BD: {
		unsigned long v = strtoul(in, &end, 10);
		// Text without a number is refused, and so is a value too big for the index: 70000 would
		// otherwise be cut to 4464 and select another domain. Characters after the number, such as
		// a newline, are ignored.
		if (end == in || v > 0xffff)
			return EINVAL;
		dump_bd_sel = (uint16_t)v;
		return 0;
	}
	case DUMP_NH: {
		unsigned long v = strtoul(in, &end, 10);
		if (end == in || v > 0xffffffffu)
			return EINVAL;
		dump_nh_sel = (uint32_t)v;
		return 0;
	}
	default: {
		char *dst = kind == DUMP_IFL ? dump_ifl_sel : dump_summary_sel;
		strlcpy(dst, in, DUMP_NAME);
		return 0;
	}
	}
}

int sysctl_ifbd_dump(SYSCTL_HANDLER_ARGS)
{
	const int kind = arg2;
	// A write only stores the selection and returns. If a call both writes and reads, no dump is
	// produced by it.
	if (req->newptr != nullptr) {
		char in[DUMP_NAME] = {};
		// At most 59 bytes are copied into a zeroed 60-byte buffer, so the text is terminated even
		// if the writer sent no zero; longer input is cut.
		size_t len = req->newlen < sizeof(in) - 1 ? req->newlen : sizeof(in) - 1;
		if (int e = SYSCTL_IN(req, in, len))
			return e;
		return dump_select(kind, in);
	}
	struct dump_text t = { static_cast<char *>(malloc(DUMP_TEXT, M_TEMP, M_WAITOK | M_ZERO)), 0 };
	if (t.buf == nullptr)
		return ENOMEM;
	int error = dump_fill(kind, &t);
	if (error == 0 && SYSCTL_OUT(req, t.buf, t.len + 1) != 0)
		error = EINVAL;
	// A caller asking only for the size passes no output buffer. The selection is kept then, so
	// the read that follows still has something to show.
	if (req->oldptr != nullptr)
		dump_reset(kind);
	free(t.buf, M_TEMP);
	return error;
}

} // namespace

SYSCTL_NODE(_debug, OID_AUTO, ifbd, CTLFLAG_RW, nullptr, "interface-bridge-domain bindings");
SYSCTL_PROC(_debug_ifbd, OID_AUTO, dump_bd, CTLTYPE_STRING | CTLFLAG_RW, nullptr, DUMP_BD, sysctl_ifbd_dump, "A",
    "bindings of a bridge domain (write its index)");
SYSCTL_PROC(_debug_ifbd, OID_AUTO, dump_nh, CTLTYPE_STRING | CTLFLAG_RW, nullptr, DUMP_NH, sysctl_ifbd_dump, "A",
    "bindings of a next hop (write its index)");
SYSCTL_PROC(_debug_ifbd, OID_AUTO, dump_ifl, CTLTYPE_STRING | CTLFLAG_RW, nullptr, DUMP_IFL, sysctl_ifbd_dump, "A",
    "bindings of a unit (write its name)");
SYSCTL_PROC(_debug_ifbd, OID_AUTO, dump_ifl_summary, CTLTYPE_STRING | CTLFLAG_RW, nullptr, DUMP_SUMMARY,
    sysctl_ifbd_dump, "A", "bindings of a device or a unit, short (write its name)");
SYSCTL_PROC(_debug_ifbd, OID_AUTO, dump_stats, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0, sysctl_dump_stats, "A",
    "binding counts");
// Any non-zero value turns on the IFBD_DEBUG messages at run time.
SYSCTL_INT(_debug_ifbd, OID_AUTO, kernel_loglevel_debug, CTLFLAG_RW, &ifbd_kernel_loglevel_debug, 0,
    "binding debug logs");
