// Service cards and the platform's card hook: the options a multiservices
// card keeps, the order of the items of a state change, a delete refused
// while devices sit on the card, and a platform that refuses a card at
// its add and hears of its delete.
#include "sys/net/if/if_pic.h"
#include "sys/netpfe/ifdl/if_pfe_platform.h"
#include "sys/netpfe/pic/pic_pfe.h"
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"
#include "tests/ktest.h"

namespace {

struct request {
	struct pic_req req = {};
	struct pic_tlv tlvs[8] = {};
	uint8_t n = 0;
	request(uint16_t type, uint16_t fpc, uint16_t pic, uint8_t mode = 0)
	{
		req.fpc_slot = fpc;
		req.pic_slot = pic;
		req.type = type;
		req.mode = mode;
	}
	request &item(uint32_t type, uint8_t byte = 0)
	{
		struct pic_tlv t = {};
		t.type = type;
		t.v.byte = byte;
		tlvs[n++] = t;
		return *this;
	}
	request &options(const struct pic_svc_options &o)
	{
		struct pic_tlv t = {};
		t.type = PIC_TLV_SVC_OPTIONS;
		t.v.svc = o;
		tlvs[n++] = t;
		return *this;
	}
	const struct pic_req *get()
	{
		req.tlvs = tlvs;
		req.tlv_count = n;
		return &req;
	}
};

int add(request &r) { return pic_pfe_get_vectors(r.req.type)->add(r.get()); }

int del(uint16_t fpc, uint16_t pic)
{
	struct pic *p = pic_find(fpc, pic);
	return p != nullptr ? p->pic_config(3, p, nullptr) : ENOENT;
}

const struct pic_svc_options OPTS = { 1, 2, { 300, 4, 5, 6, 65535 }, { 8, 9, 10, 11, 12, 255 } };

} // namespace

// The first options item of a multiservices-kind add is kept as given;
// a card of another kind, or without the item, keeps none. Its delete is
// refused while devices sit on it, options kept, and releases them after.
KTEST(PicServ, AMultiservicesCardKeepsItsFirstOptions)
{
	struct pic_svc_options second = OPTS;
	second.b0 = 77;
	request r(678, 2, 0, 4);
	r.options(OPTS).options(second).item(PIC_TLV_PPP_SUBSCRIBER, 1);
	KT_ASSERT_EQ(add(r), 0);
	const struct pic_svc_options *o = pic_pfe_serv_get_options_wzp(2, 0);
	KT_ASSERT_TRUE(o != nullptr);
	KT_EXPECT_EQ(o->b0, 1);
	KT_EXPECT_EQ(o->w[0], 300);
	KT_EXPECT_EQ(o->w[4], 65535);
	KT_EXPECT_EQ(o->b[5], 255);
	struct pic *p = pic_find(2, 0);
	KT_EXPECT_EQ(p->pic_other_options, 1);
	KT_EXPECT_TRUE(p->pic_config == pic_pfe_config_wzp);

	p->pic_ifd_count = 1;
	KT_EXPECT_EQ(del(2, 0), 66);
	KT_EXPECT_TRUE(pic_pfe_serv_get_options_wzp(2, 0) == o);
	p->pic_ifd_count = 0;
	KT_EXPECT_EQ(del(2, 0), 0);
	KT_EXPECT_TRUE(pic_find(2, 0) == nullptr);

	request other(678, 2, 1, 3);
	other.options(OPTS);
	KT_ASSERT_EQ(add(other), 0);
	KT_EXPECT_TRUE(pic_pfe_serv_get_options_wzp(2, 1) == nullptr);
	KT_EXPECT_TRUE(pic_find(2, 1)->pic_config == pic_pfe_config_generic);
	request bare(2646, 2, 2, 4);
	KT_ASSERT_EQ(add(bare), 0);
	KT_EXPECT_TRUE(pic_pfe_serv_get_options_wzp(2, 2) == nullptr);
	// Options belong to the multiservices family alone.
	request vzm(1596, 2, 3, 4);
	vzm.options(OPTS);
	KT_ASSERT_EQ(add(vzm), 0);
	KT_EXPECT_TRUE(pic_pfe_serv_get_options_wzp(2, 3) == nullptr);
	for (uint16_t n = 1; n < 4; n++)
		KT_EXPECT_EQ(del(2, n), 0);
	KT_EXPECT_TRUE(pic_pfe_serv_get_options_wzp(9, 0) == nullptr);
}

// The last state item of a change decides; the generic card takes the
// first.
KTEST(PicServ, StateItemsOfAChangeInTheirOrder)
{
	request s(1596, 3, 0);
	KT_ASSERT_EQ(add(s), 0);
	request g(600, 3, 1);
	KT_ASSERT_EQ(add(g), 0);
	request change(0, 0, 0);
	change.item(PIC_TLV_STATE, 0).item(PIC_TLV_STATE, 1);
	struct pic *ps = pic_find(3, 0), *pg = pic_find(3, 1);
	KT_EXPECT_EQ(ps->pic_pointchange(ps, change.get()), 0);
	KT_EXPECT_EQ(pg->pic_pointchange(pg, change.get()), 0);
	KT_EXPECT_EQ(ps->flags & PIC_F_PRESENT, PIC_F_PRESENT);
	KT_EXPECT_EQ(pg->flags & PIC_F_PRESENT, 0);
	KT_EXPECT_EQ(del(3, 0), 0);
	KT_EXPECT_EQ(del(3, 1), 0);
}

namespace {

struct hook_call {
	uint8_t fpc, pic;
	uint16_t type;
	int op;
};
hook_call hook_calls[8];
uint32_t hook_count = 0;
int hook_refuses = 0;

int test_pic_hook(uint8_t fpc, uint8_t pic, uint16_t type, int op)
{
	if (hook_count < 8)
		hook_calls[hook_count] = { fpc, pic, type, op };
	hook_count++;
	return type == hook_refuses ? 1 : 0;
}

// The platform's vectors while a test runs.
struct platform_hook {
	struct platform_vectors_t saved = platform_vectors;
	platform_hook()
	{
		hook_count = 0;
		struct platform_vectors_t v = {};
		v.pic_hook = test_pic_hook;
		platform_info_register(nullptr, &v);
	}
	~platform_hook() { platform_info_register(nullptr, &saved); }
};

} // namespace

// The board registers no hook; a platform's hook hears every add and
// delete of every family, and a card it refuses leaves nothing behind: the
// slot takes a card again.
KTEST(PicServ, ThePlatformsHookHearsAndMayRefuseCards)
{
	KT_EXPECT_TRUE(platform_vectors.pic_hook == nullptr);
	KT_EXPECT_EQ(platform_attributes.pics_per_fpc, PIC_PER_FPC);
	platform_hook h;
	hook_refuses = 613;
	request a(534, 5, 2);
	KT_ASSERT_EQ(add(a), 0);   // a channelised family's add
	request b(678, 5, 3, 4);
	b.options(OPTS);
	KT_ASSERT_EQ(add(b), 0);
	KT_ASSERT_EQ(hook_count, 2u);
	KT_EXPECT_TRUE(hook_calls[0].fpc == 5 && hook_calls[0].pic == 2 && hook_calls[0].type == 534 &&
	    hook_calls[0].op == PLATFORM_PIC_ADD);
	KT_EXPECT_EQ(hook_calls[1].type, 678);

	request refused(613, 5, 1);
	KT_EXPECT_EQ(add(refused), 45);
	KT_EXPECT_TRUE(pic_find(5, 1) == nullptr);
	hook_refuses = 0;
	request again(613, 5, 1);
	KT_EXPECT_EQ(add(again), 0);
	KT_EXPECT_TRUE(pic_find(5, 1) != nullptr);

	hook_count = 0;
	struct pic *p = pic_find(5, 2);
	p->pic_ifd_count = 1;
	KT_EXPECT_EQ(del(5, 2), 66);   // refused before the platform hears of it
	KT_EXPECT_EQ(hook_count, 0u);
	p->pic_ifd_count = 0;
	for (uint16_t n = 1; n <= 3; n++)
		KT_EXPECT_EQ(del(5, n), 0);
	KT_ASSERT_EQ(hook_count, 3u);
	KT_EXPECT_TRUE(hook_calls[0].type == 613 && hook_calls[0].op == PLATFORM_PIC_DELETE);
	KT_EXPECT_TRUE(hook_calls[1].type == 534 && hook_calls[1].op == PLATFORM_PIC_DELETE);
	KT_EXPECT_TRUE(hook_calls[2].type == 678 && hook_calls[2].op == PLATFORM_PIC_DELETE);
}

// The walk of a card's information block: items padded to 4 bytes, the
// last one ending the walk, and a short or giant length ending it early.
KTEST(PicServ, InformationBlockWalk)
{
	// {type, length} host-order words: 6 bytes (padded to 8), 4, then 8.
	uint8_t block[20] = {};
	const uint16_t lens[] = { 6, 4, 8 };
	size_t at = 0;
	for (uint16_t l : lens) {
		block[at] = (uint8_t)(at + 1);
		memcpy(block + at + 2, &l, sizeof(l));
		at += (l + 3u) & ~3u;
	}
	const uint8_t *cur = block;
	size_t left = at;
	const uint8_t *seen[4] = {};
	int n = 0;
	while (n < 4 && (seen[n] = pic_pfe_tlv_getnext(1, 2, &cur, &left)) != nullptr)
		n++;
	KT_EXPECT_EQ(n, 3);
	KT_EXPECT_TRUE(seen[0] == block && seen[1] == block + 8 && seen[2] == block + 12);
	KT_EXPECT_TRUE(cur == nullptr);
	KT_EXPECT_EQ(left, 0u);

	const struct {
		uint16_t len;
		size_t left;
	} bad[] = { { 3, 8 }, { 0, 8 }, { 12, 8 }, { 4, 2 } };
	for (const auto &b : bad) {
		uint8_t one[16] = {};
		memcpy(one + 2, &b.len, sizeof(b.len));
		cur = one;
		left = b.left;
		KT_EXPECT_TRUE(pic_pfe_tlv_getnext(1, 2, &cur, &left) == nullptr);
		KT_EXPECT_TRUE(cur == one);
	}
}
