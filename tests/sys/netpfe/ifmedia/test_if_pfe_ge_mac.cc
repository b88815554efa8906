// MAC filters of a board Ethernet port (64 filter slots): a slot per
// programmed entry, the slot of a deletion given back only once every
// ifstate client has read past it, and the port's list synchronised with
// a configured one.
#include "lib/libifstate/rtsock_ifstate.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/if/if.h"
#include "sys/net/media/if_ether_filter.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/netpfe/ifmedia/if_pfe_ge.h"
#include "sys/net/if/if_pic.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_attrib.h"
#include "sys/netpfe/ifmedia/if_pfe_ge_mac.h"
#include "sys/netpfe/pic/pic_pfe.h"
#include "sys/netrtsock/if/rtsock_if_msg.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mutex.h"
#include "schema/sul.h"
#include "sys/net/media/if_sul.h"
#include "sys/net/tree/itable.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_cred.h"
#include "tests/sys/netpfe/ge_fixture.h"
#include "tests/sys/netpfe/pfe_fixture.h"

namespace {

const uint8_t PORT_MAC[6] = { 0x00, 0x00, 0x5e, 0x00, 0x53, 0x01 };

struct giant {
	giant() { mtx_lock(&Giant); }
	~giant() { mtx_unlock(&Giant); }
};

// A real board port made through the interface request path, and one
// ifstate client that reads the device records only when told to.
struct port_fixture {
	struct if_req_ctx ctx = {};
	struct ifd_attrs attrs = {};
	uint8_t sdl[GE_SDL_LEN] = {};
	struct ifd_t *ifd = nullptr;
	// The client's owner is a peer record, as the peer client types' wake-up
	// takes it.
	struct pfe_peer_t peer = {};
	struct rts_ifstate_client *&client = peer.pfe_ifclient;

	explicit port_fixture(bool with_client = true)
	{
		ctx.cred = kt_cred(0);
		ctx.scope_mask = 7;
		if_req_enter(&ctx);
		sdl[0] = GE_SDL_LEN;
		sdl[1] = 18;
		sdl[8] = 6;
		sdl[10] = 6;
		memcpy(sdl + 12, PORT_MAC, 6);
		attrs.lladdr = sdl;
		uint64_t types = 1ull << IFS_TYPE_IFD;
		if (with_client)
			KT_ASSERT_EQ(rts_ifstate_client_open(&client, IFSTATE_CLIENT_RE_PEER, (uint32_t)types,
					 (uint32_t)(types >> 32), 0, 0, 0, 0, "kt-engine", 0xffff),
			    0);
		ifd = port("ge-0/0/0", 0, 0, 0);
		KT_ASSERT_TRUE(ifd != nullptr);
		drain();
	}
	// Another port, on the PIC of the given slots.
	struct ifd_t *port(const char *name, uint8_t fpc, uint8_t pic, uint16_t porttype)
	{
		struct ifd_req r = {};
		strlcpy(r.name, name, sizeof(r.name));
		r.namelen = (uint32_t)strlen(name);
		attrs.media.ifm_fpc_slot = fpc;
		attrs.media.ifm_porttype = porttype;
		attrs.pic_slot = pic;
		r.attrs = &attrs;
		struct ifd_t *d = nullptr;
		return ifd_request(IFR_ADD, &r, &d) == 0 ? d : nullptr;
	}
	~port_fixture()
	{
		if (client != nullptr) {
			drain();
			rts_ifstate_client_close(client);
		}
		if_req_leave();
		crfree(ctx.cred);
	}
	// The client reads everything pending.
	void drain()
	{
		if (client == nullptr)
			return;
		for (rts_ifstate *r = rts_ifstate_get_next(client); r != nullptr; r = rts_ifstate_get_next(client))
			rts_ifstate_dispose(r, client);
	}
	int16_t add(uint8_t n, uint8_t flags = 0, int *err = nullptr) { return add_on(ifd, n, flags, err); }
	static int16_t add_on(struct ifd_t *ifd, uint8_t n, uint8_t flags = 0, int *err = nullptr)
	{
		uint8_t mac[6] = { 0x01, 0x00, 0x5e, 0x00, 0x00, n };
		if (flags & I802FF_SA)
			mac[0] = 0x00;
		struct i802_filter_entry *e = nullptr;
		int r = if_pfe_ge_filter_mod(ifd, MFILTER_OP_ADD, flags, mac, 48, 0, &e);
		if (err != nullptr)
			*err = r;
		return r == 0 && e != nullptr ? e->index : (int16_t)-2;
	}
	int del(uint8_t n)
	{
		uint8_t mac[6] = { 0x01, 0x00, 0x5e, 0x00, 0x00, n };
		return if_pfe_ge_filter_mod(ifd, MFILTER_OP_DELETE, 0, mac, 48, 0, nullptr);
	}
	uint32_t used() const { return if_pfe_ge_softc_of(ifd)->filter_slots_used; }
};

} // namespace

KTEST(GeMacFilter, FullPortRefusesThenReusesASlotOnlyOnceTheDeletionWasRead)
{
	giant g;
	port_fixture f;
	for (uint8_t i = 0; i < 64; i++)
		KT_ASSERT_EQ(f.add(i), (int16_t)i);
	f.drain();
	int err = 0;
	KT_EXPECT_EQ(f.add(100, 0, &err), (int16_t)-2);
	KT_EXPECT_EQ(err, ENOSPC);
	KT_EXPECT_TRUE(i802_filter_find(&f.ifd->ifd_filter, 48, (const uint8_t[]){ 0x01, 0x00, 0x5e, 0, 0, 100 }) ==
	    nullptr);
	KT_ASSERT_EQ(f.del(5), 0);
	KT_EXPECT_EQ(f.used(), 63u);
	// The engines have not read the deletion: its slot is still theirs.
	KT_EXPECT_EQ(f.add(101, 0, &err), (int16_t)-2);
	KT_EXPECT_EQ(err, ENOMEM);
	f.drain();
	KT_EXPECT_EQ(f.add(102), 5);
	KT_EXPECT_EQ(f.used(), 64u);
}

KTEST(GeMacFilter, ASlotBeingDeletedIsNotHandedOut)
{
	giant g;
	port_fixture f;
	KT_ASSERT_EQ(f.add(1), 0);
	KT_ASSERT_EQ(f.add(2), 1);
	f.drain();
	KT_ASSERT_EQ(f.del(1), 0);
	KT_EXPECT_EQ(f.add(3), 2);
	f.drain();
	KT_EXPECT_EQ(f.add(4), 0);
	// A second add of a programmed address takes a reference, no slot.
	KT_EXPECT_EQ(f.add(4), (int16_t)-2);
	KT_EXPECT_EQ(f.used(), 3u);
	KT_ASSERT_EQ(f.del(4), 0);
	KT_EXPECT_EQ(f.used(), 3u);
	KT_ASSERT_EQ(f.del(4), 0);
	KT_EXPECT_EQ(f.used(), 2u);
}

namespace {

int count_entry(void *arg, const struct i802_filter_entry *) { return ++*static_cast<int *>(arg), 0; }

} // namespace

// A backup engine's port follows the master's list: the master's slots,
// a moved slot re-programmed, and an empty list keeping only the
// permanent entries.
KTEST(GeMacFilter, ReplicaFollowsTheMastersListAndSlots)
{
	giant g;
	port_fixture f;
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	const uint8_t sa1[6] = { 0x00, 0x00, 0x5e, 0x00, 0x00, 1 };
	const uint8_t sa2[6] = { 0x00, 0x00, 0x5e, 0x00, 0x00, 2 };
	const uint8_t grp[6] = { 0x01, 0x00, 0x5e, 0x00, 0x00, 7 };
	struct ether_filter items[3] = { { 48, 0, 4, {} }, { 48, 0, 9, {} }, { 48, 0, 20, {} } };
	memcpy(items[0].mac, sa1, 6);
	memcpy(items[1].mac, sa2, 6);
	memcpy(items[2].mac, grp, 6);
	struct ge_eafilter item = { 2, 1, items, 3 };
	KT_ASSERT_EQ(if_pfe_ge_ea_proc(f.ifd, &item), 0);
	uint16_t nsa = 0, nplain = 0;
	KT_EXPECT_EQ(ea_cntlen(f.ifd, &nsa, &nplain), 12u + 10u * 3u);
	KT_EXPECT_EQ(nsa, 2);
	KT_EXPECT_EQ(nplain, 1);
	struct ether_filter out[3] = {};
	struct ge_eafilter back = { 0, 0, out, 0 };
	iftlv_ea_putblk(f.ifd, &back, nsa);
	KT_EXPECT_EQ(back.count, 3u);
	KT_EXPECT_EQ(out[0].index, 4);
	KT_EXPECT_EQ(out[1].index, 9);
	KT_EXPECT_EQ(out[2].index, 20);
	KT_EXPECT_EQ(memcmp(out[2].mac, grp, 6), 0);
	f.drain();
	// The master moved the group address to another slot and dropped one
	// source address.
	items[2].index = 30;
	struct ge_eafilter moved = { 1, 1, items + 1, 2 };
	KT_ASSERT_EQ(if_pfe_ge_ea_proc(f.ifd, &moved), 0);
	struct i802_filter_entry *e = i802_filter_find(&f.ifd->ifd_filter, 48, grp);
	KT_ASSERT_TRUE(e != nullptr);
	KT_EXPECT_EQ(e->index, 30);
	KT_EXPECT_TRUE(i802_filter_find(&f.ifd->ifd_filter, 48, sa1) == nullptr);
	KT_EXPECT_EQ(sa_cntlen(f.ifd, nullptr), 8u + 6u);
	// An empty list: only the device address and broadcast stay.
	struct ge_eafilter none = { 0, 0, nullptr, 0 };
	KT_ASSERT_EQ(if_pfe_ge_ea_proc(f.ifd, &none), 0);
	KT_EXPECT_EQ(ea_cntlen(f.ifd, &nsa, &nplain), 12u);
	int n = 0;
	KT_EXPECT_EQ(if_pfe_ge_foreach_filter(f.ifd, count_entry, &n), 0);
	KT_EXPECT_EQ(n, 2);
	KT_EXPECT_TRUE(i802_filter_find(&f.ifd->ifd_filter, 48, PORT_MAC) != nullptr);
	// A slot the master names twice is refused, not trusted.
	struct ether_filter twice[2] = { { 48, 0, 3, {} }, { 48, 0, 3, {} } };
	memcpy(twice[0].mac, sa1, 6);
	memcpy(twice[1].mac, sa2, 6);
	struct ge_eafilter clash = { 2, 0, twice, 2 };
	KT_EXPECT_EQ(if_pfe_ge_ea_proc(f.ifd, &clash), EINVAL);
	KT_EXPECT_TRUE(i802_filter_find(&f.ifd->ifd_filter, 48, sa2) == nullptr);
	twice[0].index = -1;
	struct ge_eafilter negative = { 1, 0, twice, 1 };
	KT_EXPECT_EQ(if_pfe_ge_ea_proc(f.ifd, &negative), EINVAL);
	twice[0].index = 64;   // past the port's 64 slots
	KT_EXPECT_EQ(if_pfe_ge_ea_proc(f.ifd, &negative), ENOMEM);
	KT_EXPECT_TRUE(i802_filter_find(&f.ifd->ifd_filter, 48, sa1) == nullptr);
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
}

// On an owned shared uplink the QVX tables follow an entry the master
// moved: the table that held it at the old index holds the new entry at
// the new one.
KTEST(GeMacFilter, ReplicaMovesAnOwnedUplinksQvxEntries)
{
	giant g;
	port_fixture f;
	if_pfe_sul_info_rec own = { 1, 0 };
	const struct if_info_item it = { IFTLV_SUL_INFO, &own, 4, sizeof(own) };
	KT_ASSERT_EQ(sul_ifd_info_setup(f.ifd, &it, 1), 0);
	struct itable16 *t = sul_qvx_ea_ftable_add(sul_qvx_ea_ftable_root_get(f.ifd), 4);
	KT_ASSERT_TRUE(t != nullptr);
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	const uint8_t grp[6] = { 0x01, 0x00, 0x5e, 0x00, 0x00, 7 };
	struct ether_filter items[1] = { { 48, 0, 20, {} } };
	memcpy(items[0].mac, grp, 6);
	struct ge_eafilter item = { 0, 1, items, 1 };
	KT_ASSERT_EQ(if_pfe_ge_ea_proc(f.ifd, &item), 0);
	struct i802_filter_entry *old = i802_filter_find(&f.ifd->ifd_filter, 48, grp);
	KT_ASSERT_TRUE(old != nullptr);
	KT_ASSERT_EQ(sul_qvx_ea_filter_add(t, 20, old), 0);
	items[0].index = 30;
	KT_ASSERT_EQ(if_pfe_ge_ea_proc(f.ifd, &item), 0);
	struct i802_filter_entry *e = i802_filter_find(&f.ifd->ifd_filter, 48, grp);
	KT_ASSERT_TRUE(e != nullptr);
	KT_EXPECT_EQ(e->index, 30);
	KT_EXPECT_TRUE(sul_qvx_ea_filter_get(t, 20) == nullptr);
	KT_EXPECT_TRUE(sul_qvx_ea_filter_get(t, 30) == e);
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
	sul_ifd_free(f.ifd);
}

namespace {

// The filter message of slot `slot` with operation `op` after `from`, or -1.
int wait_filter(pfet::fe &f, uint16_t dev, uint16_t slot, uint16_t op, int from)
{
	for (int t = 0; t < 300; t++) {
		f.poll();
		for (int k = from; k < f.ngot; k++)
			if (f.got[k].type == IPC_MSG_TYPE_IFM && f.got[k].subtype == 57 &&
			    f.got[k].w(0) == dev && f.got[k].w(1) == ((uint32_t)slot << 16 | op))
				return k;
		pfet::run(1);
	}
	return -1;
}

} // namespace

// An engine hears of every programmed change of the port's filters with
// its slot; the slot of a deletion is handed out again once the engine has
// been told of it.
KTEST(GeMacFilter, ChangesReachTheEngineWithTheirSlots)
{
	KT_ASSERT_TRUE(pfet::listen());
	pfet::fe f;
	KT_ASSERT_TRUE(pfet::bring_up(f, 0));
	mtx_lock(&Giant);
	port_fixture p(false);
	mtx_unlock(&Giant);
	const uint16_t dev = p.ifd->ifd_index;
	const uint8_t grp[6] = { 0x01, 0x00, 0x5e, 0x00, 0x00, 1 };
	mtx_lock(&Giant);
	KT_EXPECT_EQ(p.add(1), 0);
	KT_EXPECT_EQ(p.add(2), 1);
	mtx_unlock(&Giant);
	int k = wait_filter(f, dev, 0, GE_FILTER_ADD_DA, 0);
	KT_ASSERT_TRUE(k >= 0);
	// The whole MAC filter message of an 802 filter: no channel, no unit,
	// no policer records.
	const uint8_t want[24] = { 0, 0, (uint8_t)(dev >> 8), (uint8_t)dev, 0, 0, 0, 0x11, 0, 48, 0, 0, grp[0], grp[1],
		grp[2], grp[3], grp[4], grp[5], 0, 0, 0, 0, 0, 0 };
	KT_EXPECT_EQ(f.got[k].length, 24);
	KT_EXPECT_EQ(memcmp(f.got[k].body, want, sizeof(want)), 0);
	KT_ASSERT_TRUE(wait_filter(f, dev, 1, GE_FILTER_ADD_DA, 0) >= 0);
	int from = f.ngot;
	mtx_lock(&Giant);
	KT_EXPECT_EQ(p.del(1), 0);
	mtx_unlock(&Giant);
	KT_ASSERT_TRUE(wait_filter(f, dev, 0, GE_FILTER_DEL_DA, from) >= 0);
	// Slot 0 is free again once every client has read past the deletion.
	int16_t again = -2;
	for (int t = 0; t < 300 && again != 0; t++) {
		mtx_lock(&Giant);
		struct if_pfe_ge_softc *sc = if_pfe_ge_softc_of(p.ifd);
		if (!(sc->filter_slots[0] & 1))
			again = p.add(3);
		mtx_unlock(&Giant);
		if (again != 0) {
			f.poll();   // the engine acknowledges what it was sent
			pfet::run(1);
		}
	}
	KT_EXPECT_EQ(again, 0);
	KT_EXPECT_TRUE(wait_filter(f, dev, 0, GE_FILTER_ADD_DA, from) >= 0);
}

// The policer operations between two E-policer tables of an EMAC filter.
KTEST(GeMacFilter, PolicerTablesDifferBySlot)
{
	struct emac_epol_table a = {}, b = {};
	a.slot[0] = { 1, 5, 0, 0, 100, 200 };
	a.slot[2] = { 1, 6, 0, 0, 300, 400 };
	a.slot[3] = { 1, 7, 0, 0, 1, 2 };
	b = a;
	b.slot[2].w2 = 401;
	struct emac_epol_op ops[EMAC_EPOL_SLOTS] = {};
	struct row {
		const char *what;
		const struct emac_epol_table *from, *to;
		int n;
		uint8_t op0, slot0;
	};
	struct emac_epol_table c = a;
	c.slot[3].flags = 0;      // slot 3 taken away
	c.slot[1] = { 1, 9, 0, 0, 7, 8 };
	const row rows[] = {
		{ "neither", nullptr, nullptr, 0, 0, 0 },
		{ "equal", &a, &a, 0, 0, 0 },
		{ "only slot 2 differs", &a, &b, 1, EMAC_EPOL_CHANGE, 2 },
		{ "new table", nullptr, &a, 3, EMAC_EPOL_ADD, 0 },
		{ "table gone", &a, nullptr, 3, EMAC_EPOL_DELETE, 0 },
		{ "one added, one deleted", &a, &c, 2, EMAC_EPOL_ADD, 1 },
	};
	for (const row &r : rows) {
		int n = if_pfe_emac_epol_mod(r.from, r.to, ops);
		KT_EXPECT_EQ(n, r.n);
		if (n > 0) {
			KT_EXPECT_EQ(ops[0].op, r.op0);
			KT_EXPECT_EQ(ops[0].slot, r.slot0);
		}
	}
	KT_ASSERT_EQ(if_pfe_emac_epol_mod(&a, &b, ops), 1);
	KT_EXPECT_EQ(ops[0].w2, 401u);
	KT_ASSERT_EQ(if_pfe_emac_epol_mod(&a, &c, ops), 2);
	KT_EXPECT_EQ(ops[1].op, EMAC_EPOL_DELETE);
	KT_EXPECT_EQ(ops[1].slot, 3);
	KT_EXPECT_EQ(ops[1].w1, 1u);   // a delete carries the old slot's data
}

// The ports of a PIC that shares one slot bitmap never get the same slot,
// and a port's slots go back to the PIC with the port.
KTEST(GeMacFilter, PortsOfASharingPicTakeDistinctSlots)
{
	giant g;
	port_fixture f;
	const uint16_t PORTTYPE = 77;
	struct pic *p = pic_alloc(1, 0, sizeof(struct pic));
	KT_ASSERT_TRUE(p != nullptr);
	p->flags |= PIC_F_PRESENT;
	const uint16_t CARD = 0x7d1;   // a card type of this test's own
	p->fpc = 1;
	p->pic_num = 0;
	p->pic_type_id = CARD;
	struct attrib_pic_ether_generic pa = { .filter_slots = 4, .max_mtu = 9216, .port_caps = GE_PORTCAP_SHARED_SLOTS };
	struct attrib_port_ether_generic pt = { 0, 1000000000ull, 0, 0, {} };
	KT_ASSERT_EQ(attrib_pic_store(CARD, ATTRIB_PIC_ETHER_GENERIC, sizeof(pa), &pa), 0);
	KT_ASSERT_EQ(attrib_port_store(CARD, PORTTYPE, ATTRIB_PORT_ETHER_GENERIC, sizeof(pt), &pt), 0);
	struct ifd_t *a = f.port("ge-1/0/0", 1, 0, PORTTYPE), *b = f.port("ge-1/0/1", 1, 0, PORTTYPE);
	KT_ASSERT_TRUE(a != nullptr && b != nullptr);
	KT_EXPECT_EQ(port_fixture::add_on(a, 1), 0);
	KT_EXPECT_EQ(port_fixture::add_on(b, 1), 1);
	KT_EXPECT_EQ(port_fixture::add_on(a, 2), 2);
	KT_EXPECT_EQ(port_fixture::add_on(b, 2), 3);
	int err = 0;
	KT_EXPECT_EQ(port_fixture::add_on(a, 3, 0, &err), (int16_t)-2);
	KT_EXPECT_EQ(err, ENOMEM);   // this port holds 2 of the 4: the others are its neighbour's
	f.drain();
	// A deletion the engines have not read yet, then the port goes: its
	// slot still held by its entry is back at once, the other once the
	// engines have read the deletions.
	uint8_t gone[6] = { 0x01, 0x00, 0x5e, 0x00, 0x00, 2 };
	KT_ASSERT_EQ(if_pfe_ge_filter_mod(a, MFILTER_OP_DELETE, 0, gone, 48, 0, nullptr), 0);
	struct ifd_req r = {};
	strlcpy(r.name, "ge-1/0/0", sizeof(r.name));
	r.namelen = 8;
	KT_ASSERT_EQ(ifd_request(IFR_DELETE, &r, nullptr), 0);
	KT_EXPECT_EQ(port_fixture::add_on(b, 3), 0);
	KT_EXPECT_EQ(port_fixture::add_on(b, 4, 0, &err), (int16_t)-2);
	f.drain();
	KT_EXPECT_EQ(port_fixture::add_on(b, 4), 2);
}

// A list of source filters follows the card's words: a card without
// source-address filters only logs a non-empty list; the limit at byte 12
// refuses a longer list with ENOSPC and no filter added, unless the word
// at byte 16 lifts it.
KTEST(GeMacFilter, SourceFilterListsFollowTheCardsWords)
{
	getest::su_ctx su;
	giant g;
	port_fixture f;
	const uint16_t PORTTYPE = 79;
	const struct {
		uint16_t type;
		uint8_t pic;
		uint32_t ether_caps, limit, nolimit;
		int want;
		bool added, legacy;
	} rows[] = {
		{ 0x7e1, 0, 0, 8, 0, 0, false, true },
		{ 0x7e2, 1, GE_ETHERCAP_SA_FILTERS, 1, 0, ENOSPC, false, false },
		{ 0x7e3, 2, GE_ETHERCAP_SA_FILTERS, 1, 1, 0, true, false },
		{ 0x7e4, 3, GE_ETHERCAP_SA_FILTERS, 2, 0, 0, true, false },
	};
	const uint8_t addrs[2][6] = { { 0x02, 0, 0, 0, 0, 1 }, { 0x02, 0, 0, 0, 0, 2 } };
	for (const auto &row : rows) {
		struct attrib_pic_ether_generic pa = {};
		pa.ether_caps = row.ether_caps;
		pa.filter_slots = 8;
		pa.max_mtu = 9216;
		pa.sa_filter_limit = row.limit;
		pa.sa_filter_nolimit = row.nolimit;
		KT_ASSERT_EQ(getest::card_add(row.type, row.pic, PORTTYPE, pa), 0);
		char name[16];
		snprintf(name, sizeof(name), "ge-1/%u/0", (unsigned)row.pic);
		struct ifd_t *d = f.port(name, 1, row.pic, PORTTYPE);
		KT_ASSERT_TRUE(d != nullptr);
		const struct ge_safilter list = { addrs, 2 };
		const struct if_info_item item = { IF_INFO_GE_SAFILTER, &list, sizeof(list) };
		int err = -1;
		const char *log = getest::logged([&] { err = if_pfe_ge_safilter_tlv(d, &item); });
		KT_EXPECT_EQ(err, row.want);
		KT_EXPECT_EQ(strstr(log, "Legacy SA filtering is not supported") != nullptr, row.legacy);
		for (const auto &mac : addrs)
			KT_EXPECT_EQ(i802_filter_find(&d->ifd_filter, 48, mac) != nullptr, row.added);
		f.drain();
		struct ifd_req r = {};
		strlcpy(r.name, name, sizeof(r.name));
		r.namelen = (uint32_t)strlen(name);
		KT_ASSERT_EQ(ifd_request(IFR_DELETE, &r, nullptr), 0);
		f.drain();
		struct pic *p = pic_find(1, row.pic);
		KT_ASSERT_TRUE(p != nullptr);
		KT_EXPECT_EQ(p->pic_config(3, p, nullptr), 0);
	}
}

// A card whose type gives it an index map large enough holds its ports'
// shared slots in that map; a card whose map is too small for its ports'
// slots gets one made for them. Either goes with the card.
KTEST(GeMacFilter, PortsShareTheirCardsIndexMap)
{
	giant g;
	port_fixture f;
	const uint16_t PORTTYPE = 78;
	const struct {
		uint16_t type;   // 2623: a 128-byte map; 672: 512 bytes
		uint8_t pic;
		uint32_t slots;
		bool in_card_map;
	} cards[] = { { 2623, 1, 16, true }, { 672, 2, 8192, false } };
	for (const auto &c : cards) {
		struct attrib_pic_ether_generic pa = { .filter_slots = c.slots, .max_mtu = 9216, .port_caps = GE_PORTCAP_SHARED_SLOTS };
		KT_ASSERT_EQ(getest::card_add(c.type, c.pic, PORTTYPE, pa), 0);
		struct pic *p = pic_find(1, c.pic);
		KT_ASSERT_TRUE(p != nullptr && p->pic_shared_map != nullptr);
		char n0[16], n1[16];
		snprintf(n0, sizeof(n0), "ge-1/%u/0", (unsigned)c.pic);
		snprintf(n1, sizeof(n1), "ge-1/%u/1", (unsigned)c.pic);
		struct ifd_t *a = f.port(n0, 1, c.pic, PORTTYPE), *b = f.port(n1, 1, c.pic, PORTTYPE);
		KT_ASSERT_TRUE(a != nullptr && b != nullptr);
		KT_EXPECT_EQ(p->pic_filter_slots == p->pic_shared_map, c.in_card_map);
		KT_EXPECT_TRUE(if_pfe_ge_softc_of(a)->filter_slots == p->pic_filter_slots);
		KT_EXPECT_TRUE(if_pfe_ge_softc_of(b)->filter_slots == p->pic_filter_slots);
		KT_EXPECT_EQ(port_fixture::add_on(a, 1), 0);
		KT_EXPECT_EQ(port_fixture::add_on(b, 1), 1);
		KT_EXPECT_EQ(p->pic_filter_slots[0], 0x3);
		f.drain();
		const char *names[] = { n0, n1 };
		for (const char *name : names) {
			struct ifd_req r = {};
			strlcpy(r.name, name, sizeof(r.name));
			r.namelen = (uint32_t)strlen(name);
			KT_ASSERT_EQ(ifd_request(IFR_DELETE, &r, nullptr), 0);
		}
		f.drain();
		p = pic_find(1, c.pic);
		KT_ASSERT_TRUE(p != nullptr);
		KT_EXPECT_EQ(p->pic_config(3, p, nullptr), 0);
		KT_EXPECT_TRUE(pic_find(1, c.pic) == nullptr);
	}
}
