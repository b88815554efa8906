// The engines' learning reports: every input is one report body handed to
// the report handler as an engine's message brings it, against a VPLS
// instance with families on a plain and two aggregated units whose ageing
// queries go to fake engines (the first input byte picks the engine count
// and whether the engines answer the queries themselves). Learnt entries,
// queries and limits persist between inputs; the instance's and families'
// counts must agree after every input. A crash, a panic, a sanitizer
// report or a count mismatch is a finding.
//
// Input: [engines 0-7 | 0x08: answer | 0x10: low instance limit | 0x20: entries name our units][report body...]
#include "sys/mbuf.h"
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/route/route.h"
#include "sys/netbridge/vpls.h"
#include "sys/proc.h"
#include "sys/sys/endian.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/systm.h"

namespace {

constexpr int NPORT = 3;
constexpr uint16_t TID = 7;
struct ifl_t *fz_unit[NPORT];
bool fz_ready;
int fz_engines = 3;
bool fz_answer;

struct pfe_peer_t **fz_fill(struct ifl_t *, struct pfe_peer_t **arr, int *count, int size)
{
	int n = fz_engines < size ? fz_engines : size;
	for (int i = 0; i < n; i++)
		arr[i] = reinterpret_cast<struct pfe_peer_t *>(0x1000 + 0x10 * i);
	*count = n;
	return arr;
}

// The engines answer at once: one acknowledgement each.
int fz_send(struct pfe_peer_t **, int n, struct vpls_l2addr_entry **entries, int nentries)
{
	if (!fz_answer || nentries <= 0)
		return 0;
	static bool inside;
	if (inside)
		return 0;
	inside = true;
	uint8_t b[4 + 4 * 48] = {};
	int k = 0;
	uint32_t off = 4;
	for (int i = 0; i < nentries && k < 4; i++) {
		if (entries[i]->vle_addr_len > 32)
			continue;
		for (int a = 0; a < n && k < 4; a++, k++) {
			be32enc(b + off, entries[i]->vle_ifl_index);
			be16enc(b + off + 4, entries[i]->vle_addr_len);
			b[off + 6] = a == 0 && (entries[i]->vle_addr[0] & 1) ? VLE_OP_NACK : VLE_OP_ACK;
			memcpy(b + off + 8, entries[i]->vle_addr, entries[i]->vle_addr_len);
			off += vle_size(entries[i]->vle_addr_len);
		}
	}
	be16enc(b, (uint16_t)k);
	(void)vpls_process_l2addr_msg(nullptr, b, off);
	inside = false;
	return 0;
}

void fz_setup()
{
	if (rt_table_add_builtin(AF_VPLS, TID, "fz-vpls", 0) != 0)
		panic("fuzz_vpls_l2addr: table");
	for (int i = 0; i < NPORT; i++) {
		char name[16];
		snprintf(name, sizeof(name), i == 0 ? "fzv-0/0/%d" : "fzae%d", i);
		auto *d = static_cast<struct ifd_t *>(malloc(sizeof(struct ifd_t), M_TEMP, M_WAITOK | M_ZERO));
		strlcpy(d->ifd_name, name, sizeof(d->ifd_name));
		d->ifd_media.ifm_type = 3;
		d->ifd_media.ifm_porttype = i == 0 ? 0 : 37;
		if (ifd_attach(d) != 0)
			panic("fuzz_vpls_l2addr: device");
		auto *l = static_cast<struct ifl_t *>(malloc(sizeof(struct ifl_t) + 128, M_TEMP, M_WAITOK | M_ZERO));
		if (ifl_attach(d, l, 0, 0) != 0)
			panic("fuzz_vpls_l2addr: unit");
		struct iff_t *f = nullptr;
		if (vpls_family_add(l, TID, &f) != 0)
			panic("fuzz_vpls_l2addr: family");
		fz_unit[i] = l;
	}
	vpls_iff_aux_lookup(fz_unit[2]->ifl_index)->viff_max_learn = 4;
	struct vpls_hw_vectors_t hv = {};
	hv.vhw_send_query = fz_send;
	hv.vhw_fill_peer_array = fz_fill;
	vpls_hw_vectors_register(&hv);
	fz_ready = true;
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	mtx_lock(&Giant);
	if (!fz_ready)
		fz_setup();
	if (size < 1 || size > 1 + 4096) {
		mtx_unlock(&Giant);
		return 0;
	}
	fz_engines = data[0] & 7;
	fz_answer = (data[0] & 0x08) != 0;
	struct vpls_rtb_aux *ra = vpls_rtb_aux_of(rt_table_get(AF_VPLS, TID));
	ra->vpls_rtb_aux_max_learnt = (data[0] & 0x10) ? 8 : 5000;
	uint32_t n = (uint32_t)(size - 1);
	// the handler works in place, on what the engine sent
	uint8_t *body = static_cast<uint8_t *>(malloc(n ? n : 1, M_TEMP, M_WAITOK));
	memcpy(body, data + 1, n);
	// with 0x20 every entry names one of our units by its first byte
	if (data[0] & 0x20) {
		for (uint32_t off = 4; off + 8 <= n;) {
			uint16_t al = be16dec(body + off + 4);
			be32enc(body + off, fz_unit[body[off] % NPORT]->ifl_index);
			if (al == 0)
				break;
			off += vle_size(al);
		}
	}
	(void)vpls_process_l2addr_msg(nullptr, body, n);
	free(body, M_TEMP);
	int32_t total = 0;
	for (int i = 0; i < NPORT; i++)
		total += (int32_t)vpls_iff_aux_lookup(fz_unit[i]->ifl_index)->viff_num_learnt;
	if (total != ra->vpls_rtb_aux_num_learnt)
		panic("fuzz_vpls_l2addr: families hold %d entries, the instance %d", total, ra->vpls_rtb_aux_num_learnt);
	mtx_unlock(&Giant);
	return 0;
}
