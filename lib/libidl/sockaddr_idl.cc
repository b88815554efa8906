// The socket-address adapter: hand-written codecs of sockaddr_idl and the
// link-level address conversions idl2sdl and sdl2idl.
#include "lib/libidl/idl_subr.h"
#include "schema/sockaddr_adapter.h"
#include "schema/sdl_info.h"

using idl::copy;
using idl::zero;

namespace {

constexpr uint32_t SEL_GEN = 0;
constexpr uint32_t SEL_DL = 1;
constexpr uint32_t SDL_TUNNEL = 1;      // selector length counts its tail
constexpr uint32_t SDL_VLAN = 6;        // a block before the data instead
constexpr uint32_t VLAN_BLOCK = 16;     // tags and fields, before the map entries
constexpr uint32_t VLAN_MAP = 8;        // one map entry's image
constexpr uint32_t SDL_VPCI = 11;
constexpr uint32_t SDL_MPT_REPL = 18;   // a vpci_info and three 8-byte records
constexpr uint32_t VPCI_SIZE = 160;
constexpr uint32_t REPL_SIZE = 8;
constexpr uint32_t REPL_COUNT = 3;
constexpr uint32_t MAX_LEN = 255;       // the length byte
constexpr uint32_t SDL_AE_LACP = 15;
// The LACP option's byte string: a pointer and a length in the record,
// which the kernel address has no room for.
constexpr uint32_t LACP_STR_OFF = __builtin_offsetof(sdl_ae_lacp_opt_rec, lacp_port) +
    __builtin_offsetof(lacp_port_options_rec, lacp_port_opt36);
static_assert(LACP_STR_OFF + 8 <= sizeof(sdl_ae_lacp_opt_rec));

// Words of a member that are pointers never pass between the kernel
// address and the record.
void clear_pointers(uint32_t sel, uint8_t *rec)
{
	if (sel == SDL_AE_LACP)
		zero(rec + LACP_STR_OFF, 8);
}

uint8_t *carve(sdl_scratch *sc, uint32_t n)
{
	uint32_t need = (n + 3) & ~3u;
	if (sc == nullptr || sc->next == nullptr || (uint64_t)(sc->end - sc->next) < need)
		return nullptr;
	uint8_t *p = sc->next;
	sc->next += need;
	return p;
}

sdl_info_rec *carve_item(sdl_scratch *sc, uint32_t sel, const uint8_t *from, uint32_t n)
{
	sdl_info_rec *it = (sdl_info_rec *)carve(sc, sizeof(sdl_info_rec));
	if (it == nullptr)
		return nullptr;
	zero(it, sizeof(*it));
	it->sel = sel;
	copy(it->u.storage_, from, n);
	clear_pointers(sel, it->u.storage_);
	return it;
}

// The name, address and selector bytes become r's byte string.
void take_data(idl_sockaddr_dl_rec *r, const uint8_t *d, uint32_t dlen, sdl_scratch *sc)
{
	uint8_t *b = dlen != 0 ? carve(sc, dlen) : nullptr;
	if (b == nullptr)
		return;
	copy(b, d, dlen);
	r->data.ptr.set(b);
	r->data.len = dlen;
}

// Two entries of a tag array from the kernel address.
void tags_from(idl_list<uint16_t> *l, const uint8_t *from, sdl_scratch *sc)
{
	uint8_t *p = carve(sc, 4);
	if (p == nullptr)
		return;
	copy(p, from, 4);
	l->ptr.set((uint16_t *)p);
	l->count = 2;
}

void tags_to(uint8_t *to, const idl_list<uint16_t> &l)
{
	const uint16_t *v = l.ptr.get();
	uint32_t n = v != nullptr ? l.count : 0;
	for (uint32_t i = 0; i < n && i < 2; i++)
		copy(to + 2 * i, &v[i], 2);
}

// A VLAN address: the block at 12 becomes one item, the data follows it.
void vlan_to_idl(const uint8_t *a, idl_sockaddr_dl_rec *r, sdl_scratch *sc)
{
	uint32_t len = a[0];
	const uint8_t *blk = a + SDL_HDRLEN;
	sdl_info_rec *it = (sdl_info_rec *)carve(sc, sizeof(sdl_info_rec));
	uint32_t alen = a[10] >= VLAN_BLOCK ? a[10] - VLAN_BLOCK : 0;
	uint32_t n = alen / VLAN_MAP;
	// Map entries and data never reach past the address.
	uint32_t room = len - SDL_HDRLEN - VLAN_BLOCK;
	if (n * VLAN_MAP > room)
		n = room / VLAN_MAP;
	r->alen = (uint8_t)(alen - n * VLAN_MAP);
	uint32_t dlen = room - n * VLAN_MAP;
	take_data(r, blk + VLAN_BLOCK + n * VLAN_MAP, dlen, sc);
	if (it == nullptr)
		return;
	zero(it, sizeof(*it));
	it->sel = SDL_VLAN;
	vlan_tag_map_idl_rec *v = &it->u.vlan_tag_map_idl;
	tags_from(&v->tags.vlan_ids, blk, sc);
	v->tags.attr2 = he16dec(blk + 4);
	v->tags.native_vlan_id = he16dec(blk + 6);
	v->tags.attr4 = he16dec(blk + 8);
	tags_from(&v->tags.attr5, blk + 10, sc);
	v->tags.tag_count = he16dec(blk + 14);
	if (n != 0) {
		uint8_t *m = carve(sc, n * VLAN_MAP);
		if (m != nullptr) {
			copy(m, blk + VLAN_BLOCK, n * VLAN_MAP);
			v->maps.ptr.set((vlan_map_idl_rec *)m);
			v->maps.count = n;
		}
	}
	r->info.ptr.set(it);
	r->info.count = 1;
}

// Writes the VLAN block of v and the data behind it at o (the address's
// byte 12).
void vlan_from_idl(uint8_t *o, const vlan_tag_map_idl_rec &v, uint32_t maps, const uint8_t *data,
    uint64_t dlen)
{
	tags_to(o, v.tags.vlan_ids);
	he16enc(o + 4, v.tags.attr2);
	he16enc(o + 6, v.tags.native_vlan_id);
	he16enc(o + 8, v.tags.attr4);
	tags_to(o + 10, v.tags.attr5);
	he16enc(o + 14, v.tags.tag_count);
	copy(o + VLAN_BLOCK, v.maps.ptr.get(), (uint64_t)maps * VLAN_MAP);
	copy(o + VLAN_BLOCK + maps * VLAN_MAP, data, dlen);
}

}  // namespace

int32_t sdl_tail_size(uint32_t t)
{
	switch (t) {
	case 1:
	case 4:
		return 4;
	case SDL_VLAN:
		return 0;
	case 2:
		return 16;
	case 3:
		return 6;
	case 8:
		return 40;
	case 9:
		return 95;
	case 10:
		return 88;
	case 11:
		return 160;
	case 12:
		return 8;
	case 14:
		return 40;
	case 15:
		return 180;
	case 18:
		return VPCI_SIZE + REPL_COUNT * REPL_SIZE;
	default:
		return -1;
	}
}

void sdl2idl(const uint8_t *a, idl_sockaddr_dl_rec *r, sdl_scratch *sc)
{
	zero(r, sizeof(*r));
	r->family = a[1];
	r->index.index = he32dec(a + 4);
	r->type = a[8];
	r->nlen = a[9];
	r->alen = a[10];
	r->slen = a[11];
	uint32_t len = a[0];
	uint32_t type = a[2];
	const uint8_t *d = a + SDL_HDRLEN;
	if (type == SDL_VLAN && len >= SDL_HDRLEN + VLAN_BLOCK) {
		vlan_to_idl(a, r, sc);
		return;
	}
	int32_t t = type == SDL_VLAN ? -1 : sdl_tail_size(type);
	// An address shorter than its own header and tail has no data.
	uint32_t body = len > SDL_HDRLEN ? len - SDL_HDRLEN : 0;
	uint32_t tail = t < 0 ? 0 : (uint32_t)t;
	uint32_t dlen = body > tail ? body - tail : 0;
	if (t >= 0 && body < tail)
		tail = body;
	take_data(r, d, dlen, sc);
	if (t < 0)
		return;
	if (type == SDL_TUNNEL)
		r->slen = (uint8_t)(a[11] - 4);
	const uint8_t *x = d + dlen;
	sdl_info_rec *first;
	uint32_t n = 1;
	if (type != SDL_MPT_REPL) {
		first = carve_item(sc, type, x, tail);
	} else {
		// The vpci_info is an item of its own, then one item per record.
		first = carve_item(sc, SDL_VPCI, x, tail < VPCI_SIZE ? tail : VPCI_SIZE);
		for (uint32_t i = 0; first != nullptr && i < REPL_COUNT; i++) {
			uint32_t at = VPCI_SIZE + i * REPL_SIZE;
			uint32_t k = tail > at ? tail - at : 0;
			if (carve_item(sc, SDL_MPT_REPL, x + at, k < REPL_SIZE ? k : REPL_SIZE) == nullptr)
				break;
			n++;
		}
	}
	if (first == nullptr)
		return;
	// Items were carved back to back: the list is that run.
	r->info.ptr.set(first);
	r->info.count = n;
}

int32_t idl2sdl(const idl_sockaddr_dl_rec *r, uint8_t *out)
{
	const uint8_t *data = r->data.ptr.get();
	uint64_t dlen = r->data.len;
	if (r->family != SDL_FAMILY || (dlen != 0 && data == nullptr))
		return -1;
	// The three lengths must describe bytes the data holds.
	if ((uint64_t)r->nlen + r->alen + r->slen > dlen)
		return -1;
	uint64_t f = SDL_HDRLEN + dlen;
	if (f > MAX_LEN)
		return -1;
	uint32_t slen = r->slen;
	uint32_t alen = r->alen;
	if (out != nullptr) {
		// Gaps between the parts written below stay zero, never whatever
		// the caller's memory held.
		int32_t total = idl2sdl(r, nullptr);
		if (total < 0)
			return -1;
		zero(out, (uint32_t)total);
		out[1] = r->family;
		he32enc(out + 4, r->index.index);
		out[8] = r->type;
		copy(out + SDL_HDRLEN, data, dlen);
		out[9] = r->nlen;
	}
	const sdl_info_rec *items = r->info.ptr.get();
	uint32_t cnt = items != nullptr ? r->info.count : 0;
	uint8_t *x = out != nullptr ? out + SDL_HDRLEN + dlen : nullptr;
	int32_t named = -1;     // tail size of the type byte 2 names
	uint32_t named_sel = 0;
	uint32_t vlan_blk = 0;  // the block of the last VLAN item
	for (uint32_t i = 0; i < cnt; i++) {
		uint32_t sel = items[i].sel;
		int32_t t = sdl_tail_size(sel);
		if (t < 0)
			continue;       // nothing of it reaches the kernel address
		uint64_t need;
		if (sel == SDL_VLAN) {
			const vlan_tag_map_idl_rec &v = items[i].u.vlan_tag_map_idl;
			uint64_t maps = v.maps.ptr ? v.maps.count : 0;
			uint64_t blk = VLAN_BLOCK + maps * VLAN_MAP;
			if (blk > MAX_LEN)
				return -1;
			vlan_blk = (uint32_t)blk;
			f += blk;
			if (f < SDL_VLAN_MINLEN)
				f = SDL_VLAN_MINLEN;
			need = SDL_HDRLEN + blk + dlen;
			if (need <= MAX_LEN && out != nullptr)
				vlan_from_idl(out + SDL_HDRLEN, v, (uint32_t)maps, data, dlen);
		} else if (sel == SDL_MPT_REPL) {
			f += REPL_SIZE;
			need = 0;
			if (i >= 1 && i <= REPL_COUNT) {
				uint32_t at = VPCI_SIZE + (i - 1) * REPL_SIZE;
				need = SDL_HDRLEN + dlen + at + REPL_SIZE;
				if (need <= MAX_LEN && x != nullptr)
					copy(x + at, items[i].u.storage_, REPL_SIZE);
			}
		} else {
			f += (uint32_t)t;
			need = SDL_HDRLEN + dlen + (uint32_t)t;
			if (need <= MAX_LEN && x != nullptr) {
				copy(x, items[i].u.storage_, (uint32_t)t);
				clear_pointers(sel, x);
			}
		}
		if (f < need)
			f = need;
		// The type byte names what stands behind the data; only a
		// selector the address can hold may say so.
		named = t;
		named_sel = sel;
		if (out != nullptr)
			out[2] = (uint8_t)sel;
	}
	// The lengths count a tail the way a reader of the type byte takes it
	// off again: earlier items of other kinds must not leave their share.
	if (named_sel == SDL_TUNNEL)
		slen += 4;
	else if (named_sel == SDL_VLAN)
		alen += vlan_blk;
	// Whoever reads the address by its type byte finds the whole tail.
	if (named >= 0 && f < SDL_HDRLEN + dlen + (uint32_t)named)
		f = SDL_HDRLEN + dlen + (uint32_t)named;
	if (f > MAX_LEN || slen > MAX_LEN || alen > MAX_LEN)
		return -1;
	// Items that cannot reach the address count as none.
	if (named < 0 && r->type == SDL_IFT_VLAN && f < SDL_VLAN_MINLEN)
		f = SDL_VLAN_MINLEN;
	if (out != nullptr) {
		out[10] = (uint8_t)alen;
		out[11] = (uint8_t)slen;
		out[0] = (uint8_t)f;
	}
	return (int32_t)f;
}

// --- codecs ---

namespace {

// The encoder's scratch: its own stack, which in the kernel lies below 4 GiB
// like all kernel memory. A host tool's stack lies higher, where record words
// cannot point; those tools run the codecs on one thread and get a static
// area instead.
alignas(8) uint8_t host_scratch[SDL_SCRATCH];

sdl_scratch scratch_over(uint8_t *stack)
{
	uint32_t w;
	uint8_t *p = idl::ptrword(stack + SDL_SCRATCH, &w) ? stack : host_scratch;
	return { p, p + SDL_SCRATCH };
}

// The union to encode: the record's own, or one built from the kernel
// address. dl and sc hold what a link-level conversion carves.
const sockaddr_idl_int_rec *encoding_union(const sockaddr_idl_rec *rec, sockaddr_idl_int_rec *tmp,
    sdl_scratch *sc)
{
	const uint8_t *a = rec != nullptr ? rec->sa.get() : nullptr;
	if (a == nullptr)
		return rec != nullptr ? &rec->su : nullptr;
	// A decoded generic address points at its own string: it goes out as
	// it came, whatever its family byte says.
	if (rec->su.sel == SEL_GEN && rec->sa.addr == rec->su.u.idl_sockaddr_gen.addr.ptr.addr)
		return &rec->su;
	zero(tmp, sizeof(*tmp));
	// A link-level address too short for its own header is sent as the
	// bytes it has.
	if (a[1] == SDL_FAMILY && a[0] >= SDL_HDRLEN) {
		tmp->sel = SEL_DL;
		sdl2idl(a, &tmp->u.idl_sockaddr_dl, sc);
	} else {
		tmp->sel = SEL_GEN;
		tmp->u.idl_sockaddr_gen.addr.ptr.set((uint8_t *)a);
		tmp->u.idl_sockaddr_gen.addr.len = a[0];
	}
	return tmp;
}

// Rebuilds the kernel address of a decoded union. r is the union's result.
int32_t finish_decode(sockaddr_idl_rec *rec, int32_t r, idl_alloc_fn alloc, void *arg)
{
	if (r <= 0)
		return r;
	if (rec->su.sel == SEL_GEN) {
		const idl_bytes &b = rec->su.u.idl_sockaddr_gen.addr;
		// An address holds at least its length and family bytes, and its
		// own length byte, which says how much of it the kernel reads,
		// must count them and not reach past its bytes.
		if (b.len != 0 && (b.ptr.get()[0] < 2 || b.ptr.get()[0] > b.len))
			return IDL_EMALFORMED;
		rec->sa.addr = b.ptr.addr;
		return r;
	}
	if (rec->su.sel != SEL_DL)
		return r;
	int32_t f = idl2sdl(&rec->su.u.idl_sockaddr_dl, nullptr);
	if (f < 0)
		return IDL_EMALFORMED;
	if (alloc == nullptr)
		return IDL_ENOMEM;
	uint8_t *a = (uint8_t *)alloc((uint32_t)f, arg);
	if (a == nullptr || !rec->sa.set(a)) {
		// Memory the record word cannot reach is memory nobody could free.
		return IDL_ENOMEM;
	}
	idl2sdl(&rec->su.u.idl_sockaddr_dl, a);
	return r;
}

void release_address(sockaddr_idl_rec *rec, idl_free_fn fr, void *arg)
{
	if (rec->su.sel == SEL_DL && rec->sa)
		fr(rec->sa.get(), arg);
}

}  // namespace

uint32_t tlv_encode_sockaddr_idl_0(const sockaddr_idl_rec *rec, const sockaddr_idl_map *map,
    void *buf, uint32_t len)
{
	alignas(8) uint8_t scratch[SDL_SCRATCH];
	sdl_scratch sc = scratch_over(scratch);
	sockaddr_idl_int_rec tmp;
	const sockaddr_idl_int_rec *u = encoding_union(rec, &tmp, &sc);
	if (u == &tmp && map != nullptr) {
		// The caller's element maps describe its own items, not the ones
		// just carved: those go out whole.
		sockaddr_idl_int_map m = map->su;
		m.u.idl_sockaddr_dl.info.addr = 0;
		return tlv_encode_sockaddr_idl_int_0(u, &m, buf, len);
	}
	return tlv_encode_sockaddr_idl_int_0(u, map != nullptr ? &map->su : nullptr, buf, len);
}

int32_t tlv_decode_sockaddr_idl_0(sockaddr_idl_rec *rec, sockaddr_idl_map *map, const void *in,
    uint32_t len, idl_alloc_fn alloc, void *arg)
{
	zero(rec, sizeof(*rec));
	int32_t r = tlv_decode_sockaddr_idl_int_0(&rec->su, map != nullptr ? &map->su : nullptr, in,
	    len, alloc, arg);
	return finish_decode(rec, r, alloc, arg);
}

void tlv_release_sockaddr_idl_0(sockaddr_idl_rec *rec, sockaddr_idl_map *map, idl_free_fn fr,
    void *arg)
{
	release_address(rec, fr, arg);
	tlv_release_sockaddr_idl_int_0(&rec->su, map != nullptr ? &map->su : nullptr, fr, arg);
}

uint32_t idr_encode_sockaddr_idl_0(const sockaddr_idl_rec *rec, void *buf, uint32_t len)
{
	alignas(8) uint8_t scratch[SDL_SCRATCH];
	sdl_scratch sc = scratch_over(scratch);
	sockaddr_idl_int_rec tmp;
	return idr_encode_sockaddr_idl_int_0(encoding_union(rec, &tmp, &sc), buf, len);
}

int32_t idr_decode_sockaddr_idl_0(sockaddr_idl_rec *rec, const void *in, uint32_t len,
    idl_alloc_fn alloc, void *arg)
{
	zero(rec, sizeof(*rec));
	int32_t r = idr_decode_sockaddr_idl_int_0(&rec->su, in, len, alloc, arg);
	return finish_decode(rec, r, alloc, arg);
}

void idr_release_sockaddr_idl_0(sockaddr_idl_rec *rec, idl_free_fn fr, void *arg)
{
	release_address(rec, fr, arg);
	idr_release_sockaddr_idl_int_0(&rec->su, fr, arg);
}
