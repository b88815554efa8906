// Pseudo-service, aggregated tunnel-services and services units against
// the booted kernel: every input is a run of unit and family requests on
// one device of each kind ("ps0", "ats0" and "sp-0/0/0", made through the
// device request path; the services platform flag on for the run), with
// link parameters, link addresses and tags taken from the input. After
// the run every unit goes (its families first); a crash, a panic or a unit
// or family left behind is a finding.
//
// Input: records, each [op][unit][length][value bytes ...]; unit bit 0x80
// picks the ats device, bit 0x40 the services one (odd units there are PPP
// sessions), the low bits the unit; op % 6:
//   0 add, 1 change (value: up to 8 bytes of link parameters, then a
//   link address: its first byte its length, cut to what remains), 2
//   delete, 3 family add, 4 family change (value[0] the family, value[1..4]
//   the MTU), 5 family delete (value[0] the family).
#include "fuzz/kfuzz_ifreq.h"
#include "sys/malloc.h"
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_ether.h"
#include "sys/sys/endian.h"
#include "sys/systm.h"
#include "platform/ztseries/sys/platform_props.h"

namespace {

constexpr uint32_t FZ_UNITS = 6;
constexpr int FZ_NDEVS = 3;
const char *const FZ_DEVS[FZ_NDEVS] = { "ps0", "ats0", "sp-0/0/0" };
struct ifd_t *fz_devs[FZ_NDEVS];
uint8_t fz_lladdr[18] = { 18, 18, 0, 0, 0, 0, 0, 0, 6, 0, 6, 0, 0x00, 0x00, 0x5e, 0x00, 0x53, 0x44 };

void fz_name(struct ifd_req *r, int which)
{
	strlcpy(r->name, FZ_DEVS[which], sizeof(r->name));
	r->namelen = (uint32_t)strlen(FZ_DEVS[which]);
}

struct ifd_t *fz_device(int which)
{
	struct ifd_attrs a = {};
	a.media.ifm_porttype = which == 1 ? 187 : 13;
	a.media.ifm_fpc_slot = 255;
	a.lladdr = fz_lladdr;
	struct ifd_req r = {};
	fz_name(&r, which);
	r.attrs = &a;
	struct ifd_t *d = nullptr;
	return ifd_request(IFR_ADD, &r, &d) == 0 ? d : nullptr;
}

void fz_unit(int op, int which, uint32_t unit, const uint8_t *v, uint32_t len)
{
	// each part in a buffer of its own length, so a read past it is seen
	const uint32_t lp = len < 8 ? len : 8;
	uint8_t *params = static_cast<uint8_t *>(malloc(lp ? lp : 1, M_TEMP, M_WAITOK));
	memcpy(params, v, lp);
	const uint32_t rest = len - lp;
	uint8_t *la = nullptr;
	if (rest != 0) {
		la = static_cast<uint8_t *>(malloc(rest, M_TEMP, M_WAITOK));
		memcpy(la, v + lp, rest);
		if (la[0] > rest)
			la[0] = (uint8_t)rest;
	}
	struct ether_vtag tag = {};
	tag.len = sizeof(tag);
	struct ifd_req r = {};
	fz_name(&r, which);
	struct ifl_req lr = {};
	lr.unit = unit;
	if (lp != 0) {
		lr.linkparams = params;
		lr.linkparams_len = lp;
	}
	lr.lladdr = la;
	// odd services units are PPP sessions; odd units elsewhere are tagged,
	// by the VLAN the input's last byte names
	if (which == 2 && (unit & 1)) {
		lr.ifl_flags = 0x80000;
	} else if (unit & 1) {
		be16enc(tag.outer_vid, 1 + (len != 0 ? v[len - 1] : 0));
		be16enc(tag.tag_count, 1 + (unit & 2 ? 1 : 0));
		lr.vtag = reinterpret_cast<const uint8_t *>(&tag);
	}
	(void)ifl_request(op, &r, &lr, nullptr);
	free(params, M_TEMP);
	free(la, M_TEMP);
}

void fz_family(int op, int which, uint32_t unit, const uint8_t *v, uint32_t len)
{
	struct iff_req fr = {};
	fr.af = len != 0 ? v[0] : 2;
	if (len >= 5)
		fr.mtu = be32dec(v + 1);
	(void)iff_request(op, 0, 0, (uint32_t)strlen(FZ_DEVS[which]), FZ_DEVS[which], unit, nullptr, &fr, nullptr);
}

void fz_clear(int which)
{
	// service units first: the transport unit (0) goes last
	for (uint32_t n = FZ_UNITS; n-- > 0;) {
		struct ifl_t *ifl = ifl_find(fz_devs[which], n);
		if (ifl == nullptr)
			continue;
		while (ifl->ifl_family != nullptr) {
			const uint8_t af = ifl->ifl_family->iff_af;
			fz_family(IFR_DELETE, which, n, &af, 1);
			if (ifl->ifl_family != nullptr && ifl->ifl_family->iff_af == af)
				panic("fuzz_svc_units: family %d of %s.%u stays", (int)af, FZ_DEVS[which], n);
		}
		fz_unit(IFR_DELETE, which, n, nullptr, 0);
		if (ifl_find(fz_devs[which], n) != nullptr)
			panic("fuzz_svc_units: unit %s.%u stays", FZ_DEVS[which], n);
	}
}

void fz_run(const uint8_t *data, size_t size)
{
	struct if_req_ctx ctx;
	kfuzz_ifreq_enter(&ctx);
	const uint8_t platform_flags = wpf->funcs->flags;
	wpf->funcs->flags |= 0x2;
	for (int w = 0; w < FZ_NDEVS; w++)
		if (fz_devs[w] == nullptr && (fz_devs[w] = fz_device(w)) == nullptr)
			panic("fuzz_svc_units: no %s device", FZ_DEVS[w]);
	while (size >= 3) {
		const uint8_t op = data[0] % 6;
		const int which = (data[1] & 0x80) ? 1 : (data[1] & 0x40) ? 2 : 0;
		const uint32_t unit = (data[1] & 0x3f) % FZ_UNITS;
		uint32_t len = data[2];
		data += 3;
		size -= 3;
		if (len > size)
			len = (uint32_t)size;
		switch (op) {
		case 0: fz_unit(IFR_ADD, which, unit, data, len); break;
		case 1: fz_unit(IFR_CHANGE, which, unit, data, len); break;
		case 2: fz_unit(IFR_DELETE, which, unit, data, len); break;
		case 3: fz_family(IFR_ADD, which, unit, data, len); break;
		case 4: fz_family(IFR_CHANGE, which, unit, data, len); break;
		default: fz_family(IFR_DELETE, which, unit, data, len); break;
		}
		data += len;
		size -= len;
	}
	for (int w = 0; w < FZ_NDEVS; w++)
		fz_clear(w);
	wpf->funcs->flags = platform_flags;
	kfuzz_ifreq_leave();
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (size <= 4096)
		fz_run(data, size);
	return 0;
}
