// Demux units as the routing socket hands their requests over: adds,
// changes and deletes whose DEMUX_OPTIONS item has any underlying name,
// unit, modes, counts and prefixes, then the unit's peer message bodies and
// its packets. A unit keeps at most 16 prefixes a family, stays on the unit
// it was made on, and the underlying unit counts exactly the demux units on
// it; a crash, a panic or a sanitizer report is a finding.
//
// Input: records of [op][length][bytes...]; op % 4: 0 add, 1 change,
// 2 delete, 3 a packet in and out. Bytes: unit number (low 2 bits), the
// underlying unit (low 2 bits, 0 and 1 exist), a name selector, then the
// options record's modes, counts and prefixes as far as the record goes.
#include "fuzz/kfuzz_op_records.h"
#include "schema/demux.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/netpfe/ifdl/if_pfe_demux.h"
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"
#include "sys/systm.h"

extern struct ifd_add_entry ifd_add_if_pfe_demux;

namespace {

struct ifd_t *fz_ge, *fz_dx;
struct ifl_t *fz_under[2];

struct ifd_t *new_dev(const char *name)
{
	auto *d = static_cast<struct ifd_t *>(malloc(sizeof(struct ifd_t), M_TEMP, M_WAITOK | M_ZERO));
	strlcpy(d->ifd_name, name, sizeof(d->ifd_name));
	if (ifd_attach(d) != 0)
		panic("fuzz_demux_units: no device %s", name);
	return d;
}

void fz_setup(void)
{
	mtx_lock(&Giant);
	fz_ge = new_dev("ge-0/0/4");
	for (uint32_t i = 0; i < 2; i++) {
		fz_under[i] = static_cast<struct ifl_t *>(malloc(IFL_RECORD_SIZE, M_TEMP, M_WAITOK | M_ZERO));
		fz_under[i]->ifl_subunit = i;
		fz_under[i]->ifl_dev = fz_ge;
		if (ifl_attach(fz_ge, fz_under[i], 0xffff, 0) != 0)
			panic("fuzz_demux_units: no underlying unit");
	}
	struct ifd_attrs a = {};
	a.media.ifm_fpc_slot = 255;
	a.media.ifm_porttype = 107;
	struct ifd_req r = {};
	strlcpy(r.name, "demux0", sizeof(r.name));
	r.namelen = 6;
	r.attrs = &a;
	struct ifd_add_arg arg = { &r, nullptr };
	if (ifd_add_if_pfe_demux.add == nullptr || ifd_add_if_pfe_demux.add("demux0", 6, &arg) != 0 || arg.ifd == nullptr)
		panic("fuzz_demux_units: no demux device");
	fz_dx = arg.ifd;
	mtx_unlock(&Giant);
}

const char *const names[] = { "ge-0/0/4", "ge-0/0/9", "", "demux0" };

void request(int op, const uint8_t *b, size_t n)
{
	uint8_t f[3] = {};
	memcpy(f, b, n < 3 ? n : 3);
	static if_pfe_demux_options_rec o;
	memset(&o, 0, sizeof(o));
	static char name[64];
	strlcpy(name, names[f[2] & 3], sizeof(name));
	o.underlying_ifd.ptr.set(reinterpret_cast<uint8_t *>(name));
	// The count, its NUL included, is the daemon's: any value.
	o.underlying_ifd.len = f[2] & 0x80 ? (uint32_t)(f[2] >> 2 & 0x1f) : (uint32_t)strlen(name) + 1;
	o.underlying_unit = f[1] & 3;
	const size_t rest = n > 3 ? n - 3 : 0;
	uint8_t *dst = reinterpret_cast<uint8_t *>(&o.inet_prefixes);
	memcpy(dst, b + 3, rest < sizeof(o.inet_prefixes) ? rest : sizeof(o.inet_prefixes));
	if (rest > sizeof(o.inet_prefixes)) {
		const size_t r6 = rest - sizeof(o.inet_prefixes);
		memcpy(&o.inet6_prefixes, b + 3 + sizeof(o.inet_prefixes),
		    r6 < sizeof(o.inet6_prefixes) ? r6 : sizeof(o.inet6_prefixes));
	}
	struct if_info_item it = {};
	it.type = IFLITEM_DEMUX_OPTIONS;
	it.data = &o;
	it.rec_len = sizeof(o);
	struct ifd_req req = {};
	req.items = &it;
	req.nitems = f[0] & 4 ? 0 : 1;
	struct ifl_req lr = {};
	lr.unit = f[0] & 3;
	lr.ifl_flags = 0xffffffff;
	struct ifl_config_arg arg = { &req, &lr, nullptr };
	struct ifl_t *u = ifl_find(fz_dx, lr.unit);
	if (op == IFR_ADD && u != nullptr)
		return;
	if (op != IFR_ADD && u == nullptr)
		return;
	struct if_req_ctx ctx = {};
	if_req_enter(&ctx);
	const uint32_t under = u != nullptr ? u->ifl_under : 0;
	int e = fz_dx->ifd_iflconfig(fz_dx, op == IFR_ADD ? nullptr : u, op, &arg);
	if_req_leave();
	if (op == IFR_CHANGE && ifl_find(fz_dx, lr.unit) != nullptr && u->ifl_under != under)
		panic("fuzz_demux_units: a unit moved to another unit (%d)", e);
}

void packet(const uint8_t *b, size_t n)
{
	struct ifl_t *u = ifl_find(fz_dx, n > 0 ? b[0] & 3 : 0);
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	if (m == nullptr)
		return;
	if (n > 1 && (b[1] & 1))
		(void)ifl_store_stackifl_in_mbuf(m, n > 2 ? b[2] : 0);
	(void)fz_dx->ifd_input(u, m);
	m = m_gethdr(M_NOWAIT, MT_DATA);
	if (m == nullptr)
		return;
	m->m_pkthdr.fwdidx = u != nullptr ? u->ifl_index : n > 2 ? b[2] : 0;
	(void)fz_dx->ifd_output(fz_dx, m);
}

void check(void)
{
	uint32_t on[2] = {};
	for (struct ifl_t *u = ifl_findnext(fz_dx, nullptr); u != nullptr; u = ifl_findnext(fz_dx, u)) {
		struct demux_ifl *d = demux_ifl_of(u);
		if (d == nullptr)
			panic("fuzz_demux_units: a unit that is no demux unit");
		for (int i = 0; i < 2; i++)
			on[i] += u->ifl_under == fz_under[i]->ifl_index;
		struct if_msg_ifl_demux_prefix_body body;
		const struct demux_src_block *blocks[2] = { d->inet, d->inet6 };
		for (const struct demux_src_block *b : blocks)
			if (b != nullptr && (b->count > DEMUX_MAX_PREFIXES || (b->count != 0 && b->entries == nullptr)))
				panic("fuzz_demux_units: a block of %u prefixes", b->count);
		(void)if_pfe_demux_fill_prefixes(u, d->inet, false, &body);
		(void)if_pfe_demux_fill_prefixes(u, d->inet6, true, &body);
	}
	for (int i = 0; i < 2; i++)
		if (ifl_get_uifl_count(fz_under[i]) != on[i])
			panic("fuzz_demux_units: unit %d counts %u demux units of %u", i, ifl_get_uifl_count(fz_under[i]), on[i]);
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (fz_dx == nullptr)
		fz_setup();
	mtx_lock(&Giant);
	(void)kfuzz_op_records(data, size, 8192, [](uint8_t op, const uint8_t *b, size_t n) {
		switch (op % 4) {
		case 0:
			request(IFR_ADD, b, n);
			break;
		case 1:
			request(IFR_CHANGE, b, n);
			break;
		case 2:
			request(IFR_DELETE, b, n);
			break;
		default:
			packet(b, n);
			break;
		}
		check();
	});
	// the next input starts without units
	while (struct ifl_t *u = ifl_findnext(fz_dx, nullptr)) {
		struct ifd_req req = {};
		struct ifl_req lr = {};
		struct ifl_config_arg arg = { &req, &lr, nullptr };
		if (fz_dx->ifd_iflconfig(fz_dx, u, IFR_DELETE, &arg) != 0)
			panic("fuzz_demux_units: a unit that does not go");
	}
	mtx_unlock(&Giant);
	return 0;
}
