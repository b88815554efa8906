// Demux units' packets: a packet on a demux unit reaches the underlying
// device's input or output with the underlying unit recorded in its stack
// tag; one whose unit has nothing below, or names no unit, is freed with
// the errno that says which.
#include "schema/demux.h"
#include "sys/mbuf.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/netpfe/ifdl/if_pfe_demux.h"
#include "sys/sys/errno.h"
#include "tests/ktest.h"
#include "tests/sys/net/ifreq_fixture.h"
#include "tests/sys/net/kt_info_reply.h"
#include "sys/netpfe/ifdl/if_pfe_ifl.h"
#include "schema/info.h"

using namespace ifreqtest;

namespace {

struct seen {
	int calls = 0;
	struct ifl_t *rcv = nullptr;
	uint32_t tag = 0;
} got;

int record(struct ifl_t *rcv, struct mbuf *m)
{
	got.calls++;
	got.rcv = rcv;
	struct ifl_t *t = ifl_get_stackifl_from_mbuf(m);
	got.tag = t != nullptr ? t->ifl_index : 0;
	m_freem(m);
	return 0;
}
int record_out(struct ifd_t *, struct mbuf *m) { return record(nullptr, m); }

struct demux_rig : ctx_fixture {
	struct ifd_t *ge = nullptr, *dx = nullptr;
	struct ifl_t *under = nullptr, *unit = nullptr;
	if_pfe_demux_options_rec opts = {};
	char uname[16] = "ge-0/0/4";

	bool ok = false;
	// prep runs on the underlying device before the demux unit is made.
	explicit demux_rig(void (*prep)(struct ifd_t *) = nullptr)
	{
		got = {};
		ok = setup(prep);
	}
	bool setup(void (*prep)(struct ifd_t *))
	{
		ge = add_dev("ge-0/0/4");
		if (ge == nullptr || (under = add_unit(ge, 0)) == nullptr)
			return false;
		if (prep != nullptr)
			prep(ge);
		struct ifd_attrs a = {};
		a.media.ifm_fpc_slot = 255;
		a.media.ifm_porttype = 107;
		struct ifd_req r = dev("demux0");
		r.attrs = &a;
		if (ifd_request(IFR_ADD, &r, &dx) != 0 || dx == nullptr)
			return false;
		opts.underlying_ifd.ptr.set(reinterpret_cast<uint8_t *>(uname));
		opts.underlying_ifd.len = (uint32_t)strlen(uname) + 1;
		opts.underlying_unit = 0;
		opts.inet_prefixes.count = 1;
		opts.inet_prefixes.prefixes[0].addr.s_addr = 0x0a010000;
		opts.inet_prefixes.prefixes[0].plen = 16;
		struct if_info_item it = {};
		it.type = IFLITEM_DEMUX_OPTIONS;
		it.data = &opts;
		it.rec_len = sizeof(opts);
		struct ifd_req ur = dev(nullptr, dx->ifd_index);
		ur.items = &it;
		ur.nitems = 1;
		struct ifl_req l = {};
		l.unit = 1;
		return ifl_request(IFR_ADD, &ur, &l, &unit) == 0 && unit != nullptr;
	}
	~demux_rig()
	{
		if (unit != nullptr) {
			struct ifd_req r = dev(nullptr, dx->ifd_index);
			struct ifl_req l = {};
			l.unit = 1;
			KT_EXPECT_EQ(ifl_request(IFR_DELETE, &r, &l, nullptr), 0);
		}
		if (dx != nullptr) {
			struct ifd_req r = dev("demux0");
			KT_EXPECT_EQ(ifd_request(IFR_DELETE, &r, nullptr), 0);
		}
	}
	struct mbuf *pkt(uint32_t fwdidx)
	{
		struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
		m->m_pkthdr.fwdidx = fwdidx;
		return m;
	}
};

} // namespace

KTEST(DemuxPackets, InputAndOutputGoThroughTheUnderlyingDevice)
{
	demux_rig f;
	KT_ASSERT_TRUE(f.ok);
	struct ifd_t *ge = f.ge, *dx = f.dx;
	struct ifl_t *under = f.under, *unit = f.unit;
	auto pkt = [&](uint32_t i) { return f.pkt(i); };
	KT_EXPECT_EQ(unit->ifl_under, under->ifl_index);
	const struct demux_ifl *d = demux_ifl_of(unit);
	KT_ASSERT_NE(d, nullptr);
	KT_ASSERT_NE(d->inet, nullptr);
	KT_EXPECT_EQ(d->inet->count, 1);
	KT_EXPECT_EQ(d->inet6, nullptr);

	ge->ifd_input = record;
	ge->ifd_output = record_out;
	KT_ASSERT_NE(dx->ifd_input, nullptr);
	KT_EXPECT_EQ(dx->ifd_input(unit, pkt(0)), 0);
	KT_EXPECT_EQ(got.calls, 1);
	KT_EXPECT_EQ(got.rcv, unit);   // still received on the demux unit
	KT_EXPECT_EQ(got.tag, under->ifl_index);
	KT_ASSERT_NE(dx->ifd_output, nullptr);
	KT_EXPECT_EQ(dx->ifd_output(dx, pkt(unit->ifl_index)), 0);
	KT_EXPECT_EQ(got.calls, 2);
	KT_EXPECT_EQ(got.tag, under->ifl_index);

	// Below the underlying unit there is nothing more: a packet tagged
	// with it is freed with ENOENT, like one on a unit without a unit below.
	struct mbuf *m = pkt(unit->ifl_index);
	KT_ASSERT_EQ(ifl_store_stackifl_in_mbuf(m, under->ifl_index), 0);
	KT_EXPECT_EQ(dx->ifd_output(dx, m), ENOENT);
	// A unit the table does not hold, and none at all.
	KT_EXPECT_EQ(dx->ifd_output(dx, pkt(0x7ffffff0)), ENETDOWN);
	KT_EXPECT_EQ(dx->ifd_input(nullptr, pkt(0)), ENETDOWN);
	KT_EXPECT_EQ(got.calls, 2);
	ge->ifd_input = nullptr;
	ge->ifd_output = nullptr;
	// A device below with no routine of its own: freed.
	KT_EXPECT_EQ(dx->ifd_output(dx, pkt(unit->ifl_index)), EOPNOTSUPP);
}

// The underlying unit counts the demux unit: it cannot go first.
KTEST(DemuxPackets, TheUnderlyingUnitCountsTheDemuxUnit)
{
	demux_rig f;
	KT_ASSERT_TRUE(f.ok);
	struct ifd_t *ge = f.ge, *dx = f.dx;
	struct ifl_t *under = f.under;
	KT_EXPECT_EQ(ifl_get_uifl_count(under), 1u);
	struct ifd_req r = f.dev(nullptr, ge->ifd_index);
	struct ifl_req l = {};
	KT_EXPECT_EQ(ifl_request(IFR_DELETE, &r, &l, nullptr), EBUSY);
	struct ifd_req ur = f.dev(nullptr, dx->ifd_index);
	struct ifl_req ul = {};
	ul.unit = 1;
	KT_ASSERT_EQ(ifl_request(IFR_DELETE, &ur, &ul, nullptr), 0);
	f.unit = nullptr;
	KT_EXPECT_EQ(ifl_get_uifl_count(under), 0u);
}

namespace {

// What the underlying device's hooks saw of the demux unit.
struct below_calls {
	int ops[8] = {};
	int n = 0;
	struct ifl_t *unit = nullptr;
	bool delegating = false;
	int answer = 0;
	int items = 0;
} under_saw;

int under_unit_step(struct ifd_t *, struct ifl_t *ifl, int op, void *)
{
	if (under_saw.n < 8)
		under_saw.ops[under_saw.n++] = op;
	under_saw.unit = ifl;
	under_saw.delegating = if_pfe_demux_delegating(ifl);
	return under_saw.answer;
}

constexpr uint32_t MEDIA_ITEM = 306;
int under_items(int, struct ifl_t *ifl, struct iff_info_builder *b)
{
	under_saw.items++;
	under_saw.unit = ifl;
	under_saw.delegating = if_pfe_demux_delegating(ifl);
	return b->add(b->ctx, MEDIA_ITEM) != nullptr ? 0 : ENOMEM;
}

void with_hooks(struct ifd_t *ifd)
{
	ifd->ifd_iflpostconfig = under_unit_step;
	ifd->ifd_iflitems = under_items;
}

uint32_t count_of(const kt_info_reply &m, uint32_t type)
{
	uint32_t n = 0;
	for (uint32_t i = 0; i < m.n; i++)
		n += m.items[i].sel == type;
	return n;
}

} // namespace

// The underlying device's unit step runs for the demux unit on add, change
// and delete, seeing the call as one made through a demux unit; its
// refusal of an add or change leaves the unit as it is.
KTEST(DemuxDelegation, TheUnderlyingDevicesUnitStepSeesEveryChangeOfTheUnit)
{
	under_saw = {};
	under_saw.answer = EOPNOTSUPP;
	demux_rig f(with_hooks);
	KT_ASSERT_TRUE(f.ok);
	KT_ASSERT_EQ(under_saw.n, 1);
	KT_EXPECT_EQ(under_saw.ops[0], IFR_ADD);
	KT_EXPECT_EQ(under_saw.unit, f.unit);
	KT_EXPECT_TRUE(under_saw.delegating);
	KT_EXPECT_NE(f.unit->ifl_pfe, nullptr);

	struct ifd_req r = f.dev(nullptr, f.dx->ifd_index);
	struct if_info_item it = {};
	it.type = IFLITEM_DEMUX_OPTIONS;
	it.data = &f.opts;
	it.rec_len = sizeof(f.opts);
	r.items = &it;
	r.nitems = 1;
	struct ifl_req l = {};
	l.unit = 1;
	struct ifl_t *same = nullptr;
	KT_ASSERT_EQ(ifl_request(IFR_CHANGE, &r, &l, &same), 0);
	KT_ASSERT_EQ(under_saw.n, 2);
	KT_EXPECT_EQ(under_saw.ops[1], IFR_CHANGE);

	// Outside the call the unit is no longer being handed down.
	KT_EXPECT_FALSE(if_pfe_demux_delegating(f.unit));
	under_saw.answer = 0;
	struct ifd_req dr = f.dev(nullptr, f.dx->ifd_index);
	KT_ASSERT_EQ(ifl_request(IFR_DELETE, &dr, &l, nullptr), 0);
	f.unit = nullptr;
	KT_ASSERT_EQ(under_saw.n, 3);
	KT_EXPECT_EQ(under_saw.ops[2], IFR_DELETE);
	KT_EXPECT_TRUE(under_saw.delegating);
}

// The unit's information: its generic items and DEMUX_OPTIONS once, then
// the underlying device's media items of the unit; with nothing below the
// unit the information is refused.
KTEST(DemuxDelegation, TheUnitsInformationEndsWithTheUnderlyingDevicesItems)
{
	under_saw = {};
	demux_rig f(with_hooks);
	KT_ASSERT_TRUE(f.ok);
	KT_ASSERT_NE(f.dx->ifd_iflitems, nullptr);
	static kt_info_reply m;
	m = {};
	struct iff_info_builder b = m.builder();
	KT_ASSERT_EQ(f.dx->ifd_iflitems(IFR_CHANGE, f.unit, &b), 0);
	KT_EXPECT_EQ(count_of(m, IFLITEM_DEMUX_OPTIONS), 1u);
	KT_EXPECT_EQ(count_of(m, IFLITEM_LINK_DOWN_REASON), 1u);
	KT_EXPECT_EQ(count_of(m, MEDIA_ITEM), 1u);
	KT_ASSERT_TRUE(m.n > 0);
	KT_EXPECT_EQ(m.items[m.n - 1].sel, MEDIA_ITEM);
	KT_EXPECT_EQ(under_saw.items, 1);
	KT_EXPECT_EQ(under_saw.unit, f.unit);
	KT_EXPECT_TRUE(under_saw.delegating);

	// A device below without an item hook adds nothing.
	f.ge->ifd_iflitems = nullptr;
	m = {};
	b = m.builder();
	KT_ASSERT_EQ(f.dx->ifd_iflitems(IFR_CHANGE, f.unit, &b), 0);
	KT_EXPECT_EQ(count_of(m, MEDIA_ITEM), 0u);
	KT_EXPECT_EQ(count_of(m, IFLITEM_DEMUX_OPTIONS), 1u);

	// The unit below named by an index nothing holds.
	const uint32_t keep = f.unit->ifl_under;
	f.unit->ifl_under = 0x7ffffff0;
	m = {};
	b = m.builder();
	KT_EXPECT_NE(f.dx->ifd_iflitems(IFR_CHANGE, f.unit, &b), 0);
	f.unit->ifl_under = keep;
}

// A unit whose unit below can no longer be found still goes, and its
// delete tells nothing to a device that is not there.
KTEST(DemuxDelegation, AUnitWhoseUnitBelowHasGoneStillGoes)
{
	under_saw = {};
	demux_rig f(with_hooks);
	KT_ASSERT_TRUE(f.ok);
	KT_ASSERT_EQ(under_saw.n, 1);
	f.unit->ifl_under = 0x7ffffff0;
	struct ifd_req dr = f.dev(nullptr, f.dx->ifd_index);
	struct ifl_req l = {};
	l.unit = 1;
	KT_EXPECT_EQ(ifl_request(IFR_DELETE, &dr, &l, nullptr), 0);
	f.unit = nullptr;
	KT_EXPECT_EQ(under_saw.n, 1);
	KT_EXPECT_EQ(ifl_find(f.dx, 1), nullptr);
	// The count the unit below kept is its own to drop now.
	ifl_decrement_uifl_count(f.under);
}
