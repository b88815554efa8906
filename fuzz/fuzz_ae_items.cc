// An aggregated-Ethernet bundle's configuration items, point changes and
// unit items against the booted kernel: every input is a run of items
// handed to a real bundle (ae3 with unit 0, made through the request
// path), as one device change, as one point change whose raw TLV block is
// cut from the same records, and as one change of the unit. Each item's
// value sits in a buffer of exactly its length, so a reader past it is a
// sanitizer report. A crash or a panic is a finding, and so is a bundle or
// unit the walk leaves unfindable.
//
// Input: records, each [type high][type low][form][length][value bytes ...]
//   (the first byte, mod 3, is also the device change's minimum links);
//   form bit 0 the item is the option list (32) as the routing socket
//   decodes it (u16 opcode, u16 value pairs); bit 1 the record is also a
//   raw TLV of the point change and of the unit change; bit 2 the item is
//   an inter-chassis-link list (307) as the routing socket decodes it, its
//   entries laid from the value (68 bytes each, the count the value's
//   first byte); bit 3 an autoconfiguration block (215) held by reference,
//   laid from the value.
#include "fuzz/kfuzz_ifreq.h"
#include "schema/autoconf.h"
#include "schema/ifinfo.h"
#include "schema/mcae.h"
#include "schema/primitives.h"
#include "sys/malloc.h"
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/systm.h"

namespace {

constexpr uint32_t FZ_ITEMS = 8;
constexpr char FZ_BUNDLE[] = "ae3";
constexpr uint32_t FZ_GENERIC = 0x070000ff;
struct ifd_t *fz_ae;

struct ifd_t *fz_bundle(void)
{
	uint8_t sdl[18] = { 18, 18, 0, 0, 0, 0, 0, 0, 6, 0, 6, 0, 0x00, 0x00, 0x5e, 0x00, 0x53, 0x33 };
	struct ifd_attrs a = {};
	a.media.ifm_fpc_slot = 255;
	a.media.ifm_porttype = 29;
	a.lladdr = sdl;
	struct ifd_req r = {};
	strlcpy(r.name, FZ_BUNDLE, sizeof(r.name));
	r.namelen = (uint32_t)strlen(FZ_BUNDLE);
	r.attrs = &a;
	struct ifd_t *d = nullptr;
	if (ifd_request(IFR_ADD, &r, &d) != 0)
		return nullptr;
	struct ifd_req dr = {};
	dr.index = d->ifd_index;
	struct ifl_req l = {};
	l.unit = 0;
	struct ifl_t *u = nullptr;
	return ifl_request(IFR_ADD, &dr, &l, &u) == 0 ? d : nullptr;
}

struct fz_input {
	struct if_info_item items[FZ_ITEMS + 1];
	uint8_t *values[FZ_ITEMS];
	iftlv_opcode_rec *entries[FZ_ITEMS];
	if_opcode_rec lists[FZ_ITEMS];
	mc_ae_icl_rec *icls[FZ_ITEMS];
	mc_ae_icl_list_rec icl_lists[FZ_ITEMS];
	if_pfe_autoconf_ifd_options_rec *autoconf[FZ_ITEMS];
	idl_ptr<if_pfe_autoconf_ifd_options_rec> refs[FZ_ITEMS];
	uint32_t n;
	uint8_t *block;   // the raw TLVs, 4-byte aligned as a daemon packs them
	uint32_t block_len;
	iftlv_generic_rec generic;   // the block as the routing socket hands it
};

void lay(void *to, size_t n, const uint8_t *v, uint32_t len)
{
	for (size_t k = 0; k < n && len > 0; k++)
		static_cast<uint8_t *>(to)[k] = v[k % len];
}

void fz_parse(const uint8_t *data, size_t size, struct fz_input *in)
{
	in->block = static_cast<uint8_t *>(malloc(size * 2 + 4, M_TEMP, M_WAITOK | M_ZERO));
	while (size >= 4 && in->n < FZ_ITEMS) {
		const uint32_t type = (uint32_t)data[0] << 8 | data[1];
		const uint8_t form = data[2];
		uint32_t len = data[3];
		data += 4;
		size -= 4;
		if (len > size)
			len = (uint32_t)size;
		const uint32_t i = in->n++;
		in->values[i] = static_cast<uint8_t *>(malloc(len ? len : 1, M_TEMP, M_WAITOK));
		memcpy(in->values[i], data, len);
		in->items[i] = { type, in->values[i], type == IF_INFO_OBJ_INDEX ? len / IF_OBJ_ENTRY_SIZE : len, 0 };
		if (form & 0x1) {
			const uint32_t count = len / 4;
			in->entries[i] = static_cast<iftlv_opcode_rec *>(
			    malloc(count ? count * sizeof(iftlv_opcode_rec) : 1, M_TEMP, M_WAITOK));
			memcpy(in->entries[i], data, count * sizeof(iftlv_opcode_rec));
			in->lists[i] = {};
			in->lists[i].entries.ptr.set(in->entries[i]);
			in->lists[i].entries.count = count;
			in->items[i] = { 32, &in->lists[i], 4, (uint32_t)sizeof(if_opcode_rec) };
		} else if (form & 0x4) {
			const uint32_t count = len > 0 ? data[0] % 9 : 0;
			in->icls[i] = static_cast<mc_ae_icl_rec *>(
			    malloc(count ? count * sizeof(mc_ae_icl_rec) : 1, M_TEMP, M_WAITOK | M_ZERO));
			lay(in->icls[i], count * sizeof(mc_ae_icl_rec), data, len);
			in->icl_lists[i] = {};
			in->icl_lists[i].icls.ptr.set(count ? in->icls[i] : nullptr);
			in->icl_lists[i].icls.count = count;
			in->items[i] = { 307, &in->icl_lists[i], 4, (uint32_t)sizeof(mc_ae_icl_list_rec) };
		} else if (form & 0x8) {
			in->autoconf[i] = static_cast<if_pfe_autoconf_ifd_options_rec *>(
			    malloc(sizeof(if_pfe_autoconf_ifd_options_rec), M_TEMP, M_WAITOK | M_ZERO));
			lay(in->autoconf[i], sizeof(if_pfe_autoconf_ifd_options_rec), data, len);
			in->refs[i].set(in->autoconf[i]);
			in->items[i] = { 215, &in->refs[i], 4, 0, true };
		}
		if (form & 0x2) {
			uint8_t *t = in->block + in->block_len;
			const uint16_t whole = (uint16_t)(len + 4);
			memcpy(t, &type, 2);
			memcpy(t + 2, &whole, 2);
			memcpy(t + 4, data, len);
			in->block_len += (whole + 3) & ~3u;
		}
		data += len;
		size -= len;
	}
}

void fz_free(struct fz_input *in)
{
	for (uint32_t i = 0; i < in->n; i++) {
		free(in->values[i], M_TEMP);
		if (in->entries[i] != nullptr)
			free(in->entries[i], M_TEMP);
		if (in->icls[i] != nullptr)
			free(in->icls[i], M_TEMP);
		if (in->autoconf[i] != nullptr)
			free(in->autoconf[i], M_TEMP);
	}
	free(in->block, M_TEMP);
}

struct ifd_req fz_req(void)
{
	struct ifd_req r = {};
	strlcpy(r.name, FZ_BUNDLE, sizeof(r.name));
	r.namelen = (uint32_t)strlen(FZ_BUNDLE);
	return r;
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (size > 4096)
		return 0;
	struct if_req_ctx ctx;
	kfuzz_ifreq_enter(&ctx);
	if (fz_ae == nullptr && (fz_ae = fz_bundle()) == nullptr)
		panic("fuzz_ae_items: no bundle");
	static struct fz_input in;
	in = {};
	fz_parse(data, size, &in);
	// the changes' items, and the raw block as their TLV area
	uint32_t n = in.n;
	if (in.block_len != 0) {
		in.generic = {};
		in.generic.block.ptr.set(in.block);
		in.generic.block.len = in.block_len;
		in.items[n++] = { FZ_GENERIC, &in.generic, 4, (uint32_t)sizeof(iftlv_generic_rec) };
	}
	struct ifd_req r = fz_req();
	r.items = in.items;
	r.nitems = n;
	// Minimum links from the input's first byte: with one, the change asks
	// the bundle's options (link protection, static or by LACP) first.
	struct ifd_attrs a = {};
	struct ifd_media_blk m = {};
	m.min_links = size > 0 ? (uint8_t)(data[0] % 3) : 0;
	a.blk = &m;
	r.attrs = &a;
	(void)ifd_request(IFR_CHANGE, &r, nullptr);
	struct ifd_req pc = fz_req();
	pc.flags = IFDR_F_POINTCHANGE;
	pc.pc.items = in.items;
	pc.pc.nitems = in.n;
	pc.pc.tlv = in.block_len != 0 ? in.block : nullptr;
	pc.pc.tlv_len = in.block_len;
	(void)ifd_request(IFR_CHANGE, &pc, nullptr);
	struct ifd_req ur = fz_req();
	ur.index = fz_ae->ifd_index;
	ur.items = in.items;
	ur.nitems = n;
	struct ifl_req l = {};
	l.unit = 0;
	struct ifl_t *u = ifl_find(fz_ae, 0);
	(void)ifl_request(IFR_CHANGE, &ur, &l, &u);
	if (ifd_find(FZ_BUNDLE, (uint32_t)strlen(FZ_BUNDLE)) != fz_ae)
		panic("fuzz_ae_items: the bundle is gone");
	if (ifl_find(fz_ae, 0) == nullptr)
		panic("fuzz_ae_items: the bundle's unit is gone");
	fz_free(&in);
	kfuzz_ifreq_leave();
	return 0;
}
