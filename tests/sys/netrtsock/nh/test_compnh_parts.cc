// The parts a composite keeps besides its members: token lists (with the
// dummy token hooks as the platform), make-before-break lists, the
// protected-engine list, the pending list, and the release of a change's
// old parts.
#include "sys/net/if/if.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/netrtsock/nh/rtsock_nhc.h"
#include "sys/net/composite/rnh_mc_comp.h"
#include "sys/net/composite/rnh_comp_delayed.h"
#include "sys/net/composite/rnh_comp_pending.h"
#include "sys/net/composite/rnh_comp_token.h"
#include "sys/net/nexthop/rnh_fmbb.h"
#include "sys/net/nexthop/rnh_indr.h"
#include "sys/sys/endian.h"
#include "sys/sys/eventhandler.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/errno.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "tests/ktest.h"
#include "tests/sys/netrtsock/kt_compnh.h"

using namespace ktcomp;

namespace {

// The dummy hooks as a platform in pair mode with member tokens.
struct dummy_platform {
	dummy_platform()
	{
		const struct rnh_comp_token_ops ops = {TOKMODE_PAIR | TOKMODE_POINTER, dummy_token_alloc, dummy_token_free,
			dummy_derived_token_alloc, dummy_derived_token_free};
		rnh_comp_token_ops_register(&ops);
	}
	~dummy_platform() { rnh_comp_token_ops_register(nullptr); }
};

struct words {
	uint32_t n = 0;
	uint32_t w[DUMMY_TOKENS_MAX + 16];
	bool operator==(const words &o) const { return n == o.n && memcmp(w, o.w, 4 * n) == 0; }
	bool empty() const { return n == 0; }
};
template <typename... T> words v(T... x)
{
	words r;
	((r.w[r.n++] = (uint32_t)x), ...);
	return r;
}

// The tokens of a forwarding next hop's dummy list, in order.
words dummy_tokens(uint32_t index)
{
	words r;
	const struct rnh_token_list *l = nh_at(index)->rnh_token_list;
	for (uint32_t i = 0; l != nullptr && i < l->token_len / 4 && i < DUMMY_TOKENS_MAX; i++)
		r.w[r.n++] = be32dec(&l->tokens[i]);
	return r;
}

constexpr uint8_t GW3[8] = {8, 2, 0, 0, 10, 0, 0, 3};

// Members whose device has a port: each is a forwarding next hop with a
// token list of its own.
fixture token_setup()
{
	fixture f = setup();
	ifl_get_by_index(f.ifl)->ifl_dev->ifd_media.ifm_porttype = 1;
	dummy_token_init(nh_at(f.a), 4, f.a);
	dummy_token_init(nh_at(f.b), 4, f.b);
	return f;
}

void token_teardown(const fixture &f)
{
	dummy_token_destroy(nh_at(f.a));
	dummy_token_destroy(nh_at(f.b));
	soclose(f.so);
}

uint32_t add_comp(const fixture &f, const uint32_t *ids, uint32_t n)
{
	comp_req *r = req_new(RTM_ADD);
	unit(r, f.ifl);
	func(r, NHC_FUNC_PLATFORM1);
	members(r, ids, n);
	if (send(f.so, r) != 0)
		return 0;
	return last_composite();
}

int change_comp(const fixture &f, uint32_t x, const uint32_t *ids, uint32_t n)
{
	comp_req *r = req_new(RTM_CHANGE, x);
	func(r, NHC_FUNC_PLATFORM1);
	if (ids != nullptr)
		members(r, ids, n);
	return send(f.so, r);
}

const struct comp_token_list *tokens_of(uint32_t x) { return rnh_comp_get_variable_loc_start(nh_at(x))->rnh_comp_token_list; }

} // namespace

// Each forwarding next hop the members reach gets one token in the
// composite; a change keeps the tokens of what stays and releases those of
// what left; the delete releases the rest.
KTEST(CompNhTokens, TokensFollowTheForwardingNextHops)
{
	dummy_platform p;
	fixture f = token_setup();
	uint32_t ab[] = {f.a, f.b}, b_only[] = {f.b}, aa[] = {f.a, f.a};
	uint32_t x = add_comp(f, ab, 2);
	KT_ASSERT_TRUE(x != 0);
	const struct comp_token_list *l = tokens_of(x);
	KT_ASSERT_TRUE(l != nullptr);
	KT_EXPECT_EQ(l->count, 2u);
	KT_EXPECT_EQ(ctl_entries(l)[0].fwdnh_idx, f.a);
	KT_EXPECT_EQ(ctl_entries(l)[0].tok_idx, x);
	KT_EXPECT_EQ(ctl_entries(l)[1].fwdnh_idx, f.b);
	KT_EXPECT_TRUE(dummy_tokens(f.a) == v(f.a, x));
	KT_EXPECT_TRUE(dummy_tokens(f.b) == v(f.b, x));

	// The engines get the tokens only when the platform's mode says so:
	// the body then ends in {12, 20: reserved, count, (a, x), (b, x)}.
	uint32_t without = 0, with = 0;
	KT_ASSERT_EQ(rnh_comp_prep_ipc(RNH_OP_ADD, nh_at(x), nullptr, &without), 0);
	rnh_comp_token_hooks.mode |= TOKMODE_ENGINE_LIST;
	KT_ASSERT_EQ(rnh_comp_prep_ipc(RNH_OP_ADD, nh_at(x), nullptr, &with), 0);
	KT_ASSERT_EQ(with, without + 24);
	static uint8_t body[256];
	KT_ASSERT_TRUE(with <= sizeof(body));
	KT_ASSERT_EQ(rnh_comp_prep_ipc(RNH_OP_ADD, nh_at(x), body, &with), 0);
	uint8_t want_tlv[24] = {12, 0, 20, 0, 0, 0, 2, 0};
	le32enc(want_tlv + 8, f.a), le32enc(want_tlv + 12, x), le32enc(want_tlv + 16, f.b), le32enc(want_tlv + 20, x);
	KT_EXPECT_EQ(memcmp(body + without, want_tlv, 24), 0);
	rnh_comp_token_hooks.mode &= (uint8_t)~TOKMODE_ENGINE_LIST;

	// Fewer forwarding next hops: b keeps its token, a's goes once every
	// client has seen the change.
	KT_ASSERT_EQ(change_comp(f, x, b_only, 1), 0);
	l = tokens_of(x);
	KT_ASSERT_TRUE(l != nullptr);
	KT_EXPECT_EQ(l->count, 1u);
	KT_EXPECT_EQ(ctl_entries(l)[0].fwdnh_idx, f.b);
	KT_EXPECT_TRUE(dummy_tokens(f.a) == v(f.a));
	KT_EXPECT_TRUE(dummy_tokens(f.b) == v(f.b, x));
	// The release held a's record while its token went, and let it go.
	KT_EXPECT_EQ(nh_at(f.a)->rnh_refcnt, 1u);
	KT_EXPECT_EQ(nh_at(f.b)->rnh_refcnt, 2u);

	// Two members over one forwarding next hop share one token, taken
	// once and released once.
	KT_ASSERT_EQ(change_comp(f, x, aa, 2), 0);
	l = tokens_of(x);
	KT_EXPECT_EQ(l->count, 2u);
	KT_EXPECT_EQ(ctl_entries(l)[0].tok_idx, ctl_entries(l)[1].tok_idx);
	KT_EXPECT_TRUE(dummy_tokens(f.a) == v(f.a, x));
	KT_EXPECT_TRUE(dummy_tokens(f.b) == v(f.b));
	// The same forwarding next hops again keep the very list.
	const struct comp_token_list *kept = l;
	KT_ASSERT_EQ(change_comp(f, x, aa, 2), 0);
	KT_EXPECT_EQ(tokens_of(x), kept);

	KT_ASSERT_EQ(send(f.so, req_new(RTM_DELETE, x)), 0);
	KT_EXPECT_TRUE(dummy_tokens(f.a) == v(f.a));
	KT_EXPECT_TRUE(dummy_tokens(f.b) == v(f.b));
	token_teardown(f);
}

// A replica takes the master's tokens from the request: in order, and not
// at all when the list lacks a forwarding next hop of the composite.
KTEST(CompNhTokens, ReplicaTakesTheMastersTokens)
{
	dummy_platform p;
	fixture f = token_setup();
	uint32_t ab[] = {f.a, f.b};
	uint32_t x = add_comp(f, ab, 2);
	KT_ASSERT_TRUE(x != 0);
	struct rnh_t *nh = nh_at(x);
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	qzv_kernel_caps[QZV_CAP_GLOB_MASTER] = 0;
	struct comp_token_entry given[] = {{f.a, x, f.a}, {f.b, x, f.b}};
	struct comp_token_item missing = {given, 1, true}, whole = {given, 2, true}, none = {nullptr, 0, false};
	struct comp_token_list *fresh = nullptr, *old = nullptr;
	KT_EXPECT_EQ(rnh_comp_update_token_list(nh, &none, &fresh, &old, 0), EINVAL);
	KT_EXPECT_TRUE(fresh == nullptr);
	struct comp_token_list *want = comp_token_list_alloc(2);
	want->count = 2;
	ctl_entries(want)[0].fwdnh_idx = f.a;
	ctl_entries(want)[1].fwdnh_idx = f.b;
	KT_EXPECT_EQ(rnh_token_list_fill_token(nh, &missing, want, nullptr, false), EINVAL);
	free(want, M_RTNEXTHOP);
	// The whole list, against the composite's own: nothing differs, and a
	// list filled from it takes the master's words position by position.
	KT_EXPECT_EQ(is_diff_token_list(&whole, nullptr, tokens_of(x)), 0);
	KT_EXPECT_EQ(is_diff_token_list(&missing, nullptr, tokens_of(x)), 1);
	struct comp_token_list *mine = rnh_comp_get_variable_loc_start(nh)->rnh_comp_token_list;
	KT_ASSERT_EQ(rnh_comp_update_token_list(nh, &whole, &fresh, &mine, 0), 0);
	KT_ASSERT_TRUE(fresh != nullptr);
	KT_EXPECT_EQ(fresh->count, 2u);
	KT_EXPECT_EQ(memcmp(ctl_entries(fresh), given, sizeof(given)), 0);
	// Its tokens are the composite's already: a delta against a copy of
	// the composite's list clears every entry.
	struct comp_token_list *copy = comp_token_list_alloc(mine->count);
	memcpy(copy, mine, sizeof(*mine) + mine->count * sizeof(struct comp_token_entry));
	uint32_t left = 9;
	KT_EXPECT_EQ(rnh_comp_create_delta_token_list(fresh, copy, &left), 0);
	KT_EXPECT_EQ(left, 0u);
	// A token of another value is another entry on a replica.
	ctl_entries(fresh)[1].tok_idx = x + 1;
	memcpy(copy, mine, sizeof(*mine) + mine->count * sizeof(struct comp_token_entry));
	KT_EXPECT_EQ(rnh_comp_create_delta_token_list(fresh, copy, &left), 0);
	KT_EXPECT_EQ(left, 1u);
	free(copy, M_RTNEXTHOP);
	free(fresh, M_RTNEXTHOP);
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
	qzv_kernel_caps[QZV_CAP_GLOB_MASTER] = 1;
	KT_ASSERT_EQ(send(f.so, req_new(RTM_DELETE, x)), 0);
	token_teardown(f);
}

// The dummy hooks on their own.
KTEST(CompNhTokens, DummyHooks)
{
	fixture f = setup();
	ifl_get_by_index(f.ifl)->ifl_dev->ifd_media.ifm_porttype = 1;
	struct rnh_t *a = nh_at(f.a);
	dummy_token_init(a, 4, f.a);
	KT_EXPECT_TRUE(dummy_tokens(f.a) == v(f.a));
	// A second init keeps the list.
	dummy_token_init(a, 4, f.a);
	KT_EXPECT_TRUE(dummy_tokens(f.a) == v(f.a));
	// The master must ask for a fresh token.
	struct rnh_t cnh = {};
	cnh.rnh_type = RNH_COMPOSITE;
	uint32_t token = 0, flags = 0;
	dummy_token_alloc(&cnh, a, &token, &flags);
	KT_EXPECT_EQ(token, 0u);
	// Up to 128 tokens; the next is refused with the list unchanged.
	for (uint32_t i = 1; i < DUMMY_TOKENS_MAX; i++) {
		cnh.rnh_index = 0x10000 + i;
		token = 0, flags = WPF_TOKEN_ALLOC_NEW;
		dummy_token_alloc(&cnh, a, &token, &flags);
		KT_EXPECT_EQ(token, cnh.rnh_index);
		KT_EXPECT_EQ(flags, WPF_TOKEN_ANNOUNCE);
	}
	KT_EXPECT_EQ(a->rnh_token_list->token_len, 4 * DUMMY_TOKENS_MAX);
	cnh.rnh_index = 0x20000;
	token = 0, flags = WPF_TOKEN_ALLOC_NEW;
	dummy_token_alloc(&cnh, a, &token, &flags);
	KT_EXPECT_EQ(token, 0u);
	KT_EXPECT_EQ(a->rnh_token_list->token_len, 4 * DUMMY_TOKENS_MAX);
	// A destroy with tokens left keeps the list; freeing them all lets it go.
	dummy_token_destroy(a);
	KT_EXPECT_TRUE(a->rnh_token_list != nullptr);
	for (uint32_t i = 1; i < DUMMY_TOKENS_MAX; i++) {
		cnh.rnh_index = 0x10000 + i;
		flags = 0;
		dummy_token_free(&cnh, a, cnh.rnh_index, &flags);
		KT_EXPECT_EQ(flags, WPF_TOKEN_ANNOUNCE);
	}
	KT_EXPECT_TRUE(dummy_tokens(f.a) == v(f.a));
	dummy_token_destroy(a);
	KT_EXPECT_TRUE(a->rnh_token_list == nullptr);

	// Derived tokens: at least 2 on the master, numbered from the
	// composite's index; the master's copied on a replica.
	uint32_t x = add_comp(f, &f.a, 1);
	KT_ASSERT_TRUE(x != 0);
	struct rnh_comp_block *t = nullptr;
	KT_EXPECT_EQ(dummy_derived_token_alloc(nh_at(x), nullptr, 1, &t), 0);
	KT_ASSERT_TRUE(t != nullptr);
	KT_EXPECT_EQ(t->count, 2u);
	KT_EXPECT_EQ(rnh_comp_ids(t)[0], x);
	KT_EXPECT_EQ(rnh_comp_ids(t)[1], x + 1);
	dummy_derived_token_free(nh_at(x), t);
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	uint32_t passed[] = {7, 8, 9};
	KT_EXPECT_EQ(dummy_derived_token_alloc(nh_at(x), nullptr, 0, &t), EINVAL);
	KT_EXPECT_EQ(dummy_derived_token_alloc(nh_at(x), passed, 3, &t), 0);
	KT_EXPECT_EQ(t->count, 3u);
	KT_EXPECT_EQ(rnh_comp_ids(t)[2], 9u);
	dummy_derived_token_free(nh_at(x), t);
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;

	// Tokens from the index space are reserved indexes and counted.
	uint32_t before = rnh_comp_num_of_tokens;
	token = 0, flags = WPF_TOKEN_ALLOC_NEW;
	KT_EXPECT_EQ(token_alloc_nhidx(nh_at(x), nullptr, &token, &flags), 0);
	KT_EXPECT_TRUE(token != 0);
	KT_EXPECT_TRUE(nhid_lookup_idx(token) == nullptr);
	KT_EXPECT_EQ(rnh_comp_num_of_tokens, before + 1);
	uint32_t again = token;
	flags = 0;
	KT_EXPECT_TRUE(token_alloc_nhidx(nh_at(x), nullptr, &again, &flags) != 0);
	KT_EXPECT_EQ(token_release_nhidx(nh_at(x), nullptr, token), 0);
	KT_EXPECT_EQ(rnh_comp_num_of_tokens, before);
	KT_ASSERT_EQ(send(f.so, req_new(RTM_DELETE, x)), 0);
	soclose(f.so);
}

namespace {

// Engines of the test's members: by index, 0 for "cannot tell".
struct { uint32_t index, pfe; } pfe_map[4];
int fake_pfe_id(struct rnh_t *nh, uint32_t cap, uint32_t *ids, uint32_t *count)
{
	for (auto &m : pfe_map)
		if (m.index == nh->rnh_index) {
			if (m.pfe == 0)
				return EOPNOTSUPP;
			ids[0] = m.pfe;
			*count = 1;
			return 0;
		}
	*count = 0;
	return 0;
}

struct bytes {
	uint32_t n = 0;
	uint8_t b[2048];
	bool operator==(const bytes &o) const { return n == o.n && memcmp(b, o.b, n) == 0; }
	void u8(uint8_t x) { b[n++] = x; }
	void u16(uint16_t x) { u8(x & 0xff), u8(x >> 8); }
	void u32(uint32_t x) { u16(x & 0xffff), u16(x >> 16); }
	void rec(uint8_t t, uint8_t c, uint16_t len) { u8(t), u8(c), u16(len); }
};

// A third daemon next hop on the fixture's unit; its index (0: not made).
uint32_t add_third(const fixture &f)
{
	ktnh::req r;
	ktnh::req_init(&r, RTM_ADD, 0, f.ifl, GW3);
	return ktnh::send(f.so, &r) == 0 ? index_of(GW3) : 0;
}

bytes flat(const struct fmbb_blk *chain)
{
	bytes r;
	r.n = fmbb_blk_size(chain);
	if (r.n <= sizeof(r.b))
		fmbb_blk_bcopy(chain, r.b);
	return r;
}

} // namespace

// A make-before-break list names the engines of the members once each; an
// addition section lists only engines not yet listed, and none is added
// when there are none; the backup copies only a whole list.
KTEST(CompNhFmbb, EnginesOfTheMembers)
{
	fixture f = setup();
	uint32_t c = add_third(f);
	KT_ASSERT_TRUE(c != 0);
	uint32_t ab[] = {f.a, f.b};
	uint32_t x = add_comp(f, ab, 2);
	KT_ASSERT_TRUE(x != 0);
	pfe_map[0] = {f.a, 1}, pfe_map[1] = {f.b, 1}, pfe_map[2] = {c, 2}, pfe_map[3] = {0, 0};
	auto *saved_pfe_id = rnh_pfe_id_fn;
	rnh_pfe_id_fn = fake_pfe_id;
	fmbb_random_next = 1;
	struct fmbb_blk *chain = nullptr;
	KT_ASSERT_EQ(fmbb_create(nh_at(x), &chain), 0);
	static bytes want;
	want = bytes();
	want.u16(20), want.u16(16807), want.u32(0);
	want.rec(FMBB_ORIGINAL, 1, 12), want.rec(FMBB_UCAST, 1, 8), want.u32(1);
	KT_EXPECT_TRUE(flat(chain) == want);

	// An added member on engine 1 adds nothing: the list is as it was.
	int recorded = 1;
	KT_EXPECT_EQ(fmbb_fast_update(nh_at(x), &f.a, 1, chain, &recorded), 0);
	KT_EXPECT_EQ(recorded, 0);
	KT_EXPECT_TRUE(flat(chain) == want);
	// One on engine 2 adds a section.
	KT_EXPECT_EQ(fmbb_fast_update(nh_at(x), &c, 1, chain, &recorded), 0);
	KT_EXPECT_EQ(recorded, 1);
	static bytes more;
	more = bytes();
	more.u16(32), more.u16(16807), more.u8(1), more.u8(0), more.u16(0);
	more.rec(FMBB_ORIGINAL, 1, 12), more.rec(FMBB_UCAST, 1, 8), more.u32(1);
	more.rec(FMBB_ADDITION, 1, 12), more.rec(FMBB_UCAST, 1, 8), more.u32(2);
	KT_EXPECT_TRUE(flat(chain) == more);
	struct fmbb_hdr h;
	memcpy(&h, chain->start, sizeof(h));
	KT_EXPECT_EQ(fmbb_lookup_pfe(&h, chain->start + sizeof(h), chain, 2), 1);
	KT_EXPECT_EQ(fmbb_lookup_pfe(&h, chain->start + sizeof(h), chain, 3), 0);
	// A missing added member fails and leaves the list.
	uint32_t gone = 0xFFFF0;
	KT_EXPECT_EQ(fmbb_fast_update(nh_at(x), &gone, 1, chain, &recorded), ENOENT);
	KT_EXPECT_TRUE(flat(chain) == more);

	// The backup: the item must hold the header and the whole list.
	static uint8_t raw[40];
	memset(raw, 0, sizeof(raw));
	memcpy(raw, more.b, more.n);
	struct fmbb_case {
		uint32_t len;
		int error;
		bool list;
	} cases[] = {{7, EINVAL, false}, {31, EINVAL, false}, {32, 0, true}, {40, 0, true}};
	for (const fmbb_case &k : cases) {
		struct rnh_msg_item it = {};
		it.id = FMBB_ITEM;
		it.data = raw;
		it.len = k.len;
		struct fmbb_blk *copy = nullptr;
		KT_EXPECT_EQ(fmbb_replicate(&copy, &it, 1), k.error);
		KT_EXPECT_EQ(copy != nullptr, k.list);
		if (copy != nullptr)
			KT_EXPECT_TRUE(flat(copy) == more);
		fmbb_free_blks(copy);
	}
	struct fmbb_blk *copy = nullptr;
	KT_EXPECT_EQ(fmbb_copy_blks(chain, &copy), 0);
	KT_EXPECT_TRUE(flat(copy) == more);
	fmbb_free_blks(copy);
	fmbb_free_blks(chain);

	// A member whose engine cannot be known: no make-before-break.
	pfe_map[1].pfe = 0;
	KT_EXPECT_EQ(fmbb_create(nh_at(x), &chain), EOPNOTSUPP);
	KT_EXPECT_TRUE(chain == nullptr);
	rnh_pfe_id_fn = saved_pfe_id;
	KT_ASSERT_EQ(send(f.so, req_new(RTM_DELETE, x)), 0);
	soclose(f.so);
}

// On a make-before-break capable platform a multicast point-to-multipoint
// composite lists the engines of its members (the engine drivers' answer
// for the member's port), the engines get the list as TLV 14 and the
// backup as item 0x400000e, and a replica's composite takes the master's
// list byte for byte. Not capable, another subtype, or a member on no
// engine: no list, and the add still succeeds.
KTEST(CompNhFmbb, MulticastCompositeCarriesItsListToEnginesAndBackup)
{
	fixture f = setup();
	struct ifd_t *dev = nh_at(f.a)->rnh_iff->iff_ifl->ifl_dev;
	KT_ASSERT_TRUE(dev != nullptr);
	const uint16_t port = dev->ifd_media.ifm_porttype;
	const uint8_t slot = dev->ifd_media.ifm_fpc_slot;
	const int capable = rnh_comp_fmbb_capable;
	dev->ifd_media.ifm_porttype = 1;
	dev->ifd_media.ifm_fpc_slot = 3;
	uint32_t ab[] = {f.a, f.b};
	auto list_of = [](struct rnh_t *nh) { return rnh_comp_get_variable_loc_start(nh)->rnh_comp_fmbb; };
	struct {
		const char *what;
		int capable;
		uint8_t subtype;
		uint16_t porttype;
	} none[] = {
		{"platform not capable", 0, 2, 1},
		{"not point-to-multipoint", 1, 1, 1},
		{"a member on no engine", 1, 2, 0},
	};
	for (const auto &c : none) {
		printf("case: %s\n", c.what);
		rnh_comp_fmbb_capable = c.capable;
		dev->ifd_media.ifm_porttype = c.porttype;
		struct rnh_t *x = nullptr;
		KT_ASSERT_EQ(kernel_comp_add(f.ifl, 0, NHC_FUNC_MCAST, ab, 2, nullptr, 0, &x, c.subtype), 0);
		KT_EXPECT_TRUE(list_of(x) == nullptr);
		rnh_mc_delete_cnh_hnode(x);   // the next one is made, not shared
	}
	rnh_comp_fmbb_capable = 1;
	dev->ifd_media.ifm_porttype = 1;
	struct rnh_t *c = nullptr;
	KT_ASSERT_EQ(kernel_comp_add(f.ifl, 0, NHC_FUNC_MCAST, ab, 2, nullptr, 0, &c, 2), 0);
	KT_ASSERT_TRUE(list_of(c) != nullptr);
	KT_EXPECT_TRUE(rnh_comp_is_fmbb(c, 2));
	static bytes list;
	list = flat(list_of(c));
	struct fmbb_hdr h;
	memcpy(&h, list.b, sizeof(h));
	KT_EXPECT_EQ(h.len, list.n);
	KT_EXPECT_EQ(fmbb_lookup_pfe(&h, list_of(c)->start + sizeof(h), list_of(c), 3), 1);
	KT_EXPECT_EQ(fmbb_lookup_pfe(&h, list_of(c)->start + sizeof(h), list_of(c), 4), 0);

	// The engines' body: TLV 14 is the list.
	static uint8_t body[1024];
	uint32_t len = sizeof(body);
	KT_ASSERT_EQ(rnh_comp_prep_ipc(1, c, body, &len), 0);
	bool seen = false;
	for (uint32_t at = 20; at + 4 <= len; at += 4 + rnh_comp_tlv_room(le16dec(body + at + 2))) {
		if (le16dec(body + at) != NHC_TLV_PFE_LIST)
			continue;
		seen = true;
		KT_EXPECT_EQ(le16dec(body + at + 2), list.n);
		KT_EXPECT_EQ(memcmp(body + at + 4, list.b, list.n), 0);
	}
	KT_EXPECT_TRUE(seen);

	// The routing socket's message: item 0x400000e.
	rnhc_msg_rec m = {};
	struct mbuf *chain = nullptr;
	KT_ASSERT_EQ(rnh_comp_prep_rtsock(RTM_ADD, c, &m, &chain), 0);
	seen = false;
	for (uint32_t i = 0; i < m.hdr.info.count; i++) {
		const rts_msg_info_rec *it = m.hdr.info.ptr.get()[i].get();
		if (it == nullptr || it->sel != NHC_ITEM_PFE_LIST)
			continue;
		seen = true;
		KT_EXPECT_EQ(it->u.nh_comp_pfe_list_idl.blocks.len, list.n);
		KT_EXPECT_EQ(memcmp(it->u.nh_comp_pfe_list_idl.blocks.ptr.get(), list.b, list.n), 0);
	}
	KT_EXPECT_TRUE(seen);
	m_freem(chain);

	// A replica takes the master's list as it came; a short one is refused.
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	qzv_kernel_caps[QZV_CAP_GLOB_MASTER] = 0;
	struct rnh_msg_item item = {FMBB_ITEM, list.n, 0, 0, list.b};
	struct rnh_t *r = nullptr;
	KT_ASSERT_EQ(kernel_comp_add(f.ifl, 0x1F400, NHC_FUNC_MCAST, ab, 2, nullptr, 0, &r, 2, &item), 0);
	KT_ASSERT_TRUE(list_of(r) != nullptr);
	KT_EXPECT_TRUE(flat(list_of(r)) == list);
	struct rnh_msg_item shortish = {FMBB_ITEM, 4, 0, 0, list.b};
	struct rnh_t *bad = nullptr;
	KT_EXPECT_EQ(kernel_comp_add(f.ifl, 0x1F401, NHC_FUNC_MCAST, ab, 2, nullptr, 0, &bad, 2, &shortish), EINVAL);
	KT_EXPECT_TRUE(nh_at(0x1F401) == nullptr);
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
	qzv_kernel_caps[QZV_CAP_GLOB_MASTER] = 1;
	rnh_comp_fmbb_capable = capable;
	dev->ifd_media.ifm_porttype = port;
	dev->ifd_media.ifm_fpc_slot = slot;
	soclose(f.so);
}

// A change of a listed multicast composite beneath an indirect next hop
// keeps the composite and its index. Members lost while their engines
// stay in use, or gained on engines already listed, leave the list byte
// for byte and start no replacement; a member on a new engine adds an
// addition section and starts the replacement, and so does losing the last
// member of an engine. The sharing index follows the new members; another
// composite's members, or none, are refused.
KTEST(CompNhFmbb, ChangesUpdateTheListWhereItStands)
{
	fixture f = setup();
	uint32_t c = add_third(f);
	KT_ASSERT_TRUE(c != 0);
	pfe_map[0] = {f.a, 1}, pfe_map[1] = {f.b, 1}, pfe_map[2] = {c, 2}, pfe_map[3] = {0, 0};
	auto *saved_pfe_id = rnh_pfe_id_fn;
	const int capable = rnh_comp_fmbb_capable;
	rnh_pfe_id_fn = fake_pfe_id;
	rnh_comp_fmbb_capable = 1;
	auto list_of = [](struct rnh_t *nh) { return flat(rnh_comp_get_variable_loc_start(nh)->rnh_comp_fmbb); };
	auto members_are = [](struct rnh_t *nh, const uint32_t *want, uint32_t n) {
		const struct rnh_comp_block *l = rnh_comp_get_variable_loc_start(nh)->rnh_comp_nh_list;
		return l != nullptr && l->count == n && memcmp(rnh_comp_ids(l), want, 4 * n) == 0;
	};

	uint32_t abc[] = {f.a, f.b, c};
	KT_ASSERT_EQ(indr_add(f.so, f.ifl, abc, 3, NHC_FUNC_MCAST, 2), 0);
	struct rnh_t *x = nh_at(last_composite());
	KT_ASSERT_TRUE(rnh_comp_is_fmbb(x, 2));
	uint32_t indr = rnh_mc_comp_get_indr_nh(x)->rnh_index;
	static bytes both;   // engines 1 and 2
	both = list_of(x);
	KT_ASSERT_EQ(both.n, 24u);

	struct step {
		const char *what;
		uint32_t ids[3], n;
	} steps[] = {
		{"b goes, engine 1 stays with a", {f.a, c}, 2},
		{"b comes back, engine 1 is listed", {f.a, c, f.b}, 3},
	};
	for (const step &k : steps) {
		printf("case: %s\n", k.what);
		KT_ASSERT_EQ(indr_add(f.so, f.ifl, k.ids, k.n, NHC_FUNC_MCAST, 2, RTM_CHANGE, indr), 0);
		KT_EXPECT_TRUE(rnhindr_get_fwdnh(nh_at(indr)) == x);
		KT_EXPECT_TRUE(members_are(x, k.ids, k.n));
		KT_EXPECT_TRUE(list_of(x) == both);
		KT_EXPECT_FALSE(rnh_mc_comp_is_mbb_in_progress(x));
		KT_EXPECT_TRUE(mc_lookup(k.ids, k.n) == x);
	}
	const uint32_t acb[] = {f.a, c, f.b};
	KT_EXPECT_TRUE(mc_lookup(abc, 3) == nullptr);

	// Another composite's members, or none: refused, nothing changed.
	uint32_t ab[] = {f.a, f.b};
	KT_ASSERT_EQ(indr_add(f.so, f.ifl, ab, 2, NHC_FUNC_MCAST, 2), 0);
	struct rnh_t *y = nh_at(last_composite());
	KT_ASSERT_TRUE(y != x);
	comp_req *r = req_new(RTM_CHANGE, x->rnh_index);
	func(r, NHC_FUNC_MCAST);
	members(r, ab, 2);
	KT_EXPECT_EQ(send(f.so, r), EEXIST);
	r = req_new(RTM_CHANGE, x->rnh_index);
	func(r, NHC_FUNC_MCAST);
	KT_EXPECT_EQ(send(f.so, r), EINVAL);
	// Nor may it stop being a multicast composite.
	r = req_new(RTM_CHANGE, x->rnh_index);
	func(r, NHC_FUNC_CHAIN);
	members(r, ab, 2);
	KT_EXPECT_EQ(send(f.so, r), EINVAL);
	KT_EXPECT_TRUE(members_are(x, acb, 3));
	KT_EXPECT_TRUE(list_of(x) == both);

	// y on engine 1 only gains c on engine 2: an addition section, and the
	// replacement starts.
	static bytes grown;
	grown = list_of(y);
	KT_ASSERT_EQ(grown.n, 20u);
	uint16_t random = (uint16_t)(grown.b[2] | grown.b[3] << 8);
	grown = bytes();
	grown.u16(32), grown.u16(random), grown.u8(1), grown.u8(0), grown.u16(0);
	grown.rec(FMBB_ORIGINAL, 1, 12), grown.rec(FMBB_UCAST, 1, 8), grown.u32(1);
	grown.rec(FMBB_ADDITION, 1, 12), grown.rec(FMBB_UCAST, 1, 8), grown.u32(2);
	uint32_t y_indr = rnh_mc_comp_get_indr_nh(y)->rnh_index;
	uint32_t c_refs = nh_at(c)->rnh_refcnt;
	r = req_new(RTM_CHANGE, y->rnh_index);
	func(r, NHC_FUNC_MCAST);
	members(r, abc, 3);
	KT_ASSERT_EQ(send(f.so, r), 0);
	KT_EXPECT_TRUE(list_of(y) == grown);
	KT_EXPECT_TRUE(members_are(y, abc, 3));
	KT_EXPECT_TRUE(rnh_mc_comp_is_mbb_in_progress(y));
	KT_EXPECT_TRUE(nh_at(c)->rnh_refcnt > c_refs);
	KT_EXPECT_TRUE(mc_lookup(abc, 3) == y);
	KT_EXPECT_TRUE(mc_lookup(ab, 2) == nullptr);

	// x loses c, the only member on engine 2: a fresh list would be
	// shorter, so the replacement starts; the list stays until then.
	uint32_t a_only[] = {f.a};
	KT_ASSERT_EQ(indr_add(f.so, f.ifl, a_only, 1, NHC_FUNC_MCAST, 2, RTM_CHANGE, indr), 0);
	KT_EXPECT_TRUE(rnhindr_get_fwdnh(nh_at(indr)) == x);
	KT_EXPECT_TRUE(list_of(x) == both);
	KT_EXPECT_TRUE(rnh_mc_comp_is_mbb_in_progress(x));
	KT_EXPECT_TRUE(members_are(x, a_only, 1));

	// Without the platform's capability a change is refused as before.
	rnh_comp_fmbb_capable = 0;
	r = req_new(RTM_CHANGE, y->rnh_index);
	func(r, NHC_FUNC_MCAST);
	members(r, ab, 2);
	KT_EXPECT_EQ(send(f.so, r), EOPNOTSUPP);
	rnh_comp_fmbb_capable = capable;
	rnh_pfe_id_fn = saved_pfe_id;
	KT_EXPECT_EQ(indr_delete(f.so, indr), 0);
	KT_EXPECT_EQ(indr_delete(f.so, y_indr), 0);
	soclose(f.so);
}

// A replica takes the master's list with the members a change adds; one
// that only loses members keeps its list; a deactivated standby is not
// changed at all.
KTEST(CompNhFmbb, ReplicaTakesTheMastersListOfAChange)
{
	fixture f = setup();
	const int capable = rnh_comp_fmbb_capable;
	rnh_comp_fmbb_capable = 1;
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	qzv_kernel_caps[QZV_CAP_GLOB_MASTER] = 0;
	static bytes one, two;
	one = bytes();
	one.u16(20), one.u16(7), one.u32(0);
	one.rec(FMBB_ORIGINAL, 1, 12), one.rec(FMBB_UCAST, 1, 8), one.u32(1);
	two = bytes();
	two.u16(32), two.u16(7), two.u8(1), two.u8(0), two.u16(0);
	two.rec(FMBB_ORIGINAL, 1, 12), two.rec(FMBB_UCAST, 1, 8), two.u32(1);
	two.rec(FMBB_ADDITION, 1, 12), two.rec(FMBB_UCAST, 1, 8), two.u32(2);
	auto list_of = [](struct rnh_t *nh) { return flat(rnh_comp_get_variable_loc_start(nh)->rnh_comp_fmbb); };
	auto change = [&](struct rnh_t *nh, const uint32_t *ids, uint32_t n, const bytes &list) {
		struct rnh_msg_item items[3] = {{NHC_ITEM_FUNC, 0, NHC_FUNC_MCAST, 0, nullptr},
			{NHC_ITEM_NH_LIST, 8, 0, n, ids}, {FMBB_ITEM, list.n, 0, 0, list.b}};
		struct rnh_msg msg = {0, RNH_MSGF_REPL, 3, items};
		struct rnh_t *out = nullptr;
		struct rnh_req_t req = {};
		req.rnh_req_op = RNH_OP_CHANGE;
		req.rnh_req_type = RNH_COMPOSITE;
		req.rnh_req_index = nh->rnh_index;
		req.rnh_req_af = AF_INET;
		req.rnh_req_ifl_index = f.ifl;
		req.rnh_req_adder = 1;
		req.rnh_req_subtype = 2;
		req.rnh_req_msg = &msg;
		req.rnh_req_result = &out;
		int e = rnh_comp_request(&req, nh);
		KT_EXPECT_TRUE(e != 0 || out == nh);
		return e;
	};
	uint32_t a[] = {f.a}, ab[] = {f.a, f.b};
	struct rnh_msg_item item = {FMBB_ITEM, one.n, 0, 0, one.b};
	struct rnh_t *x = nullptr;
	KT_ASSERT_EQ(kernel_comp_add(f.ifl, 0x1F410, NHC_FUNC_MCAST, a, 1, nullptr, 0, &x, 2, &item), 0);
	KT_ASSERT_TRUE(list_of(x) == one);
	KT_EXPECT_EQ(change(x, ab, 2, two), 0);
	KT_EXPECT_TRUE(list_of(x) == two);
	KT_EXPECT_EQ(rnh_comp_get_nh_list(x)->count, 2u);
	// Only a loss: the list stays whatever the message carries.
	KT_EXPECT_EQ(change(x, a, 1, one), 0);
	KT_EXPECT_TRUE(list_of(x) == two);
	KT_EXPECT_EQ(rnh_comp_get_nh_list(x)->count, 1u);
	// A short list is refused and the members stay.
	static bytes cut;
	cut = two;
	cut.n = 12;
	KT_EXPECT_EQ(change(x, ab, 2, cut), EINVAL);
	KT_EXPECT_EQ(rnh_comp_get_nh_list(x)->count, 1u);
	KT_EXPECT_TRUE(list_of(x) == two);
	// A deactivated standby is left as it is.
	x->rnh_kflags |= MCC_KF_STANDBY | 0x10000000;
	KT_EXPECT_EQ(change(x, ab, 2, one), 0);
	KT_EXPECT_EQ(rnh_comp_get_nh_list(x)->count, 1u);
	KT_EXPECT_TRUE(list_of(x) == two);
	x->rnh_kflags &= ~(MCC_KF_STANDBY | 0x10000000);
	rnh_mc_delete_cnh_hnode(x);
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
	qzv_kernel_caps[QZV_CAP_GLOB_MASTER] = 1;
	rnh_comp_fmbb_capable = capable;
	soclose(f.so);
}

// Many engines: the list grows over several blocks and reads back whole.
KTEST(CompNhFmbb, ListsLongerThanABlock)
{
	fixture f = setup();
	uint32_t x = add_comp(f, &f.a, 1);
	KT_ASSERT_TRUE(x != 0);
	pfe_map[0] = {f.a, 1}, pfe_map[1] = {0, 0}, pfe_map[2] = {0, 0}, pfe_map[3] = {0, 0};
	auto *saved_pfe_id = rnh_pfe_id_fn;
	rnh_pfe_id_fn = fake_pfe_id;
	struct fmbb_blk *chain = nullptr;
	KT_ASSERT_EQ(fmbb_create(nh_at(x), &chain), 0);
	// 100 additions of one new engine each: 12 bytes a section.
	for (uint32_t e = 2; e < 102; e++) {
		pfe_map[0].pfe = e;
		int recorded = 0;
		KT_ASSERT_EQ(fmbb_fast_update(nh_at(x), &f.a, 1, chain, &recorded), 0);
		KT_EXPECT_EQ(recorded, 1);
	}
	KT_EXPECT_TRUE(chain->next != nullptr);
	static bytes b;
	b = flat(chain);
	KT_ASSERT_EQ(b.n, 20u + 100 * 12);
	struct fmbb_hdr h;
	memcpy(&h, b.b, sizeof(h));
	KT_EXPECT_EQ(h.len, b.n);
	KT_EXPECT_EQ(h.additions, 100);
	for (uint32_t e = 1; e < 102; e++)
		KT_EXPECT_EQ(fmbb_lookup_pfe(&h, chain->start + sizeof(h), chain, e), 1);
	// Engine 50 once more adds nothing.
	pfe_map[0].pfe = 50;
	int recorded = 1;
	KT_EXPECT_EQ(fmbb_fast_update(nh_at(x), &f.a, 1, chain, &recorded), 0);
	KT_EXPECT_EQ(recorded, 0);
	KT_EXPECT_TRUE(flat(chain) == b);
	fmbb_free_blks(chain);
	rnh_pfe_id_fn = saved_pfe_id;
	KT_ASSERT_EQ(send(f.so, req_new(RTM_DELETE, x)), 0);
	soclose(f.so);
}

namespace {

int write_list(const void *buf, size_t len)
{
	return kernel_sysctlbyname(&thread0, "net.protected_pfe_list", nullptr, nullptr, const_cast<void *>(buf), len,
	    nullptr, 0);
}

words read_list()
{
	words r;
	size_t len = sizeof(r.w);
	size_t got = 0;
	if (kernel_sysctlbyname(&thread0, "net.protected_pfe_list", r.w, &len, nullptr, 0, &got, 0) != 0)
		return v(0xdead);
	r.n = (uint32_t)(got / 4);
	return r;
}

} // namespace

// The protected-engine list: whole ids only; a composite takes a copy.
KTEST(CompNhFmbb, ProtectedEngineList)
{
	uint32_t ids[] = {3, 5};
	KT_ASSERT_EQ(write_list(ids, sizeof(ids)), 0);
	KT_EXPECT_TRUE(read_list() == v(3, 5));
	KT_EXPECT_EQ(write_list(ids, 6), EINVAL);
	KT_EXPECT_TRUE(read_list() == v(3, 5));
	struct rnh_comp_block *copy = nullptr;
	KT_ASSERT_EQ(protected_pfe_create(&copy), 0);
	KT_ASSERT_TRUE(copy != nullptr);
	KT_EXPECT_EQ(copy->count, 2u);
	KT_EXPECT_EQ(rnh_comp_ids(copy)[1], 5u);
	free(copy, M_RTNEXTHOP);
	struct protected_pfe_rec rec = {1, ids};
	KT_EXPECT_EQ(protected_pfe_list_set(&rec), 0);
	KT_EXPECT_TRUE(read_list() == v(3));
	uint32_t got[4];
	KT_EXPECT_EQ(protected_pfe_list_get(&rec, got, 4), 0);
	KT_EXPECT_EQ(rec.count, 1u);
	KT_EXPECT_EQ(got[0], 3u);
	KT_ASSERT_EQ(write_list(ids, 0), 0);
	KT_EXPECT_TRUE(read_list().empty());
	KT_EXPECT_EQ(protected_pfe_create(&copy), 0);
	KT_EXPECT_TRUE(copy == nullptr);
}

// The pending list: one entry per composite, unlinked from anywhere.
KTEST(CompNhPending, ListOfComposites)
{
	fixture f = setup();
	uint32_t x = add_comp(f, &f.a, 1), y = add_comp(f, &f.b, 1);
	uint32_t z = add_comp(f, &f.a, 1);
	KT_ASSERT_TRUE(x != 0 && y != 0 && z != 0);
	struct rnh_t *X = nh_at(x), *Y = nh_at(y), *Z = nh_at(z);
	struct rnh_comp_pending_list &l = rnh_comp_pending_list;
	KT_ASSERT_EQ(l.count, 0u);
	KT_EXPECT_EQ(rnh_comp_pending_list_add(nh_at(f.a)), EINVAL);   // not a composite
	KT_ASSERT_EQ(rnh_comp_pending_list_add(X), 0);
	KT_EXPECT_EQ(rnh_comp_pending_list_add(X), EINVAL);
	KT_EXPECT_EQ(l.count, 1u);
	KT_EXPECT_TRUE(X->rnh_kflags & RNHKF_COMP_PENDING);
	KT_ASSERT_EQ(rnh_comp_pending_list_add(Y), 0);
	KT_ASSERT_EQ(rnh_comp_pending_list_add(Z), 0);
	KT_EXPECT_EQ(rnh_comp_pending_list_add(Y), EINVAL);
	KT_EXPECT_EQ(l.count, 3u);
	// The tail goes: the tail moves back.
	KT_ASSERT_EQ(rnh_comp_pending_list_remove(Z), 0);
	KT_EXPECT_EQ(l.tail, Y);
	KT_EXPECT_FALSE(Z->rnh_kflags & RNHKF_COMP_PENDING);
	KT_EXPECT_EQ(rnh_comp_pending_list_remove(Z), EINVAL);   // not listed
	// One that loses its last reference leaves the list.
	KT_ASSERT_EQ(send(f.so, req_new(RTM_DELETE, x)), 0);
	KT_EXPECT_EQ(l.head, Y);
	KT_EXPECT_EQ(l.count, 1u);
	KT_ASSERT_EQ(rnh_comp_pending_list_remove(Y), 0);
	KT_EXPECT_TRUE(l.head == nullptr && l.tail == nullptr);
	KT_EXPECT_EQ(l.count, 0u);
	// The drain on a master empties it; so does becoming master.
	KT_ASSERT_EQ(rnh_comp_pending_list_add(Y), 0);
	KT_ASSERT_EQ(rnh_comp_pending_list_add(Z), 0);
	rnh_comp_drain_pending_list();
	KT_EXPECT_EQ(l.count, 0u);
	KT_EXPECT_FALSE(Y->rnh_kflags & RNHKF_COMP_PENDING);
	KT_ASSERT_EQ(rnh_comp_pending_list_add(Y), 0);
	eventhandler_invoke<void (*)(void *)>("transition_to_master");
	KT_EXPECT_EQ(l.count, 0u);
	KT_EXPECT_FALSE(Y->rnh_kflags & RNHKF_COMP_PENDING);
	// Not on a backup: it keeps what it deferred.
	KT_ASSERT_EQ(rnh_comp_pending_list_add(Y), 0);
	qzv_kernel_caps[QZV_CAP_GLOB_MASTER] = 0;
	rnh_comp_drain_pending_list();
	KT_EXPECT_EQ(l.count, 1u);
	qzv_kernel_caps[QZV_CAP_GLOB_MASTER] = 1;
	rnh_comp_drain_pending_list();
	KT_EXPECT_EQ(l.count, 0u);
	KT_ASSERT_EQ(send(f.so, req_new(RTM_DELETE, y)), 0);
	KT_ASSERT_EQ(send(f.so, req_new(RTM_DELETE, z)), 0);
	soclose(f.so);
}

// A change hands its old members to one delayed release; a change that
// keeps the members releases nothing.
KTEST(CompNhPending, ChangeReleasesTheOldMembersOnce)
{
	fixture f = setup();
	uint32_t ab[] = {f.a, f.b};
	uint32_t x = add_comp(f, ab, 2);
	KT_ASSERT_TRUE(x != 0);
	struct rnhc_stats before = rnhc_stats;
	KT_ASSERT_EQ(change_comp(f, x, ab, 2), 0);
	KT_EXPECT_EQ(rnhc_stats.requested, before.requested);
	KT_ASSERT_EQ(change_comp(f, x, &f.b, 1), 0);
	KT_EXPECT_EQ(rnhc_stats.requested, before.requested + 1);
	KT_EXPECT_EQ(rnhc_stats.completed, before.completed + 1);
	KT_EXPECT_EQ(nh_at(f.a)->rnh_refcnt, 1u);
	KT_EXPECT_EQ(nh_at(f.b)->rnh_refcnt, 2u);
	// No list: no members, the old ones released the same way.
	KT_ASSERT_EQ(change_comp(f, x, nullptr, 0), 0);
	KT_EXPECT_EQ(rnhc_stats.requested, before.requested + 2);
	KT_EXPECT_EQ(nh_at(f.b)->rnh_refcnt, 1u);
	KT_EXPECT_EQ(nh_at(x)->rnh_refcnt, 1u);
	KT_ASSERT_EQ(send(f.so, req_new(RTM_DELETE, x)), 0);
	soclose(f.so);
}

namespace {

struct mbuf *tagged_packet(int lead)
{
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	m->m_data = m->m_data.get() + lead;
	m->m_len = 20;
	m->m_pkthdr.len = 20;
	memset(mtod(m, uint8_t *), 0x45, 20);
	struct m_tag *t = m_tag_alloc(0, MTAG_L3_OFFSET, 4, M_NOWAIT);
	uint32_t off = 0;
	memcpy(m_tag_data(t), &off, 4);
	m_tag_prepend(m, t);
	return m;
}

uint32_t l3_offset(struct mbuf *m)
{
	uint32_t off;
	memcpy(&off, m_tag_data(m_tag_locate(m, 0, MTAG_L3_OFFSET, nullptr)), 4);
	return off;
}

} // namespace

// A composite's layer-2 rewrite goes in front of the packet: 14 bytes, or
// 18 with a VLAN; in place or in a new first buffer; the layer-3 offset
// moves with it.
KTEST(CompNhOutput, LayerTwoRewrite)
{
	struct cnh_l2rewrite plain = {{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}, 0, 0, 0x0800};
	struct cnh_l2rewrite vlan = plain;
	vlan.vlan_proto = 0x8100;
	vlan.vlan_tag = 0x0064;
	struct cnh_l2rewrite tag_only = plain;
	tag_only.vlan_tag = 5;
	KT_EXPECT_EQ(cnh_l2rewrite_size(nullptr), 0u);
	KT_EXPECT_EQ(cnh_l2rewrite_size(&plain), 14u);
	KT_EXPECT_EQ(cnh_l2rewrite_size(&vlan), 18u);
	KT_EXPECT_EQ(cnh_l2rewrite_size(&tag_only), 18u);
	struct rw_case {
		const struct cnh_l2rewrite *rw;
		int lead;
		bool new_first;
	} cases[] = {{&plain, 32, false}, {&vlan, 32, false}, {&plain, 0, true}, {&vlan, 10, true}};
	for (const rw_case &c : cases) {
		struct mbuf *m = tagged_packet(c.lead), *first = m;
		KT_ASSERT_EQ(cnh_append_l2rewrite(c.rw, &m), 0);
		KT_ASSERT_TRUE(m != nullptr);
		uint32_t size = cnh_l2rewrite_size(c.rw);
		KT_EXPECT_EQ(m != first, c.new_first);
		KT_EXPECT_EQ(m->m_pkthdr.len, (int32_t)(20 + size));
		KT_EXPECT_EQ(l3_offset(m), size);
		const uint8_t *h = mtod(m, const uint8_t *);
		KT_EXPECT_EQ(memcmp(h, c.rw->dst, 6), 0);
		KT_EXPECT_EQ(memcmp(h + 6, c.rw->src, 6), 0);
		if (size == 18) {
			KT_EXPECT_EQ(be16dec(h + 12), 0x8100);
			KT_EXPECT_EQ(be16dec(h + 14), 0x0064);
		}
		KT_EXPECT_EQ(be16dec(h + size - 2), 0x0800);
		m_freem(m);
	}
	struct mbuf *m = tagged_packet(32);
	KT_EXPECT_EQ(cnh_append_l2rewrite(nullptr, &m), EINVAL);
	m_freem(m);
}

// The delayed-execution queues: each composite once per queue, one of each
// queue a turn, a freed composite off both, the back-pressure bound.
KTEST(CompNhDelayed, QueuesAndWork)
{
	dummy_platform p;
	fixture f = token_setup();
	uint32_t x = add_comp(f, &f.a, 1), y = add_comp(f, &f.b, 1);
	KT_ASSERT_TRUE(x != 0 && y != 0);
	struct rnh_t *X = nh_at(x), *Y = nh_at(y);
	KT_ASSERT_EQ(rnh_comp_queue_append(&token_comp_queue, X), 0);
	KT_ASSERT_EQ(rnh_comp_queue_append(&token_comp_queue, X), 0);
	KT_ASSERT_EQ(rnh_comp_queue_append(&token_comp_queue, Y), 0);
	KT_ASSERT_EQ(rnh_comp_queue_append(&derived_comp_queue, X), 0);
	KT_EXPECT_EQ(rnh_comp_queue_append(&token_comp_queue, nh_at(f.a)), EINVAL);
	KT_EXPECT_EQ(token_comp_queue.first, X);
	KT_EXPECT_EQ(token_comp_queue.last, Y);
	// A turn takes the first of each.
	KT_EXPECT_EQ(delayed_exec_work_one(), 2);
	KT_EXPECT_EQ(token_comp_queue.first, Y);
	KT_EXPECT_TRUE(derived_comp_queue.first == nullptr);
	// The token list redone from the same members is the same.
	KT_EXPECT_EQ(tokens_of(x)->count, 1u);
	KT_EXPECT_TRUE(dummy_tokens(f.a) == v(f.a, x));
	// A composite deleted while queued leaves the queues.
	KT_ASSERT_EQ(rnh_comp_queue_append(&derived_comp_queue, Y), 0);
	KT_ASSERT_EQ(send(f.so, req_new(RTM_DELETE, y)), 0);
	KT_EXPECT_TRUE(token_comp_queue.first == nullptr && token_comp_queue.last == nullptr);
	KT_EXPECT_TRUE(derived_comp_queue.first == nullptr);
	KT_EXPECT_EQ(delayed_exec_work_one(), 0);
	// Back-pressure: none with no bound; with one, at 97 % of it.
	uint32_t saved = rt_nh_max_delayed_unrefs;
	struct rnhc_stats st = rnhc_stats;
	rnhc_stats.requested = rnhc_stats.completed + 97;
	rt_nh_max_delayed_unrefs = 0;
	KT_EXPECT_EQ(delayed_exec_backoff(), 0);
	rt_nh_max_delayed_unrefs = 100;
	KT_EXPECT_EQ(delayed_exec_backoff(), 1);
	rnhc_stats.requested = rnhc_stats.completed + 96;
	KT_EXPECT_EQ(delayed_exec_backoff(), 0);
	rnhc_stats = st;
	rt_nh_max_delayed_unrefs = saved;
	KT_ASSERT_EQ(send(f.so, req_new(RTM_DELETE, x)), 0);
	token_teardown(f);
}

namespace {

// A replica's composite request as the master's mirrored message gives it:
// the master's index, members and token list.
int replica_request(int op, uint32_t index, const uint32_t *ids, uint32_t n, const struct comp_token_entry *tok,
    uint32_t ntok, struct rnh_t *existing, struct rnh_t **out, uint16_t fn = NHC_FUNC_PLATFORM1)
{
	static struct rnh_msg_item items[4];
	uint32_t k = 0;
	items[k++] = {NHC_ITEM_FUNC, 0, fn, 0, nullptr};
	items[k++] = {NHC_ITEM_NH_LIST, 4 * n, 0, n, ids};
	if (tok != nullptr)
		items[k++] = {NHC_ITEM_TOKEN_LIST, (uint32_t)(ntok * sizeof(*tok)), 0, ntok, tok};
	static struct rnh_msg msg;
	msg = {0, RNH_MSGF_REPL, (uint8_t)k, items};
	struct rnh_req_t req = {};
	req.rnh_req_op = op;
	req.rnh_req_index = index;
	req.rnh_req_ifl_index = null_ifl_idx;
	req.rnh_req_rtb_index = 0xffff;
	req.rnh_req_type = RNH_COMPOSITE;
	req.rnh_req_adder = 1;
	req.rnh_req_msg = &msg;
	req.rnh_req_result = out;
	*out = nullptr;
	return rnh_comp_request(&req, existing);
}

} // namespace

// On a replica the composite takes the master's tokens as the master's list
// has them; a change keeps the tokens the new list still names and releases
// the others; a list that does not cover the members is refused.
KTEST(CompNhTokens, ReplicaCompositeWithTheMastersTokenList)
{
	dummy_platform p;
	fixture f = token_setup();
	uint32_t ab[] = {f.a, f.b};
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	qzv_kernel_caps[QZV_CAP_GLOB_MASTER] = 0;
	const uint32_t x = 0x1F000;
	struct comp_token_entry both[] = {{f.a, x, f.a}, {f.b, x, f.b}};
	struct rnh_t *nh = nullptr;
	KT_ASSERT_EQ(replica_request(RNH_OP_ADD, x, ab, 2, both, 2, nullptr, &nh), 0);
	KT_ASSERT_TRUE(nh != nullptr);
	KT_EXPECT_EQ(nh->rnh_index, x);
	const struct comp_token_list *l = tokens_of(x);
	KT_ASSERT_TRUE(l != nullptr);
	KT_EXPECT_EQ(memcmp(ctl_entries(l), both, sizeof(both)), 0);
	KT_EXPECT_TRUE(dummy_tokens(f.a) == v(f.a, x));
	KT_EXPECT_TRUE(dummy_tokens(f.b) == v(f.b, x));
	struct rnh_t *got = nullptr;
	// The master's change to b alone: a's token goes, b's stays.
	KT_ASSERT_EQ(replica_request(RNH_OP_CHANGE, x, &f.b, 1, &both[1], 1, nh, &got), 0);
	KT_EXPECT_EQ(tokens_of(x)->count, 1u);
	KT_EXPECT_TRUE(dummy_tokens(f.a) == v(f.a));
	KT_EXPECT_TRUE(dummy_tokens(f.b) == v(f.b, x));
	// A change with an empty token list from the master is refused and
	// changes nothing.
	KT_EXPECT_EQ(replica_request(RNH_OP_CHANGE, x, ab, 2, both, 0, nh, &got), EINVAL);
	KT_EXPECT_EQ(rnh_comp_get_nh_list(nh)->count, 1u);
	KT_EXPECT_EQ(tokens_of(x)->count, 1u);
	KT_EXPECT_EQ(nh_at(f.a)->rnh_refcnt, 1u);   // its daemon's only
	// A multicast change of a composite that cannot do make-before-break
	// leaves it as it is on a replica; the master refuses it.
	KT_EXPECT_EQ(replica_request(RNH_OP_CHANGE, x, ab, 2, both, 2, nh, &got, NHC_FUNC_MCAST), 0);
	KT_EXPECT_EQ(got, nh);
	KT_EXPECT_EQ(rnh_comp_get_func(nh), NHC_FUNC_PLATFORM1);
	KT_EXPECT_EQ(rnh_comp_get_nh_list(nh)->count, 1u);
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
	KT_EXPECT_EQ(replica_request(RNH_OP_CHANGE, x, ab, 2, nullptr, 0, nh, &got, NHC_FUNC_MCAST), EOPNOTSUPP);
	qzv_kernel_caps[QZV_CAP_GLOB_MASTER] = 1;
	rnh_ref_drop(nh);
	KT_EXPECT_TRUE(nhid_lookup_idx(x) == nullptr);
	KT_EXPECT_TRUE(dummy_tokens(f.b) == v(f.b));
	token_teardown(f);
}

// A daemon's token list is refused on the master: tokens are the master's
// own to allocate.
KTEST(CompNhTokens, ADaemonsTokenListIsRefused)
{
	fixture f = setup();
	uint32_t before = last_composite();
	comp_req *r = req_new(RTM_ADD);
	unit(r, f.ifl);
	func(r, NHC_FUNC_PLATFORM1);
	members(r, &f.a, 1);
	static nh_token_pair_rec pairs[1];
	pairs[0].member_idx.index = f.a;
	pairs[0].token.index = 7;
	pairs[0].fwd_nh_index.index = f.a;
	auto &l = item(r, NHC_ITEM_TOKEN_LIST)->u.nh_comp_token_list_idl.pairs;
	l.ptr.set(pairs);
	l.count = 1;
	KT_EXPECT_EQ(send(f.so, r), EINVAL);
	KT_EXPECT_EQ(last_composite(), before);
	KT_EXPECT_EQ(nh_at(f.a)->rnh_refcnt, 1u);
	soclose(f.so);
}
