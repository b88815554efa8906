// A daemon's unit configuration TLVs and unit point changes against the
// booted kernel: every input is one TLV block applied to a unit of an
// Ethernet device, as a raw block, as the raw-block item of a decoded list
// whose other items are cut from the same bytes, and as a point change's
// TLVs and items, and the items as a bundle unit's; its bytes also make a
// PPPoE unit's underlying-unit options item, whose reply is built. The
// block sits in a buffer of exactly its length, so a TLV read past its
// block is a sanitizer report; a crash or a panic is a finding. The
// unit's records and option entries are released after each input.
//
// Input: [item count][item type high][item type low] then the TLV block;
//   each decoded item takes 72 bytes of the block as its value, room for
//   the largest record the walk reads (the 65 bytes of ACI VLAN options),
//   as the routing socket's decoded items always have. The PPPoE item
//   reads the block's first 16 bytes and the texts after them (fz_uifl).
#include "platform/ztseries/sys/qzv_re.h"
#include "schema/ifinfo.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/netpfe/ifdl/if_pfe_ifl.h"
#include "sys/systm.h"
#include "sys/netpfe/ifmedia/if_pfe_agg.h"
#include "sys/netpfe/ifmedia/if_pfe_ge_ifl.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/netpfe/ge_fixture.h"
#include "tests/sys/net/kt_info_reply.h"
#include "schema/pppoe.h"

namespace {

struct ifd_t *fz_ifd, *fz_port;
struct ifl_t *fz_ifl, *fz_unit;
inline constexpr uint32_t FZ_ITEM_LEN = 72;

void fz_setup(void)
{
	fz_ifd = iftest::new_ifd("ge-0/0/0", 3, 0);
	fz_ifd->ifd_media.ifm_type = 3;
	if (ifd_attach(fz_ifd) != 0 || if_pfe_ifd_attach(fz_ifd, nullptr) != 0)
		panic("fuzz_pfe_ifltlv: no device");
	fz_ifl = iftest::new_ifl(0, 3);
	fz_ifl->ifl_encaps = 14;
	if (ifl_attach(fz_ifd, fz_ifl, IFL_PFE_ID_UNKNOWN, 0) != 0)
		panic("fuzz_pfe_ifltlv: no unit");
	// A product that keeps the unit option tables, so that their items
	// reach them.
	qzv_product_type = 120;
	if_pfe_aci_vlan_init();
	if_pfe_advisory_options_init();
	// A card of accepted-source filters, one port, one tagged unit.
	getest::su_ctx su;
	const uint16_t CARD = 0x7e2, PORTTYPE = 82;
	const struct attrib_pic_ether_generic pa = { .filter_slots = 2, .max_mtu = 9216, .sa_filter_limit = 2, .map_caps = 0x1 };
	if (getest::card_add(CARD, 3, PORTTYPE, pa) != 0)
		panic("fuzz_pfe_ifltlv: no card");
	uint8_t sa[32];
	getest::make_sdl(sa, 18, 18, 0, 6);
	struct ifd_attrs a = {};
	a.lladdr = sa;
	a.media.ifm_fpc_slot = 1;
	a.media.ifm_porttype = PORTTYPE;
	a.pic_slot = 3;
	struct ifd_req r = getest::port_req("ge-1/3/0", &a);
	const struct ether_vtag v = getest::one_tag(5);
	struct ifl_req lr = {};
	lr.unit = 5;
	lr.vtag = reinterpret_cast<const uint8_t *>(&v);
	if (ifd_request(IFR_ADD, &r, &fz_port) != 0)
		panic("fuzz_pfe_ifltlv: no port");
	struct ifd_req dr = {};
	dr.index = fz_port->ifd_index;
	if (ifl_request(IFR_ADD, &dr, &lr, &fz_unit) != 0)
		panic("fuzz_pfe_ifltlv: no port unit");
}

// Item 285 as the routing socket decodes it, on the port's unit made a
// PPPoE unit (or left as it is) by the block's byte 15: its numbers from
// bytes 3 to 14, its three texts cut in turn from byte 16 on, each as long
// as its count (bytes 0 to 2) or what is left; then the unit's reply.
void fz_uifl(const uint8_t *block, uint32_t size)
{
	if (size < 16)
		return;
	if_pfe_pppoe_uifl_options_rec o = {};
	idl_bytes *texts[3] = { &o.dynamic_profile, &o.ac_name, &o.attr3 };
	uint32_t at = 16;
	for (uint32_t i = 0; i < 3; i++) {
		uint32_t n = block[i] < size - at ? block[i] : size - at;
		if (n != 0) {
			texts[i]->ptr.set(const_cast<uint8_t *>(block + at));
			texts[i]->len = n;
			at += n;
		}
	}
	o.dupl = block[3];
	memcpy(&o.max_sessions, block + 4, 4);
	o.vsa_ignore = block[8];
	o.attr7 = block[9];
	memcpy(&o.attr8, block + 10, 4);
	o.attr10 = block[14];
	const uint8_t encaps = fz_unit->ifl_encaps;
	if (block[15] & 1)
		fz_unit->ifl_encaps = GE_ENCAPS_PPPOE;
	struct if_info_item it = { IFLITEM_PPPOE_UIFL, &o, 4, sizeof(o) };
	(void)if_pfe_ge_iflconfig_tlv(fz_port, fz_unit, &it);
	static kt_info_reply r;
	r.n = r.used = 0;
	r.max_items = (block[15] & 2) ? 1 : kt_info_reply::MAX;   // a reply with no room for 285
	struct iff_info_builder b = r.builder();
	(void)fz_port->ifd_iflitems(IFR_GET, fz_unit, &b);
	fz_unit->ifl_encaps = encaps;
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (size < 3 || size > 65535 + 3)
		return 0;
	mtx_lock(&Giant);
	if (fz_ifd == nullptr)
		fz_setup();
	uint32_t nitems = data[0] % 8;
	uint32_t item_type = (uint32_t)data[1] << 8 | data[2];
	data += 3;
	size -= 3;
	auto *block = static_cast<uint8_t *>(malloc(size ? size : 1, M_TEMP, M_WAITOK));
	memcpy(block, data, size);
	struct if_info_obj raw = { block, (uint16_t)size, IFI_TYPE_RAW };
	(void)if_pfe_iflconfig_tlv(fz_ifd, fz_ifl, &raw);
	(void)if_pfe_iflconfig_tlv(fz_port, fz_unit, &raw);
	const uint8_t none[4] = {};
	(void)if_pfe_emac_filters_proc(fz_port, fz_unit, none, sizeof(none));

	struct if_info_item items[9];
	uint32_t n = 0;
	for (uint32_t i = 0; i < nitems && (i + 1) * FZ_ITEM_LEN <= size; i++)
		items[n++] = { item_type + i, block + i * FZ_ITEM_LEN, FZ_ITEM_LEN };
	// The raw block in the routing socket's decoded form.
	iftlv_generic_rec g = {};
	g.block.ptr.set(block);
	g.block.len = (uint32_t)size;
	items[n++] = { IFTLV_GENERIC, &g, 4 };
	struct if_item_list list = { items, n };
	struct if_info_obj dec = { &list, 0, IFI_TYPE_IFL_ITEMS };
	struct ifl_cfg_req req = { nullptr, &list };
	(void)if_pfe_iflconfig_change(fz_ifl, 2, &req);
	(void)if_pfe_iflconfig_tlv_type_present(fz_ifd, fz_ifl, &dec, item_type);

	struct if_pc_req pc = {};
	pc.tlv = block;
	pc.tlv_len = (uint32_t)size;
	pc.items = items;
	pc.nitems = n - 1;
	(void)if_pfe_iflpointchange(fz_ifd, fz_ifl, &pc);
	// A bundle unit's member list (item 298) is the routing socket's by
	// reference only; these items are raw bytes.
	struct ifd_req ir = {};
	ir.items = items;
	ir.nitems = n - 1;
	struct ifl_config_arg la = { &ir, nullptr, nullptr };
	(void)if_pfe_ae_iflpostconfig(fz_ifd, fz_ifl, IFR_CHANGE, &la);
	fz_uifl(block, (uint32_t)size);
	(void)if_pfe_advisory_options_proc(fz_ifl, nullptr);
	(void)if_pfe_aci_vlan_options_proc(fz_ifd, fz_ifl, nullptr);
	(void)if_pfe_iflconfig_delete(fz_ifl, 3, nullptr);
	free(block, M_TEMP);
	mtx_unlock(&Giant);
	return 0;
}
