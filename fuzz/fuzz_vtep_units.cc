// VXLAN tunnel-endpoint units against the booted kernel: every input is a
// run of unit and family requests on one endpoint device ("vtep", made
// through the device request path). Unit adds and changes carry item 384
// either as the routing socket decodes it or as raw bytes in a buffer of
// their length. After the run every unit goes (its families first); a
// crash, a panic, a unit left behind or a key tree that refuses a unit it
// no longer holds is a finding.
//
// Input: records, each [op][unit][length][value bytes ...]; op % 7:
//   0 add, 1 change (value: the options, a record when 24 bytes or more,
//   else raw), 2 delete, 3 family add (value[0] the family), 4 family
//   delete, 5 delete of every unit, 6 device change (value[0] % 8 the item
//   type, the rest its bytes) and a query of the device.
#include "fuzz/kfuzz_ifreq.h"
#include "schema/fc_fabric.h"
#include "schema/rtsmsg.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/tunnel/if_vtep.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/systm.h"

namespace {

constexpr char FZ_DEV[] = "vtep";
constexpr uint32_t FZ_UNITS = 8;
struct ifd_t *fz_vtep;

void fz_name(struct ifd_req *r)
{
	strlcpy(r->name, FZ_DEV, sizeof(r->name));
	r->namelen = (uint32_t)strlen(FZ_DEV);
}

struct ifd_t *fz_device(void)
{
	struct ifd_attrs a = {};
	a.media.ifm_porttype = 192;
	a.media.ifm_fpc_slot = 255;
	struct ifd_req r = {};
	fz_name(&r);
	r.attrs = &a;
	struct ifd_t *d = nullptr;
	return ifd_request(IFR_ADD, &r, &d) == 0 ? d : nullptr;
}

void fz_unit(int op, uint32_t unit, const uint8_t *v, uint32_t len)
{
	if_vtep_options_rec rec = {};
	uint8_t *raw = static_cast<uint8_t *>(malloc(len ? len : 1, M_TEMP, M_WAITOK));
	memcpy(raw, v, len);
	struct if_info_item it = { 0x180, raw, len, 0 };
	if (len >= sizeof(rec)) {
		memcpy(&rec, v, sizeof(rec));
		it = { 0x180, &rec, 4, (uint32_t)sizeof(rec) };
	}
	struct ifd_req r = {};
	fz_name(&r);
	r.items = &it;
	r.nitems = len != 0 ? 1 : 0;
	struct ifl_req lr = {};
	lr.unit = unit;
	(void)ifl_request(op, &r, &lr, nullptr);
	free(raw, M_TEMP);
}

void fz_family(int op, uint32_t unit, uint8_t af)
{
	struct iff_req fr = {};
	fr.af = af;
	(void)iff_request(op, 0, 0, (uint32_t)strlen(FZ_DEV), FZ_DEV, unit, nullptr, &fr, nullptr);
}

void fz_device_change(const uint8_t *v, uint32_t len)
{
	uint8_t *raw = static_cast<uint8_t *>(malloc(len ? len : 1, M_TEMP, M_WAITOK));
	if (len > 1)
		memcpy(raw, v + 1, len - 1);
	struct if_info_item it = { len ? (uint32_t)(v[0] % 8) : 4, raw, len > 1 ? len - 1 : 0, 0 };
	struct ifd_req r = {};
	fz_name(&r);
	r.items = &it;
	r.nitems = len != 0 ? 1 : 0;
	(void)ifd_request(IFR_CHANGE, &r, nullptr);
	free(raw, M_TEMP);
	// the device's information as a query builds it
	if (fz_vtep->ifd_devinfo != nullptr) {
		struct mbuf *chain = nullptr;
		struct rts_hdr_rec hdr = {};
		struct ifd_devinfo_req q = { IFD_DEVINFO_ITEMS, nullptr, 0, &hdr, &chain, 0 };
		(void)fz_vtep->ifd_devinfo(fz_vtep, &q);
		m_freem(chain);
	}
}

void fz_clear(void)
{
	for (uint32_t u = 0; u < FZ_UNITS; u++) {
		struct ifl_t *ifl = ifl_find(fz_vtep, u);
		if (ifl == nullptr)
			continue;
		while (ifl->ifl_family != nullptr) {
			const uint8_t af = ifl->ifl_family->iff_af;
			fz_family(IFR_DELETE, u, af);
			if (ifl->ifl_family != nullptr && ifl->ifl_family->iff_af == af)
				panic("fuzz_vtep_units: family %d of unit %u stays", (int)af, u);
		}
		fz_unit(IFR_DELETE, u, nullptr, 0);
		if (ifl_find(fz_vtep, u) != nullptr)
			panic("fuzz_vtep_units: unit %u stays", u);
	}
}

void fz_run(const uint8_t *data, size_t size)
{
	struct if_req_ctx ctx;
	kfuzz_ifreq_enter(&ctx);
	if (fz_vtep == nullptr && (fz_vtep = fz_device()) == nullptr)
		panic("fuzz_vtep_units: no endpoint device");
	while (size >= 3) {
		const uint8_t op = data[0] % 7;
		const uint32_t unit = data[1] % FZ_UNITS;
		uint32_t len = data[2];
		data += 3;
		size -= 3;
		if (len > size)
			len = (uint32_t)size;
		switch (op) {
		case 0: fz_unit(IFR_ADD, unit, data, len); break;
		case 1: fz_unit(IFR_CHANGE, unit, data, len); break;
		case 2: fz_unit(IFR_DELETE, unit, data, len); break;
		case 3: fz_family(IFR_ADD, unit, len ? data[0] : 50); break;
		case 4: fz_family(IFR_DELETE, unit, len ? data[0] : 50); break;
		case 5: fz_unit(IFR_DELETE_ALL, unit, data, len); break;
		default: fz_device_change(data, len); break;
		}
		data += len;
		size -= len;
	}
	fz_clear();
	if (get_vtep_ifd() != fz_vtep || ifd_find(FZ_DEV, (uint32_t)strlen(FZ_DEV)) != fz_vtep)
		panic("fuzz_vtep_units: the device is gone");
	kfuzz_ifreq_leave();
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (size <= 4096)
		fz_run(data, size);
	return 0;
}
