// Interface requests through the request functions: the checks and errors
// of each operation in their order, rights, the unconsumed-delete veto,
// and what a mirroring engine takes from the master.
#include "lib/libifstate/rtsock_ifstate.h"
#include "platform/ztseries/sys/platform.h"
#include "sys/net/if/if_pic.h"
#include "sys/net/if/if_stack.h"
#include "sys/sys/avlt.h"
#include "tests/ktest.h"
#include "tests/sys/netbridge/vpls_table_fixture.h"
#include "tests/sys/net/ifreq_fixture.h"

using namespace ifreqtest;

namespace {

int veto_error;
int veto_finds;
void *veto_find(int, const char *, uint32_t, uint8_t) { return veto_error ? &veto_error : nullptr; }
int veto_action(void *, int, const char *, uint32_t, uint8_t, int *retry)
{
	veto_finds++;
	*retry = 3;
	return veto_error;
}

} // namespace

// A device add: a name, a registered type, media attributes, a PIC where
// the media needs one, rights, then the veto of a pending delete; each
// refusal before any later check.
KTEST(IfReq, DeviceAddChecksInOrder)
{
	ctx_fixture f;
	struct {
		const char *what;
		const char *name;
		bool attrs;
		uint8_t slot;
		int err;
	} cases[] = {
		{ "no name", nullptr, true, 255, EINVAL },
		{ "no type, before the PIC", "zz-0/0/0", false, 0, EINVAL },
		{ "no media attributes", "ge-0/0/0", false, 255, EINVAL },
		{ "PIC missing on the master", "ge-1/0/0", true, 1, ENOENT },
	};
	for (auto &c : cases) {
		struct ifd_req r = f.dev(c.name);
		struct ifd_attrs a = {};
		a.media.ifm_fpc_slot = c.slot;
		a.media.ifm_porttype = 1;
		r.attrs = c.attrs ? &a : nullptr;
		struct ifd_t *d = reinterpret_cast<struct ifd_t *>(1);
		KT_EXPECT_EQ(ifd_request(IFR_ADD, &r, &d), c.err);
		KT_EXPECT_EQ(d, nullptr);
	}

	// A present PIC lets it in and the device is linked to it.
	struct pic *p = pic_alloc(1, 0, sizeof(struct pic));
	KT_ASSERT_NE(p, nullptr);
	struct ifd_req r = f.dev("ge-1/0/0");
	struct ifd_attrs a = {};
	a.media.ifm_fpc_slot = 1;
	a.media.ifm_porttype = 1;
	r.attrs = &a;
	KT_EXPECT_EQ(ifd_request(IFR_ADD, &r, nullptr), ENOENT);   // not marked present
	p->flags |= PIC_F_PRESENT;
	struct ifd_t *d = nullptr;
	KT_ASSERT_EQ(ifd_request(IFR_ADD, &r, &d), 0);
	KT_EXPECT_EQ(d->ifd_pic, p);
	KT_EXPECT_EQ(ifd_find("ge-1/0/0", 8), d);
	KT_EXPECT_EQ(ifd_request(IFR_ADD, &r, nullptr), EEXIST);

	// A delete not yet seen by every client vetoes a new add of the name.
	static const struct if_req_ops ops = { .unconsumed_find = veto_find,
		.unconsumed_action = veto_action };
	if_req_ops_register(&ops);
	veto_error = EAGAIN;
	struct ifd_req v = f.dev("ge-0/0/5");
	KT_EXPECT_EQ(ifd_request(IFR_ADD, &v, nullptr), EAGAIN);
	KT_EXPECT_EQ(veto_finds, 1);
	KT_EXPECT_EQ(ifd_find("ge-0/0/5", 8), nullptr);
	veto_error = 0;
	KT_EXPECT_EQ(ifd_request(IFR_ADD, &v, nullptr), 0);
	if_req_ops_register(nullptr);

	// Names longer than their field are refused, not cut.
	struct ifd_req l = f.dev("ge-0/0/9");
	l.namelen = IFD_NAMELEN + 1;
	KT_EXPECT_EQ(ifd_request(IFR_ADD, &l, nullptr), EINVAL);
}

// Rights: an unprivileged socket adds nothing, whatever the name; the
// line-card exception rests on the system state and the media, not on a
// name beginning "lc".
KTEST(IfReq, DeviceAddRights)
{
	ctx_fixture f;
	struct ucred *root = f.ctx.cred;
	f.ctx.cred = kt_cred(1000);
	struct ifd_req r = f.dev("ge-0/0/0");
	KT_EXPECT_EQ(ifd_request(IFR_ADD, &r, nullptr), ENOENT);
	struct ifd_req lc = f.dev("lc-0/0/0");
	KT_EXPECT_EQ(ifd_request(IFR_ADD, &lc, nullptr), ENOENT);
	qzv_kernel_caps[QZV_CAP_MC_VC] = 1;
	qzv_kernel_caps[QZV_CAP_OTHER_MASTER] = 1;
	KT_EXPECT_EQ(ifd_request(IFR_ADD, &lc, nullptr), ENOENT);   // the prefix grants nothing
	f.attrs.media.ifm_link = 70;
	// The line-card driver puts the device's default unit in the default
	// switch.
	KT_ASSERT_EQ(vpls_trunk_table_add(1, "default-switch"), 0);
	KT_EXPECT_EQ(ifd_request(IFR_ADD, &lc, nullptr), 0);
	crfree(f.ctx.cred);

	// The privileged socket, but one not allowed the private scope.
	f.ctx.cred = root;
	f.attrs.media.ifm_link = 0;
	f.ctx.scope_mask = 1;
	struct ifd_req bme = f.dev("bme0");
	KT_EXPECT_EQ(ifd_request(IFR_ADD, &bme, nullptr), ENOENT);
	KT_EXPECT_EQ(ifd_request(IFR_ADD, &r, nullptr), 0);

	// No request context at all: nothing is changed.
	if_req_leave();
	struct ifd_req x = f.dev("xe-0/0/0");
	KT_EXPECT_EQ(ifd_request(IFR_ADD, &x, nullptr), ENOENT);
	if_req_enter(&f.ctx);
}

// Change, delete and get of a device, with their errors in order.
KTEST(IfReq, DeviceChangeDeleteGet)
{
	ctx_fixture f;
	struct ifd_t *d = f.add_dev("ge-0/0/0");
	KT_ASSERT_NE(d, nullptr);

	struct ifd_req r = f.dev("ge-0/0/7");
	KT_EXPECT_EQ(ifd_request(IFR_CHANGE, &r, nullptr), ENOENT);
	r = f.dev(nullptr, 999);
	KT_EXPECT_EQ(ifd_request(IFR_CHANGE, &r, nullptr), EINVAL);   // unknown index
	r = f.dev(nullptr, d->ifd_index);
	r.flags = IFDR_F_GEN;
	r.gen = d->ifd_gen + 1;
	KT_EXPECT_EQ(ifd_request(IFR_CHANGE, &r, nullptr), ENOENT);   // another generation
	r.gen = d->ifd_gen;
	KT_EXPECT_EQ(ifd_request(IFR_CHANGE, &r, nullptr), 0);
	KT_EXPECT_EQ(mc.ifd_change, 1);
	// A sender that should only send point changes is refused a full one.
	f.ctx.sender = 5;
	KT_EXPECT_EQ(ifd_request(IFR_CHANGE, &r, nullptr), EPERM);
	KT_EXPECT_EQ(mc.ifd_change, 1);
	f.ctx.sender = 0;
	KT_EXPECT_EQ(ifd_request(9, &r, nullptr), EINVAL);

	// Gets by name, by index and by SNMP id.
	struct ifd_t *out = nullptr;
	struct ifd_req g = f.dev("ge-0/0/0");
	KT_EXPECT_EQ(ifd_request(IFR_GET, &g, &out), 0);
	KT_EXPECT_EQ(out, d);
	struct ifd_req s = f.dev(nullptr);
	s.snmp_id = 501;
	KT_EXPECT_EQ(ifd_request(IFR_GET, &s, &out), ENOENT);

	// SNMP id by point change: from the SNMP daemon only; a different one
	// over a set id is refused; one another object has ends quietly.
	struct ifd_req pc = f.dev(nullptr, d->ifd_index);
	pc.flags = IFDR_F_POINTCHANGE;
	pc.change_flags = 0x20;
	pc.pc.fields = 0x20;
	pc.pc.snmp_id = 501;
	f.ctx.sender = 12;
	KT_EXPECT_EQ(ifd_request(IFR_CHANGE, &pc, nullptr), 0);
	KT_EXPECT_EQ(d->ifd_snmp_id, 501u);
	KT_EXPECT_EQ(ifd_request(IFR_GET, &s, &out), 0);
	KT_EXPECT_EQ(out, d);
	pc.pc.snmp_id = 502;
	KT_EXPECT_EQ(ifd_request(IFR_CHANGE, &pc, nullptr), EPERM);
	struct ifd_t *e = f.add_dev("ge-0/0/1");
	KT_ASSERT_NE(e, nullptr);
	pc.index = e->ifd_index;
	pc.pc.snmp_id = 501;
	KT_EXPECT_EQ(ifd_request(IFR_CHANGE, &pc, nullptr), 0);
	KT_EXPECT_EQ(e->ifd_snmp_id, 0u);
	f.ctx.sender = 0;

	// Delete: a device with a unit or an ATM path stays, with its counters.
	struct ifl_t *u = f.add_unit(d, 0);
	KT_ASSERT_NE(u, nullptr);
	d->ifd_stats = malloc(64, M_IFSTAT, M_WAITOK | M_ZERO);
	struct ifd_req del = f.dev(nullptr, d->ifd_index);
	KT_EXPECT_EQ(ifd_request(IFR_DELETE, &del, nullptr), EBUSY);
	KT_EXPECT_NE(d->ifd_stats, nullptr);
	struct ifd_req ud = f.dev(nullptr, d->ifd_index);
	struct ifl_req ul = {};
	ul.unit = 0;
	KT_ASSERT_EQ(ifl_request(IFR_DELETE, &ud, &ul, nullptr), 0);
	mc.path_count = 1;
	KT_EXPECT_EQ(ifd_request(IFR_DELETE, &del, nullptr), EBUSY);
	mc.path_count = 0;
	KT_EXPECT_EQ(ifd_request(IFR_DELETE, &del, nullptr), 0);
	KT_EXPECT_EQ(mc.ifd_delete, 1);
	KT_EXPECT_EQ(ifd_find("ge-0/0/0", 8), nullptr);
	KT_EXPECT_EQ(ifd_request(IFR_GET, &s, &out), ENOENT);   // its SNMP id went with it
	KT_EXPECT_EQ(ifd_request(IFR_DELETE, &del, nullptr), EINVAL);   // the index is gone
}

// Get-next walks the devices in name order; an empty walk gives ENOENT.
KTEST(IfReq, DeviceGetNextAndTypes)
{
	ctx_fixture f;
	KT_ASSERT_NE(f.add_dev("xe-0/0/0"), nullptr);
	KT_ASSERT_NE(f.add_dev("ge-0/0/0"), nullptr);
	struct ifd_req r = f.dev(".local.");   // the start-up's local device sorts first
	struct ifd_t *out = nullptr;
	const char *seen[2] = {};
	for (int i = 0; i < 2;) {
		KT_ASSERT_EQ(ifd_request(IFR_GETNEXT, &r, &out), 0);
		// the start-up's pseudo devices walk along
		if (!iftest::startup_pseudo_device(out->ifd_name))
			seen[i++] = out->ifd_name;
		r = f.dev(out->ifd_name);
	}
	KT_EXPECT_STREQ(seen[0], "ge-0/0/0");
	KT_EXPECT_STREQ(seen[1], "xe-0/0/0");
	KT_EXPECT_EQ(ifd_request(IFR_GETNEXT, &r, &out), ENOENT);

	struct ifd_add_entry *t = nullptr;
	KT_EXPECT_EQ(ifd_add_request(IFR_GET, 8, "ge-1/2/3", &t), 0);
	KT_EXPECT_STREQ(t->name, "ge");
	KT_EXPECT_EQ(ifd_add_request(IFR_GET, 0, "ge", &t), ENOENT);
	// the GRE types ("gr" pseudo-service, "gr-" tunnel cards) sort between
	KT_EXPECT_EQ(ifd_add_request(IFR_GETNEXT, 2, "ge", &t), 0);
	KT_EXPECT_STREQ(t->name, "gr");
	KT_EXPECT_EQ(ifd_add_request(IFR_GETNEXT, 2, "gr", &t), 0);
	KT_EXPECT_STREQ(t->name, "gr-");
	KT_EXPECT_EQ(ifd_add_request(IFR_GETNEXT, 3, "gr-", &t), 0);
	KT_EXPECT_STREQ(t->name, "ip");   // and the IP-IP ones ("ip", "ip-")
	KT_EXPECT_EQ(ifd_add_request(IFR_GETNEXT, 2, "ip", &t), 0);
	KT_EXPECT_STREQ(t->name, "ip-");
	KT_EXPECT_EQ(ifd_add_request(IFR_GETNEXT, 3, "ip-", &t), 0);
	KT_EXPECT_STREQ(t->name, "irb");
	KT_EXPECT_EQ(ifd_add_request(IFR_GETNEXT, 3, "irb", &t), 0);
	KT_EXPECT_STREQ(t->name, "lc");
	KT_EXPECT_EQ(ifd_add_request(IFR_GETNEXT, 2, "xe", &t), 0);
	KT_EXPECT_STREQ(t->name, "xt-");   // the last, xt tunnels
	KT_EXPECT_EQ(ifd_add_request(IFR_GETNEXT, 3, "xt-", &t), ENOENT);
	KT_EXPECT_EQ(ifd_add_request(IFR_ADD, 2, "ge", &t), EOPNOTSUPP);
}

// Units: checks of add, the device/unit cross-check, SNMP mismatch, and a
// delete refused while something is stacked on the unit or a family is
// left; a refused delete keeps every counter the unit still uses.
KTEST(IfReq, UnitRequests)
{
	ctx_fixture f;
	struct ifd_t *d3 = f.add_dev("ge-0/0/3"), *d4 = f.add_dev("ge-0/0/4");
	KT_ASSERT_NE(d4, nullptr);
	KT_ASSERT_NE(d3, nullptr);

	struct ifd_req none = f.dev(nullptr);
	struct ifl_req l = {};
	l.unit = 5;
	KT_EXPECT_EQ(ifl_request(IFR_ADD, &none, &l, nullptr), EINVAL);   // no device named
	struct ifd_req r4 = f.dev("ge-0/0/4");
	l.lrid = 7;
	KT_EXPECT_EQ(ifl_request(IFR_ADD, &r4, &l, nullptr), EINVAL);     // no such logical router
	l.lrid = 0;
	struct ifd_req rx = f.dev("ge-0/0/9");
	KT_EXPECT_EQ(ifl_request(IFR_ADD, &rx, &l, nullptr), ENOENT);     // no such device
	struct ifl_t *u = nullptr;
	l.snmp_id = 600;
	l.aux_id = 9;
	KT_ASSERT_EQ(ifl_request(IFR_ADD, &r4, &l, &u), 0);
	KT_EXPECT_EQ(u->ifl_dev, d4);
	KT_EXPECT_EQ(u->ifl_aux_id, 9);
	KT_EXPECT_EQ(ifl_request(IFR_ADD, &r4, &l, nullptr), EEXIST);
	KT_EXPECT_EQ(ifl_request(IFR_CLEAR, &r4, &l, nullptr), EINVAL);

	// Found by index but named with another device: refused.
	struct ifd_req r3 = f.dev(nullptr, d3->ifd_index);
	struct ifl_req byidx = {};
	byidx.index = u->ifl_index;
	byidx.unit = 5;
	KT_EXPECT_EQ(ifl_request(IFR_GET, &r3, &byidx, nullptr), ENOENT);
	struct ifd_req r4i = f.dev(nullptr, d4->ifd_index);
	struct ifl_t *out = nullptr;
	KT_EXPECT_EQ(ifl_request(IFR_GET, &r4i, &byidx, &out), 0);
	KT_EXPECT_EQ(out, u);
	// By SNMP id.
	struct ifl_req bysnmp = {};
	bysnmp.snmp_id = 600;
	KT_EXPECT_EQ(ifl_request(IFR_GET, &none, &bysnmp, &out), 0);
	KT_EXPECT_EQ(out, u);
	// A change naming another SNMP id.
	struct ifl_req chg = l;
	chg.snmp_id = 601;
	KT_EXPECT_EQ(ifl_request(IFR_CHANGE, &r4, &chg, nullptr), ENOENT);
	chg.snmp_id = 600;
	KT_EXPECT_EQ(ifl_request(IFR_CHANGE, &r4, &chg, nullptr), 0);
	KT_EXPECT_EQ(mc.ifl_change, 1);

	// Stacked on, then holding a family: EBUSY, counters kept.
	for (int i = 0; i < 7; i++)
		u->ifl_stats[i] = malloc(32, i == 6 ? M_IFLPOLSTAT : M_IFSTAT, M_WAITOK | M_ZERO);
	ifl_increment_uifl_count(u);
	KT_EXPECT_EQ(ifl_request(IFR_DELETE, &r4, &l, nullptr), EBUSY);
	ifl_decrement_uifl_count(u);
	struct iff_t *fam = f.add_family(u, 2);
	KT_ASSERT_NE(fam, nullptr);
	KT_EXPECT_EQ(ifl_request(IFR_DELETE, &r4, &l, nullptr), EBUSY);
	for (int i = 0; i < 7; i++)
		KT_EXPECT_NE(u->ifl_stats[i], nullptr);
	struct iff_req fr = {};
	fr.af = 2;
	KT_ASSERT_EQ(iff_request(IFR_DELETE, u->ifl_index, 0, 0, nullptr, 0, nullptr, &fr, nullptr), 0);
	uint32_t idx = u->ifl_index;
	KT_EXPECT_EQ(ifl_request(IFR_DELETE, &r4, &l, nullptr), 0);
	KT_EXPECT_EQ(l.index, idx);                     // the unit index goes back in the request
	KT_EXPECT_EQ(mc.ifl_delete, 1);
	KT_EXPECT_EQ(ifl_find(d4, 5), nullptr);
	KT_EXPECT_EQ(ifl_request(IFR_DELETE, &r4, &l, nullptr), ENOENT);

	// Delete-all goes to the media; a failed post-configuration undoes the add.
	KT_EXPECT_EQ(ifl_request(IFR_DELETE_ALL, &r4, &l, nullptr), 0);
	KT_EXPECT_EQ(mc.ifl_delete_all, 1);
	KT_EXPECT_EQ(ifl_request(IFR_DELETE_ALL, &rx, &l, nullptr), ENOENT);
	d4->ifd_iflpostconfig = iflpost;
	mc.post_error = ENOSPC;
	KT_EXPECT_EQ(ifl_request(IFR_ADD, &r4, &l, nullptr), ENOSPC);
	KT_EXPECT_EQ(ifl_find(d4, 5), nullptr);
	mc.post_error = 0;
	KT_EXPECT_EQ(ifl_request(IFR_ADD, &r4, &l, nullptr), 0);
}

// Unit get-next crosses from one device's units to the next device's.
KTEST(IfReq, UnitGetNext)
{
	ctx_fixture f;
	struct ifd_t *a = f.add_dev("ge-0/0/0"), *b = f.add_dev("ge-0/0/1");
	KT_ASSERT_NE(f.add_unit(a, 0), nullptr);
	KT_ASSERT_NE(f.add_unit(b, 2), nullptr);
	struct ifd_req r = f.dev(nullptr, a->ifd_index);
	struct ifl_req l = {};
	struct ifl_t *out = nullptr;
	KT_ASSERT_EQ(ifl_request(IFR_GETNEXT, &r, &l, &out), 0);
	KT_EXPECT_EQ(out->ifl_dev, b);
	KT_EXPECT_EQ(out->ifl_subunit, 2u);
	l.index = out->ifl_index;
	KT_EXPECT_EQ(ifl_request(IFR_GETNEXT, &r, &l, &out), ENOENT);
}

namespace {

struct table {
	uint16_t flags;
	int refs;
	int released;
} tbl;

void *rtb_find(uint8_t, uint16_t id) { return id == 10 ? &tbl : nullptr; }
uint16_t rtb_flags(void *t) { return static_cast<struct table *>(t)->flags; }
int rtb_ref(void *t, int d) { return static_cast<struct table *>(t)->refs += d; }
void rtb_unref(void *t) { static_cast<struct table *>(t)->released++; }

int filter_sync_no(struct if_req_ctx *, void *, int) { return 0; }

int addr_op(struct iff_t *iff, void *a, uint32_t op)
{
	static struct ifa_t ifa;
	auto *arg = static_cast<struct ifa_op_arg *>(a);
	ifa.ifa_iff = iff;
	if (op == IFR_ADD)
		arg->result = &ifa;
	return 0;
}

} // namespace

// Families: the family number, the route table (missing, being deleted),
// its reference count across add and delete, and the address rule of
// delete.
KTEST(IfReq, FamilyRequests)
{
	ctx_fixture f;
	static const struct if_req_svc svc = { .rtb_find = rtb_find, .rtb_flags = rtb_flags,
		.rtb_ref = rtb_ref, .rtb_unref = rtb_unref };
	if_req_svc_register(&svc);
	memset(&tbl, 0, sizeof(tbl));
	struct ifd_t *d = f.add_dev("ge-0/0/0");
	struct ifl_t *u = f.add_unit(d, 0);
	KT_ASSERT_NE(u, nullptr);

	struct iff_req fr = {};
	fr.af = 81;
	KT_EXPECT_EQ(iff_request(IFR_ADD, u->ifl_index, 0, 0, nullptr, 0, nullptr, &fr, nullptr), EINVAL);
	fr.af = 2;
	fr.rtbid = 11;
	KT_EXPECT_EQ(iff_request(IFR_ADD, u->ifl_index, 0, 0, nullptr, 0, nullptr, &fr, nullptr), ENOENT);
	fr.rtbid = 10;
	tbl.flags = 0x0002;
	KT_EXPECT_EQ(iff_request(IFR_ADD, u->ifl_index, 0, 0, nullptr, 0, nullptr, &fr, nullptr), ENOENT);
	tbl.flags = 0;
	struct iff_t *fam = nullptr;
	KT_ASSERT_EQ(iff_request(IFR_ADD, 0, d->ifd_index, 0, nullptr, 0, nullptr, &fr, &fam), 0);
	KT_EXPECT_EQ(tbl.refs, 1);
	KT_EXPECT_EQ(iff_find(u, 2), fam);
	KT_EXPECT_EQ(iff_request(IFR_ADD, u->ifl_index, 0, 0, nullptr, 0, nullptr, &fr, nullptr), EEXIST);
	// Families the table rules let go without a table.
	struct iff_req mpls = {};
	mpls.af = 54;
	mpls.rtbid = 3;
	KT_EXPECT_EQ(iff_request(IFR_ADD, u->ifl_index, 0, 0, nullptr, 0, nullptr, &mpls, nullptr), 0);

	// Reads pass the caller's filter.
	struct iff_t *out = nullptr;
	KT_EXPECT_EQ(iff_request(IFR_GET, u->ifl_index, 0, 0, nullptr, 0, nullptr, &fr, &out), 0);
	KT_EXPECT_EQ(out, fam);
	KT_EXPECT_EQ(iff_request(IFR_GETNEXT, u->ifl_index, 0, 0, nullptr, 0, nullptr, &fr, &out), 0);
	KT_EXPECT_EQ(out->iff_af, 54);
	static const struct if_req_ops ops = { .filter_sync = filter_sync_no };
	if_req_ops_register(&ops);
	KT_EXPECT_EQ(iff_request(IFR_GET, u->ifl_index, 0, 0, nullptr, 0, nullptr, &fr, &out), ENOENT);
	if_req_ops_register(nullptr);

	// An address keeps the family; the last reference of a table being
	// deleted releases it.
	struct ifa_t addr = {};
	addr.ifa_iff = fam;
	fam->iff_addrs = &addr;
	KT_EXPECT_EQ(iff_request(IFR_DELETE, u->ifl_index, 0, 0, nullptr, 0, nullptr, &fr, nullptr), EBUSY);
	fam->iff_addrs = nullptr;
	tbl.flags = 0x0002;
	KT_EXPECT_EQ(iff_request(IFR_DELETE, u->ifl_index, 0, 0, nullptr, 0, nullptr, &fr, nullptr), 0);
	KT_EXPECT_EQ(mc.iff_delete, 1);
	KT_EXPECT_EQ(tbl.refs, 0);
	KT_EXPECT_EQ(tbl.released, 1);
	KT_EXPECT_EQ(iff_request(IFR_DELETE, u->ifl_index, 0, 0, nullptr, 0, nullptr, &fr, nullptr), ENOENT);
	KT_EXPECT_EQ(iff_request(IFR_DELETE_ALL, u->ifl_index, 0, 0, nullptr, 0, nullptr, &fr, nullptr), EINVAL);
	if_req_svc_register(nullptr);
}

// Addresses: family number, missing family, missing address operation,
// the caller's filter (EPERM on add, ENOENT on reads), then the family's
// operation with the table id set on the result.
KTEST(IfReq, AddressRequests)
{
	ctx_fixture f;
	struct ifd_t *d = f.add_dev("ge-0/0/0");
	struct ifl_t *u = f.add_unit(d, 0);
	struct iff_t *fam = f.add_family(u, 2);
	KT_ASSERT_NE(fam, nullptr);
	fam->iff_rtbid = 0;
	struct ifa_req a = {};
	a.ifl_index = u->ifl_index;
	KT_EXPECT_EQ(ifa_request(IFR_ADD, &a, nullptr), EINVAL);
	a.af = 28;
	KT_EXPECT_EQ(ifa_request(IFR_ADD, &a, nullptr), EAFNOSUPPORT);
	a.af = 2;
	KT_EXPECT_EQ(ifa_request(IFR_GET, &a, nullptr), ENOENT);
	KT_EXPECT_EQ(ifa_request(IFR_ADD, &a, nullptr), EOPNOTSUPP);
	static struct iff_procs_t procs = {};
	procs.slot[IFF_PROC_IFA] = addr_op;
	fam->iff_procs = &procs;
	static const struct if_req_ops ops = { .filter_sync = filter_sync_no };
	if_req_ops_register(&ops);
	KT_EXPECT_EQ(ifa_request(IFR_ADD, &a, nullptr), EPERM);
	KT_EXPECT_EQ(ifa_request(IFR_GET, &a, nullptr), ENOENT);
	if_req_ops_register(nullptr);
	f.ctx.cred = kt_cred(1000);
	KT_EXPECT_EQ(ifa_request(IFR_ADD, &a, nullptr), ENOENT);   // no right to write
	crfree(f.ctx.cred);
	f.ctx.cred = kt_cred(0);
	fam->iff_rtbid = 12;
	struct ifa_t *out = nullptr;
	a.flags = IFAR_F_REPL;
	KT_ASSERT_EQ(ifa_request(IFR_ADD, &a, &out), 0);
	KT_ASSERT_NE(out, nullptr);
	KT_EXPECT_EQ(out->ifa_rtbid, 12);
	KT_EXPECT_EQ(a.flags & IFAR_F_REPL, 0u);   // cleared on a master
	// A family whose addresses are replicated only is read-only on a master.
	fam->iff_flags |= 1ull << 24;
	KT_EXPECT_EQ(ifa_request(IFR_ADD, &a, nullptr), EOPNOTSUPP);
	KT_EXPECT_EQ(ifa_request(IFR_GET, &a, nullptr), 0);
}

namespace {

struct filter_ask {
	void *obj;
	int type;
};
filter_ask asked[8];
int nasked;
int record_filter(struct if_req_ctx *, void *obj, int type)
{
	if (nasked < 8)
		asked[nasked++] = { obj, type };
	return 1;
}

} // namespace

// The caller's filter judges each request by a record of the request's own
// kind: units and walks over them by the unit, families by the family, and
// addresses by an address of the family (address programs read address
// records, so the family itself would be read as one).
KTEST(IfReq, FiltersAreAskedAboutRecordsOfTheirKind)
{
	ctx_fixture f;
	struct ifd_t *d = f.add_dev("ge-0/0/0");
	struct ifl_t *u = f.add_unit(d, 0);
	struct ifl_t *u2 = f.add_unit(d, 3);
	struct iff_t *fam = f.add_family(u, 2);
	KT_ASSERT_NE(fam, nullptr);
	static struct iff_procs_t procs = {};
	procs.slot[IFF_PROC_IFA] = addr_op;
	fam->iff_procs = &procs;
	static const struct if_req_ops ops = { .filter_sync = record_filter };
	if_req_ops_register(&ops);

	nasked = 0;
	struct ifa_req a = {};
	a.ifl_index = u->ifl_index;
	a.af = 2;
	KT_EXPECT_EQ(ifa_request(IFR_GET, &a, nullptr), 0);
	KT_ASSERT_EQ(nasked, 1);
	KT_EXPECT_EQ(asked[0].type, (int)IF_OBJ_IFA);
	KT_EXPECT_NE(asked[0].obj, (void *)fam);
	KT_EXPECT_EQ(static_cast<struct ifa_t *>(asked[0].obj)->ifa_iff, fam);

	nasked = 0;
	struct iff_req fr = {};
	fr.af = 2;
	struct iff_t *out = nullptr;
	KT_EXPECT_EQ(iff_request(IFR_GET, u->ifl_index, 0, 0, nullptr, 0, nullptr, &fr, &out), 0);
	bool family_asked = false;
	for (int i = 0; i < nasked; i++) {
		if (asked[i].type == (int)IF_OBJ_IFF)
			family_asked = asked[i].obj == fam;
		if (asked[i].type == (int)IF_OBJ_IFL)
			KT_EXPECT_EQ(asked[i].obj, (void *)u);
	}
	KT_EXPECT_TRUE(family_asked);

	// A unit walk asks about the unit it would answer.
	nasked = 0;
	struct ifd_req dr = f.dev("ge-0/0/0", d->ifd_index);
	struct ifl_req lr = {};
	lr.unit = 0;
	struct ifl_t *next = nullptr;
	KT_EXPECT_EQ(ifl_request(IFR_GETNEXT, &dr, &lr, &next), 0);
	KT_EXPECT_EQ(next, u2);
	bool unit_asked = false;
	for (int i = 0; i < nasked; i++)
		unit_asked |= asked[i].type == (int)IF_OBJ_IFL && asked[i].obj == u2;
	KT_EXPECT_TRUE(unit_asked);
	if_req_ops_register(nullptr);
}

namespace {

uint32_t seen_gen[9];
int seen_unhooked;

} // namespace

// A mirroring engine: device, unit and family take the master's
// generation and the device the master's index from the request; a master
// numbers them itself. The request information is unhooked afterwards.
KTEST(IfReq, ReplicaTakesMasterValues)
{
	ctx_fixture f;
	struct if_rts_ops ops = {};
	ops.repl_gen = [](uint8_t type, uint32_t *gen) {
		int r = if_req_addi_gen(type, gen);
		if (type < 9 && r == IF_REPL_OK)
			seen_gen[type] = *gen;
		return r;
	};
	if_rts_ops_register(&ops);

	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	struct ifd_req r = f.dev("ge-0/0/0", 40);
	r.gen = 4242;
	struct ifd_t *d = nullptr;
	KT_ASSERT_EQ(ifd_request(IFR_ADD, &r, &d), 0);
	KT_EXPECT_EQ(d->ifd_index, 40);
	KT_EXPECT_EQ(d->ifd_gen, 4242u);
	KT_EXPECT_EQ(f.ctx.addi, nullptr);
	KT_EXPECT_EQ(f.ctx.addi_valid, 0);

	struct ifd_req ur = f.dev(nullptr, 40);
	struct ifl_req l = {};
	l.unit = 1;
	l.gen = 777;
	l.flags = 0x1;           // down on the master
	l.flap_count = 6;
	struct ifl_t *u = nullptr;
	KT_ASSERT_EQ(ifl_request(IFR_ADD, &ur, &l, &u), 0);
	KT_EXPECT_EQ(u->ifl_gen, 777u);
	KT_EXPECT_EQ(u->ifl_flap_count, 6);
	KT_EXPECT_NE(u->ifl_kflags & IFL_KF_DOWN, 0);

	struct iff_req fr = {};
	fr.af = 2;
	fr.gen = 31;
	struct iff_t *fam = nullptr;
	KT_ASSERT_EQ(iff_request(IFR_ADD, u->ifl_index, 0, 0, nullptr, 0, nullptr, &fr, &fam), 0);
	KT_EXPECT_EQ(fam->iff_gen, 31u);
	KT_EXPECT_EQ(seen_gen[7], 31u);

	// Without the master's number the fallback is taken.
	struct ifd_req r2 = f.dev("ge-0/0/1", 41);
	KT_ASSERT_EQ(ifd_request(IFR_ADD, &r2, &d), 0);
	KT_EXPECT_EQ(d->ifd_gen, IF_GEN_FALLBACK);

	// A master ignores what the request carries.
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
	struct ifd_req m = f.dev("ge-0/0/2", 50);
	m.gen = 9999;
	KT_ASSERT_EQ(ifd_request(IFR_ADD, &m, &d), 0);
	KT_EXPECT_NE(d->ifd_gen, 9999u);
	KT_EXPECT_NE(d->ifd_index, 50);
	(void)seen_unhooked;
}

// Circuits: without the circuit operation add and change succeed and
// reads fail; clear copies the current counters over the baseline; paths
// only on devices that carry them.
KTEST(IfReq, CircuitsAndPaths)
{
	ctx_fixture f;
	struct ifd_t *d = f.add_dev("ge-0/0/0");
	struct ifl_t *u = f.add_unit(d, 0);
	KT_ASSERT_NE(u, nullptr);
	struct ifvc_req v = {};
	v.ifl_index = u->ifl_index;
	v.selector = 100;
	KT_EXPECT_EQ(ifvc_request(IFR_ADD, &v, 0, nullptr, nullptr, nullptr), 0);
	struct ifvc_req nounit = v;
	nounit.ifl_index = 0x7777;
	KT_EXPECT_EQ(ifvc_request(IFR_ADD, &nounit, 0, nullptr, nullptr, nullptr), ENOENT);
	KT_EXPECT_EQ(ifvc_request(IFR_GET, &v, 0, nullptr, nullptr, nullptr), ENOENT);

	d->ifd_vcconfig = [](struct ifl_t *, int, struct ifvc_t *, uint32_t) { return 0; };
	d->ifd_media_opts |= IFD_MEDIA_OPT_VC_STATS;
	static struct ifvc_t vc = {};
	ifvc_add(u, &vc, 100);
	KT_ASSERT_NE(vc.ifvc_stats[0], nullptr);
	memset(vc.ifvc_stats[0], 0xab, IFVC_STATS_BYTES);
	struct ifvc_t *out = nullptr;
	KT_EXPECT_EQ(ifvc_request(IFR_CLEAR, &v, 0, nullptr, nullptr, &out), 0);
	KT_EXPECT_EQ(out, &vc);
	KT_EXPECT_EQ(memcmp(vc.ifvc_stats[0], vc.ifvc_stats[1], IFVC_STATS_BYTES), 0);
	v.selector = -1;
	KT_EXPECT_EQ(ifvc_request(IFR_GET, &v, 0, nullptr, nullptr, nullptr), ENOENT);
	KT_EXPECT_EQ(ifvc_request(IFR_GETNEXT, &v, 0, nullptr, nullptr, &out), 0);
	KT_EXPECT_EQ(out, &vc);
	KT_EXPECT_EQ(ifvc_request(IFR_DELETE, &v, 0, nullptr, nullptr, nullptr), EOPNOTSUPP);

	struct ifvp_req p = {};
	p.dev_index = d->ifd_index;
	KT_EXPECT_EQ(ifvp_request(IFR_GET, &p, 0, nullptr, nullptr, nullptr), EINVAL);   // no paths here
	d->ifd_media_opts |= 0x02;
	KT_EXPECT_EQ(ifvp_request(IFR_GET, &p, 0, nullptr, nullptr, nullptr), ENOENT);
	mc.path_count = 1;
	struct ifvp_t *vp = nullptr;
	KT_EXPECT_EQ(ifvp_request(IFR_GETNEXT, &p, 0, nullptr, nullptr, &vp), 0);
	KT_EXPECT_NE(vp, nullptr);
	KT_EXPECT_EQ(ifvp_request(IFR_DELETE, &p, 0, nullptr, nullptr, nullptr), 0);
	p.dev_index = 999;
	KT_EXPECT_EQ(ifvp_request(IFR_GET, &p, 0, nullptr, nullptr, nullptr), ENOENT);
}

namespace {

uint16_t pending_word;
int updates, resets;
int upd(int, const char *, uint32_t, uint8_t, void *)
{
	updates++;
	return 0;
}
int rst(int, const char *, uint32_t, uint8_t)
{
	resets++;
	return 0;
}
int mark_pending(void *)
{
	pending_word |= RTS_IFSTATE_ID_PENDING_DEL;
	return 0;
}
void *unit_find(int kind, const char *, uint32_t unit, uint8_t) { return kind == 1 && unit == 7 ? &pending_word : nullptr; }
int busy_action(void *, int, const char *, uint32_t, uint8_t, int *) { return EBUSY; }

} // namespace

// A new object's ifstate record goes to the unconsumed list and is marked
// pending-delete; a unit whose delete is not yet consumed is vetoed; a
// failed unit add resets the entry it made.
KTEST(IfReq, UnconsumedHandOver)
{
	ctx_fixture f;
	static const struct if_req_ops ops = { .unconsumed_find = unit_find,
		.unconsumed_action = busy_action,
		.unconsumed_update = upd,
		.unconsumed_reset = rst,
		.ifstate_pending_del = mark_pending };
	if_req_ops_register(&ops);
	struct ifd_t *d = f.add_dev("ge-0/0/0");
	KT_ASSERT_NE(d, nullptr);
	KT_EXPECT_EQ(updates, 1);
	KT_EXPECT_EQ(pending_word, RTS_IFSTATE_ID_PENDING_DEL);
	pending_word = 0;
	KT_ASSERT_NE(f.add_unit(d, 1), nullptr);
	KT_EXPECT_EQ(pending_word, RTS_IFSTATE_ID_PENDING_DEL);
	KT_EXPECT_EQ(f.add_unit(d, 7), nullptr);        // its delete is pending
	struct ifd_req r = f.dev(nullptr, d->ifd_index);
	struct ifl_req l = {};
	l.unit = 7;
	KT_EXPECT_EQ(ifl_request(IFR_ADD, &r, &l, nullptr), EBUSY);
	d->ifd_iflpostconfig = iflpost;
	mc.post_error = ENOSPC;
	l.unit = 8;
	KT_EXPECT_EQ(ifl_request(IFR_ADD, &r, &l, nullptr), ENOSPC);
	KT_EXPECT_EQ(resets, 1);
	if_req_ops_register(nullptr);
}

// On a mirroring engine a device whose PIC is not in the table is added
// when no PIC attribute for its card is present, refused when one is.
KTEST(IfReq, ReplicaMissingPic)
{
	ctx_fixture f;
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	struct ifd_attrs a = {};
	a.media.ifm_fpc_slot = 2;
	a.media.ifm_porttype = 1;
	a.pic_attr = 1;
	struct ifd_req r = f.dev("ge-2/0/0", 60);
	r.attrs = &a;
	KT_EXPECT_EQ(ifd_request(IFR_ADD, &r, nullptr), ENOENT);
	a.pic_attr = 0;
	struct ifd_t *d = nullptr;
	KT_ASSERT_EQ(ifd_request(IFR_ADD, &r, &d), 0);
	KT_EXPECT_EQ(d->ifd_pic, nullptr);
	KT_EXPECT_EQ(d->ifd_index, 60);
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
}
