// A bundle device's own items through the device request: the option
// opcodes and their flag, the master's option block a backup takes, the
// Ethernet segment identifier and its place in the report, and the
// next-hop code version a backup takes from its master's add.
#include <initializer_list>

#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/ifmedia/if_pfe_agg.h"
#include "schema/info.h"
#include "schema/mcae.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "tests/ktest.h"
#include "tests/sys/net/ifreq_fixture.h"
#include "tests/sys/netpfe/ge_fixture.h"

namespace {

constexpr uint32_t ITEM_OPCODES = 32, ITEM_AE_OPTIONS = 69, ITEM_ESI = 385;

struct op_pair {
	uint16_t op, value;
};

// One request context a test (the fixture registers the media once).
struct ae_cfg_rig {
	ifreqtest::ctx_fixture &f;
	struct ifd_t *ae = nullptr;
	int error = 0;
	uint8_t sdl[18] = { 18, 18, 0, 0, 0, 0, 0, 0, 6, 0, 6, 0, 0x00, 0x00, 0x5e, 0x00, 0x53, 0x30 };
	uint8_t saved_rep = qzv_kernel_caps[QZV_CAP_ISREP0];
	uint32_t saved_product = qzv_product_type;
	int saved_nh = use_agg_nh;
	// items of the add: a backup's master information among them
	explicit ae_cfg_rig(ifreqtest::ctx_fixture &fx, const struct if_info_item *items = nullptr, uint32_t n = 0,
	    bool backup = false)
	    : f(fx)
	{
		qzv_kernel_caps[QZV_CAP_ISREP0] = backup ? 1 : 0;
		struct ifd_req r = f.dev("ae7");
		struct ifd_attrs a = {};
		a.media.ifm_fpc_slot = 255;
		a.media.ifm_porttype = 29;
		a.lladdr = sdl;
		r.attrs = &a;
		// a backup's device takes the master's index: a fresh one each rig
		static uint16_t next_index = 70;
		r.index = backup ? next_index++ : 0;
		r.items = items;
		r.nitems = n;
		error = ifd_request(IFR_ADD, &r, &ae);
	}
	~ae_cfg_rig()
	{
		if (ae != nullptr) {
			struct ifd_req r = f.dev(nullptr, ae->ifd_index);
			ifd_request(IFR_DELETE, &r, nullptr);
		}
		qzv_kernel_caps[QZV_CAP_ISREP0] = saved_rep;
		qzv_product_type = saved_product;
		use_agg_nh = saved_nh;
	}
	// A change carrying one item of raw bytes.
	int item(uint32_t type, const void *v, uint32_t len)
	{
		struct if_info_item it = { type, v, len, 0 };
		struct ifd_req r = f.dev(nullptr, ae->ifd_index);
		r.attrs = nullptr;
		r.snmp_id = ae->ifd_snmp_id;
		r.items = &it;
		r.nitems = 1;
		struct ifd_t *out = nullptr;
		return ifd_request(IFR_CHANGE, &r, &out);
	}
	int opcodes(std::initializer_list<op_pair> pairs)
	{
		uint8_t b[64];
		uint32_t n = 0;
		for (const auto &p : pairs) {
			memcpy(b + 4 * n, &p.op, 2);
			memcpy(b + 4 * n + 2, &p.value, 2);
			n++;
		}
		return item(ITEM_OPCODES, b, 4 * n);
	}
	// The body of a TLV of the bundle's report, or null.
	const uint8_t *reported(uint32_t type, uint32_t *len)
	{
		static uint8_t area[4096];
		const int need = ae->ifd_devinfo(ae, nullptr);
		if (need <= 0 || (size_t)need > sizeof(area))
			return nullptr;
		struct ifd_devinfo_req q = { IFD_DEVINFO_TLV, area, (uint32_t)need, nullptr, nullptr };
		if (ae->ifd_devinfo(ae, &q) != 0)
			return nullptr;
		for (uint32_t at = 0; at + 4 <= (uint32_t)need;) {
			uint16_t t, l;
			memcpy(&t, area + at, 2);
			memcpy(&l, area + at + 2, 2);
			if (l < 4 || l > need - at)
				break;
			if (t == type) {
				*len = l - 4u;
				return area + at + 4;
			}
			if (((l + 3u) & ~3u) >= need - at)
				break;
			at += (l + 3u) & ~3u;
		}
		return nullptr;
	}
	const uint8_t *block()
	{
		uint32_t len = 0;
		const uint8_t *b = reported(ITEM_AE_OPTIONS, &len);
		return b != nullptr && len >= 48 ? b : nullptr;
	}
};

KTEST(AeCfg, OptionOpcodesSetTheirBytesAndTheFirstOneItsFlag)
{
	ifreqtest::ctx_fixture f;
	ae_cfg_rig r(f);
	KT_ASSERT_EQ(r.error, 0);
	const char *log = getest::logged([&] { KT_EXPECT_EQ(r.opcodes({ { 101, 1 }, { 999, 4 }, { 305, 5 }, { 130, 0x1ff } }), 0); });
	KT_EXPECT_TRUE(strstr(log, "ae7: Unknown AE TLV opcode 999") != nullptr);
	KT_EXPECT_TRUE(strstr(log, "opcode 305") == nullptr);
	const uint8_t *b = r.block();
	KT_ASSERT_NE(b, nullptr);
	KT_EXPECT_EQ(b[0], 1);
	KT_EXPECT_EQ(b[46], 0xff);   // the value's low byte
	KT_EXPECT_EQ(r.ae->ifd_devflags & 0x2000, 0x2000);
	// a second 1 changes nothing; 0 clears the flag
	KT_EXPECT_EQ(r.opcodes({ { 101, 1 } }), 0);
	KT_EXPECT_EQ(r.ae->ifd_devflags & 0x2000, 0x2000);
	KT_EXPECT_EQ(r.opcodes({ { 101, 0 } }), 0);
	KT_EXPECT_EQ(r.ae->ifd_devflags & 0x2000, 0);
}

// Only a backup takes its master's block, and then only the bytes the
// members carry.
KTEST(AeCfg, TheMastersOptionBlockIsABackupsOnly)
{
	uint8_t master[48];
	for (uint32_t i = 0; i < sizeof(master); i++)
		master[i] = (uint8_t)(0x80 + i);
	ifreqtest::ctx_fixture f;
	for (bool backup : { false, true }) {
		ae_cfg_rig r(f, nullptr, 0, backup);
		KT_ASSERT_EQ(r.error, 0);
		const char *log = getest::logged([&] { KT_EXPECT_EQ(r.item(ITEM_AE_OPTIONS, master, sizeof(master)), 0); });
		KT_EXPECT_EQ(strstr(log, "ae7: Unknown TLV type 69") != nullptr, !backup);
		const uint8_t *b = r.block();
		KT_ASSERT_NE(b, nullptr);
		for (uint32_t i = 0; i < 48; i++) {
			const bool taken = backup && (i == 4 || i == 5 || i == 6 || i == 7 || i == 40 || i == 42 || i == 43 || i == 46);
			if (b[i] != (taken ? master[i] : 0))
				ktest_fail(__FILE__, __LINE__, "backup %d byte %u: %u", (int)backup, i, b[i]);
		}
	}
}

KTEST(AeCfg, ASegmentIdentifierIsKeptAndAZeroOneRemovesIt)
{
	ifreqtest::ctx_fixture f;
	ae_cfg_rig r(f);
	KT_ASSERT_EQ(r.error, 0);
	qzv_product_type = 21;   // a product whose bundles report their segment
	const uint8_t esi[11] = { 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 1 };
	const char *log = getest::logged([&] { KT_EXPECT_EQ(r.item(ITEM_ESI, esi, sizeof(esi)), 0); });
	KT_EXPECT_TRUE(strstr(log, "Got ESI Info on ae7, esi:00:11:22:33:44:55:66:77:88:99, mode:active-active") != nullptr);
	uint32_t len = 0;
	const uint8_t *b = r.reported(ITEM_ESI, &len);
	KT_ASSERT_NE(b, nullptr);
	KT_EXPECT_EQ(len, 11u);
	KT_EXPECT_EQ(memcmp(b, esi, sizeof(esi)), 0);
	// other products keep it unreported
	qzv_product_type = 75;
	KT_EXPECT_EQ(r.reported(ITEM_ESI, &len), nullptr);
	qzv_product_type = 21;
	const uint8_t none[11] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 };
	KT_EXPECT_EQ(r.item(ITEM_ESI, none, sizeof(none)), 0);
	KT_EXPECT_EQ(r.reported(ITEM_ESI, &len), nullptr);
	// a short item is no identifier
	log = getest::logged([&] { KT_EXPECT_EQ(r.item(ITEM_ESI, esi, 5), 0); });
	KT_EXPECT_TRUE(strstr(log, "Failed to find ESI info TLV for IFD ae7") != nullptr);
	KT_EXPECT_EQ(r.reported(ITEM_ESI, &len), nullptr);
}

// A backup's add that carries the master's object-index entries follows
// the master's next-hop code version, or is refused.
KTEST(AeCfg, ABackupFollowsItsMastersNextHopCodeVersion)
{
	const struct {
		const char *what;
		struct if_obj_entry e;
		bool backup;
		int start, error, after;
		const char *logged;
	} cases[] = {
		{ "1.0", { 8, 5, 0 }, true, 0, 0, 1, "ae7:Switching to AE NH version 1.0" },
		{ "2.0", { 8, 5, 1 }, true, 1, 0, 0, "ae7:Switching to AE NH version 2.0" },
		{ "unchanged", { 8, 5, 1 }, true, 0, 0, 0, nullptr },
		{ "unknown", { 8, 5, 2 }, true, 1, EINVAL, 1, "ae7: Invalid AE NH version 2. Current AE NH version is 1.0." },
		{ "missing", { 5, 4, 9 }, true, 1, EINVAL, 1, "ae7 Invalid USE_CONT_NH id: [5](0, 0) = 0 [5](8, 5) = 0" },
		{ "a master's", { 8, 5, 1 }, false, 1, 0, 1, nullptr },
	};
	ifreqtest::ctx_fixture f;
	for (const auto &c : cases) {
		const int saved = use_agg_nh;
		use_agg_nh = c.start;
		struct if_info_item it = { IF_INFO_OBJ_INDEX, &c.e, 1, 0 };
		int error = -1, after = -1;
		const char *log = getest::logged([&] {
			ae_cfg_rig r(f, &it, 1, c.backup);
			error = r.error;
			after = use_agg_nh;
			r.saved_nh = saved;
		});
		if (error != c.error || after != c.after)
			ktest_fail(__FILE__, __LINE__, "%s: error %d, version flag %d: %s", c.what, error, after, log);
		if (c.logged != nullptr && strstr(log, c.logged) == nullptr)
			ktest_fail(__FILE__, __LINE__, "%s: no \"%s\" in %s", c.what, c.logged, log);
		if (c.logged == nullptr && strstr(log, "AE NH version") != nullptr)
			ktest_fail(__FILE__, __LINE__, "%s: %s", c.what, log);
	}
}

// The bundle's unit query: the stack entry a stacked unit needs, nothing
// of its own to the stack-size walk, other sub-operations refused.
KTEST(AeCfg, TheUnitQueryAnswersTheStackEntrysSize)
{
	ifreqtest::ctx_fixture f;
	ae_cfg_rig r(f);
	KT_ASSERT_EQ(r.error, 0);
	const struct {
		uint32_t sub;
		int error;
		uint32_t answer;
	} cases[] = { { 1, 0, AGG_STACK_BUNDLE_LEN }, { 0, 0, 0 }, { 3, EOPNOTSUPP, 3 } };
	for (const auto &c : cases) {
		uint32_t q = c.sub;
		const int e = r.ae->ifd_iflconfig(r.ae, nullptr, IFR_GET, &q);
		if (e != c.error || q != c.answer)
			ktest_fail(__FILE__, __LINE__, "query %u: error %d, answer %u", c.sub, e, q);
	}
}

// A unit information reply as the items it would carry.
struct info_capture {
	uint32_t types[16];
	uint32_t n = 0;
	rts_msg_info_rec recs[16];
	uint8_t room[2048];
	uint32_t used = 0;
	struct iff_info_builder b = { IFF_INFO_ITEMS, this, add, alloc };
	static struct rts_msg_info_rec *add(void *ctx, uint32_t type)
	{
		auto *c = static_cast<info_capture *>(ctx);
		if (c->n == 16)
			return nullptr;
		c->recs[c->n] = {};
		c->types[c->n] = type;
		return &c->recs[c->n++];
	}
	static void *alloc(void *ctx, uint32_t bytes)
	{
		auto *c = static_cast<info_capture *>(ctx);
		if (bytes > sizeof(c->room) - c->used)
			return nullptr;
		c->used += bytes;
		return c->room + c->used - bytes;
	}
	const rts_msg_info_rec *find(uint32_t type) const
	{
		for (uint32_t i = 0; i < n; i++)
			if (types[i] == type)
				return &recs[i];
		return nullptr;
	}
};

// A multichassis unit keeps its inter-chassis links and forwarding options
// from its items and reports them (the links in mode 2 only).
KTEST(AeCfg, AMultichassisUnitKeepsItsLinksAndForwardingOptions)
{
	ifreqtest::ctx_fixture f;
	ae_cfg_rig r(f);
	KT_ASSERT_EQ(r.error, 0);
	uint8_t opts[20] = {};
	opts[4] = 1;   // multichassis id 1
	opts[7] = 2;   // mode 2
	KT_ASSERT_EQ(r.item(280, opts, sizeof(opts)), 0);
	mc_ae_icl_rec icl[2] = {};
	icl[0].icl_opt3 = 7;
	icl[1].icl_opt3 = 9;
	mc_ae_icl_list_rec list = {};
	list.icls.ptr.set(icl);
	list.icls.count = 2;
	const uint8_t fwd[4] = { 1, 2, 10, 0 };
	struct if_info_item items[2] = { { 307, &list, 4, (uint32_t)sizeof(list) }, { 352, fwd, sizeof(fwd), 0 } };
	struct ifd_req d = f.dev(nullptr, r.ae->ifd_index);
	d.items = items;
	d.nitems = 2;
	struct ifl_req l = {};
	l.unit = 0;
	struct ifl_t *u = nullptr;
	KT_ASSERT_EQ(ifl_request(IFR_ADD, &d, &l, &u), 0);
	KT_ASSERT_NE(u, nullptr);
	const struct agg_bundle *b = if_pfe_agg_get_bundle(u);
	KT_ASSERT_NE(b, nullptr);
	KT_EXPECT_EQ(b->icl_count, 2u);
	KT_ASSERT_NE(b->fwd, nullptr);
	KT_EXPECT_EQ(b->fwd->lb, 2);
	KT_EXPECT_EQ(b->fwd->rebalance, 10);
	info_capture c;
	KT_EXPECT_EQ(if_pfe_agg_iflinfo(IFR_GET, u, &c.b), 0);
	const rts_msg_info_rec *it = c.find(307);
	KT_ASSERT_NE(it, nullptr);
	KT_EXPECT_EQ(it->u.mc_ae_icl_list.icls.count, 2u);
	KT_EXPECT_EQ(it->u.mc_ae_icl_list.icls.ptr.get()[1].icl_opt3, 9u);
	it = c.find(352);
	KT_ASSERT_NE(it, nullptr);
	KT_EXPECT_EQ(it->u.if_ge_agg_fwd_info.stateful, 1);
	// an empty list leaves none
	list.icls.count = 0;
	list.icls.ptr.set(nullptr);
	d.nitems = 1;
	KT_ASSERT_EQ(ifl_request(IFR_CHANGE, &d, &l, &u), 0);
	KT_EXPECT_EQ(b->icl_count, 0u);
	KT_EXPECT_EQ(b->icl_list, nullptr);
	d.nitems = 0;
	KT_EXPECT_EQ(ifl_request(IFR_DELETE, &d, &l, &u), 0);
}

} // namespace
