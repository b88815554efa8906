// End-to-end multilink Frame Relay links: a DLCI's family 44 naming its
// bundle unit, the join with the driver's hooks in order, the DLCI's own
// and its device's state in the bundle, links that waited for their
// bundle, the refusals, the input of a link device, and the switchover of
// a DLCI to its redundant partner.
#include <new>

#include "lib/libidl/sockaddr_idl.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "schema/sdl_info.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_startup.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_frame.h"
#include "sys/net/media/if_mfr.h"
#include "sys/net/media/if_ml.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/ifmedia/if_pfe_chan.h"
#include "sys/netpfe/ifmedia/if_pfe_dlci.h"
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"
#include "tests/ktest.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/net/media/fr_fixture.h"
#include "tests/sys/net/kt_info_reply.h"

namespace {

// The bundle driver's calls in order: op * 100 + link id (99 for the
// bundle operations).
struct drv {
	int calls[64];
	int n;
	int fail_op;
	void reset() { *this = drv{}; }
	int index(int op, int id = 99) const
	{
		for (int i = 0; i < n; i++)
			if (calls[i] == op * 100 + id)
				return i;
		return -1;
	}
	bool saw(int op, int id = 99) const { return index(op, id) >= 0; }
};
drv d;

int rec(int op, int id)
{
	if (d.n < 64)
		d.calls[d.n++] = op * 100 + id;
	return op == d.fail_op ? EIO : 0;
}

const struct ml_driver_hooks hooks = {
	[](struct ifl_t *, int op) { return rec(op, 99); },
	[](struct ifl_t *, int op, int id) { return rec(op, id); },
	nullptr,
};

// A link-services device "ls-0/0/0" with bundle unit 0.
struct bundle {
	struct ifd_t *ifd;
	struct ifl_t *ifl;
	explicit bundle(uint8_t encaps = ML_ENCAPS_MLFR, uint8_t min_links = 1)
	{
		d.reset();
		ifd = iftest::new_ifd("ls-0/0/0");
		ifd->ifd_media.ifm_mtu = 1504;
		KT_EXPECT_EQ(ifd_attach(ifd), 0);
		KT_EXPECT_EQ(ml_ifd_attach(ifd, &hooks, 16), 0);
		ifl = iftest::new_ifl(0);
		ifl->ifl_encaps = encaps;
		KT_EXPECT_EQ(ifl_attach(ifd, ifl, IFL_PFE_ID_UNKNOWN, 0), 0);
		KT_EXPECT_EQ(ml_bundle_attach(ifl), 0);
		b()->min_links = min_links;
	}
	~bundle()
	{
		ml_bundle_detach(ifl);
		ifl_detach(ifl, IFL_PFE_ID_UNKNOWN, 0);
		free(ifl, M_TEMP);
		ml_ifd_detach(ifd);
		ifd_detach(ifd);
		free(ifd, M_TEMP);
	}
	bundle(const bundle &) = delete;
	bundle &operator=(const bundle &) = delete;
	struct ml_bundle *b() { return ml_bundle_of(ifl); }
};

// A multilink Frame Relay link device (link type 18) with its DLCI units.
struct frdev {
	struct ifd_t *ifd;
	explicit frdev(const char *name = "demux5") { ifd = frtest::make(name, nullptr, 18); }
	~frdev()
	{
		frtest::destroy(ifd, [](struct ifl_t *l, struct iff_t *f) {
			KT_EXPECT_EQ(ml_fr_iffconfig(l, f, IFR_DELETE, nullptr, nullptr), 0);
		});
	}
	frdev(const frdev &) = delete;
	frdev &operator=(const frdev &) = delete;
	// A point-to-point unit on a two-octet DLCI.
	struct ifl_t *add(uint32_t unit, uint8_t a0, uint8_t a1, uint32_t flags = 0x10)
	{
		return frtest::unit(ifd, unit, flags, { a0, a1 });
	}
};

// Family 44 of a unit naming the bundle, its record `len` bytes long.
int ml_family(struct ifl_t *ifl, const char *name = "ls-0/0/0.0", uint32_t len = SDL_HDRLEN + 95)
{
	uint8_t sa[160] = {};
	sa[0] = (uint8_t)len;
	sa[1] = 18;
	sa[8] = 108;
	auto *o = reinterpret_cast<struct mlopt_rec *>(sa + SDL_HDRLEN);
	memcpy(o->bundle_name, name, strlen(name));
	o->bundle_name_len = (uint8_t)strlen(name);
	struct iff_req r = {};
	r.af = AF_MLFR_LINK;
	r.lladdr = sa;
	struct iff_t *out = nullptr;
	return ml_fr_iffconfig(ifl, nullptr, IFR_ADD, &r, &out);
}

int ml_family_delete(struct ifl_t *ifl)
{
	struct iff_t *f = iff_find(ifl, AF_MLFR_LINK);
	return f != nullptr ? ml_fr_iffconfig(ifl, f, IFR_DELETE, nullptr, nullptr) : ENOENT;
}

struct fr_ml_link &ml(struct ifl_t *ifl) { return fr_ifl_of(ifl)->fr_ml; }

void set_dlci(struct ifl_t *ifl, bool active)
{
	const uint8_t a = active ? 1 : 0;
	fr_set_dlci_flag_status(&a, dlci_node_from_dlci_tree(ifl, fr_ifl_of(ifl)->fr_dlci));
}

// The engines' DLCI requests, by operation, and the last one's key.
int dlci_ops[6];
uint32_t dlci_key;
int note_dlci(struct ifl_t *, int op, uint32_t, void *req)
{
	if (op >= 0 && op < 6)
		dlci_ops[op]++;
	dlci_key = static_cast<struct fr_dlci_req *>(req)->key;
	return 0;
}

} // namespace

// A DLCI joins the bundle its family names: link id 0, the bundle raised
// by its one up link (bundle-up, then link add... in the driver's order),
// the device marked as carrying bundle links; the family's delete takes
// it down and out again and gives the id back.
KTEST(Mlfr, JoinAndLeaveWithTheFamily)
{
	mtx_lock(&Giant);
	{
		bundle bu;
		frdev f;
		struct ifl_t *u = f.add(1, 0x04, 0x61);
		KT_ASSERT_TRUE(u != nullptr);
		KT_EXPECT_EQ(ml(u).link_id, -1);
		// the engines refresh the joined DLCI's forwarding result
		f.ifd->ifd_fr->dlci_hook = note_dlci;
		memset(dlci_ops, 0, sizeof(dlci_ops));
		KT_ASSERT_EQ(ml_family(u), 0);
		f.ifd->ifd_fr->dlci_hook = nullptr;
		KT_EXPECT_EQ(dlci_ops[4], 1);
		KT_EXPECT_EQ(dlci_key, fr_ifl_of(u)->fr_dlci);
		// a multipoint unit has no DLCI of its own
		KT_EXPECT_EQ(fr_dlci_update_qtree_result(f.add(2, 0x04, 0x71, 0x40)), EINVAL);
		KT_EXPECT_EQ(ml(u).link_id, 0);
		KT_EXPECT_EQ(ml(u).fr_lflags & (FR_LF_BUNDLED | FR_LF_UP), FR_LF_BUNDLED | FR_LF_UP);
		KT_EXPECT_TRUE(f.ifd->ifd_fr->fr_flags & FR_IFD_F_BUNDLED);
		KT_EXPECT_EQ(fr_nbundled(f.ifd), 1);
		KT_EXPECT_EQ(bu.b()->slots[0].ifl_index, u->ifl_index);
		KT_EXPECT_EQ(bu.b()->up, 1u);
		KT_EXPECT_TRUE(d.saw(ML_LINK_ADD, 0));
		KT_EXPECT_TRUE(d.index(ML_LINK_ADD, 0) < d.index(ML_BUNDLE_UP));
		KT_EXPECT_TRUE(d.index(ML_BUNDLE_UP) < d.index(ML_LINK_UP, 0));
		// a second family 44 on the unit
		KT_EXPECT_EQ(ml_family(u), EEXIST);

		d.reset();
		KT_ASSERT_EQ(ml_family_delete(u), 0);
		KT_EXPECT_TRUE(d.saw(ML_LINK_DOWN, 0));
		KT_EXPECT_TRUE(d.saw(ML_BUNDLE_DOWN));
		KT_EXPECT_TRUE(d.saw(ML_LINK_DELETE, 0));
		KT_EXPECT_EQ(bu.b()->up, 0u);
		KT_EXPECT_EQ(bu.b()->slots[0].ifl_index, 0u);
		KT_EXPECT_EQ(bu.b()->cur_links, 0u);
		KT_EXPECT_EQ(ml(u).link_id, -1);
		KT_EXPECT_EQ(ml(u).fr_lflags, 0);
		KT_EXPECT_TRUE(ml(u).option == nullptr);
		KT_EXPECT_FALSE(f.ifd->ifd_fr->fr_flags & FR_IFD_F_BUNDLED);
		KT_EXPECT_TRUE(ml_get_bundle_from_name("ls-0/0/0.0") == nullptr ||
			       ml_get_bundle_from_name("ls-0/0/0.0")->ifls[0] == nullptr);
		(void)ml_bundle_pending_tree_op("ls-0/0/0.0", ML_OP_DELETE);
	}
	mtx_unlock(&Giant);
}

// On a bundle device that binds statically the joining DLCI holds its
// id's next hop, made by the kernel; its family's delete frees it and
// gives the id back (the bit kept for the binding's release clears then).
KTEST(Mlfr, StaticBindingHoldsTheLinkNextHop)
{
	mtx_lock(&Giant);
	{
		bundle bu;
		bu.ifd->ifd_ml->static_flags |= 1;
		KT_ASSERT_EQ(bu.b()->bundle_type, ML_BUNDLE_MLFR);
		frdev f;
		struct ifl_t *u = f.add(1, 0x04, 0x61);
		KT_ASSERT_TRUE(u != nullptr);
		KT_ASSERT_EQ(ml_family(u), 0);
		const int id = ml(u).link_id;
		KT_ASSERT_EQ(id, 0);
		KT_EXPECT_NE(ml(u).fr_lflags & FR_LF_STATIC, 0);
		struct rnh_t *nh = bu.b()->link_nh[id];
		KT_ASSERT_TRUE(nh != nullptr);
		KT_EXPECT_EQ(nh->rnh_refcnt, 1u);
		KT_EXPECT_EQ(ml(u).nh_index, nh->rnh_index);
		KT_EXPECT_EQ(bu.b()->slots[id].nh_index, nh->rnh_index);
		KT_EXPECT_TRUE(d.saw(ML_LINK_ADD, id));
		KT_ASSERT_EQ(ml_family_delete(u), 0);
		KT_EXPECT_TRUE(bu.b()->link_nh[id] == nullptr);
		KT_EXPECT_EQ(bu.b()->cur_links, 0u);
		KT_EXPECT_EQ(bu.b()->slots[id].replicated, 0);
		KT_EXPECT_EQ(ml(u).fr_lflags, 0);
		int16_t again = -1;
		KT_EXPECT_EQ(ml_iff_link_bitstring_op("ls-0/0/0.0", 10, u->ifl_index, ML_OP_ADD, &again, 0), 0);
		KT_EXPECT_EQ(again, 0);
		(void)ml_bundle_pending_tree_op("ls-0/0/0.0", ML_OP_DELETE);
	}
	mtx_unlock(&Giant);
}

// A multilink Frame Relay link device's change reaches each DLCI in its
// bundle by the device's hard-down flag.
KTEST(Mlfr, DeviceChangeTakesItsDlcisDownAndUp)
{
	mtx_lock(&Giant);
	{
		bundle bu;
		frdev f;
		struct ifl_t *u = f.add(1, 0x04, 0x61);
		KT_ASSERT_TRUE(u != nullptr);
		KT_ASSERT_EQ(ml_family(u), 0);
		KT_ASSERT_NE(ml(u).fr_lflags & FR_LF_UP, 0);
		f.ifd->ifd_flags |= MFR_F_HARDDOWN;
		mfr_bl_linkstate_child_ifd_change(f.ifd);
		KT_EXPECT_EQ(ml(u).fr_lflags & FR_LF_UP, 0);
		KT_EXPECT_TRUE(d.saw(ML_LINK_DOWN, 0));
		f.ifd->ifd_flags &= ~MFR_F_HARDDOWN;
		mfr_bl_linkstate_child_ifd_change(f.ifd);
		KT_EXPECT_NE(ml(u).fr_lflags & FR_LF_UP, 0);
		KT_ASSERT_EQ(ml_family_delete(u), 0);
		(void)ml_bundle_pending_tree_op("ls-0/0/0.0", ML_OP_DELETE);
	}
	mtx_unlock(&Giant);
}

// What the family or the bundle refuse: a record too short for the
// option behind its header (the length byte alone would let the option
// run past it), another record type, an empty name, an MLPPP bundle, and
// a link already in its bundle.
KTEST(Mlfr, Refusals)
{
	mtx_lock(&Giant);
	{
		frdev f;
		struct ifl_t *u = f.add(1, 0x04, 0x61);
		KT_EXPECT_EQ(ml_family(u, "ls-0/0/0.0", 95), EINVAL);
		KT_EXPECT_EQ(ml_family(u, "ls-0/0/0.0", SDL_HDRLEN + 94), EINVAL);
		KT_EXPECT_EQ(ml_family(u, ""), EINVAL);
		KT_EXPECT_TRUE(iff_find(u, AF_MLFR_LINK) == nullptr);
		struct iff_req r = {};
		r.af = AF_MLFR_LINK;
		struct iff_t *out = nullptr;
		KT_EXPECT_EQ(ml_fr_iffconfig(u, nullptr, IFR_ADD, &r, &out), EINVAL);
		{
			bundle mp(ML_ENCAPS_MLPPP);
			KT_ASSERT_EQ(ml_family(u), 0);
			KT_EXPECT_EQ(mlfr_link_op(u, ML_OP_ADD), EINVAL);
			KT_EXPECT_FALSE(ml(u).fr_lflags & FR_LF_BUNDLED);
			KT_EXPECT_EQ(mp.b()->slots[0].ifl_index, 0u);
			KT_ASSERT_EQ(ml_family_delete(u), 0);
		}
		{
			bundle bu;
			KT_ASSERT_EQ(ml_family(u), 0);
			KT_EXPECT_EQ(mlfr_link_op(u, ML_OP_ADD), EEXIST);
			KT_ASSERT_EQ(ml_family_delete(u), 0);
		}
		(void)ml_bundle_pending_tree_op("ls-0/0/0.0", ML_OP_DELETE);
	}
	mtx_unlock(&Giant);
}

// Links that name the bundle before it exists wait, without an id, and
// join in the order of their pending slots once it appears; a link-add
// hook that refuses leaves the link out and its slot free.
KTEST(Mlfr, WaitingLinksJoinWhenTheBundleAppears)
{
	mtx_lock(&Giant);
	{
		frdev f;
		struct ifl_t *a = f.add(1, 0x04, 0x61);
		struct ifl_t *b = f.add(2, 0x04, 0x71);
		KT_ASSERT_EQ(ml_family(a), 0);
		KT_ASSERT_EQ(ml_family(b), 0);
		KT_EXPECT_EQ(ml(a).link_id, -1);
		KT_EXPECT_FALSE(ml(a).fr_lflags & FR_LF_BUNDLED);
		{
			bundle bu(ML_ENCAPS_MLFR, 2);
			mlfr_add_links_to_bundle(bu.ifd, bu.ifl, ML_OP_ADD);
			KT_EXPECT_EQ(ml(a).link_id, 0);
			KT_EXPECT_EQ(ml(b).link_id, 1);
			KT_EXPECT_TRUE(ml(a).fr_lflags & FR_LF_BUNDLED);
			KT_EXPECT_TRUE(ml(b).fr_lflags & FR_LF_BUNDLED);
			KT_EXPECT_EQ(fr_nbundled(f.ifd), 2);
			// minimum 2: only the second up link raised it
			KT_EXPECT_EQ(bu.b()->up, 1u);
			KT_EXPECT_TRUE(d.index(ML_LINK_ADD, 1) < d.index(ML_BUNDLE_UP));
			// one leaves: the device still carries the other
			KT_ASSERT_EQ(ml_family_delete(a), 0);
			KT_EXPECT_EQ(bu.b()->up, 0u);
			KT_EXPECT_TRUE(f.ifd->ifd_fr->fr_flags & FR_IFD_F_BUNDLED);
			KT_ASSERT_EQ(ml_family_delete(b), 0);
			KT_EXPECT_FALSE(f.ifd->ifd_fr->fr_flags & FR_IFD_F_BUNDLED);

			d.reset();
			d.fail_op = ML_LINK_ADD;
			KT_ASSERT_EQ(ml_family(a), 0);
			KT_EXPECT_FALSE(ml(a).fr_lflags & FR_LF_BUNDLED);
			KT_EXPECT_EQ(bu.b()->slots[0].ifl_index, 0u);
			d.fail_op = 0;
			KT_ASSERT_EQ(ml_family_delete(a), 0);
		}
		(void)ml_bundle_pending_tree_op("ls-0/0/0.0", ML_OP_DELETE);
	}
	mtx_unlock(&Giant);
}

// The DLCI's state in the bundle follows the DLCI (inactive, active
// again) and its device (LMI down, a disabled DLCI, a hard-down device
// at join, which marks the device link down and leaves the link down).
KTEST(Mlfr, LinkStateFollowsDlciAndDevice)
{
	mtx_lock(&Giant);
	{
		bundle bu;
		frdev f;
		struct ifl_t *u = f.add(1, 0x04, 0x61);
		set_dlci(u, true);
		KT_ASSERT_EQ(ml_family(u), 0);
		KT_ASSERT_EQ(bu.b()->up, 1u);
		d.reset();
		set_dlci(u, false);
		KT_EXPECT_FALSE(ml(u).fr_lflags & FR_LF_UP);
		KT_EXPECT_TRUE(d.saw(ML_LINK_DOWN, 0));
		KT_EXPECT_TRUE(d.saw(ML_BUNDLE_DOWN));
		KT_EXPECT_EQ(bu.b()->up, 0u);
		set_dlci(u, true);
		KT_EXPECT_TRUE(ml(u).fr_lflags & FR_LF_UP);
		KT_EXPECT_EQ(bu.b()->up, 1u);

		f.ifd->ifd_flags |= FR_IFD_LMIDOWN;
		fr_inform_mlfr(f.ifd, FR_IFD_LMIDOWN);
		KT_EXPECT_FALSE(ml(u).fr_lflags & FR_LF_UP);
		// up again is refused while the device is link down
		fr_inform_mlfr(f.ifd, 0);
		KT_EXPECT_FALSE(ml(u).fr_lflags & FR_LF_UP);
		f.ifd->ifd_flags &= ~FR_IFD_LMIDOWN;
		fr_inform_mlfr(f.ifd, 0);
		KT_EXPECT_TRUE(ml(u).fr_lflags & FR_LF_UP);
		// a repeated up changes nothing
		d.reset();
		KT_EXPECT_EQ(mlfr_linkstate_op(u, 0), 0);
		KT_EXPECT_EQ(d.n, 0);
		KT_ASSERT_EQ(ml_family_delete(u), 0);

		// a hard-down device: the link joins, the device is marked link down
		f.ifd->ifd_flags |= FR_IFD_HARDDOWN;
		KT_ASSERT_EQ(ml_family(u), 0);
		KT_EXPECT_TRUE(ml(u).fr_lflags & FR_LF_BUNDLED);
		KT_EXPECT_FALSE(ml(u).fr_lflags & FR_LF_UP);
		KT_EXPECT_TRUE(f.ifd->ifd_flags & FR_IFD_LMIDOWN);
		KT_ASSERT_EQ(ml_family_delete(u), 0);
		f.ifd->ifd_flags &= ~(FR_IFD_HARDDOWN | FR_IFD_LMIDOWN);

		// a disabled DLCI joins without coming up
		u->ifl_flags |= FR_IFL_DOWN;
		KT_ASSERT_EQ(ml_family(u), 0);
		KT_EXPECT_TRUE(ml(u).fr_lflags & FR_LF_BUNDLED);
		KT_EXPECT_FALSE(ml(u).fr_lflags & FR_LF_UP);
		KT_ASSERT_EQ(ml_family_delete(u), 0);
		u->ifl_flags &= ~FR_IFL_DOWN;
		(void)ml_bundle_pending_tree_op("ls-0/0/0.0", ML_OP_DELETE);
	}
	mtx_unlock(&Giant);
}

// A link device's frames: the LMI channels stay with the device even on a
// bundled DLCI, a bundled DLCI's data goes to the bundle without its
// address (the bundle lacks the family: its input error count shows it
// got there), an unbundled DLCI's to Frame Relay input, a frame of a
// receiving unit that is gone is dropped.
KTEST(Mlfr, LinkDeviceInput)
{
	mtx_lock(&Giant);
	{
		bundle bu;
		frdev f;
		struct ifl_t *in = f.add(1, 0x04, 0x61);
		struct ifl_t *out = f.add(2, 0x04, 0x71);
		KT_ASSERT_EQ(ml_family(in), 0);
		struct {
			const char *what;
			uint8_t b[8];
			int n;
			uint32_t rcv;          // 1 the bundled unit, 2 the other, 0 none
			int result;
			uint64_t bundle_errors, lmi_drops;
		} cases[] = {
			{ "bundled ipv4", { 0x04, 0x61, 0x03, 0xcc, 0x45, 0 }, 6, 1, EPROTONOSUPPORT, 1, 0 },
			{ "bundled lmi 1023", { 0xfc, 0xf1, 0x03, 0x08, 0x00, 0x75 }, 6, 1, -1, 1, 1 },
			{ "bundled lmi 0 c/r", { 0x02, 0x01, 0x03, 0x08, 0x00, 0x75 }, 6, 1, -1, 1, 2 },
			{ "unbundled", { 0x04, 0x71, 0x03, 0xcc, 0x45, 0 }, 6, 2, -1, 1, 2 },
			{ "no unit", { 0x04, 0x61, 0x03, 0xcc, 0x45, 0 }, 6, 0, ENOENT, 1, 2 },
			{ "one byte", { 0x04 }, 1, 1, -1, 1, 2 },
		};
		for (const auto &c : cases) {
			struct mbuf *m = m_devget((char *)c.b, c.n, 0, 0, nullptr);
			KT_ASSERT_TRUE(m != nullptr);
			m->m_pkthdr.rcvidx = c.rcv == 1 ? in->ifl_index : c.rcv == 2 ? out->ifl_index : 0x7ffff0;
			const int e = mlfr_bl_input(f.ifd, m);
			if (c.result >= 0)
				KT_EXPECT_EQ(e, c.result);
			KT_EXPECT_EQ(ml_in_errors(bu.ifl), c.bundle_errors);
			KT_EXPECT_EQ(f.ifd->ifd_fr->in_lmi_dropped, c.lmi_drops);
		}
		KT_EXPECT_EQ(fr_ifl_of(out)->fr_in_unsupported, 1u);
		KT_ASSERT_EQ(ml_family_delete(in), 0);
		(void)ml_bundle_pending_tree_op("ls-0/0/0.0", ML_OP_DELETE);
	}
	mtx_unlock(&Giant);
}

// Redundant DLCIs on two devices: the active one up in the bundle, its
// standby partner in the bundle but down. When the active SONET APS link
// goes down the partner comes up in the bundle, the local one goes down,
// and the redundancy records change sides; a partner whose device is hard
// down is not switched to.
KTEST(Mlfr, SwitchoverToTheRedundantDlci)
{
	mtx_lock(&Giant);
	{
		bundle bu;
		frdev fa("demux5"), fb("demux6");
		struct ifl_t *a = fa.add(1, 0x04, 0x61);
		struct ifl_t *b = fb.add(1, 0x04, 0x61);
		KT_ASSERT_EQ(ifl_alloc_redundancy_state(a), 0);
		KT_ASSERT_EQ(ifl_alloc_redundancy_state(b), 0);
		KT_ASSERT_EQ(ifl_redundancy_set_partner(a, "demux6", 1, IFL_REDUNDANCY_ACTIVE, 0), 0);
		KT_ASSERT_EQ(ifl_redundancy_set_partner(b, "demux5", 1, IFL_REDUNDANCY_STANDBY, 0), 0);
		KT_EXPECT_TRUE(is_mlfr_lsrha_link(a));
		KT_ASSERT_EQ(ml_family(a), 0);
		b->ifl_flags |= FR_IFL_DOWN;     // the standby joins without coming up
		KT_ASSERT_EQ(ml_family(b), 0);
		b->ifl_flags &= ~FR_IFL_DOWN;
		KT_ASSERT_TRUE(ml(a).fr_lflags & FR_LF_UP);
		KT_ASSERT_TRUE(!(ml(b).fr_lflags & FR_LF_UP));
		KT_ASSERT_EQ(bu.b()->up, 1u);

		fb.ifd->ifd_flags |= FR_IFD_HARDDOWN;
		KT_EXPECT_EQ(ml_attempt_link_switchover(a, 1), 0);
		KT_EXPECT_TRUE(ml(a).fr_lflags & FR_LF_UP);
		KT_EXPECT_TRUE(ifl_redundancy_is_active(a));
		fb.ifd->ifd_flags &= ~FR_IFD_HARDDOWN;
		// reason 0 needs the partner's device marked as its APS pair
		KT_EXPECT_EQ(ml_attempt_link_switchover(a, 0), 0);
		KT_EXPECT_TRUE(ifl_redundancy_is_active(a));

		d.reset();
		KT_EXPECT_EQ(ml_attempt_link_switchover(a, 1), 0);
		KT_EXPECT_TRUE(ml(b).fr_lflags & FR_LF_UP);
		KT_EXPECT_FALSE(ml(a).fr_lflags & FR_LF_UP);
		KT_EXPECT_TRUE(d.saw(ML_LINK_UP, ml(b).link_id));
		KT_EXPECT_FALSE(ifl_redundancy_is_active(a));
		KT_EXPECT_TRUE(ifl_redundancy_is_active(b));
		KT_EXPECT_EQ(bu.b()->up, 1u);
		KT_ASSERT_EQ(ml_family_delete(a), 0);
		KT_ASSERT_EQ(ml_family_delete(b), 0);
		ifl_free_redundancy_state(a);
		ifl_free_redundancy_state(b);
		(void)ml_bundle_pending_tree_op("ls-0/0/0.0", ML_OP_DELETE);
	}
	mtx_unlock(&Giant);
}

// The link's multilink objects: the family's reply carries its link id
// under kind 5 id 8, the unit's information for the engines under kind 4
// id 19; a link waiting for its bundle, a delete and a DLCI without
// family 44 carry none.
KTEST(Mlfr, InformationCarriesTheLinkId)
{
	mtx_lock(&Giant);
	{
		frdev f;
		struct ifl_t *u = f.add(1, 0x04, 0x61);
		struct ifl_t *plain = f.add(2, 0x04, 0x71);
		KT_ASSERT_EQ(ml_family(u), 0);
		struct iff_t *fam = iff_find(u, AF_MLFR_LINK);
		auto *r = static_cast<kt_info_reply *>(malloc(sizeof(kt_info_reply), M_TEMP, M_WAITOK | M_ZERO));
		new (r) kt_info_reply();
		struct iff_info_builder b = r->builder();
		KT_EXPECT_EQ(fr_iffinfo(1, fam, &b), 0);
		KT_EXPECT_EQ(ml_iflinfo(1, u, &b), 0);
		KT_EXPECT_EQ(r->n, 0u);
		{
			bundle bu;
			mlfr_add_links_to_bundle(bu.ifd, bu.ifl, ML_OP_ADD);
			KT_ASSERT_TRUE(ml(u).fr_lflags & FR_LF_BUNDLED);
			const struct {
				int peer;
				uint32_t kind, id;
			} forms[] = { { 0, 5, 8 }, { 1, 4, 19 } };
			for (const auto &fm : forms) {
				r->n = 0;
				r->used = 0;
				KT_EXPECT_EQ(fm.peer ? ml_iflinfo(1, u, &b) : fr_iffinfo(1, fam, &b), 0);
				const rts_msg_info_rec *it = r->find(IF_INFO_OBJ_INDEX);
				KT_ASSERT_TRUE(it != nullptr);
				KT_ASSERT_EQ(it->u.iftlv_type_id_idx_seq.entries.count, 1u);
				const auto *e = it->u.iftlv_type_id_idx_seq.entries.ptr.get();
				KT_EXPECT_EQ(e[0].type, fm.kind);
				KT_EXPECT_EQ(e[0].id, fm.id);
				KT_EXPECT_EQ(e[0].index, (uint32_t)ml(u).link_id);
			}
			r->n = 0;
			KT_EXPECT_EQ(fr_iffinfo(ML_OP_DELETE, fam, &b), 0);
			KT_EXPECT_EQ(ml_iflinfo(ML_OP_DELETE, u, &b), 0);
			KT_EXPECT_EQ(ml_iflinfo(1, plain, &b), 0);
			KT_EXPECT_EQ(r->n, 0u);
			KT_ASSERT_EQ(ml_family_delete(u), 0);
		}
		free(r, M_TEMP);
		(void)ml_bundle_pending_tree_op("ls-0/0/0.0", ML_OP_DELETE);
	}
	mtx_unlock(&Giant);
}

// A replica's link takes the link id and next hop its master gave it,
// from the family request's information (kind 5: id 8 the link id, 9 its
// next hop, 20 and 21 the bundle's index and generation), and joins with
// them; one whose request carries none waits without an id. A change
// naming another next hop takes the link out and back with it.
KTEST(Mlfr, AReplicaTakesTheMastersLinkIdAndNextHop)
{
	mtx_lock(&Giant);
	const uint32_t saved = qzv_kernel_caps[QZV_CAP_ISREP0];
	{
		bundle bu;
		frdev f;
		struct ifl_t *u = f.add(1, 0x04, 0x61), *v = f.add(2, 0x04, 0x71);
		qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
		struct if_obj_entry info[IFF_ADDI_N] = {};
		info[8] = { 5, 8, 3 };
		info[9] = { 5, 9, 77 };
		info[20] = { 5, 20, bu.ifl->ifl_index };
		info[21] = { 5, 21, 4 };
		struct if_req_ctx ctx = {};
		ctx.addi = info;
		ctx.addi_count = IFF_ADDI_N;
		ctx.addi_valid = 1;
		ctx.addi_type = IF_OBJ_IFF;
		if_req_enter(&ctx);
		KT_ASSERT_EQ(ml_family(u), 0);
		if_req_leave();
		KT_EXPECT_EQ(ml(u).link_id, 3);
		KT_EXPECT_EQ(ml(u).nh_index, 77u);
		KT_EXPECT_EQ(ml(u).bundle_idx, bu.ifl->ifl_index);
		KT_EXPECT_EQ(bu.b()->link_bits[0], 1u << 3);
		KT_EXPECT_TRUE(ml(u).fr_lflags & FR_LF_BUNDLED);

		// no information: no id, no join
		KT_ASSERT_EQ(ml_family(v), 0);
		KT_EXPECT_EQ(ml(v).link_id, -1);
		KT_EXPECT_FALSE(ml(v).fr_lflags & FR_LF_BUNDLED);
		KT_EXPECT_EQ(bu.b()->link_bits[0], 1u << 3);

		// the master moved the link to another next hop
		info[9] = { 5, 9, 78 };
		uint8_t sa[160] = {};
		sa[0] = SDL_HDRLEN + 95;
		sa[1] = 18;
		sa[8] = 108;
		struct iff_req r = {};
		r.af = AF_MLFR_LINK;
		r.lladdr = sa;
		struct iff_t *fam = iff_find(u, AF_MLFR_LINK), *out = nullptr;
		if_req_enter(&ctx);
		d.reset();
		KT_EXPECT_EQ(ml_fr_iffconfig(u, fam, IFR_CHANGE, &r, &out), 0);
		if_req_leave();
		KT_EXPECT_TRUE(d.saw(ML_LINK_DELETE, 3));
		KT_EXPECT_EQ(ml(u).link_id, 3);
		KT_EXPECT_EQ(ml(u).nh_index, 78u);
		KT_EXPECT_TRUE(ml(u).fr_lflags & FR_LF_BUNDLED);
		KT_EXPECT_EQ(bu.b()->link_bits[0], 1u << 3);
		qzv_kernel_caps[QZV_CAP_ISREP0] = saved;
		KT_ASSERT_EQ(ml_family_delete(u), 0);
		KT_ASSERT_EQ(ml_family_delete(v), 0);
		KT_EXPECT_EQ(bu.b()->link_bits[0], 0u);
	}
	qzv_kernel_caps[QZV_CAP_ISREP0] = saved;
	(void)ml_bundle_pending_tree_op("ls-0/0/0.0", ML_OP_DELETE);
	mtx_unlock(&Giant);
}
