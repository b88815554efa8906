// The IPsec tunnel family: the inet family of an IPsec tunnel unit, its
// MTU under the unit's, its addresses and next hops, the output that hands
// a packet to the encryption-services engine with the rewrite naming its
// SA, and the SADB cookies of the SAs bound to it.
//
// The hosted board has no encryption-services engine: the device's engine
// is the kernel's own IPsec output here, which takes the SA the rewrite's
// cookie names, protects the packet in tunnel mode and routes it in the
// unit's table of outer addresses.
#include "sys/netinet/ipsec/if_ipsec.h"

#include "sys/net/if/if_family.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/net/tunnel/if_tunsubr.h"
#include "sys/netinet/in_dfw.h"
#include "sys/netinet/in_tunnel.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/ipsec/ipsec_output.h"
#include "sys/netinet/ipsec/ipsec_sadb.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

// The family, its state block and its SADB cookies are allocated with this type and have to be
// freed with it.
MALLOC_DECLARE(M_IFFAMILY);

namespace {

constexpr uint64_t IFF_F_DOWN = 0x8;
constexpr uint64_t IFF_F_MTU_SET = 0x800;
constexpr uint32_t IFL_DOWN_BITS = 0x3;
constexpr uint32_t IFD_DOWN_BITS = 0x0b;
constexpr uint16_t IFD_QUENCH = 0x200;
constexpr uint8_t RNH_BUNDLE = 18, RNH_DECRYPT = 8;
constexpr int IP_RAWOUTPUT = 0x2;   // keep the header the transform built

struct ipsec_ifl *unit_of(const struct iff_t *iff) { return iff != nullptr ? ipsec_unit(iff->iff_ifl) : nullptr; }

// The table of the packets carried inside the tunnel, while u->rtb routes the outer addresses. iff
// is read unchecked and must not be null.
struct rtb *table_of(const struct iff_t *iff) { return rt_table_get(AF_INET_FAMILY, iff->iff_rtbid); }

uint32_t dev_mtu(const struct ipsec_ifl *u) { return u->ifl.ifl_dev->ifd_media.ifm_mtu; }

// The unit MTU a family MTU of m asks for, and the check against the device.
int fam_mtu_fits(const struct ipsec_ifl *u, uint32_t m)
{
	// An m of 0 asks for the default and passes. With a device MTU of 9000, the largest m that
	// fits is 9000 - IPSEC_FAM_OVERHEAD.
	return m != 0 && dev_mtu(u) < m + IPSEC_FAM_OVERHEAD ? E2BIG : 0;
}

const struct in_tun_ops in_ipsec_ops = { in_ipsec_output, ipsec_nh_initial_type, false };

// A transform handed to the engine: here, the kernel's tunnel-mode output
// of the SA, routed in the table of the outer addresses.
int engine_send(struct ipsec_ifl *u, struct ipsec_sadb_entry *sa, struct mbuf *m)
{
	// sa is null when the rewrite's cookie names no usable SA; the lookup in in_ipsec_output
	// leaves that case to this test.
	if (sa == nullptr || sa->sadbe_mode != IPSEC_SADB_MODE_TUNNEL || u->rtb == nullptr) {
		m_freem(m);
		return ENETDOWN;
	}
	// an outer destination routed back into the tunnel would come here again
	if (u->reentry) {
		m_freem(m);
		return ELOOP;
	}
	// Taken before the transform, which adds headers and may replace m, so out_bytes counts the
	// bytes of the inner packet.
	const uint32_t len = (uint32_t)m->m_pkthdr.len;
	// Covers both calls below, as ip_output may route the outer packet to this same unit:
	// in_ipsec_output then gets back here, finds the flag set and returns ELOOP. Any new exit
	// before the flag is cleared would block the unit's output for good.
	u->reentry = 1;
	int e = ipsec4_output(&m, nullptr, sa, nullptr);
	if (e == 0 && m != nullptr)
		e = ip_output(m, u->rtb, nullptr, IP_RAWOUTPUT, nullptr);
	u->reentry = 0;
	if (e == 0) {
		u->out_bytes += len;
		u->out_pkts++;
	}
	return e;
}

// Carries the unit and the SA through the void pointer of ip_flush, so that the SA is looked up
// once for all fragments of a packet.
struct send_ctx {
	struct ipsec_ifl *u;
	struct ipsec_sadb_entry *sa;
};

int send_one(void *arg, struct mbuf *m)
{
	auto *c = static_cast<struct send_ctx *>(arg);
	return engine_send(c->u, c->sa, m);
}

// The selector of a next hop of the family: its own for the family's
// encrypt and decrypt next hops, else (addresses, labels) the encrypt
// rewrite while one is installed.
uint16_t selector_of(const struct ipsec_iff *f, const struct rnh_t *nh)
{
	// Next hops are told apart by address, not by type: nh is one of the family's own when it is
	// the common part of encrypt_nh or of a decrypt_nh slot.
	if (f->encrypt_nh != nullptr && nh == &f->encrypt_nh->common)
		return f->encrypt_nh->selector;
	for (const struct ipsec_nh *d : f->decrypt_nh)
		if (d != nullptr && nh == &d->common)
			return d->selector;
	return f->encrypt_nh != nullptr && f->encrypt_nh->selector == IPSEC_SEL_ENCRYPT ? IPSEC_SEL_ENCRYPT : IPSEC_SEL_NONE;
}

int rewrite_of(const struct ipsec_iff *f, uint16_t sel, const struct ipsec_nh *own, const uint8_t **out)
{
	// Returns the length of the rewrite and points *out at the stored bytes without copying them.
	// On a 0 *out is left alone, so callers set it to null first. The encrypt bit is tested first
	// and wins if several are set.
	const struct ipsec_nh *e = f->encrypt_nh;
	if (sel & IPSEC_SEL_ENCRYPT) {
		if (e == nullptr || e->rwlen == 0)
			return 0;
		*out = e->rewrite;
		// The length comes from byte 3 of the rewrite, 20 for a value of 5 and 16 otherwise; rwlen
		// just tells whether there is a rewrite.
		return e->rewrite[3] == 5 ? 20 : 16;
	}
	if ((sel & IPSEC_SEL_DECRYPT) && own != nullptr) {
		*out = own->rewrite;
		return 4;
	}
	if ((sel & IPSEC_SEL_PASS) && e != nullptr) {
		*out = e->rewrite;
		return 4;
	}
	return 0;
}

int in_ipsec_nhrequest(struct iff_t *iff, void *args, uint32_t)
{
	if (ipsec_fam(iff) == nullptr)
		return EINVAL;
	auto *a = static_cast<struct rt_iff_nhreq_args *>(args);
	// The tunnel helper makes the plain IP next hop first. Without a tag that is the answer; with
	// one, it becomes the base the label hook builds on.
	if (int e = in_tun_nhrequest(iff, args, &in_ipsec_ops); e != 0 || a->tag == nullptr)
		return e;
	// a label request rides on the family's one next hop
	struct rnh_t *ip = *a->out;
	*a->out = nullptr;
	// The out pointer has been cleared by now, so a refused label request does not hand the caller
	// the plain IP next hop.
	if (ipsec_tag_hooks.nhrequest == nullptr)
		return EOPNOTSUPP;
	return ipsec_tag_hooks.nhrequest(ip, a->tag, a->out);
}

int in_ipsec_nhresolve(struct iff_t *iff, void *args, uint32_t v)
{
	return ipsec_tag_hooks.nhresolve != nullptr ? ipsec_tag_hooks.nhresolve(iff, args, v) : EOPNOTSUPP;
}

int in_ipsec_ifarequest(struct iff_t *iff, void *varg, uint32_t op)
{
	// table_of reads iff, so it is called only once ipsec_fam has recognised the family; otherwise
	// the helper gets a null table.
	return in_tun_ifarequest(iff, ipsec_fam(iff) != nullptr ? table_of(iff) : nullptr, varg, op, &in_ipsec_ops);
}

int ipsec_nhfree(struct iff_t *, void *nhp, uint32_t)
{
	auto *nh = static_cast<struct rnh_t *>(nhp);
	// A label next hop goes back to the hook that deals with labels. Without that hook it is freed
	// like a plain one.
	if (rnh_has_valid_tag(nh) && ipsec_tag_hooks.nhfree != nullptr)
		ipsec_tag_hooks.nhfree(nh);
	else
		rnh_iff_nhfree(nh);
	return 0;
}

int ipsec_getrewrite(struct iff_t *iff, void *args, uint32_t kind)
{
	auto *a = static_cast<struct iff_rewrite_args *>(args);
	struct ipsec_iff *f = ipsec_fam(iff);
	// A 0 here means no rewrite and is not an error code, so a null argument or a foreign family
	// gives the same answer as a next hop without one.
	if (a == nullptr || a->nh == nullptr || f == nullptr)
		return 0;
	if (a->nh->rnh_type == 0 || a->nh->rnh_type == RNH_BUNDLE || (kind != 0 && kind != 2))
		return 0;
	const uint16_t sel = selector_of(f, a->nh);
	// The cast relies on common being the first member of ipsec_nh. selector_of gives
	// IPSEC_SEL_DECRYPT just for next hops embedded in an ipsec_nh, so own is valid whenever it is
	// set.
	const struct ipsec_nh *own = sel == IPSEC_SEL_DECRYPT ? reinterpret_cast<const struct ipsec_nh *>(a->nh) : nullptr;
	const uint8_t *s = nullptr;
	const int n = rewrite_of(f, sel, own, &s);
	// The full length is returned even when the copy is cut: with n 16 and cap 8, 8 bytes are
	// copied and 16 comes back. A null buf asks for the length alone.
	if (n > 0 && a->buf != nullptr && s != nullptr)
		memcpy(a->buf, s, (uint32_t)n < a->cap ? (uint32_t)n : a->cap);
	return n;
}

int in_ipsec_moutput(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct iffp_moutput_args *>(args);
	if (a == nullptr || a->m == nullptr)
		return EINVAL;
	struct ipsec_iff *f = ipsec_fam(iff);
	if (f == nullptr || f->encrypt_nh == nullptr) {
		m_freem(a->m);
		return ENETDOWN;
	}
	return in_ipsec_output(&f->encrypt_nh->common, a->m, 0);
}

int if_ipsec_ifchange(struct iff_t *iff, void *, uint32_t bits)
{
	struct ipsec_ifl *u = unit_of(iff);
	// 0x8000 is the bit ipsec_set_mtu passes when the unit's MTU has moved; other changes are
	// ignored.
	if (u == nullptr || !(bits & 0x8000))
		return 0;
	const uint32_t mtu = u->unit_mtu - IPSEC_FAM_OVERHEAD;
	if (mtu != iff->iff_mtu) {
		iff->iff_mtu = mtu;
		iff_change(iff);
	}
	return 0;
}

int fam_add(struct ipsec_ifl *u, const struct iff_req *r, const struct iffilter_rec *filters, struct iff_config_arg *arg)
{
	if (int e = fam_mtu_fits(u, r->mtu))
		return e;
	auto *f = static_cast<struct ipsec_iff *>(malloc(sizeof(struct ipsec_iff), M_IFFAMILY, M_NOWAIT | M_ZERO));
	if (f == nullptr)
		return ENOMEM;
	struct iff_t *iff = &f->iff;
	iff->iff_procs = &ipsec_iffprocs;
	iff->iff_flags = iff_flags_settable(r->iff_flags);
	iff->iff_af = AF_INET_FAMILY;
	iff->iff_rtbid = r->rtbid;
	int changed = 0;
	// From here on a failure has to undo what came before it: the filter record, then also the
	// state block, and the family itself last.
	if (int e = iff_copy_filter_rec(iff, filters, &changed)) {
		free(f, M_IFFAMILY);
		return e;
	}
	f->state = static_cast<struct ipsec_fam_state *>(malloc(sizeof(struct ipsec_fam_state), M_IFFAMILY, M_NOWAIT | M_ZERO));
	if (f->state == nullptr) {
		iff_free_filter(iff);
		free(f, M_IFFAMILY);
		return ENOMEM;
	}
	f->state->b0 = 64;
	f->state->b8 = 1;
	f->tun.iftun_ifl = &u->ifl;
	f->tun.iftun_notify = ipsec_rtchange;
	// in_ipsec_set_family_mtu compares with iff_mtu, so the field needs a value first. Its result
	// is dropped, as the family is not attached yet and nobody has to be told.
	iff->iff_mtu = IFTUN_NO_MTU;
	(void)in_ipsec_set_family_mtu(u, iff, r->mtu);
	// Attaching comes last, so the unit's family list does not show a family without its state,
	// filters or MTU.
	if (int e = iff_attach(&u->ifl, iff)) {
		free(f->state, M_IFFAMILY);
		iff_free_filter(iff);
		free(f, M_IFFAMILY);
		return e;
	}
	arg->result = iff;
	return 0;
}

int fam_change(struct ipsec_ifl *u, struct ipsec_iff *f, const struct iff_req *r, const struct iffilter_rec *filters,
    struct iff_config_arg *arg)
{
	struct iff_t *iff = &f->iff;
	// Checked before the flags are written, so an MTU that is too large leaves the family as it
	// was.
	if (r->iff_flags & IFF_F_MTU_SET)
		if (int e = fam_mtu_fits(u, r->mtu))
			return e;
	const uint64_t old = iff->iff_flags;
	// The request supplies the settable bits, and the bits that iff_flags_kept picks survive from
	// the old value.
	iff->iff_flags = iff_flags_settable(r->iff_flags) | iff_flags_kept(iff->iff_flags);
	int changed = 0;
	if (int e = iff_copy_filter_rec(iff, filters, &changed))
		return e;
	int mtu_changed = 0;
	if (iff->iff_flags & IFF_F_MTU_SET)
		mtu_changed = in_ipsec_set_family_mtu(u, iff, r->mtu);
	// The exclusive or picks out a change of the down bit: old 0x8 and new 0 give 0x8, and the
	// destinations are retyped; 0x8 in both gives 0.
	if ((old ^ iff->iff_flags) & IFF_F_DOWN)
		in_tun_retype_dests(iff, table_of(iff));
	// Changes of flags, filters and MTU are gathered into a single notification.
	if (old != iff->iff_flags || changed || mtu_changed)
		iff_change(iff);
	arg->result = iff;
	return 0;
}

// The family goes: its SAs are told and let go of it, then its next hops.
int fam_delete(struct ipsec_iff *f)
{
	struct iff_t *iff = &f->iff;
	while (struct ipsec_sadb_cookie *c = f->cookies) {
		if (!c->is_encrypt && ipsec_es_hooks.remove_channel != nullptr)
			ipsec_es_hooks.remove_channel(iff->iff_ifl, c->cookie, 0);
		// The cookie is unlinked before the SA is told. The SA is found by index, which may by now
		// be free or belong to another SA, so sadbe_iff must still name this family before
		// anything in it is changed.
		f->cookies = c->next;
		if (struct ipsec_sadb_entry *sa = ipsec_sadb_by_index(c->sa_index); sa != nullptr && sa->sadbe_iff == iff) {
			// sadb_change and the hook run while the SA still carries its cookie and family;
			// clearing the two fields earlier would take from them what names the binding.
			sadb_change(sa, 1);
			if (ipsec_es_hooks.remove_cookie != nullptr)
				(void)ipsec_es_hooks.remove_cookie(sa);
			sa->sadbe_cookie = IPSEC_COOKIE_NONE;
			sa->sadbe_iff = nullptr;
		}
		free(c, M_IFFAMILY);
	}
	(void)ipsec_encrypt_nh_op(nullptr, f, IPSEC_COOKIE_NONE, 3);
	(void)ipsec_decrypt_nh_op(nullptr, f, IPSEC_COOKIE_NONE, 3);
	// The next hops go while the family is still attached and its state still exists. Detaching
	// follows, and the memory is freed last because each step before it uses iff.
	if (ipsec_tag_hooks.nhdelete != nullptr)
		ipsec_tag_hooks.nhdelete(iff);
	rnh_iff_own_nh_release(iff);
	free(f->state, M_IFFAMILY);
	f->state = nullptr;
	iff_remove(iff);
	iff_detach(iff);
	iff_free_filter(iff);
	free(f, M_IFFAMILY);
	return 0;
}

} // namespace

// Starts out all null. Users test a pointer before calling it, and without hooks label requests
// and resolves end in EOPNOTSUPP while plain IP next hops work on.
struct ipsec_tag_hooks_t ipsec_tag_hooks;

// constinit makes the compiler refuse the table unless it is built at compile time, so it is
// complete before any run-time initialisation.
constinit const struct iff_procs_t ipsec_iffprocs = iff_procs_make(0, {
	{ IFFP_NHRESOLVE, in_ipsec_nhresolve }, { IFFP_NHREQUEST, in_ipsec_nhrequest }, { IFFP_MOUTPUT, in_ipsec_moutput },
	{ IFFP_IFAREQUEST, in_ipsec_ifarequest }, { IFFP_NHFREE, ipsec_nhfree },
	{ IFFP_GETREWRITE, ipsec_getrewrite }, { IFFP_IFCHANGE, if_ipsec_ifchange },
});

int in_ipsec_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg)
{
	auto *arg = static_cast<struct iff_config_arg *>(varg);
	struct ipsec_ifl *u = ipsec_unit(ifl);
	// A non-null r implies a non-null arg, which is why fam_add and fam_change can write
	// arg->result without a test. Deletion works without a request.
	const struct iff_req *r = arg != nullptr ? arg->freq : nullptr;
	const auto *filters = arg != nullptr ? static_cast<const struct iffilter_rec *>(arg->arg) : nullptr;
	if (u == nullptr)
		return EINVAL;
	if ((op == IFR_ADD || op == IFR_CHANGE) && r != nullptr) {
		if (r->af != AF_INET_FAMILY)
			return EPROTONOSUPPORT;
		// 0 is let through because it asks for the default; values from 1 up to just under the
		// minimum are refused.
		if (r->mtu >= 1 && r->mtu < IPSEC_FAM_MTU_MIN)
			return EINVAL;
	}
	switch (op) {
	case IFR_ADD:
		return r != nullptr ? fam_add(u, r, filters, arg) : EINVAL;
	case IFR_CHANGE: {
		struct ipsec_iff *f = ipsec_fam(iff);
		return f != nullptr && r != nullptr ? fam_change(u, f, r, filters, arg) : EINVAL;
	}
	case IFR_DELETE: {
		struct ipsec_iff *f = ipsec_fam(iff);
		return f != nullptr ? fam_delete(f) : EINVAL;
	}
	default:
		return EOPNOTSUPP;
	}
}

int in_ipsec_set_family_mtu(struct ipsec_ifl *u, struct iff_t *iff, uint32_t m)
{
	// Up to 3800, m is the family's MTU and the overhead is added; above that it is taken as the
	// unit's own. So 1400 asks for 1400 + IPSEC_FAM_OVERHEAD, while 4000 asks for 4000 and leaves
	// the family 4000 - IPSEC_FAM_OVERHEAD.
	const uint32_t want = m == 0 ? IPSEC_MTU_DEFAULT : m <= 3800 ? m + IPSEC_FAM_OVERHEAD : m;
	(void)ipsec_set_mtu(u, iff, want, true);
	// Computed back from the unit, since the path MTU or the lower limit may have overruled the
	// wish. The 1 tells fam_change to announce the new value; skip kept ipsec_set_mtu from doing
	// so.
	const uint32_t mtu = u->unit_mtu - IPSEC_FAM_OVERHEAD;
	if (mtu == iff->iff_mtu)
		return 0;
	iff->iff_mtu = mtu;
	return 1;
}

uint32_t ipsec_set_mtu(struct ipsec_ifl *u, struct iff_t *skip, uint32_t c, bool notify)
{
	// A c of 0 keeps the configured value and just works the minimum out again, for use after
	// path_mtu has changed. With cfg_mtu 1500 and path_mtu 1400 the unit gets 1400, and returns to
	// 1500 once the path allows it.
	if (c != 0)
		u->cfg_mtu = c < IPSEC_MTU_MIN ? IPSEC_MTU_MIN : c;
	const uint32_t old = u->unit_mtu;
	u->unit_mtu = u->cfg_mtu < u->path_mtu ? u->cfg_mtu : u->path_mtu;
	uint32_t res = 0;
	if (u->unit_mtu != old) {
		if (skip != nullptr)
			ifl_change(&u->ifl, 0x8);
		res = 8;
	}
	// The walk runs even if the unit's MTU stayed the same, and picks up families that are out of
	// step with it. With notify they go through their change handler, which announces the new MTU;
	// without it the field is written silently.
	for (struct iff_t *f = u->ifl.ifl_family; f != nullptr; f = f->iff_next) {
		iff_proc_t ch = iffp_slot(f, IFFP_IFCHANGE);
		if (f == skip || ch == nullptr || f->iff_mtu == u->unit_mtu - IPSEC_FAM_OVERHEAD)
			continue;
		if (notify) {
			struct iffp_ifchange_args a = { 0 };
			ch(f, &a, 0x8000);
		} else {
			f->iff_mtu = u->unit_mtu - IPSEC_FAM_OVERHEAD;
		}
	}
	return res;
}

// Takes over m on every path, errors included. The checks go from the next hop to the device and
// unit, then forwarding and the output features; only after those is the SA looked up and the
// packet split and sent.
int in_ipsec_output(struct rnh_t *nh, void *vm, int flags)
{
	auto *m = static_cast<struct mbuf *>(vm);
	struct ipsec_iff *f = nh != nullptr ? ipsec_fam(nh->rnh_iff) : nullptr;
	struct ipsec_ifl *u = f != nullptr ? unit_of(&f->iff) : nullptr;
	if (u == nullptr) {
		// a decapsulation next hop: the engines' alone
		m_freem(m);
		return ENETDOWN;
	}
	struct ifd_t *dev = u->ifl.ifl_dev;
	if (dev->ifd_devflags & IFD_QUENCH) {
		m_freem(m);
		return ENOBUFS;
	}
	if ((dev->ifd_flags & IFD_DOWN_BITS) || (u->ifl.ifl_flags & IFL_DOWN_BITS)) {
		m_freem(m);
		return ENETDOWN;
	}
	if (nh->rnh_type == RNH_BUNDLE) {
		m_freem(m);
		return EINVAL;
	}
	if ((flags & RNH_OUT_FORWARD) && ip_forward(nh, m) == 0)
		return 0;
	uint8_t consumed = 0;
	// A feature can take the packet without an error; e is then 0 and the caller sees success,
	// though nothing is sent from here.
	if (int e = ip_output_features(&f->iff, m, flags & 0xff, &consumed); e != 0 || consumed)
		return e;
	const uint16_t sel = selector_of(f, nh);
	const uint8_t *rw = nullptr;
	const int n = rewrite_of(f, sel, sel == IPSEC_SEL_DECRYPT ? reinterpret_cast<struct ipsec_nh *>(nh) : nullptr, &rw);
	if (n == 0 || rw == nullptr || !(sel & IPSEC_SEL_ENCRYPT)) {
		m_freem(m);
		return ENETDOWN;
	}
	// The first two bytes of the rewrite are the SA's cookie in network order: 0x00 0x2a names
	// cookie 42.
	struct send_ctx ctx = { u, ipsec_get_sadb_entry_from_iff(&f->iff, be16dec(rw), 1) };
	// The size tested is that of the inner packet, so fragments are made before encryption and
	// each is protected as a packet of its own.
	if ((uint32_t)m->m_pkthdr.len <= f->iff.iff_mtu)
		return engine_send(u, ctx.sa, m);
	struct mbuf *list = nullptr;
	if (int e = ip_fragment(m, 0, f->iff.iff_mtu, 0, nullptr, &list))
		return e;
	return ip_flush(list, 0, send_one, &ctx);
}

int ipsec_getrewrite_of(const struct ipsec_nh *nh, int kind, const uint8_t **out)
{
	// The null buffer makes this a query for the length. *out then points into the next hop's own
	// storage, so it is good only as long as that next hop lives.
	struct iff_rewrite_args a = { &nh->common, nullptr, 0 };
	const int n = ipsec_getrewrite(nh->common.rnh_iff, &a, (uint32_t)kind);
	if (n > 0 && out != nullptr) {
		struct ipsec_iff *f = ipsec_fam(nh->common.rnh_iff);
		const uint16_t sel = selector_of(f, &nh->common);
		(void)rewrite_of(f, sel, nh, out);
	}
	return n;
}

// ---- SADB cookies

int ipsec_if_set_sadb_cookie(struct iff_t *iff, const struct ipsec_sadb_entry *sa, uint8_t is_encrypt)
{
	struct ipsec_iff *f = ipsec_fam(iff);
	if (f == nullptr || sa == nullptr)
		return EINVAL;
	auto *c = static_cast<struct ipsec_sadb_cookie *>(malloc(sizeof(struct ipsec_sadb_cookie), M_IFFAMILY, M_NOWAIT | M_ZERO));
	if (c == nullptr)
		return ENOMEM;
	c->dst = sa->sadbe_dst;
	c->spi = sa->sadbe_spi;
	c->cookie = sa->sadbe_cookie;
	// The index is stored, not a pointer to the SA, so a cookie that outlives its SA leads to a
	// failed lookup and not to freed memory.
	c->sa_index = sa->sadbe_index;
	c->proto = sa->sadbe_proto;
	c->is_encrypt = is_encrypt;
	struct ipsec_sadb_cookie **at = &f->cookies;
	// Keeps the list in ascending order, equal cookies behind the older ones: 4 goes into 2, 3, 6
	// between 3 and 6. ipsec_if_get_sadb_cookie_mate depends on this order to find pairs side by
	// side.
	while (*at != nullptr && (*at)->cookie <= c->cookie)
		at = &(*at)->next;
	c->next = *at;
	*at = c;
	return 0;
}

int ipsec_if_delete_sadb_cookie(struct iff_t *iff, const struct ipsec_sadb_entry *sa, uint8_t is_encrypt)
{
	struct ipsec_iff *f = ipsec_fam(iff);
	if (f == nullptr || sa == nullptr)
		return 0;
	for (struct ipsec_sadb_cookie **at = &f->cookies; *at != nullptr; at = &(*at)->next) {
		struct ipsec_sadb_cookie *c = *at;
		// The cookie alone is the key, so this has to be called while the SA still holds the value
		// it was bound with. A cookie that is not found counts as deleted.
		if (c->cookie != sa->sadbe_cookie)
			continue;
		if (c->is_encrypt != is_encrypt)
			panic("Assertion %s (file %s, line %d) failed!", "is_encrypt == cookie->is_encrypt",
			    "sys/netinet/if_ipsec", __LINE__);
		*at = c->next;
		free(c, M_IFFAMILY);
		return 0;
	}
	return 0;
}

uint16_t ipsec_if_get_sadb_cookie_id(struct iff_t *iff, const struct ipsec_sadb_entry *sa, uint8_t is_encrypt)
{
	struct ipsec_iff *f = ipsec_fam(iff);
	for (struct ipsec_sadb_cookie *c = f != nullptr && sa != nullptr ? f->cookies : nullptr; c != nullptr; c = c->next)
		if (c->is_encrypt == is_encrypt && c->spi == sa->sadbe_spi && c->proto == sa->sadbe_proto &&
		    c->sa_index == sa->sadbe_index)
			return c->cookie;
	return IPSEC_COOKIE_NONE;
}

int ipsec_if_get_sadb_cookie_mate(struct iff_t *iff, uint8_t is_encrypt, uint16_t *out)
{
	struct ipsec_iff *f = ipsec_fam(iff);
	struct ipsec_sadb_cookie *c = f != nullptr ? f->cookies : nullptr;
	while (c != nullptr) {
		// Cookies 2n and 2n+1 form a pair, as 6 >> 1 and 7 >> 1 are both 3, and a complete pair is
		// skipped whole. For a new encrypt SA and the list 2, 3, 7, with 7 a decrypt cookie, the
		// answer is 7. *out is not written when 0 is returned.
		if (c->next != nullptr && (c->cookie >> 1) == (c->next->cookie >> 1)) {
			c = c->next->next;
			continue;
		}
		// a new decrypt SA pairs with an even cookie, a new encrypt SA with an odd one
		if (c->is_encrypt != is_encrypt && ((c->cookie & 1) == (is_encrypt ? 1 : 0))) {
			*out = c->cookie;
			return 1;
		}
		c = c->next;
	}
	return 0;
}

struct ipsec_sadb_entry *ipsec_get_sadb_entry_from_iff(struct iff_t *iff, uint16_t cookie, uint8_t is_encrypt)
{
	struct ipsec_iff *f = ipsec_fam(iff);
	for (struct ipsec_sadb_cookie *c = f != nullptr ? f->cookies : nullptr; c != nullptr; c = c->next) {
		if (c->cookie != cookie)
			continue;
		if (c->is_encrypt != is_encrypt)
			panic("Assertion %s (file %s, line %d) failed!", "is_encrypt == cookie->is_encrypt",
			    "sys/netinet/if_ipsec", __LINE__);
		struct ipsec_sadb_entry *sa = ipsec_sadb_by_index(c->sa_index);
		// The direction is checked on the SA itself as well: decryption needs an inbound one,
		// encryption accepts any other direction. If it does not fit or the index is empty, the
		// search goes on.
		if (sa != nullptr && (is_encrypt ? sa->sadbe_dir != IPSEC_SADB_DIR_IN : sa->sadbe_dir == IPSEC_SADB_DIR_IN))
			return sa;
	}
	return nullptr;
}

void ipsec_get_sa_index_from_iff(struct iff_t *iff, uint16_t *encrypt, uint16_t *decrypt)
{
	*encrypt = *decrypt = IPSEC_COOKIE_NONE;
	struct ipsec_iff *f = ipsec_fam(iff);
	if (f == nullptr)
		return;
	// Two bytes are needed to read a cookie. Without them the output keeps IPSEC_COOKIE_NONE, set
	// above, so callers may use both values untested. For decryption slot 0 alone is read.
	if (f->encrypt_nh != nullptr && f->encrypt_nh->rwlen >= 2)
		*encrypt = be16dec(f->encrypt_nh->rewrite);
	if (f->decrypt_nh[0] != nullptr && f->decrypt_nh[0]->rwlen >= 2)
		*decrypt = be16dec(f->decrypt_nh[0]->rewrite);
}

struct if_tunnel_data *ipsec_get_tunnel_from_iff(struct iff_t *iff)
{
	struct ipsec_iff *f = ipsec_fam(iff);
	return f != nullptr ? &f->tun : nullptr;
}

uint32_t ipsec_get_seq_no_snapshot(struct ipsec_ifl *u, uint32_t ifl_index)
{
	if (u == nullptr)
		u = ipsec_unit(ifl_get_by_index(ifl_index));
	return u != nullptr ? u->seq_snapshot : 0;
}

void ipsec_update_iff_sa_info(struct ifl_t *ifl, const struct ipsec_sa_counts *st, uint16_t encrypt,
    uint16_t decrypt, int kind)
{
	if (ifl == nullptr)
		return;
	for (struct iff_t *iff = ifl->ifl_family; iff != nullptr; iff = iff->iff_next) {
		struct ipsec_iff *f = ipsec_fam(iff);
		if (f == nullptr || iff->iff_af != AF_INET || f->state == nullptr)
			continue;
		if (kind == IPSEC_SA_INFO_CLEAR) {
			// Clearing leaves c48 as it is and notes its present value in c52, so the difference
			// of the two is what has come since.
			f->state->c52 = f->state->c48;
			continue;
		}
		if ((kind != IPSEC_SA_INFO_STORE && kind != IPSEC_SA_INFO_STORE_RELAYED) || st == nullptr)
			continue;
		uint16_t enc = IPSEC_COOKIE_NONE, dec = IPSEC_COOKIE_NONE;
		ipsec_get_sa_index_from_iff(iff, &enc, &dec);
		// The two directions are matched separately, so an update may reach a family through one
		// cookie while the other has already changed.
		if (enc == encrypt)
			f->state->c60 = st->xmt_num;
		if (dec == decrypt) {
			f->state->c56 = st->rcv_num;
			f->state->c48 = st->fail_cnt;
		}
	}
}

struct ipsec_ifl *ipsec_backup_unit(struct ipsec_ifl *u)
{
	const struct ipsec_ifd *d = u != nullptr ? ipsec_ifd_of(u->ifl.ifl_dev) : nullptr;
	if (d == nullptr || d->backup_name_len == 0)
		return nullptr;
	struct ifd_t *b = ifd_find(d->backup_name, d->backup_name_len);
	// The backup is the unit with the same subunit number on the other device. A device that names
	// itself has no backup.
	return b != nullptr && b != u->ifl.ifl_dev ? ipsec_unit(ifl_find(b, u->ifl.ifl_subunit)) : nullptr;
}

void ipsec_set_backup_name(const char *ifd_name, uint16_t ifd_len, const char *bkp, uint16_t bkp_len)
{
	if (ifd_name == nullptr || ifd_len == 0 || bkp == nullptr || bkp_len == 0)
		return;
	struct ipsec_ifd *d = ipsec_ifd_of(ifd_find(ifd_name, ifd_len));
	if (d == nullptr)
		return;
	// One byte is kept back for the terminating zero: in a 16-byte field a 20-character name is
	// cut to 15. The field is cleared before the copy so that no tail of a longer old name
	// remains.
	const uint16_t n = bkp_len < sizeof(d->backup_name) ? bkp_len : (uint16_t)(sizeof(d->backup_name) - 1);
	log(LOG_DEBUG, "%s: Updating backup IFD name: %.*s\n", "ipsec_sadb_fill_entry", (int)n, bkp);
	memset(d->backup_name, 0, sizeof(d->backup_name));
	memcpy(d->backup_name, bkp, n);
	d->backup_name_len = n;
}

void es_ipsec_ctlinput(int cmd, struct sockaddr *sa, void *arg)
{
	if (cmd != PRC_MSGSIZE || sa == nullptr || sa->sa_family != AF_INET || arg == nullptr)
		return;
	const auto *p = static_cast<const struct icmp_ctlparam *>(arg);
	const struct ip *q = p->ic_ip;
	if (q == nullptr)
		return;
	struct rtb *rtb = p->ic_rtb != nullptr ? p->ic_rtb : rt_table_get(AF_INET_FAMILY, 0);
	if (rtb == nullptr || rtb->rtb_ops == nullptr || rtb->rtb_ops->rn_find == nullptr)
		return;
	const auto *dst = reinterpret_cast<const struct sockaddr_in *>(sa);
	uint8_t key[4];
	memcpy(key, &dst->sin_addr, 4);
	struct rtentry *rt = rtb->rtb_ops->rn_find(rtb, 32, key, RTT_CLONE, 0, IFTUN_KIND_DEST, 0);
	if (rt == nullptr || rt->rt_nh == nullptr || rt->rt_nh->rnh_type == RNH_DECRYPT)
		return;
	// The change callback identifies the qualifier as a tunnel destination; without this test the
	// cast below could read some other kind of route data.
	if (rt->rt_qual == nullptr || rt->rt_qual->rq_change != if_tunnel_rtchange)
		return;
	auto *d = reinterpret_cast<struct if_tunnel_dest *>(rt->rt_qual.get());
	// The family whose bundle hangs on the destination: its SA must be the
	// one the quoted packet went through.
	struct ipsec_iff *f = nullptr;
	for (struct if_tunnel_data *t = d->iftd_head; t != nullptr && f == nullptr; t = t->iftun_next) {
		struct ipsec_ifl *u = ipsec_unit(t->iftun_ifl);
		// Just the first family of the unit is looked at, so comparing the address of its tun with
		// t makes sure that it is the one linked to this destination.
		struct ipsec_iff *c = u != nullptr ? ipsec_fam(u->ifl.ifl_family) : nullptr;
		if (c != nullptr && &c->tun == t && c->bundle_nh != nullptr)
			f = c;
	}
	if (f == nullptr)
		return;
	uint16_t enc, dec;
	ipsec_get_sa_index_from_iff(&f->iff, &enc, &dec);
	struct ipsec_sadb_entry *se = enc != IPSEC_COOKIE_NONE ? ipsec_get_sadb_entry_from_iff(&f->iff, enc, 1) : nullptr;
	if (se == nullptr) {
		log(LOG_DEBUG, "CRYPTO: %s: No SA configured\n", "es_ipsec_ctlinput");
		return;
	}
	// The quote holds the header and 8 bytes behind it: the SPI is there
	// for ESP (bytes 0-3) and AH (bytes 4-7).
	const uint8_t *inner = reinterpret_cast<const uint8_t *>(q) + ip_hl_bytes(q);
	const uint8_t *spi = q->ip_p == IPPROTO_AH ? inner + 4 : inner;
	if (q->ip_p != se->sadbe_proto || (q->ip_p != IPPROTO_AH && q->ip_p != IPPROTO_ESP) ||
	    memcmp(spi, &se->sadbe_spi, 4) != 0)
		return;
	// The SA keeps the 8-byte address part it was given, the report a whole
	// socket address: the addresses are what must agree.
	if (se->sadbe_dst.sin_len < 8 || memcmp(&se->sadbe_dst.sin_addr, &dst->sin_addr, 4) != 0)
		return;
	uint32_t mtu = p->ic_nextmtu;
	// A router that reports no next-hop MTU leaves 0 here. The next smaller common MTU below the
	// known one is taken instead, starting from 65535 when none is known.
	if (mtu == 0)
		mtu = (uint32_t)ip_next_mtu((int)(d->iftd_mtu == IFTUN_NO_MTU ? 65535 : d->iftd_mtu), 0);
	char a[16];
	const uint32_t v = be32dec(key);
	snprintf(a, sizeof(a), "%u.%u.%u.%u", v >> 24, (v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff);
	log(LOG_NOTICE, "MTU for %s reduced to %d\n", a, (int)mtu);
	if_tunnel_pmtu(rt, mtu);
}
