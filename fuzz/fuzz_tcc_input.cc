// Frames of a translational cross-connect unit: every input is one frame
// handed to the unit's input as the Ethernet code hands it (header in
// place), on a port of the target's own whose unit carries no tag, one or
// two, with the neighbour MAC learnt from earlier inputs or forgotten. ARP
// the unit answers goes to the port's output, which drops it. Anything
// must be consumed with nothing leaked; a crash, a panic or a sanitizer
// report is a finding.
//
// Input: [mode][frame bytes...]
//   mode bits 0-1: tags on the unit (0, 1, 2, 3 = 2); bit 2: the ARP
//   timer's run after the frame; bit 3: the neighbour forgotten first.
#include "fuzz/kfuzz_ether.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_family.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_ether.h"
#include "sys/netccc/ccc.h"
#include "sys/sys/endian.h"
#include "sys/systm.h"

namespace {

struct ether_dev fz_ed;
struct ifd_t *fz_port;
struct ifl_t *fz_unit;
struct iff_t *fz_family;
struct ether_vtag fz_tags[3];

// The family's record: the neighbour 192.0.2.1, the proxy 192.0.2.2, no MAC.
struct iff_t *fz_family_add()
{
	uint8_t ll[12 + sizeof(struct tcc_ether_info_rec)] = {};
	ll[0] = sizeof(ll);
	ll[1] = ETHER_SDL_FAMILY;
	const uint8_t addrs[8] = { 192, 0, 2, 1, 192, 0, 2, 2 };
	memcpy(ll + 12, addrs, sizeof(addrs));
	struct iff_req fr = {};
	fr.af = AF_TCC;
	fr.lladdr = ll;
	struct iff_config_arg a = {};
	a.freq = &fr;
	a.ifl = fz_unit;
	const int e = tcc_ether_iffconfig(fz_unit, nullptr, IFR_ADD, &a);
	if (e != 0 || a.result == nullptr)
		panic("fuzz_tcc_input: family (%d)", e);
	return a.result;
}

void fz_setup(void)
{
	mtx_lock(&Giant);
	fz_port = kfuzz_ether_port("ge-7/4/0", &fz_ed, 0x47, M_TEMP);
	if (ether_ifattach(fz_port, &fz_ed) != 0)
		panic("fuzz_tcc_input: device");
	fz_unit = ifl_findnext(fz_port, nullptr);
	if (fz_unit == nullptr)
		panic("fuzz_tcc_input: unit");
	// up, or every frame is a down drop
	fz_port->ifd_flags &= ~0xbu;
	fz_unit->ifl_flags &= ~0x3u;
	for (int i = 0; i < 3; i++) {
		struct ether_vtag &v = fz_tags[i];
		v.len = sizeof(v);
		v.family = ETHER_SDL_FAMILY;
		v.info_type = ETHER_VTAG_INFO;
		be16enc(v.outer_tpid, 0x88a8);
		be16enc(v.outer_vid, 100);
		be16enc(v.inner_tpid, 0x8100);
		be16enc(v.inner_vid, 200);
		be16enc(v.tag_count, (uint16_t)i);
	}
	fz_family = fz_family_add();
	mtx_unlock(&Giant);
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (fz_port == nullptr)
		fz_setup();
	if (size < 1 || size > 1 + 2048)
		return 0;
	const uint8_t mode = data[0];
	struct mbuf *m = m_devget((char *)(data + 1), (int)(size - 1), 0, 0, nullptr);
	if (m == nullptr)
		return 0;
	const int tags = (mode & 3) == 3 ? 2 : mode & 3;
	mtx_lock(&Giant);
	if (mode & 8) {
		auto *p = static_cast<struct tcc_ether_part *>(fz_family->iff_media);
		memset(p->addrs.remote_mac, 0, sizeof(p->addrs.remote_mac));
		p->resolved = 0;
		p->built = 0;
		tcc_ether_arp_set_timeout(fz_family);
	}
	uint8_t *had = fz_unit->ifl_vtag;
	fz_unit->ifl_vtag = reinterpret_cast<uint8_t *>(&fz_tags[tags]);
	(void)tcc_ether_input(fz_unit, m);
	if (mode & 4)
		tcc_ether_arp_do_timeout(nullptr);
	fz_unit->ifl_vtag = had;
	mtx_unlock(&Giant);
	return 0;
}
