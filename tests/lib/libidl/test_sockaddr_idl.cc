// The socket-address adapter: kernel link-level addresses taken apart and
// rebuilt, generic addresses carried as their bytes, and daemon input that
// cannot describe a sound address refused.
#include "lib/libidl/sockaddr_idl.h"
#include "schema/sockaddr_adapter.h"
#include "tests/ktest.h"
#include "tests/lib/libidl/kt_codec.h"

namespace {

alignas(8) uint8_t scratch[SDL_SCRATCH];
uint8_t wire[4096];
uint8_t rebuilt[512];

sdl_scratch fresh_scratch()
{
	bzero(scratch, sizeof(scratch));
	return { scratch, scratch + sizeof(scratch) };
}

// A kernel link-level address: header, data, then tail bytes 0xt0, 0xt1 ...
uint32_t make_sdl(uint8_t *a, uint8_t type, uint8_t iftype, uint8_t nlen, uint8_t alen, uint8_t slen,
    uint32_t tail)
{
	uint32_t d = nlen + alen + slen;
	uint32_t len = SDL_HDRLEN + d + tail;
	bzero(a, len);
	a[0] = (uint8_t)len;
	a[1] = SDL_FAMILY;
	a[2] = type;
	a[4] = 0x21;
	a[5] = 0x43;
	a[8] = iftype;
	a[9] = nlen;
	a[10] = alen;
	a[11] = slen;
	for (uint32_t i = 0; i < d; i++)
		a[SDL_HDRLEN + i] = (uint8_t)(0x40 + i);
	for (uint32_t i = 0; i < tail; i++)
		a[SDL_HDRLEN + d + i] = (uint8_t)(0x80 + i);
	return len;
}

// One address record through one encoding and back, with kernel malloc.
uint32_t encode_addr(const sockaddr_idl_rec *rec, bool tlv)
{
	return tlv ? tlv_encode_sockaddr_idl_0(rec, nullptr, wire, sizeof(wire)) :
	    idr_encode_sockaddr_idl_0(rec, wire, sizeof(wire));
}

int32_t decode_addr(sockaddr_idl_rec *got, sockaddr_idl_map *map, uint32_t n, bool tlv, kmem_count *c)
{
	return tlv ? tlv_decode_sockaddr_idl_0(got, map, wire, n, kt_alloc, c) :
	    idr_decode_sockaddr_idl_0(got, wire, n, kt_alloc, c);
}

void release_addr(sockaddr_idl_rec *got, sockaddr_idl_map *map, bool tlv, kmem_count *c)
{
	if (tlv)
		tlv_release_sockaddr_idl_0(got, map, kt_free, c);
	else
		idr_release_sockaddr_idl_0(got, kt_free, c);
}

}  // namespace

KTEST(SockaddrIdl, LinkLevelAddressesComeBackAsTheyWere)
{
	static const struct {
		const char *what;
		uint8_t type, iftype, nlen, alen, slen;
		uint32_t tail;
		uint32_t data;          // bytes of R's byte string
		uint32_t items;
	} cases[] = {
		{ "Ethernet port", 0, 6, 0, 6, 0, 0, 6, 0 },
		{ "tunnel parameters behind the selector", 1, 131, 0, 0, 8, 4, 8, 1 },
		{ "cross-connect", 2, 6, 4, 6, 0, 16, 10, 1 },
		{ "PPP unit", 3, 23, 5, 0, 0, 6, 5, 1 },
		{ "keepalives", 4, 22, 2, 0, 0, 4, 2, 1 },
		{ "bundle member", 10, 6, 3, 6, 0, 88, 9, 1 },
		{ "point-to-multipoint VC", 18, 37, 2, 0, 0, 184, 2, 4 },
	};
	static uint8_t a[256];
	for (const auto &c : cases) {
		uint32_t len = make_sdl(a, c.type, c.iftype, c.nlen, c.alen, c.slen, c.tail);
		// The tunnel's selector length counts its 4 tail bytes.
		if (c.type == 1)
			a[11] = c.slen + 4;
		sdl_scratch sc = fresh_scratch();
		idl_sockaddr_dl_rec r;
		sdl2idl(a, &r, &sc);
		KT_EXPECT_EQ(r.family, SDL_FAMILY);
		KT_EXPECT_EQ(r.index.index, 0x4321u);
		KT_EXPECT_EQ(r.type, c.iftype);
		KT_EXPECT_EQ(r.data.len, c.data);
		KT_EXPECT_EQ(r.slen, c.slen);
		KT_ASSERT_EQ(r.info.count, c.items);
		if (c.items != 0) {
			const sdl_info_rec *it = r.info.ptr.get();
			KT_EXPECT_EQ(it[0].sel, c.type == 18 ? 11u : (uint32_t)c.type);
			KT_EXPECT_EQ(it[0].u.storage_[0], 0x80);
			if (c.type == 18) {
				KT_EXPECT_EQ(it[1].sel, 18u);
				KT_EXPECT_EQ(it[3].u.storage_[0], (uint8_t)(0x80 + 176));
			}
		}
		KT_EXPECT_EQ(idl2sdl(&r, nullptr), (int32_t)len);
		bzero(rebuilt, sizeof(rebuilt));
		KT_ASSERT_EQ(idl2sdl(&r, rebuilt), (int32_t)len);
		if (bcmp(rebuilt, a, len) != 0)
			ktest_fail(__FILE__, __LINE__, "%s: rebuilt address differs", c.what);
	}

	// A VLAN unit's address without extra information is 60 bytes long.
	make_sdl(a, 0, SDL_IFT_VLAN, 4, 6, 0, 0);
	sdl_scratch sc = fresh_scratch();
	idl_sockaddr_dl_rec r;
	sdl2idl(a, &r, &sc);
	KT_EXPECT_EQ(idl2sdl(&r, rebuilt), 60);
	KT_EXPECT_EQ(rebuilt[0], 60);
	KT_EXPECT_EQ(bcmp(rebuilt + 1, a + 1, 21), 0);
}

KTEST(SockaddrIdl, EncodingConvertsTheKernelAddress)
{
	// A generic IPv4 address: selector 0 and its 16 bytes; the decoded
	// record points at the decoded string itself.
	static const uint8_t sin[16] = { 16, 2, 0, 80, 192, 0, 2, 1 };
	static const uint8_t ether[18] = { 18, 18, 0, 0, 3, 0, 0, 0, 6, 0, 6, 0, 2, 4, 6, 8, 10, 12 };
	static const uint8_t *const addrs[] = { sin, ether };
	for (int tlv = 0; tlv < 2; tlv++) {
		for (const uint8_t *sa : addrs) {
			sockaddr_idl_rec rec;
			bzero(&rec, sizeof(rec));
			rec.sa.set((uint8_t *)sa);
			uint32_t n = encode_addr(&rec, tlv);
			KT_ASSERT_TRUE(n <= sizeof(wire));
			KT_EXPECT_EQ(kt_le32(wire), 0u);
			KT_EXPECT_EQ(kt_le32(wire + 8), sa == sin ? 0u : 1u);
			if (sa == sin)
				KT_EXPECT_EQ(kt_le32(wire + 4), tlv ? 24u : 20u);

			kmem_count c = {};
			sockaddr_idl_rec got;
			sockaddr_idl_map gm;
			int32_t r = decode_addr(&got, &gm, n, tlv, &c);
			KT_ASSERT_EQ(r, (int32_t)n);
			KT_ASSERT_TRUE(got.sa.get() != nullptr);
			KT_EXPECT_EQ(bcmp(got.sa.get(), sa, sa[0]), 0);
			if (sa == sin)
				KT_EXPECT_EQ(got.sa.get(), got.su.u.idl_sockaddr_gen.addr.ptr.get());
			release_addr(&got, &gm, tlv, &c);
			KT_EXPECT_EQ(c.live, 0);
		}
	}

	// A link-level family byte on an address shorter than the link-level
	// header: sent as the bytes it has, never read past them.
	static const uint8_t runt[3] = { 3, 18, 18 };
	for (int tlv = 0; tlv < 2; tlv++) {
		sockaddr_idl_rec rec;
		bzero(&rec, sizeof(rec));
		rec.sa.set((uint8_t *)runt);
		uint32_t n = encode_addr(&rec, tlv);
		KT_ASSERT_TRUE(n <= sizeof(wire));
		KT_EXPECT_EQ(kt_le32(wire + 8), 0u);
	}

	// A decoded generic address goes out as it came, even with the
	// link-level family byte: a round trip keeps its bytes.
	static const uint8_t gen18[16] = { 16, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18 };
	for (int tlv = 0; tlv < 2; tlv++) {
		sockaddr_idl_rec rec;
		bzero(&rec, sizeof(rec));
		rec.su.sel = 0;
		rec.su.u.idl_sockaddr_gen.addr.ptr.set((uint8_t *)gen18);
		rec.su.u.idl_sockaddr_gen.addr.len = 16;
		rec.sa.set((uint8_t *)gen18);
		uint32_t n = encode_addr(&rec, tlv);
		KT_ASSERT_TRUE(n <= sizeof(wire));
		KT_EXPECT_EQ(kt_le32(wire + 8), 0u);
		kmem_count c = {};
		sockaddr_idl_rec got;
		sockaddr_idl_map gm;
		KT_ASSERT_EQ(decode_addr(&got, &gm, n, tlv, &c), (int32_t)n);
		KT_EXPECT_EQ(bcmp(got.sa.get(), gen18, 16), 0);
		release_addr(&got, &gm, tlv, &c);
	}

	// Without an address the record's own union goes out unchanged.
	sockaddr_idl_rec rec;
	bzero(&rec, sizeof(rec));
	rec.su.sel = 0;
	rec.su.u.idl_sockaddr_gen.addr.ptr.set((uint8_t *)sin);
	rec.su.u.idl_sockaddr_gen.addr.len = 8;
	uint32_t n = tlv_encode_sockaddr_idl_0(&rec, nullptr, wire, sizeof(wire));
	static uint8_t own[64];
	KT_ASSERT_EQ(tlv_encode_sockaddr_idl_int_0(&rec.su, nullptr, own, sizeof(own)), n);
	KT_EXPECT_EQ(bcmp(wire, own, n), 0);
	KT_EXPECT_EQ(kt_le32(wire + 16), 8u);
}

KTEST(SockaddrIdl, RebuildingNeedsItsCallback)
{
	// An empty link-level member allocates nothing itself; the rebuilt
	// address still needs memory.
	sockaddr_idl_rec rec;
	bzero(&rec, sizeof(rec));
	rec.su.sel = 1;
	rec.su.u.idl_sockaddr_dl.family = SDL_FAMILY;
	uint32_t n = idr_encode_sockaddr_idl_0(&rec, wire, sizeof(wire));
	sockaddr_idl_rec got;
	KT_EXPECT_EQ(idr_decode_sockaddr_idl_0(&got, wire, n, nullptr, nullptr), IDL_ENOMEM);
	kmem_count c = {};
	c.fail_at = 1;
	KT_EXPECT_EQ(idr_decode_sockaddr_idl_0(&got, wire, n, kt_alloc, &c), IDL_ENOMEM);
	idr_release_sockaddr_idl_0(&got, kt_free, &c);
	KT_EXPECT_EQ(c.live, 0);
	c = {};
	KT_ASSERT_EQ(idr_decode_sockaddr_idl_0(&got, wire, n, kt_alloc, &c), (int32_t)n);
	KT_EXPECT_EQ(got.sa.get()[0], 12);
	KT_EXPECT_EQ(c.live, 1);
	idr_release_sockaddr_idl_0(&got, kt_free, &c);
	KT_EXPECT_EQ(c.live, 0);
}

KTEST(SockaddrIdl, DaemonAddressesThatCannotBeSoundAreRefused)
{
	static uint8_t data[256];
	for (uint32_t i = 0; i < sizeof(data); i++)
		data[i] = (uint8_t)i;
	static sdl_info_rec item;
	static const struct {
		const char *what;
		uint8_t family;
		uint32_t dlen;
		uint8_t nlen, alen, slen;
		uint32_t item_sel;      // 0: no item
		int32_t want;           // idl2sdl's result
		uint8_t type_byte;
	} cases[] = {
		{ "lengths inside the data", 18, 10, 4, 6, 0, 0, 22, 0 },
		{ "another family in link-level form", 2, 10, 4, 6, 0, 0, -1, 0 },
		{ "name longer than the data", 18, 3, 4, 0, 0, 0, -1, 0 },
		{ "three lengths past the data", 18, 10, 4, 4, 4, 0, -1, 0 },
		{ "data past the length byte", 18, 250, 0, 0, 0, 0, -1, 0 },
		{ "tail past the length byte", 18, 160, 0, 0, 0, 10, -1, 0 },
		{ "largest data that fits", 18, 243, 0, 243, 0, 0, 255, 0 },
		{ "selector the address cannot hold", 18, 6, 0, 6, 0, 0x104, 18, 0 },
		// A type byte of 18 promises all 184 tail bytes.
		{ "replication record alone", 18, 2, 2, 0, 0, 18, 198, 18 },
	};
	for (const auto &c : cases) {
		idl_sockaddr_dl_rec r;
		bzero(&r, sizeof(r));
		r.family = c.family;
		r.nlen = c.nlen;
		r.alen = c.alen;
		r.slen = c.slen;
		r.data.ptr.set(data);
		r.data.len = c.dlen;
		if (c.item_sel != 0) {
			bzero(&item, sizeof(item));
			item.sel = c.item_sel;
			r.info.ptr.set(&item);
			r.info.count = 1;
		}
		int32_t f = idl2sdl(&r, nullptr);
		if (f != c.want)
			ktest_fail(__FILE__, __LINE__, "%s: %d, want %d", c.what, f, c.want);
		if (f > 0) {
			bzero(rebuilt, sizeof(rebuilt));
			KT_EXPECT_EQ(idl2sdl(&r, rebuilt), f);
			KT_EXPECT_EQ(rebuilt[0], (uint8_t)f);
			// Only a type whose bytes were written is named at byte 2.
			KT_EXPECT_EQ(rebuilt[2], c.type_byte);
			for (int32_t i = SDL_HDRLEN + c.dlen; i < f; i++)
				KT_EXPECT_EQ(rebuilt[i], 0);
		}

		// The decoders refuse the same record; release frees what they
		// allocated.
		sockaddr_idl_rec rec;
		bzero(&rec, sizeof(rec));
		rec.su.sel = 1;
		rec.su.u.idl_sockaddr_dl = r;
		for (int tlv = 0; tlv < 2; tlv++) {
			uint32_t n = encode_addr(&rec, tlv);
			KT_ASSERT_TRUE(n <= sizeof(wire));
			kmem_count k = {};
			sockaddr_idl_rec got;
			int32_t res = decode_addr(&got, nullptr, n, tlv, &k);
			KT_EXPECT_EQ(res, c.want < 0 ? IDL_EMALFORMED : (int32_t)n);
			if (c.want < 0)
				KT_EXPECT_EQ(got.sa.get(), (uint8_t *)nullptr);
			release_addr(&got, nullptr, tlv, &k);
			KT_EXPECT_EQ(k.live, 0);
		}
	}

	// Generic addresses: a length byte that reaches past the bytes, or a
	// single byte without a family.
	static const uint8_t longer[4] = { 16, 2, 0, 0 };
	static const uint8_t one[4] = { 1, 2, 0, 0 };
	static const uint8_t shorter[4] = { 3, 2, 0, 0 };
	static const struct { const uint8_t *a; uint32_t len; int32_t want; } gens[] = {
		{ longer, 4, IDL_EMALFORMED }, { longer, 1, IDL_EMALFORMED }, { one, 4, IDL_EMALFORMED },
		{ shorter, 4, 0 }, { longer, 0, 0 },
	};
	for (const auto &g : gens) {
		sockaddr_idl_rec rec;
		bzero(&rec, sizeof(rec));
		rec.su.u.idl_sockaddr_gen.addr.ptr.set((uint8_t *)g.a);
		rec.su.u.idl_sockaddr_gen.addr.len = g.len;
		uint32_t n = tlv_encode_sockaddr_idl_0(&rec, nullptr, wire, sizeof(wire));
		kmem_count k = {};
		sockaddr_idl_rec got;
		KT_EXPECT_EQ(tlv_decode_sockaddr_idl_0(&got, nullptr, wire, n, kt_alloc, &k),
		    g.want == 0 ? (int32_t)n : g.want);
		tlv_release_sockaddr_idl_0(&got, nullptr, kt_free, &k);
		KT_EXPECT_EQ(k.live, 0);
	}
}

KTEST(SockaddrIdl, VlanBlockBecomesOneItem)
{
	// A VLAN unit's address: block at 12 (tags, fields, two map entries),
	// then a 4-byte name and a 6-byte address, padded to 60.
	static uint8_t a[60];
	bzero(a, sizeof(a));
	a[0] = 60;
	a[1] = SDL_FAMILY;
	a[2] = 6;
	a[4] = 7;
	a[8] = SDL_IFT_VLAN;
	a[9] = 4;
	a[10] = 16 + 2 * 8 + 6;
	static const uint8_t block[16] = { 0, 100, 0, 200, 1, 0, 0, 42, 3, 0, 5, 0, 6, 0, 0, 2 };
	__builtin_memcpy(a + 12, block, sizeof(block));
	for (int i = 0; i < 16; i++)
		a[28 + i] = (uint8_t)(0xa0 + i);
	for (int i = 0; i < 10; i++)
		a[44 + i] = (uint8_t)(0x30 + i);

	sdl_scratch sc = fresh_scratch();
	idl_sockaddr_dl_rec r;
	sdl2idl(a, &r, &sc);
	KT_EXPECT_EQ(r.alen, 6);
	KT_EXPECT_EQ(r.data.len, 16u);
	KT_EXPECT_EQ(bcmp(r.data.ptr.get(), a + 44, 16), 0);
	KT_ASSERT_EQ(r.info.count, 1u);
	const sdl_info_rec &it = r.info.ptr.get()[0];
	KT_EXPECT_EQ(it.sel, 6u);
	const vlan_tag_map_idl_rec &v = it.u.vlan_tag_map_idl;
	KT_ASSERT_EQ(v.tags.vlan_ids.count, 2u);
	KT_EXPECT_EQ(bcmp(v.tags.vlan_ids.ptr.get(), block, 4), 0);
	KT_EXPECT_EQ(bcmp(&v.tags.native_vlan_id, block + 6, 2), 0);
	KT_EXPECT_EQ(bcmp(&v.tags.tag_count, block + 14, 2), 0);
	KT_ASSERT_EQ(v.maps.count, 2u);
	KT_EXPECT_EQ(v.maps.ptr.get()[1].attr1, 0xa8);

	KT_ASSERT_EQ(idl2sdl(&r, rebuilt), 60);
	KT_EXPECT_EQ(bcmp(rebuilt, a, 60), 0);

	// Through both encodings the item's arrays and map list travel too.
	for (int tlv = 0; tlv < 2; tlv++) {
		sockaddr_idl_rec rec;
		bzero(&rec, sizeof(rec));
		rec.sa.set(a);
		uint32_t n = encode_addr(&rec, tlv);
		KT_ASSERT_TRUE(n <= sizeof(wire));
		kmem_count c = {};
		sockaddr_idl_rec got;
		int32_t res = decode_addr(&got, nullptr, n, tlv, &c);
		KT_ASSERT_EQ(res, (int32_t)n);
		KT_EXPECT_EQ(bcmp(got.sa.get(), a, 60), 0);
		release_addr(&got, nullptr, tlv, &c);
		KT_EXPECT_EQ(c.live, 0);
	}

	// A block whose map entries cannot fit the length byte is refused.
	static vlan_map_idl_rec maps[30];
	sdl_info_rec *item = (sdl_info_rec *)r.info.ptr.get();
	item->u.vlan_tag_map_idl.maps.ptr.set(maps);
	item->u.vlan_tag_map_idl.maps.count = 30;
	KT_EXPECT_EQ(idl2sdl(&r, nullptr), -1);
}

KTEST(SockaddrIdl, ItemsOfMixedKindsRebuildOneSoundAddress)
{
	// A daemon may send several tail items; the address takes the type
	// byte of the last one it can hold, and its lengths must still say
	// what that type's reader finds, so the rebuilt address decodes again.
	static uint8_t data[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
	static sdl_info_rec items[4];
	static uint8_t second[512];
	static const struct {
		const char *what;
		uint32_t sel[4];
		uint32_t n;
	} cases[] = {
		{ "replication, tunnels, replication", { 18, 1, 1, 18 }, 4 },
		{ "VLAN then replication", { 6, 18 }, 2 },
		{ "tunnel then VLAN", { 1, 6 }, 2 },
		{ "two tunnels", { 1, 1 }, 2 },
		{ "VLAN then tunnel", { 6, 1 }, 2 },
	};
	for (const auto &c : cases) {
		bzero(items, sizeof(items));
		for (uint32_t i = 0; i < c.n; i++)
			items[i].sel = c.sel[i];
		sockaddr_idl_rec rec;
		bzero(&rec, sizeof(rec));
		rec.su.sel = 1;
		idl_sockaddr_dl_rec &r = rec.su.u.idl_sockaddr_dl;
		r.family = SDL_FAMILY;
		r.data.ptr.set(data);
		r.data.len = 4;
		r.info.ptr.set(items);
		r.info.count = c.n;
		for (int tlv = 0; tlv < 2; tlv++) {
			kmem_count k = {};
			uint32_t n = encode_addr(&rec, tlv);
			KT_ASSERT_TRUE(n <= sizeof(wire));
			sockaddr_idl_rec got;
			KT_ASSERT_EQ(decode_addr(&got, nullptr, n, tlv, &k), (int32_t)n);
			// The rebuilt address goes out as itself and comes back.
			uint32_t m = encode_addr(&got, tlv);
			KT_ASSERT_TRUE(m <= sizeof(wire));
			sockaddr_idl_rec again;
			if (decode_addr(&again, nullptr, m, tlv, &k) != (int32_t)m)
				ktest_fail(__FILE__, __LINE__, "%s: the rebuilt address does not decode", c.what);
			else {
				uint32_t len = got.sa.get()[0];
				KT_EXPECT_EQ(again.sa.get()[0], (uint8_t)len);
				__builtin_memcpy(second, again.sa.get(), len);
				KT_EXPECT_EQ(bcmp(second, got.sa.get(), len), 0);
			}
			release_addr(&again, nullptr, tlv, &k);
			release_addr(&got, nullptr, tlv, &k);
			KT_EXPECT_EQ(k.live, 0);
		}
	}

	// A VLAN unit's address is padded to its minimum whether it came
	// with no items or only with items the address cannot hold.
	idl_sockaddr_dl_rec r;
	bzero(&r, sizeof(r));
	r.family = SDL_FAMILY;
	r.type = SDL_IFT_VLAN;
	KT_EXPECT_EQ(idl2sdl(&r, nullptr), (int32_t)SDL_VLAN_MINLEN);
	bzero(items, sizeof(items));
	items[0].sel = 0x104;
	r.info.ptr.set(items);
	r.info.count = 1;
	KT_EXPECT_EQ(idl2sdl(&r, nullptr), (int32_t)SDL_VLAN_MINLEN);
}

// An LACP bundle's option (selector 15) travels as its 180 record bytes, but
// the port record's string words are pointers: neither side's pointer may
// reach the other.
KTEST(SockaddrIdl, LacpOptionCarriesNoPointers)
{
	static uint8_t a[256];
	make_sdl(a, 15, 6, 4, 0, 0, 180);
	sdl_scratch sc = fresh_scratch();
	idl_sockaddr_dl_rec r;
	sdl2idl(a, &r, &sc);
	KT_ASSERT_EQ(r.info.count, 1u);
	const sdl_ae_lacp_opt_rec &o = r.info.ptr.get()[0].u.sdl_ae_lacp_opt;
	KT_EXPECT_EQ(o.agg.bundle_name[0], 0x80);
	KT_EXPECT_EQ(o.lacp_port.actor_port, 0xd9d8);   // bytes 88 and 89 of the tail
	KT_EXPECT_FALSE((bool)o.lacp_port.lacp_port_opt36.ptr);
	KT_EXPECT_EQ(o.lacp_port.lacp_port_opt36.len, 0u);

	// A daemon's record with a string: the kernel address keeps zeros there.
	static uint8_t str[5] = { 1, 2, 3, 4, 5 };
	sdl_info_rec *it = r.info.ptr.get();
	it[0].u.sdl_ae_lacp_opt.lacp_port.lacp_port_opt36.ptr.set(str);
	it[0].u.sdl_ae_lacp_opt.lacp_port.lacp_port_opt36.len = 5;
	KT_ASSERT_EQ(idl2sdl(&r, rebuilt), (int32_t)(SDL_HDRLEN + 4 + 180));
	static const uint8_t none[8] = {};
	KT_EXPECT_EQ(bcmp(rebuilt + SDL_HDRLEN + 4 + 88 + 84, none, 8), 0);
	KT_EXPECT_EQ(bcmp(rebuilt + SDL_HDRLEN + 4, a + SDL_HDRLEN + 4, 88 + 84), 0);
}
