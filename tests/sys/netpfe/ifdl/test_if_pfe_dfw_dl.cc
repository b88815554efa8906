// The firewall slot on a capturing transport: a download cut short goes
// on from the peer's cache while the same program is installed and starts
// over once the filter was changed; the cache is empty after a whole send.
#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/netpfe/ifdl/if_pfe_dfw_dl.h"
#include "sys/netpfe/ifdl/if_pfe_dfw_msg.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/stats/dfw_pfe.h"
#include "sys/netrtsock/rt/rtsock_dfw.h"
#include "sys/sys/endian.h"
#include "sys/sys/mutex.h"
#include "tests/ktest.h"
#include "tests/sys/net/dfw/kt_dfw.h"
#include "tests/sys/netpfe/pfe_capture.h"

using namespace pfecap;

namespace {

dfwasm::program dl_prog;

// The program fragments captured: number, offset and length, and whether
// an ifstate record bracket was open around each.
struct frag_seen {
	uint32_t frag, offset, len;
	bool bracketed;
};
int frags_of(frag_seen *out, int most)
{
	int n = 0;
	bool open = false;
	for (int i = 0; i < cap.n; i++) {
		const cmsg &m = cap.m[i];
		if (m.type == IPC_MSG_TYPE_PEER_CTL && m.subtype == PFE_MSG_IFSTATE_RECORD)
			open = be32dec(m.body) == 1;
		if (m.type != IPC_MSG_TYPE_DFW || n >= most)
			continue;
		const auto *h = reinterpret_cast<const dfw_pfe_frag_head *>(m.body);
		out[n++] = { be32dec(h->frag), be32dec(h->offset), be16dec(h->len), open };
	}
	return n;
}

const struct peertype_ops engine_ops = { nullptr, "dfw-test", 0, 0, 0, 0x1, 0, 0, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr };

} // namespace

KTEST(IfPfeDfwDl, ACutDownloadResumesForTheSameProgramAndRestartsAfterAChange)
{
	mtx_lock(&Giant);
	pfe_listener_init();
	pfe_peer_init();
	struct pfe_peer_t *p = pfe_listener_find_by_type(5, 49, 0);
	if (p == nullptr)
		p = pfe_peer_alloc(nullptr, 5, 49, 0x200 + 49, 1, 0, 0, 0);
	const struct peertype_ops *was_ops = p->pfe_ops;
	p->pfe_type = 5;
	p->pfe_index = 49;
	p->pfe_class = PFE_PEER_CLASS_PFE;
	p->pfe_xmit = cap_xmit;
	p->pfe_ops = &engine_ops;
	p->pfe_ifs_record_acks = 1;
	for (uint32_t s = 0; s < PFE_RCV_NSUBTYPES; s++)
		p->pfe_rcv.pfe_rcv_modes[IPC_MSG_TYPE_DFW][s] = 4;
	uint8_t &brackets = p->pfe_rcv.pfe_rcv_modes[IPC_MSG_TYPE_PEER_CTL][PFE_MSG_IFSTATE_RECORD];
	uint8_t was_brackets = brackets;
	brackets = 4;
	pfe_peer_update_mgmt_state(p, PFE_MGMT_ONLINE);
	KT_EXPECT_TRUE(pfe_peer_update_vector[IFS_TYPE_DFW] == dfw_pfe_update);

	dfwasm::init(&dl_prog, DPH_PROTO_INET, 0, "resumed");
	dl_prog.target = 1;
	KT_ASSERT_TRUE(dfwasm::fill_to(&dl_prog, 2500, 6));
	KT_ASSERT_EQ(ktdfw::install(77, dl_prog), 0);
	struct dfw_filter *f = dfw_filter_lookup(77);
	KT_ASSERT_TRUE(f != nullptr && f->ifstate != nullptr);
	auto *ifs = static_cast<struct rts_ifstate *>(f->ifstate);
	struct dfwpc *c = dfwpc_get(p);
	KT_ASSERT_TRUE(c != nullptr);

	// Fragments 0 and 1 went before the cut: only 2 follows, bracketed.
	dfwpc_write(c, f->family, 77, f->generation, 2, 2000);
	cap.n = 0;
	KT_EXPECT_EQ(dfw_pfe_update(p, 1, &ifs->rts_ifs_ident, ifs), 1);
	peer_flush(p);
	frag_seen v[8];
	int n = frags_of(v, 8);
	KT_ASSERT_EQ(n, 1);
	KT_EXPECT_EQ(v[0].frag, 2u);
	KT_EXPECT_EQ(v[0].offset, 2000u);
	KT_EXPECT_EQ(v[0].len, 500u);
	KT_EXPECT_TRUE(v[0].bracketed);
	KT_EXPECT_EQ(c->valid, 0);

	// The same cut, then a change: the new program goes from fragment 0.
	dfwpc_write(c, f->family, 77, f->generation, 2, 2000);
	dfwasm::init(&dl_prog, DPH_PROTO_INET, 0, "resumed");
	dl_prog.target = 1;
	KT_ASSERT_TRUE(dfwasm::fill_to(&dl_prog, 2500, 17));
	uint32_t size = 0;
	uint8_t *b = ktdfw::image(dl_prog, &size);
	KT_ASSERT_TRUE(b != nullptr);
	KT_ASSERT_EQ(dfw_check_image(size, b), 0);
	struct dph *out = nullptr;
	KT_ASSERT_EQ(dfw_request(DFW_OP_CHANGE, 2, 77, size, reinterpret_cast<struct dph *>(b), nullptr, nullptr, &out), 0);
	KT_EXPECT_FALSE(dfwpc_match(c, f->family, 77, c->generation));
	cap.n = 0;
	KT_EXPECT_EQ(dfw_pfe_update(p, 2, &ifs->rts_ifs_ident, ifs), 1);
	peer_flush(p);
	n = frags_of(v, 8);
	KT_ASSERT_EQ(n, 3);
	for (int i = 0; i < 3; i++) {
		KT_EXPECT_EQ(v[i].frag, (uint32_t)i);
		KT_EXPECT_EQ(v[i].offset, 1000u * i);
		KT_EXPECT_EQ(v[i].len, i < 2 ? 1000u : 500u);
		KT_EXPECT_EQ(v[i].bracketed, i == 2);
	}
	for (int i = 0; i < cap.n; i++)
		if (cap.m[i].type == IPC_MSG_TYPE_DFW)
			KT_EXPECT_EQ(cap.m[i].subtype, DFW_PFE_PROGRAM_CHANGE);

	// A cache for another filter is not resumed.
	dfwpc_write(c, f->family, 78, f->generation, 2, 2000);
	cap.n = 0;
	KT_EXPECT_EQ(dfw_pfe_update(p, 1, &ifs->rts_ifs_ident, ifs), 1);
	peer_flush(p);
	KT_EXPECT_EQ(frags_of(v, 8), 3);

	ktdfw::remove_all();
	p->pfe_ops = was_ops;
	p->pfe_ifs_record_acks = 0;
	brackets = was_brackets;
	mtx_unlock(&Giant);
}
