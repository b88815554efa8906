// Per-application routing-socket policy: programs attached to an
// executable under the "rtsock" association bind every routing socket its
// processes open, and govern which routes such a socket may add, read and
// delete and which notifications it hears.
#include "platform/ztseries/sys/qzv_re.h"
#include "schema/gencfg.h"
#include "sys/netrtsock/cfg/rtsock_gencfg.h"
#include "sys/fileassoc.h"
#include "sys/netrtsock/rtsock_policy.h"
#include "sys/netrtsock/rt/rtsock_rtcs_wire.h"
#include "sys/net/if/if_family.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_cred.h"
#include "tests/sys/kern/kt_testfs.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/kern/kt_user.h"
#include "tests/sys/netrtsock/kt_ifmsg.h"
#include "tests/sys/netrtsock/kt_nhfamily.h"
#include "tests/sys/netrtsock/kt_nhmsg.h"
#include "tests/sys/netrtsock/kt_rtmsg.h"
#include "tests/sys/netrtsock/kt_rts_stream.h"
#include "tests/sys/netrtsock/rts_filter_prog.h"

namespace {

constexpr uint32_t NET_A = 0xc6336400;   // 198.51.100.0
constexpr uint32_t NET_B = 0xcb007100;   // 203.0.113.0

// A program file on a fresh mount that has an association table. The
// mount becomes the root, so the log device is opened first.
struct program_file {
	int klog = kt_klog_open();
	struct mount *mp = nullptr;
	struct vnode *vp = nullptr;
	program_file()
	{
		struct vnode *root = ktfs_make_root(&mp);
		vrele(root);
		struct ktfs_node *np = ktfs_add(mp, ktfs_root_node(mp), "prog", VREG);
		if (ktfs_vget(mp, np, 0, &vp) != 0 || fileassoc_table_add(mp, 16) != 0)
			panic("program_file");
	}
	~program_file()
	{
		vrele(vp);
		kt_klog_close(klog);
	}
};

// Runs the test process as the program file `file` for as long as it
// lives, so that the sockets it opens meet that file's association.
struct as_program {
	struct vnode *saved;
	explicit as_program(struct vnode *file) : saved(curthread->td_proc->p_textvp)
	{
		curthread->td_proc->p_textvp = file;
	}
	~as_program() { curthread->td_proc->p_textvp = saved; }
};

struct typed_prog {
	uint32_t type;
	const rts_fprog *prog;
};

// A message-filter block with the programs in the test process's memory,
// attached to the file; the association's result.
int attach_policy(struct vnode *file, const typed_prog *progs, uint32_t n, size_t len = sizeof(rts_msg_filter_req))
{
	rts_msg_filter_req req = {};
	for (uint32_t i = 0; i < n; i++) {
		uvaddr_t u = kt_umem(progs[i].prog->size());
		if (copyout(progs[i].prog->b, u, progs[i].prog->size()) != 0)
			return EFAULT;
		req.mf_install[progs[i].type / 8] |= (uint8_t)(1u << (progs[i].type % 8));
		req.mf_prog[progs[i].type] = u;
	}
	// The table takes a value of the length given, however short.
	void *value = malloc(len, M_TEMP, M_WAITOK | M_ZERO);
	memcpy(value, &req, MIN(len, sizeof(req)));
	return fileassoc_add(file, rts_fileassoc_handle, value, len);
}

// A policy on the file whose unit program hides unit 9.
int attach_hiding_unit_9(struct vnode *file)
{
	rts_fprog units;
	units.field_eq("ifl_t", "ifl_subunit", 9, 5);   // !=
	const typed_prog progs[] = {{6, &units}};
	return attach_policy(file, progs, 1);
}

uint32_t setup(void)
{
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
	qzv_kernel_caps[QZV_CAP_GLOB_MASTER] = 1;
	return nhfamily::test_unit("ge-0/0/0");
}

int route(struct socket *so, uint8_t op, uint32_t a, uint16_t plen, uint32_t ifl)
{
	ktrt::req r;
	ktrt::req_init(&r, op, a, plen, ifl, ktnh::GW1);
	return ktrt::send(so, &r);
}

} // namespace

// A policy that accepts /24 routes only: the bound socket may add, read
// and delete /24 routes, is refused the others with the request's errno,
// and hears only of /24 routes; a socket of another program is untouched.
// The association cannot go while a socket is bound to it.
KTEST(RtsPolicy, RoutesOfABoundSocket)
{
	program_file file;
	uint32_t ifl = setup();
	KT_ASSERT_TRUE(rts_fileassoc_handle >= 0);
	rts_fprog p;
	p.field_eq("rtentry_t", "rt_plen", 24);
	const typed_prog progs[] = {{2, &p}};
	KT_ASSERT_EQ(attach_policy(file.vp, progs, 1), 0);

	struct socket *plain = kt_rts_socket();
	KT_EXPECT_TRUE(sotortcb(plain)->rtcb_policy == nullptr);
	struct socket *bound;
	{
		as_program as(file.vp);
		bound = kt_rts_socket();
	}
	KT_ASSERT_TRUE(sotortcb(bound)->rtcb_policy != nullptr);
	KT_ASSERT_EQ(kt_rts_setflags(bound, 1ull << 7 | 1ull << 13 | RTCB_FLAG_OWN_ALL), 0);

	struct step {
		const char *what;
		bool by_bound;
		uint8_t op;
		uint32_t net;
		uint16_t plen;
		int error;
	} steps[] = {
		{"bound adds a /24", true, RTM_ADD, NET_A, 24, 0},
		{"bound adds a /25", true, RTM_ADD, NET_B, 25, EPERM},
		{"plain adds the /25", false, RTM_ADD, NET_B, 25, 0},
		{"bound reads the /24", true, RTM_GET, NET_A, 24, 0},
		{"bound reads the /25", true, RTM_GET, NET_B, 25, ENOENT},
		{"bound deletes the /25", true, RTM_DELETE, NET_B, 25, ENOENT},
		{"plain reads the /25", false, RTM_GET, NET_B, 25, 0},
		{"plain deletes the /25", false, RTM_DELETE, NET_B, 25, 0},
		{"bound deletes the /24", true, RTM_DELETE, NET_A, 24, 0},
	};
	for (const step &s : steps) {
		int e = route(s.by_bound ? bound : plain, s.op, s.net, s.plen, ifl);
		if (e != s.error)
			printf("step: %s\n", s.what);
		KT_EXPECT_EQ(e, s.error);
	}
	// The add of the /24, the reply to its read, its delete; nothing of
	// the /25.
	const uint8_t want[] = {RTM_ADD, RTM_GET, RTM_DELETE};
	for (uint8_t op : want) {
		rt_msg_rec *m;
		struct mbuf *chain = ktrt::recv(bound, &m);
		KT_ASSERT_TRUE(chain != nullptr);
		KT_EXPECT_EQ(m->hdr.op, op);
		KT_EXPECT_EQ(m->dest.plen, 24);
		m_freem(chain);
	}
	KT_EXPECT_EQ(kt_rts_records(bound), 0);

	u_int seq = msgbufp->write_seq;
	KT_EXPECT_EQ(fileassoc_clear(file.vp, rts_fileassoc_handle), EBUSY);
	KT_EXPECT_TRUE(kt_rts_logged(seq, "rtsock policy in use. Cannot free up"));
	soclose(bound);
	soclose(plain);
	KT_EXPECT_EQ(fileassoc_clear(file.vp, rts_fileassoc_handle), 0);
	KT_EXPECT_TRUE(fileassoc_lookup(file.vp, rts_fileassoc_handle, nullptr) == nullptr);
}

// Blocks refused whole at association: a program for a type without
// objects, a program the resolver refuses, a block cut short. The file
// then has no policy and its sockets are governed by privilege alone.
KTEST(RtsPolicy, RefusedAssociations)
{
	program_file file;
	rts_fprog good, bad, any;
	good.field_eq("rtentry_t", "rt_plen", 24);
	bad.field_eq("rtentry_t", "rt_nosuch", 24);
	any.integer(1);
	const typed_prog type3[] = {{2, &good}, {3, &any}};
	const typed_prog unknown_field[] = {{2, &bad}};
	const typed_prog short_block[] = {{2, &good}};
	struct refused {
		const char *what;
		const typed_prog *progs;
		uint32_t n;
		size_t len;
	} cases[] = {
		{"type without a structure", type3, 2, sizeof(rts_msg_filter_req)},
		{"unknown field", unknown_field, 1, sizeof(rts_msg_filter_req)},
		{"short block", short_block, 1, sizeof(rts_msg_filter_req) - 4},
	};
	for (const refused &c : cases) {
		u_int seq = msgbufp->write_seq;
		int e = attach_policy(file.vp, c.progs, c.n, c.len);
		if (e != EINVAL)
			printf("case: %s\n", c.what);
		KT_EXPECT_EQ(e, EINVAL);
		KT_EXPECT_TRUE(kt_rts_logged(seq, "Failed to install rtsock policy filter: Invalid filter"));
		KT_EXPECT_TRUE(fileassoc_lookup(file.vp, rts_fileassoc_handle, nullptr) == nullptr);
	}
	as_program as(file.vp);
	struct socket *so = kt_rts_socket();
	KT_EXPECT_TRUE(sotortcb(so)->rtcb_policy == nullptr);
	soclose(so);
}

// The policy record's topic programs follow the types that feed them: a
// program for routes serves topic 7 only, and topics no type feeds carry
// none.
KTEST(RtsPolicy, TopicsFollowTheirTypes)
{
	program_file file;
	rts_fprog r, d;
	r.field_eq("rtentry_t", "rt_plen", 24);
	d.field_eq("ifd_t", "ifd_index", 3);
	const typed_prog progs[] = {{2, &r}, {5, &d}};
	KT_ASSERT_EQ(attach_policy(file.vp, progs, 2), 0);
	auto *rec = (struct rts_policy_rec *)fileassoc_lookup(file.vp, rts_fileassoc_handle, nullptr);
	KT_ASSERT_TRUE(rec != nullptr);
	KT_EXPECT_EQ(rec->pr_topics, 1ull << 7 | 1ull << 0);
	KT_EXPECT_TRUE(rec->pr_topic[7] == rec->pr_msg.mf_prog[2]);
	KT_EXPECT_TRUE(rec->pr_topic[0] == rec->pr_msg.mf_prog[5]);
	KT_EXPECT_EQ(rts_obj2msg(8), 0);
	KT_EXPECT_EQ(rts_obj2msg(57), 0);
	KT_EXPECT_EQ(rts_obj2msg(45), 90);
	KT_EXPECT_EQ(fileassoc_clear(file.vp, rts_fileassoc_handle), 0);
}

// Interface requests of a bound socket go through its policy as route
// requests do: units its unit program refuses are not there for it (reads,
// walks and writes alike), devices likewise by the device program, while a
// socket of another program sees and changes them all.
KTEST(RtsPolicy, UnitsAndDevicesOfABoundSocket)
{
	program_file file;
	ifmsgtest::setup();
	KT_ASSERT_TRUE(rts_fileassoc_handle >= 0);
	rts_fprog units, devs;
	units.field_eq("ifl_t", "ifl_subunit", 9, 5);   // !=
	devs.structure("ifd_t");
	devs.field("ifd_name");
	devs.op(16);
	devs.string("ge-0/0/0");
	devs.op(0);
	const typed_prog progs[] = {{6, &units}, {5, &devs}};
	KT_ASSERT_EQ(attach_policy(file.vp, progs, 2), 0);

	struct socket *plain = kt_rts_socket();
	struct socket *bound;
	{
		as_program as(file.vp);
		bound = kt_rts_socket();
	}
	KT_ASSERT_TRUE(sotortcb(bound)->rtcb_policy != nullptr);
	for (const char *dev : {"ge-0/0/0", "ge-0/0/1"})
		KT_ASSERT_EQ(ifmsgtest::send(plain, RTS_TYPE_IFD, ifmsgtest::ifd_rec(RTM_ADD, dev)), 0);
	for (uint32_t u : {5u, 9u, 12u})
		KT_ASSERT_NE(ifmsgtest::add_unit(plain, "ge-0/0/0", u), 0u);

	struct step {
		const char *what;
		bool by_bound;
		uint32_t type;
		uint8_t op;
		const char *dev;
		uint32_t unit;
		int error;
		uint32_t answer;   // the unit of the reply
	} steps[] = {
		{"bound reads unit 5", true, RTS_TYPE_IFL, RTM_GET, "ge-0/0/0", 5, 0, 5},
		{"bound reads unit 9", true, RTS_TYPE_IFL, RTM_GET, "ge-0/0/0", 9, ENOENT, 0},
		{"plain reads unit 9", false, RTS_TYPE_IFL, RTM_GET, "ge-0/0/0", 9, 0, 9},
		{"bound walks past 5", true, RTS_TYPE_IFL, RTM_GETNEXT, "ge-0/0/0", 5, 0, 12},
		{"plain walks past 5", false, RTS_TYPE_IFL, RTM_GETNEXT, "ge-0/0/0", 5, 0, 9},
		{"bound deletes unit 9", true, RTS_TYPE_IFL, RTM_DELETE, "ge-0/0/0", 9, ENOENT, 0},
		{"bound reads its device", true, RTS_TYPE_IFD, RTM_GET, "ge-0/0/0", 0, 0, 0},
		{"bound reads another device", true, RTS_TYPE_IFD, RTM_GET, "ge-0/0/1", 0, ENOENT, 0},
		{"bound deletes another device", true, RTS_TYPE_IFD, RTM_DELETE, "ge-0/0/1", 0, ENOENT, 0},
		{"plain reads the other device", false, RTS_TYPE_IFD, RTM_GET, "ge-0/0/1", 0, 0, 0},
		{"plain deletes unit 9", false, RTS_TYPE_IFL, RTM_DELETE, "ge-0/0/0", 9, 0, 0},
		{"bound walks past 5 again", true, RTS_TYPE_IFL, RTM_GETNEXT, "ge-0/0/0", 5, 0, 12},
	};
	for (const step &s : steps) {
		struct socket *so = s.by_bound ? bound : plain;
		void *rec = s.type == RTS_TYPE_IFL ? (void *)ifmsgtest::ifl_rec(s.op, s.dev, s.unit)
						   : (void *)ifmsgtest::ifd_rec(s.op, s.dev);
		int e = ifmsgtest::send(so, s.type, rec);
		if (e != s.error)
			printf("step: %s\n", s.what);
		KT_EXPECT_EQ(e, s.error);
		if (e != 0 || !rts_op_is_read(s.op))
			continue;
		ifmsgtest::msg r;
		KT_ASSERT_TRUE(ifmsgtest::recv(so, &r));
		KT_EXPECT_EQ(r.type, s.type);
		if (s.type == RTS_TYPE_IFL)
			KT_EXPECT_EQ(((ifl_msg_rec *)r.member)->subunit, s.answer);
		else
			KT_EXPECT_STREQ((const char *)((ifdev_msg_rec *)r.member)->name.ptr.get(), s.dev);
	}
	KT_EXPECT_EQ(kt_rts_records(bound), 0);
	KT_EXPECT_TRUE(ifl_find(ifd_find("ge-0/0/1", 8), 0) == nullptr);
	KT_EXPECT_TRUE(ifd_find("ge-0/0/1", 8) != nullptr);
	soclose(bound);
	soclose(plain);
	KT_EXPECT_EQ(fileassoc_clear(file.vp, rts_fileassoc_handle), 0);
}

namespace {

// A route-class request: class kind 4 (no statistics) of the inet family
// of a unit named by index, else by device name and unit number.
int rtcs_get(struct socket *so, uint32_t ifl_index, const char *dev, uint32_t unit)
{
	uint8_t b[RTS_RTCS_HDRLEN + 64] = {};
	uint32_t namelen = dev != nullptr ? (uint32_t)strlen(dev) + 1 : 0, total = RTS_RTCS_HDRLEN + ((namelen + 3) & ~3u);
	le32enc(b, 0xdeadbeef);
	kt_rts_plain_hdr(b, RTS_TYPE_RTCS, RTS_RTCS_VERSION, RTM_GET, total, RTS_RTCS_HDRLEN, 1);
	le32enc(b + RTS_RTCS_IFL, ifl_index);
	le32enc(b + RTS_RTCS_LOOKUP, unit);
	b[RTS_RTCS_FAMILY] = 2;
	b[RTS_RTCS_UNAMELEN] = (uint8_t)namelen;
	b[RTS_RTCS_KIND] = 4;
	if (dev != nullptr)
		memcpy(b + RTS_RTCS_HDRLEN, dev, namelen);
	return kt_rts_send(so, kt_rts_mbuf(b, total));
}

} // namespace

// Route-class statistics are read of units the socket may see: a unit its
// policy hides is not there for it, by index or by name.
KTEST(RtsPolicy, RouteClassesOfUnitsABoundSocketSees)
{
	program_file file;
	ifmsgtest::setup();
	KT_ASSERT_EQ(attach_hiding_unit_9(file.vp), 0);
	struct socket *plain = kt_rts_socket();
	struct socket *bound;
	{
		as_program as(file.vp);
		bound = kt_rts_socket();
	}
	KT_ASSERT_EQ(ifmsgtest::send(plain, RTS_TYPE_IFD, ifmsgtest::ifd_rec(RTM_ADD, "ge-0/0/2")), 0);
	uint32_t idx[2] = {ifmsgtest::add_unit(plain, "ge-0/0/2", 5), ifmsgtest::add_unit(plain, "ge-0/0/2", 9)};
	struct iff_t *fams[2];
	for (int i = 0; i < 2; i++) {
		KT_ASSERT_NE(idx[i], 0u);
		fams[i] = iftest::new_iff(2);
		fams[i]->iff_flags = IFF_F_RPF;
		KT_ASSERT_EQ(iff_attach(ifl_get_by_index(idx[i]), fams[i]), 0);
	}
	while (kt_rts_records(plain) != 0) {
		uint8_t junk[1024];
		kt_rts_recv(plain, junk, sizeof(junk));
	}
	// EINVAL: the unit and its family were found, and kind 4 has no reply.
	const struct {
		bool by_bound;
		int unit;          // index of idx, by index; else by name
		uint32_t number;
		int error;
	} cases[] = {
		{false, 1, 0, EINVAL}, {true, 1, 0, ENOENT}, {true, -1, 9, ENOENT},
		{true, 0, 0, EINVAL}, {true, -1, 5, EINVAL}, {false, -1, 9, EINVAL},
	};
	for (auto &c : cases) {
		struct socket *so = c.by_bound ? bound : plain;
		int e = c.unit >= 0 ? rtcs_get(so, idx[c.unit], nullptr, 0) : rtcs_get(so, 0, "ge-0/0/2", c.number);
		KT_EXPECT_EQ(e, c.error);
	}
	for (struct iff_t *f : fams) {
		iff_detach(f);
		free(f, M_TEMP);
	}
	soclose(bound);
	soclose(plain);
	KT_EXPECT_EQ(fileassoc_clear(file.vp, rts_fileassoc_handle), 0);
}

// The count of routes a bound socket has added is its policy state, which
// its programs read: a program that allows deletes, and adds while the
// count is below 2, lets two in, refuses the third, and lets one in again
// after a delete. A delete of a route the socket did not add leaves a
// count of 0 at 0.
KTEST(RtsPolicy, ProgramsReadTheSocketsRouteCount)
{
	program_file file;
	uint32_t ifl = setup();
	rts_fprog p;
	p.context();
	p.field("rtm_op");
	p.op(16);
	p.integer(RTM_DELETE);
	p.op(0);
	p.context();
	p.field("rts_stats");
	p.op(16);
	p.field("route_count");
	p.op(16);
	p.integer(2);
	p.op(2);    // <
	p.op(15);   // ||
	const typed_prog progs[] = {{2, &p}};
	KT_ASSERT_EQ(attach_policy(file.vp, progs, 1), 0);
	struct socket *plain = kt_rts_socket();
	struct socket *bound;
	{
		as_program as(file.vp);
		bound = kt_rts_socket();
	}
	auto *pol = static_cast<struct rts_policy_t *>(sotortcb(bound)->rtcb_policy);
	KT_ASSERT_TRUE(pol != nullptr);
	const uint32_t nets[] = {0xc6336400, 0xc6336500, 0xcb007100, 0xcb007200};   // documentation ranges
	KT_EXPECT_EQ(route(plain, RTM_ADD, nets[3], 24, ifl), 0);
	KT_EXPECT_EQ(route(bound, RTM_DELETE, nets[3], 24, ifl), 0);
	KT_EXPECT_EQ(pol->route_count, 0u);
	KT_EXPECT_EQ(route(bound, RTM_ADD, nets[0], 24, ifl), 0);
	KT_EXPECT_EQ(route(bound, RTM_ADD, nets[1], 24, ifl), 0);
	KT_EXPECT_EQ(pol->route_count, 2u);
	KT_EXPECT_EQ(route(bound, RTM_ADD, nets[2], 24, ifl), EPERM);
	KT_EXPECT_EQ(pol->route_count, 2u);
	KT_EXPECT_EQ(route(bound, RTM_DELETE, nets[0], 24, ifl), 0);
	KT_EXPECT_EQ(pol->route_count, 1u);
	KT_EXPECT_EQ(route(bound, RTM_ADD, nets[2], 24, ifl), 0);
	KT_EXPECT_EQ(pol->route_count, 2u);
	// Another socket's adds are not counted for the bound one.
	KT_EXPECT_EQ(route(plain, RTM_ADD, nets[0], 24, ifl), 0);
	KT_EXPECT_EQ(pol->route_count, 2u);
	soclose(bound);
	soclose(plain);
	KT_EXPECT_EQ(fileassoc_clear(file.vp, rts_fileassoc_handle), 0);
}

// A bound socket may write configuration blobs without privilege: its
// request passes the privilege check and is stored, its bytes counted on
// the socket's policy; an unprivileged socket of another program is
// refused before it.
KTEST(RtsPolicy, BoundSocketWritesBlobsWithoutPrivilege)
{
	program_file file;
	rts_fprog p;
	p.field_eq("rtentry_t", "rt_plen", 24);
	rts_fprog g;
	g.field_eq("gencfg_t", "gencfg_major_type", 8);
	const typed_prog progs[] = {{2, &p}, {72, &g}};
	KT_ASSERT_EQ(attach_policy(file.vp, progs, 2), 0);
	struct socket *plain, *bound;
	{
		kt_as_cred as(1000);
		plain = kt_rts_socket();
		as_program prog(file.vp);
		bound = kt_rts_socket();
	}
	KT_ASSERT_TRUE((sotortcb(plain)->rtcb_flags & RTCB_FLAG_PRIVILEGED) == 0);
	KT_ASSERT_TRUE((sotortcb(bound)->rtcb_flags & RTCB_FLAG_PRIVILEGED) == 0);
	KT_ASSERT_TRUE(sotortcb(bound)->rtcb_policy != nullptr);
	for (int tlv = 0; tlv <= 1; tlv++) {
		for (struct socket *so : {plain, bound}) {
			auto *m = ifmsgtest::new_rec<gencfg_msg_rec>(72, RTM_ADD, 105);
			m->gm_major = 8;
			m->gm_flags = GENCFG_F_KEYED;
			ifmsgtest::set_name(&m->gm_key, tlv ? "k1" : "k0");
			ifmsgtest::set_name(&m->gm_blob, "blob");
			int e = ifmsgtest::send(so, 72, m, tlv != 0);
			KT_EXPECT_EQ(e, so == plain ? EPERM : 0);
		}
	}
	// The policy's program refuses blobs of another major type.
	auto *other = ifmsgtest::new_rec<gencfg_msg_rec>(72, RTM_ADD, 105);
	other->gm_major = 9;
	other->gm_flags = GENCFG_F_KEYED;
	ifmsgtest::set_name(&other->gm_key, "k2");
	KT_EXPECT_EQ(ifmsgtest::send(bound, 72, other, false), ENOENT);
	// The policy counts the bytes of the blobs its sockets stored.
	auto *pol = static_cast<rts_policy_t *>(sotortcb(bound)->rtcb_policy);
	KT_EXPECT_EQ(pol->gencfg_total_size, 10u);
	// A blob others depend on leaves the count once, however often its
	// delete is asked for.
	auto *dep = ifmsgtest::new_rec<gencfg_msg_rec>(72, RTM_ADD, 105);
	dep->gm_major = 8;
	dep->gm_flags = GENCFG_F_KEYED | GENCFG_F_DEPINFO;
	ifmsgtest::set_name(&dep->gm_key, "d");
	ifmsgtest::set_name(&dep->gm_blob, "xy");
	auto *e = (gencfg_depinfo_rec *)ifmsgtest::mem(sizeof(gencfg_depinfo_rec));
	*e = {};
	e->type = 39;
	e->key_flags = GENCFG_DEP_COUNTED | GENCFG_DEP_BY_KEY;
	e->major = 8;
	ifmsgtest::set_name(&e->key, "k0");
	dep->gm_depinfo.ptr.set(e);
	dep->gm_depinfo.count = 1;
	KT_ASSERT_EQ(ifmsgtest::send(bound, 72, dep, false), 0);
	KT_EXPECT_EQ(pol->gencfg_total_size, 13u);   // names carry their NUL
	for (int i = 0; i < 2; i++) {
		auto *del = ifmsgtest::new_rec<gencfg_msg_rec>(72, RTM_DELETE, 105);
		del->gm_major = 8;
		del->gm_flags = GENCFG_F_KEYED;
		ifmsgtest::set_name(&del->gm_key, "k0");
		KT_EXPECT_EQ(ifmsgtest::send(bound, 72, del, false), 0);
		KT_EXPECT_EQ(pol->gencfg_total_size, 8u);
	}
	auto *deld = ifmsgtest::new_rec<gencfg_msg_rec>(72, RTM_DELETE, 105);
	deld->gm_major = 8;
	deld->gm_flags = GENCFG_F_KEYED;
	ifmsgtest::set_name(&deld->gm_key, "d");
	KT_EXPECT_EQ(ifmsgtest::send(bound, 72, deld, false), 0);
	KT_EXPECT_EQ(pol->gencfg_total_size, 5u);
	soclose(bound);
	soclose(plain);
	KT_EXPECT_EQ(fileassoc_clear(file.vp, rts_fileassoc_handle), 0);
}

// A bound socket hears the deletes of the units its policy let it hear of,
// on plain notifications and on the ifstate stream alike, and nothing of
// the unit its policy hides.
KTEST(RtsPolicy, BoundSocketsHearTheDeletesOfTheUnitsTheyWereTold)
{
	program_file file;
	ifmsgtest::setup();
	KT_ASSERT_EQ(attach_hiding_unit_9(file.vp), 0);
	struct socket *plain = kt_rts_socket();
	struct socket *notes, *stream;
	{
		as_program as(file.vp);
		notes = kt_rts_socket();
		stream = kt_rts_socket();
	}
	KT_ASSERT_EQ(ifmsgtest::send(plain, RTS_TYPE_IFD, ifmsgtest::ifd_rec(RTM_ADD, "ge-0/0/0")), 0);
	KT_ASSERT_EQ(kt_rts_setflags(notes, 1ull << 1 | RTCB_FLAG_OWN_ALL), 0);
	KT_ASSERT_EQ(kt_rts_setopt32(stream, ROUTE_ASYNC_MODE, RTS_ASYNC_IFSTATE), 0);
	KT_ASSERT_EQ(kt_rts_setflags(stream, 1ull << 1), 0);
	// The (op, unit) pairs of the unit messages waiting, one word each.
	auto units_heard = [](struct socket *so) {
		uint32_t heard = 0;
		for (;;) {
			ifmsgtest::msg r;
			if (!ifmsgtest::recv(so, &r))
				return heard;
			if (r.type == RTS_TYPE_IFL)
				heard = heard << 8 | (uint32_t)r.hdr()->op << 4 | ((ifl_msg_rec *)r.member)->subunit;
		}
	};
	units_heard(stream);
	for (uint32_t u : {5u, 9u})
		KT_ASSERT_NE(ifmsgtest::add_unit(plain, "ge-0/0/0", u), 0u);
	KT_EXPECT_EQ(units_heard(notes), (uint32_t)RTM_ADD << 4 | 5);
	KT_EXPECT_EQ(units_heard(stream), (uint32_t)RTM_ADD << 4 | 5);
	for (uint32_t u : {5u, 9u})
		KT_EXPECT_EQ(ifmsgtest::send(plain, RTS_TYPE_IFL, ifmsgtest::ifl_rec(RTM_DELETE, "ge-0/0/0", u)), 0);
	KT_EXPECT_EQ(units_heard(notes), (uint32_t)RTM_DELETE << 4 | 5);
	KT_EXPECT_EQ(units_heard(stream), (uint32_t)RTM_DELETE << 4 | 5);
	soclose(notes);
	soclose(stream);
	soclose(plain);
	KT_EXPECT_EQ(fileassoc_clear(file.vp, rts_fileassoc_handle), 0);
}
