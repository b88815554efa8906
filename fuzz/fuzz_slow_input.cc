// Slow-protocol frames of a bundle member: every input is one frame handed
// to the slow-protocol intake as received on a member port of the target's
// own, then the LACP queue's software interrupt. The mode byte picks the
// kernel's machines or the daemon's LACP, a port whose encapsulation is
// tagged or not, the bundle's LACP mode, and whether the frame comes as a
// forwarding engine hands it up on the member's unit (TTP input). Anything must be consumed with
// nothing leaked; a crash, a panic or a sanitizer report is a finding.
//
// Input: [mode][frame bytes...]
//   mode bit 0: LACP in the kernel; bit 1: tagged encapsulation;
//   bits 2-3: bundle mode (0 and 1 off, 2 active, 3 passive); bit 4 fast rate;
//   bit 5: the frame behind a TTP layer-2 input header on the member's unit.
#include "fuzz/kfuzz_ether.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/net/if/if.h"
#include "sys/net/if_802_3ad/if_802_3ad.h"
#include "sys/net/media/if_ether.h"
#include "sys/nettnp/ttp.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/sys/endian.h"
#include "sys/systm.h"

namespace {

struct ether_dev fz_ed;
struct ifd_t *fz_port;
struct ifl_t *fz_unit;
struct ifd_t fz_bundle;
struct lacp_aggr fz_aggr;
struct ae_cifd_t *fz_member;
struct i802_3ad_ops fz_kernel_hooks;

struct ifl_t *fz_bundle_unit_of(struct ifl_t *member)
{
	if (member == fz_unit)
		return member;   // stands for the bundle unit: only its device is asked for
	return fz_kernel_hooks.bundle_unit_of != nullptr ? fz_kernel_hooks.bundle_unit_of(member) : nullptr;
}

struct lacp_aggr *fz_aggr_of(struct ifd_t *bundle)
{
	if (bundle == fz_port)
		return &fz_aggr;
	return fz_kernel_hooks.aggr_of != nullptr ? fz_kernel_hooks.aggr_of(bundle) : nullptr;
}

void fz_linkstate(struct ae_cifd_t *port)
{
	if (port != fz_member && fz_kernel_hooks.linkstate_ifd_change != nullptr)
		fz_kernel_hooks.linkstate_ifd_change(port);
}

void fz_setup(void)
{
	mtx_lock(&Giant);
	fz_port = kfuzz_ether_port("ge-7/3/0", &fz_ed, 0x31, M_TEMP);
	if (ether_ifattach(fz_port, &fz_ed) != 0)
		panic("fuzz_slow_input: device");
	fz_unit = ifl_findnext(fz_port, nullptr);
	if (fz_unit == nullptr)
		panic("fuzz_slow_input: unit");
	strlcpy(fz_bundle.ifd_name, "ae9", sizeof(fz_bundle.ifd_name));
	lacp_aggr_init(&fz_aggr, &fz_bundle);
	fz_kernel_hooks = i802_3ad_hooks;
	i802_3ad_hooks.bundle_unit_of = fz_bundle_unit_of;
	i802_3ad_hooks.aggr_of = fz_aggr_of;
	i802_3ad_hooks.linkstate_ifd_change = fz_linkstate;
	mtx_unlock(&Giant);
}

// The member record for the input's LACP place and the bundle's mode.
void fz_configure(uint8_t mode)
{
	const int kernel = (mode & 0x1) != 0 ? 0 : 1;
	if (fz_member == nullptr || kernel != lacp_in_userspace) {
		lacp_member_remove(fz_member);
		lacp_in_userspace = kernel;
		fz_member = lacp_member_add(&fz_aggr, fz_port);
	}
	fz_port->ifd_media.ifm_hdrlen = (mode & 0x2) != 0 ? 18 : 14;
	struct lacp_aggr_options o = fz_aggr.options;
	const uint16_t want = (mode >> 2 & 0x3) < 2 ? LACP_MODE_OFF : (uint16_t)(mode >> 2 & 0x3);
	const uint16_t rate = (mode & 0x10) != 0 ? LACP_PERIODIC_FAST : LACP_PERIODIC_SLOW;
	if (o.mode != want || o.periodic != rate) {
		o.mode = want;
		o.periodic = rate;
		lacp_aggr_options_change(&fz_aggr, &o);
	}
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (fz_port == nullptr)
		fz_setup();
	if (size < 1 || size > 1 + 2048)
		return 0;
	mtx_lock(&Giant);
	fz_configure(data[0]);
	if (data[0] & 0x20) {
		// TTP: type 1 (layer-2 input), the unit, the frame's length.
		static uint8_t buf[20 + 2048];
		memset(buf, 0, 20);
		buf[0] = 1;
		be32enc(buf + 4, fz_unit->ifl_index);
		be16enc(buf + 8, (uint16_t)(size - 1));
		memcpy(buf + 20, data + 1, size - 1);
		uint32_t saved19 = qzv_kernel_caps[QZV_CAP_MASTER2], saved_lcc = qzv_kernel_caps[QZV_CAP_NOT_LCC_MASTER];
		qzv_kernel_caps[QZV_CAP_MASTER2] = 1;   // TTP traffic flows
		qzv_kernel_caps[QZV_CAP_NOT_LCC_MASTER] = 1;   // and needs no ready family
		struct mbuf *t = m_devget((char *)buf, (int)(20 + size - 1), 0, 0, nullptr);
		if (t != nullptr)
			if_pfe_ttp_input(t, 0x10);
		qzv_kernel_caps[QZV_CAP_MASTER2] = saved19;
		qzv_kernel_caps[QZV_CAP_NOT_LCC_MASTER] = saved_lcc;
		lacp_softintr(nullptr);
	} else if (struct mbuf *m = m_devget((char *)(data + 1), (int)(size - 1), 0, 0, nullptr)) {
		m->m_pkthdr.rcvidx = fz_unit->ifl_index;
		(void)i802_3_slow_recv_input(m);
		lacp_softintr(nullptr);
	}
	if (fz_member == nullptr && lacp_member_find(&fz_aggr, fz_port) != nullptr)
		panic("fuzz_slow_input: a member without its record");
	mtx_unlock(&Giant);
	return 0;
}
