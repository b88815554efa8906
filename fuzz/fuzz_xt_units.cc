// xt and ut tunnel units against the booted kernel: every input is a run
// of unit requests on one device of each kind ("xt-0/0/0" and "ut-0/0/0",
// made by their driver), with link parameters, a link
// address and the units' information items (the xt peer and token, the ut
// peer and token status) taken from the input, each in a buffer of its own
// length. After the run every unit goes; a crash, a panic or a unit left
// behind is a finding.
//
// Input: records, each [op][unit][length][value bytes ...]; unit bit 0x80
// picks the ut device, the low bits the unit; op % 6: 0 add, 1 change, 2
// delete a unit, 3 add, 4 change, 5 delete a family of it. A unit's value:
// [item mask][encapsulation][peer name length]
// [peer name ...][token valid][token: 4][aux: 2][flags: 2], then a link
// address (its first byte its length, cut to what remains). Item mask bit
// 1 sends the peer item, 2 the token item (or the ut token status). A
// family's value: [family selector][MTU: 2][flag word: 4]; the selector
// picks inet, inet6, MPLS, ISO, a cross-connect or VPLS. Families go
// before their units at the end.
#include "fuzz/kfuzz_ifreq.h"
#include "schema/info.h"
#include "sys/malloc.h"
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/tunnel/if_xt.h"
#include "sys/sys/endian.h"
#include "sys/systm.h"

namespace {

constexpr uint32_t FZX_UNITS = 6;
const char *const FZX_DEVS[2] = { "xt-0/0/0", "ut-0/0/0" };
struct ifd_t *fzx_devs[2];

void fzx_name(struct ifd_req *r, int which)
{
	strlcpy(r->name, FZX_DEVS[which], sizeof(r->name));
	r->namelen = (uint32_t)strlen(FZX_DEVS[which]);
}

// Made by the driver itself: no card stands behind it in this state (the
// request path would look for the PIC first).
struct ifd_t *fzx_device(int which)
{
	struct ifd_attrs a = {};
	a.media.ifm_porttype = 13;
	a.media.ifm_fpc_slot = 1;
	struct ifd_req r = {};
	r.attrs = &a;
	struct ifd_t *d = nullptr;
	if (int e = xt_ifdconf(nullptr, IFR_ADD, (uint32_t)strlen(FZX_DEVS[which]), FZX_DEVS[which], &r, &d))
		panic("fuzz_xt_units: no %s device (%d)", FZX_DEVS[which], e);
	return d;
}

// Reads n bytes of the value (zeros past its end).
struct fzx_reader {
	const uint8_t *v;
	uint32_t len, at = 0;
	uint32_t take(uint32_t n)
	{
		uint32_t x = 0;
		for (uint32_t i = 0; i < n; i++)
			x = x << 8 | (at < len ? v[at++] : 0);
		return x;
	}
};

void fzx_unit(int op, int which, uint32_t unit, const uint8_t *v, uint32_t len)
{
	fzx_reader rd{ v, len };
	const uint32_t mask = rd.take(1);
	uint8_t params[8] = {};
	params[5] = (uint8_t)rd.take(1);
	uint32_t nlen = rd.take(1) % 72;
	if (nlen > len - (rd.at < len ? rd.at : len))
		nlen = len - (rd.at < len ? rd.at : len);
	uint8_t *name = static_cast<uint8_t *>(malloc(nlen ? nlen : 1, M_TEMP, M_WAITOK));
	memcpy(name, v + rd.at, nlen);
	rd.at += nlen;
	const uint8_t valid = (uint8_t)rd.take(1);
	const uint32_t token = rd.take(4);
	const uint16_t aux = (uint16_t)rd.take(2), flags = (uint16_t)rd.take(2);
	const uint32_t rest = rd.at < len ? len - rd.at : 0;
	uint8_t *la = nullptr;
	if (rest != 0) {
		la = static_cast<uint8_t *>(malloc(rest, M_TEMP, M_WAITOK));
		memcpy(la, v + rd.at, rest);
		if (la[0] > rest)
			la[0] = (uint8_t)rest;
	}
	if_pfe_xt_params_rec xp = {};
	if_pfe_sul_params_rec up = {};
	if_pfe_sd_tunnel_token_rec xtok = {};
	if_ut_ifl_token_status_rec utok = {};
	struct if_info_item items[2];
	uint32_t n = 0;
	if (mask & 1) {
		idl_bytes &b = which == 0 ? xp.peer_intf_name : up.peer_intf_name;
		if (nlen != 0 && b.ptr.set(name))
			b.len = nlen;
		if (which == 0) {
			xp.peer_unit = token;
			xp.peer_qvx_id = aux;
			if (nlen != 0 && xp.peer_qvx_name.ptr.set(name))
				xp.peer_qvx_name.len = nlen;
			items[n++] = { 257, &xp, 4, sizeof(xp) };
		} else {
			up.peer_unit = token % 8;
			items[n++] = { 238, &up, 4, sizeof(up) };
		}
	}
	if (mask & 2) {
		if (which == 0) {
			xtok.tx_token.valid = valid;
			xtok.tx_token.token.value = token;
			xtok.tx_token.attr2 = aux;
			xtok.rx_token.valid = flags & 1;
			xtok.rx_token.token.value = flags;
			items[n++] = { 258, &xtok, 4, sizeof(xtok) };
		} else {
			utok.flags = flags;
			items[n++] = { 242, &utok, 4, sizeof(utok) };
		}
	}
	struct ifd_req r = {};
	fzx_name(&r, which);
	r.items = items;
	r.nitems = n;
	struct ifl_req lr = {};
	lr.unit = unit;
	if (!(mask & 4)) {
		lr.linkparams = params;
		lr.linkparams_len = sizeof(params);
	}
	lr.lladdr = la;
	(void)ifl_request(op, &r, &lr, nullptr);
	free(name, M_TEMP);
	free(la, M_TEMP);
}

const uint8_t FZX_AFS[6] = { 2, 28, 37, 7, 40, 50 };

void fzx_family(int op, int which, uint32_t unit, uint8_t af, const uint8_t *v, uint32_t len)
{
	struct ifl_t *ifl = ifl_find(fzx_devs[which], unit);
	if (ifl == nullptr)
		return;
	fzx_reader rd{ v, len };
	if (v != nullptr)
		af = FZX_AFS[rd.take(1) % 6];
	struct iff_req fr = {};
	fr.af = af;
	fr.mtu = rd.take(2);
	fr.iff_flags = rd.take(4);
	fr.rtbid = af == 50 ? 1 : 0;
	struct iff_t *out = nullptr;
	(void)iff_request(op, ifl->ifl_index, 0, 0, nullptr, 0, nullptr, &fr, &out);
}

void fzx_clear(int which)
{
	for (uint32_t u = FZX_UNITS; u-- > 0;) {
		if (ifl_find(fzx_devs[which], u) == nullptr)
			continue;
		for (uint8_t af : FZX_AFS)
			fzx_family(IFR_DELETE, which, u, af, nullptr, 0);
		if (ifl_find(fzx_devs[which], u)->ifl_family != nullptr)
			panic("fuzz_xt_units: a family of %s.%u stays", FZX_DEVS[which], u);
		fzx_unit(IFR_DELETE, which, u, nullptr, 0);
		if (ifl_find(fzx_devs[which], u) != nullptr)
			panic("fuzz_xt_units: unit %s.%u stays", FZX_DEVS[which], u);
	}
}

void fzx_run(const uint8_t *data, size_t size)
{
	struct if_req_ctx ctx;
	kfuzz_ifreq_enter(&ctx);
	for (int w = 0; w < 2; w++)
		if (fzx_devs[w] == nullptr && (fzx_devs[w] = fzx_device(w)) == nullptr)
			panic("fuzz_xt_units: no %s device", FZX_DEVS[w]);
	while (size >= 3) {
		const int op = data[0] % 6;
		const int which = (data[1] & 0x80) ? 1 : 0;
		const uint32_t unit = (data[1] & 0x7f) % FZX_UNITS;
		uint32_t len = data[2];
		data += 3;
		size -= 3;
		if (len > size)
			len = (uint32_t)size;
		const int rop = op % 3 == 0 ? IFR_ADD : op % 3 == 1 ? IFR_CHANGE : IFR_DELETE;
		if (op < 3)
			fzx_unit(rop, which, unit, data, len);
		else
			fzx_family(rop, which, unit, 0, data, len);
		data += len;
		size -= len;
	}
	for (int w = 0; w < 2; w++)
		fzx_clear(w);
	kfuzz_ifreq_leave();
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (size <= 4096)
		fzx_run(data, size);
	return 0;
}
