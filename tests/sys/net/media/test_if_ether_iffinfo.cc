// The Ethernet family information hook's dispatch: the member family
// answers on add and change only, and on a replica only while asked; the
// cross-connect families reach their own code; VPLS gives nothing on delete.
#include "sys/net/media/if_ether.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/if/if.h"
#include "sys/netbridge/vpls.h"
#include "tests/ktest.h"

namespace {

int calls;
int count_info(int, struct iff_t *, struct iff_info_builder *)
{
	++calls;
	return 0;
}

} // namespace

KTEST(EtherIffinfo, MemberFamilyOnAddAndChangeOnly)
{
	struct iff_t f = {};
	f.iff_af = AF_AE_MEMBER;
	struct iff_info_builder b = {};
	auto *was = ether_ae_iffinfo;
	ether_ae_iffinfo = count_info;
	const auto rep = qzv_kernel_caps[QZV_CAP_ISREP0];
	const struct { int op; uint8_t rep; bool on_rep; int calls; } cases[] = {
		{ IF_OP_ADD, 0, false, 1 }, { IF_OP_CHANGE, 0, false, 1 }, { IF_OP_DELETE, 0, false, 0 },
		{ RTM_GET, 0, false, 0 }, { IF_OP_ADD, 1, false, 0 }, { IF_OP_CHANGE, 1, true, 1 },
	};
	for (const auto &c : cases) {
		calls = 0;
		qzv_kernel_caps[QZV_CAP_ISREP0] = c.rep;
		ether_ae_info_on_replica = c.on_rep;
		KT_EXPECT_EQ(ether_iffinfo(c.op, &f, &b), 0);
		KT_EXPECT_EQ(calls, c.calls);
	}
	qzv_kernel_caps[QZV_CAP_ISREP0] = rep;
	ether_ae_info_on_replica = false;
	ether_ae_iffinfo = was;
}

KTEST(EtherIffinfo, CrossConnectFamiliesReachTheirCode)
{
	struct iff_t f = {};
	struct iff_info_builder b = {};
	auto *cw = ether_ccc_iffinfo, *tw = ether_tcc_iffinfo;
	ether_ccc_iffinfo = count_info;
	ether_tcc_iffinfo = count_info;
	calls = 0;
	f.iff_af = AF_CCC_FAMILY;
	KT_EXPECT_EQ(ether_iffinfo(IF_OP_ADD, &f, &b), 0);
	f.iff_af = AF_TCC_FAMILY;
	KT_EXPECT_EQ(ether_iffinfo(IF_OP_DELETE, &f, &b), 0);
	KT_EXPECT_EQ(calls, 2);
	ether_ccc_iffinfo = cw;
	ether_tcc_iffinfo = tw;
	KT_EXPECT_EQ(ether_iffinfo(IF_OP_ADD, &f, &b), 0);
	f.iff_af = AF_VPLS;
	KT_EXPECT_EQ(ether_iffinfo(IF_OP_DELETE, &f, &b), 0);
}
