// IPv4 route-table requests, routes, lookups and key building against the
// booted kernel: each input is a run of records that add and delete IPv4
// tables with any kind, flags word and default next-hop type, add routes
// to them, look addresses and packets up with any match kind, and build
// lookup keys from packet bytes of any length. The family must refuse what
// it cannot take and leave every table whole; a crash, a panic or a
// sanitizer report is a finding. Whatever an input made is removed at its
// end, so inputs do not pile up state.
//
// Records: [op] then per op
//   0 table add     [slot][kind][flags][default next-hop type][route flags]
//   1 table delete  [slot]
//   2 route add     [slot][plen][4 address bytes][type][unit]
//   3 lookups       [slot][kind][4 address bytes][unit][types][key1]
//   4 key           [bits][length][length bytes of packet]
#include "sys/net/route/route.h"
#include "sys/netinet/ip_var.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mutex.h"
#include "sys/sys/systm.h"

namespace {

constexpr int FZ_TABLES = 4, FZ_ROUTES = 64;
struct rtb *fz_tables[FZ_TABLES];
struct {
	struct rtb *rtb;
	struct rtentry *rt;
} fz_routes[FZ_ROUTES];
int fz_nroutes;
struct rnh_t *fz_nh;
const uint8_t fz_types[8] = { RTT_USER, RTT_NOCLONE, RTT_REDIRECT, RTT_IF, RTT_IFDEST, RTT_IF_DOWN,
	RTT_IFDEST_DOWN, RTT_USER };

void fz_setup(void)
{
	fz_nh = rnh_alloc2(sizeof(struct rnh_t), 0, RNH_SCOPE_PUBLIC);
	if (fz_nh == nullptr)
		panic("fuzz_ip_rtb: no next hop");
	fz_nh->rnh_type = RNH_UNICAST;
	fz_nh->rnh_output = ifoutput_discard;
	rnh_attach(fz_nh);
	rnh_ref_take(fz_nh);
}

void fz_name(char *name, int slot)
{
	memcpy(name, "fz-ip-0", 8);
	name[6] = (char)('0' + slot);
}

int fz_table_request(int op, int slot, int8_t kind, uint32_t flags, uint8_t def_nh, uint8_t rt_flags)
{
	char name[8];
	fz_name(name, slot);
	struct rt_table_req r;
	memset(&r, 0, sizeof(r));
	r.af = AF_INET;
	r.id = op == IF_OP_ADD ? RTB_ID_NONE : fz_tables[slot]->rtb_id;
	r.type = kind;
	r.options = flags;
	r.options_present = 1;
	r.def_rt_nh_type = def_nh;
	r.def_rt_flags = rt_flags;
	r.name = op == IF_OP_ADD ? name : nullptr;
	r.namelen = op == IF_OP_ADD ? (uint32_t)strlen(name) + 1 : 0;
	struct rtb *t = nullptr;
	int e = rt_table_request(op, &r, op == IF_OP_ADD ? &t : nullptr, nullptr);
	if (op == IF_OP_ADD && e == 0)
		fz_tables[slot] = t;
	return e;
}

void fz_drop_routes(struct rtb *rtb)
{
	for (int i = 0; i < fz_nroutes; i++) {
		if (fz_routes[i].rtb != rtb)
			continue;
		rt_delete(rtb, fz_routes[i].rt);
		fz_routes[i] = fz_routes[--fz_nroutes];
		i--;
	}
}

void fz_table_delete(int slot)
{
	if (fz_tables[slot] == nullptr)
		return;
	fz_drop_routes(fz_tables[slot]);
	int e = fz_table_request(IF_OP_DELETE, slot, 0, 0, 0, 0);
	// with its own routes gone, nothing may keep an IPv4 table busy
	if (e != 0)
		panic("fuzz_ip_rtb: table %d delete: %d", slot, e);
	fz_tables[slot] = nullptr;
}

void fz_lookups(struct rtb *rtb, const uint8_t *d)
{
	struct in_addr a;
	memcpy(&a, d + 2, 4);
	const int kind = d[1] % 12;
	const uint32_t unit = d[6] % 4;
	struct rtentry *rt = ip_rtmatch(kind, a, unit, rtb);
	if (rt != nullptr && (rt->rt_plen > 32 || rt->rt_table_id != rtb->rtb_id))
		panic("fuzz_ip_rtb: match outside the table");
	(void)ip_rtfind(a, d[7], unit, d[8], 0, rtb);
	struct ip h;
	memset(&h, 0, sizeof(h));
	h.ip_vhl = 0x45;
	h.ip_dst = a;
	(void)ip_rtlookup(kind, &h, 0, 0, rtb);
}

void fz_key(const uint8_t *d, size_t len, uint32_t bits)
{
	// the packet in a buffer of exactly its length, so that reading past
	// it is seen
	uint8_t *pkt = static_cast<uint8_t *>(malloc(len ? len : 1, M_TEMP, M_WAITOK));
	memcpy(pkt, d, len);
	uint8_t key[IP_KEY_BYTES + 1];
	memset(key, 0xa5, sizeof(key));
	int e = ip_prefix_extract((uint32_t)len, reinterpret_cast<const struct ip *>(pkt), bits, key);
	if (e == 0 && bits <= IP_KEY_MAXBITS && key[IP_KEY_BYTES] != 0xa5)
		panic("fuzz_ip_rtb: key written past its length");
	free(pkt, M_TEMP);
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (size > 65536)
		return 0;
	mtx_lock(&Giant);
	if (fz_nh == nullptr)
		fz_setup();
	while (size >= 1) {
		const uint8_t op = data[0] % 5;
		data++;
		size--;
		static const size_t need[5] = { 5, 1, 8, 9, 2 };
		if (size < need[op])
			break;
		const int slot = data[0] % FZ_TABLES;
		switch (op) {
		case 0:
			if (fz_tables[slot] == nullptr)
				(void)fz_table_request(IF_OP_ADD, slot, (int8_t)data[1], data[2], data[3], data[4]);
			break;
		case 1:
			fz_table_delete(slot);
			break;
		case 2:
			if (fz_tables[slot] != nullptr && fz_nroutes < FZ_ROUTES) {
				uint8_t p[4];
				const uint16_t plen = data[1] % 33;
				memcpy(p, data + 2, 4);
				for (uint16_t b = plen; b < 32; b++)
					p[b / 8] &= (uint8_t)~(0x80 >> (b % 8));
				const uint8_t type = fz_types[data[6] % 8];
				struct rtb *t = fz_tables[slot];
				if (t->rtb_ops->rn_find(t, plen, p, type, data[7] % 4, 0, 0) == nullptr) {
					struct rtentry *rt = rt_add(t, plen, p, 0, type, data[7] % 4, 0, fz_nh, nullptr);
					if (rt != nullptr)
						fz_routes[fz_nroutes++] = { t, rt };
				}
			}
			break;
		case 3:
			if (fz_tables[slot] != nullptr)
				fz_lookups(fz_tables[slot], data);
			break;
		case 4: {
			size_t len = data[1];
			if (len > size - 2)
				len = size - 2;
			fz_key(data + 2, len, data[0]);
			size -= len;
			data += len;
			break;
		}
		}
		data += need[op];
		size -= need[op];
	}
	for (int s = 0; s < FZ_TABLES; s++)
		fz_table_delete(s);
	mtx_unlock(&Giant);
	return 0;
}
