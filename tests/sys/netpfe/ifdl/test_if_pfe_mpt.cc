// Multipoint circuits for the engines, where no port of the board reaches
// them: an ATM unit's virtual-path circuit queued by the ATM code reaches
// an engine as "IFL multipoint add" and "delete" with the port's circuit
// index; unknown actions and cookies are logged and queue nothing; a
// circuit the unit's own multipoint address owns is not listed to a new
// engine. A DLCI on a device without a channel hook is its DLCI number.
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_atm.h"
#include "sys/net/media/if_frame.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/ifdl/if_pfe_mpt.h"
#include "sys/netpfe/ifmedia/if_pfe_atm.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/kern/kt_msgbuf.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/netpfe/ifm_wait.h"

using namespace pfet;

namespace {

const struct if_pfe_driver mpt_driver = { nullptr, nullptr, nullptr };

bool logged_since(u_int seq, const char *text)
{
	static char buf[16384];
	kt_msgbuf_since(seq, buf, sizeof(buf));
	return strstr(buf, text) != nullptr;
}

// A multipoint (1) or point-to-point ATM unit on VPI.VCI of the port.
struct ifl_t *atm_unit_on(struct ifd_t *ifd, uint32_t u, uint32_t flags, uint8_t vpi, uint16_t vci)
{
	uint8_t sa[32] = {};
	sa[0] = 16;
	sa[1] = 18;
	sa[8] = 37;
	sa[10] = 4;
	sa[13] = vpi;
	sa[14] = (uint8_t)(vci >> 8);
	sa[15] = (uint8_t)vci;
	uint8_t lp[8] = {};
	lp[4] = IFL_TYPE_ATM;
	struct ifl_req lr = {};
	lr.unit = u;
	lr.ifl_flags = flags;
	lr.lladdr = sa;
	lr.linkparams = lp;
	lr.linkparams_len = sizeof(lp);
	struct ifl_config_arg arg = { nullptr, &lr, nullptr };
	return atm_iflconfig(ifd, nullptr, IFR_ADD, &arg) == 0 ? arg.result : nullptr;
}

} // namespace

KTEST(IfPfeMpt, AtmCircuitRequestsReachTheEngine)
{
	KT_ASSERT_TRUE(listen());
	ifmsgtest::setup();
	fe a;
	KT_ASSERT_TRUE(bring_up(a, 0));
	int fd = kt_klog_open();
	mtx_lock(&Giant);
	struct ifd_t *ifd = iftest::new_ifd("demux7", 107, 255);
	ifd->ifd_media.ifm_link = 8;
	KT_EXPECT_EQ(ifd_attach(ifd), 0);
	if_pfe_ifd_attach(ifd, &mpt_driver);
	KT_EXPECT_EQ(if_pfe_atm_install(ifd), 0);
	struct ifl_t *ifl = atm_unit_on(ifd, 1, 0, 1, 100);
	mtx_unlock(&Giant);
	KT_ASSERT_TRUE(ifl != nullptr);
	KT_ASSERT_TRUE(if_pfe_ifl_is_multipoint(ifl));
	auto *vc = reinterpret_cast<struct vpci_node *>(ifvc_findnext(ifl, nullptr));
	KT_ASSERT_TRUE(vc != nullptr);
	// The board's port numbers its circuits from 1.
	const uint32_t circuit = (be32toh_k(vc->dn_cookie) >> 16) & 0x1fff;
	KT_EXPECT_EQ(circuit, 1u);
	KT_ASSERT_TRUE(ifm_wait(a, IF_MSG_IFL_CONFIG_ENCAP, ifl->ifl_index) >= 0);

	u_int seq = msgbufp->write_seq;
	mtx_lock(&Giant);
	KT_EXPECT_EQ(if_msg_ifl_multipoint_request(ifl, vc->dn_cookie, 2), 0);
	KT_EXPECT_EQ(if_msg_ifl_multipoint_request(ifl, vc->dn_cookie ^ htobe32_k(0x7), 1), 0);
	mtx_unlock(&Giant);
	KT_EXPECT_TRUE(logged_since(seq, "Unknown action code 2 in if_msg_multipoint"));
	KT_EXPECT_TRUE(logged_since(seq, "VPCI node not present in the vpci tree"));
	KT_EXPECT_TRUE(vc->dn_mpt == nullptr);

	mtx_lock(&Giant);
	KT_EXPECT_EQ(if_msg_ifl_multipoint_request(ifl, vc->dn_cookie, 1), 0);
	KT_EXPECT_TRUE(vc->dn_mpt != nullptr);
	// A request while the first is in flight takes the same record.
	void *first = vc->dn_mpt;
	KT_EXPECT_EQ(if_msg_ifl_multipoint_request(ifl, vc->dn_cookie, 3), 0);
	KT_EXPECT_TRUE(vc->dn_mpt == first);
	KT_EXPECT_EQ(if_msg_ifl_multipoint_request(ifl, vc->dn_cookie, 1), 0);
	mtx_unlock(&Giant);
	int k = ifm_wait(a, IF_MSG_IFL_MULTIPOINT_ADD, circuit);
	KT_ASSERT_TRUE(k >= 0);
	KT_EXPECT_EQ(a.got[k].length, 8u);
	KT_EXPECT_EQ(a.got[k].w(1), ifl->ifl_index);
	// Once every engine has had it the circuit node lets it go.
	for (int t = 0; t < 200 && vc->dn_mpt != nullptr; t++) {
		a.poll();
		run(1);
	}
	KT_EXPECT_TRUE(vc->dn_mpt == nullptr);
	mtx_lock(&Giant);
	KT_EXPECT_EQ(if_msg_ifl_multipoint_request(ifl, vc->dn_cookie, 3), 0);
	mtx_unlock(&Giant);
	k = ifm_wait(a, IF_MSG_IFL_MULTIPOINT_DELETE, circuit, k);
	KT_ASSERT_TRUE(k >= 0);
	KT_EXPECT_EQ(a.got[k].w(1), ifl->ifl_index);

	// The unit's own multipoint circuit is not a listed one: a new engine
	// hears the unit and no circuit of it.
	fe b;
	KT_ASSERT_TRUE(bring_up(b, 1));
	KT_EXPECT_TRUE(ifm_wait(b, IF_MSG_IFL_CONFIG_ENCAP, ifl->ifl_index) >= 0);
	run(10);
	b.poll();
	KT_EXPECT_EQ(ifm_count(b, IF_MSG_IFL_MULTIPOINT_ADD, circuit), 0);

	mtx_lock(&Giant);
	KT_EXPECT_EQ(atm_iflconfig(ifd, ifl, IFR_DELETE, nullptr), 0);
	if_pfe_atm_free(ifd);
	ifd_detach(ifd);
	mtx_unlock(&Giant);
	kt_klog_close(fd);
}

// Without a channel hook a DLCI's circuit is the DLCI of its address bits:
// the address 18 41 is DLCI 100.
KTEST(IfPfeMpt, DlciWithoutChannelHookIsItsNumber)
{
	struct ifd_t *ifd = iftest::new_ifd("demux8", 107, 255);
	struct fr_ifd fr = {};
	ifd->ifd_fr = &fr;
	struct ifl_t *ifl = iftest::new_ifl(1, IFL_TYPE_FR);
	ifl->ifl_dev = ifd;
	KT_EXPECT_EQ(if_pfe_dlci_circuit(ifl, 0x18410000u), 100u);
	KT_EXPECT_EQ(if_pfe_dlci_circuit(ifl, 0x04010000u), 16u);
	KT_EXPECT_TRUE(if_pfe_ifl_is_multipoint(ifl));
	ifl->ifl_flags = 0x10;
	KT_EXPECT_TRUE(!if_pfe_ifl_is_multipoint(ifl));
	// A point-to-point unit's DLCI is never queued.
	KT_EXPECT_EQ(if_pfe_mpt_send_msg(ifl, 0x18410000u, 1), 0);
	ifd->ifd_fr = nullptr;
	free(ifl, M_TEMP);
	free(ifd, M_TEMP);
}
