// The Ethernet part of a port's download on a card that announces every
// attribute group: the attributes in the order, with the messages and the
// values the attribute table gives, then the kept blocks and the device
// information, each body written here by hand.
#include "sys/net/if/if.h"
#include "sys/net/if/if_pic.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/ifmedia/if_pfe_ge.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/sys/endian.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mutex.h"
#include "tests/ktest.h"
#include "tests/sys/netpfe/ge_fixture.h"
#include "tests/sys/netpfe/pfe_capture.h"

// Option byte k holds 0x40 + k, but for the CFM byte (bits 0 and 2 set),
// auto MDIX (1) and the wider fields; the card has every attribute bit
// the table names (word 0: 105, 113, 114, 310; the maps; the four groups;
// the media word), the port none (129 waits for it), the peer link
// protection. Not a bundle member: 108 says 0, 120 is option byte 16, 128
// is not sent.
KTEST(EtherDownload, AttributesInTheTablesOrderWithTheirValues)
{
	using namespace pfecap;
	const uint16_t PORTTYPE = 83, CARD = 0x7e3;
	struct attrib_pic_ether_generic pa = { .filter_slots = 4, .max_mtu = 9216 };
	pa.ether_caps = 0x01 | 0x10 | 0x20 | 0x80;
	pa.map_caps = 0x02 | 0x04;
	pa.stats_a = 0x01 | 0x02 | 0x04 | 0x08;
	pa.media_caps = 0x01 | 0x08 | 0x100 | 0x200 | 0x400 | 0x2000 | 0x40000 | 0x80000 | 0x100000 | 0x200000;
	KT_ASSERT_EQ(getest::card_add(CARD, 1, PORTTYPE, pa), 0);
	{
		getest::port_fixture p("ge-1/1/5", 0, { 1, PORTTYPE, 1 });
		KT_ASSERT_EQ(p.error, 0);
		mtx_lock(&Giant);
		struct if_pfe_ge_softc *sc = if_pfe_ge_softc_of(p.d);
		KT_ASSERT_TRUE(sc != nullptr);
		uint8_t *o = sc->opts.image;
		for (uint32_t k = 0; k < GE_OPTS_IMAGE_LEN; k++)
			o[k] = (uint8_t)(0x40 + k);
		o[15] = 0x05;
		o[63] = 1;
		const uint16_t u52 = 0x1234, u54 = 0x5678, s78 = (uint16_t)-2;
		const uint32_t u68 = 0xa1b2c3d4, u72 = 0x01020304, u88 = 0x0badcafe;
		memcpy(o + 52, &u52, 2);
		memcpy(o + 54, &u54, 2);
		memcpy(o + 78, &s78, 2);
		memcpy(o + 68, &u68, 4);
		memcpy(o + 72, &u72, 4);
		memcpy(o + 88, &u88, 4);
		p.d->ifd_flags |= IFD_F_PFE_TLV;
		// The kept blocks: the PIC-set words, a PM instance, a bitmap of
		// VLANs 10 and 4095 whose last chunk came.
		const uint32_t picset[2] = { 0x11223344, 0x55667788 };
		memcpy(sc->cfg_items.picset, picset, sizeof(picset));
		sc->cfg_items.has_picset = true;
		sc->opts.pm_inst = static_cast<uint8_t *>(malloc(GE_PM_INST_LEN, M_IFDEVICE, M_WAITOK | M_ZERO));
		for (uint32_t k = 0; k < GE_PM_INST_LEN; k++)
			sc->opts.pm_inst[k] = (uint8_t)(0xa0 + k);
		sc->opts.bulk_ifl = static_cast<uint8_t *>(malloc(GE_BULK_IFL_LEN, M_IFDEVICE, M_WAITOK | M_ZERO));
		sc->opts.bulk_ifl[10 / 8] = 1 << (10 % 8);
		sc->opts.bulk_ifl[4095 / 8] = (uint8_t)(1 << (4095 % 8));
		sc->opts.bulk_ifl_last = 1;
		struct pfe_peer_t *peer = capture_peer(1, { IF_MSG_GE_SET_BYTE, IF_MSG_GE_SET_BOOLEAN, IF_MSG_GE_SET_U32,
		    IF_MSG_GE_DEVINFO, IF_MSG_GE_PICSET, IF_MSG_GE_PM_INST, IF_MSG_GE_BULK_IFL });
		KT_EXPECT_EQ(if_pfe_ge_ifdupdate(p.d, peer, 2), 0);
		peer_flush(peer);

		// {subtype, attribute, value bytes} in the order sent.
		const struct {
			uint16_t subtype, attr;
			const char *value;
		} want[] = {
			{ 55, 101, "43000000" }, { 55, 102, "44000000" }, { 55, 103, "46000000" }, { 55, 105, "49000000" },
			{ 55, 108, "00000000" }, { 54, 110, "4b000000" }, { 55, 111, "01000000" }, { 55, 113, "52000000" },
			{ 55, 114, "45000000" }, { 55, 115, "4c000000" }, { 55, 116, "4d000000" }, { 55, 117, "4e000000" },
			{ 55, 118, "79000000" }, { 55, 119, "7a000000" }, { 55, 120, "50000000" }, { 55, 121, "7b000000" },
			{ 55, 122, "7c000000" }, { 55, 123, "7e000000" }, { 55, 124, "01000000" }, { 55, 125, "7d000000" },
			{ 55, 126, "80000000" }, { 54, 127, "81000000" }, { 55, 130, "93000000" }, { 55, 131, "00000000" },
			{ 55, 132, "9c000000" }, { 54, 201, "40000000" }, { 54, 206, "90000000" }, { 54, 207, "91000000" },
			{ 151, 301, "12345678" }, { 151, 307, "fffffffe" }, { 151, 308, "00000096" }, { 151, 309, "00000095" },
			{ 54, 202, "41000000" }, { 54, 203, "42000000" }, { 151, 304, "a1b2c3d4" }, { 151, 305, "01020304" },
			{ 151, 310, "0badcafe" }, { 54, 205, "8c000000" },
		};
		char ix[9], body[64];
		snprintf(ix, sizeof(ix), "%08x", (unsigned)p.d->ifd_index);
		int k = 0;
		for (int i = 0; i < cap.n && k < (int)nitems(want); i++) {
			const cmsg &m = cap.m[i];
			if (m.type != IPC_MSG_TYPE_IFM ||
			    (m.subtype != IF_MSG_GE_SET_BYTE && m.subtype != IF_MSG_GE_SET_BOOLEAN && m.subtype != IF_MSG_GE_SET_U32))
				continue;
			snprintf(body, sizeof(body), "%s%08x%s", ix, (unsigned)want[k].attr, want[k].value);
			KT_EXPECT_EQ(m.subtype, want[k].subtype);
			KT_EXPECT_EQ(m.length, 12);
			KT_EXPECT_STREQ(hex_of(m.body, m.length), body);
			k++;
		}
		KT_EXPECT_EQ(k, (int)nitems(want));
		// Then the blocks, in this order: the index and the two PIC-set
		// words; the index, the 65 instance bytes and three zeros; the index
		// and the 512-byte bitmap (bit n of byte n / 8 for VLAN n). Then the
		// device information: the speed, the index, option bytes 7, 8 and 6,
		// the mode byte, auto speed, auto MDIX as 1, option bytes 80 and 81,
		// four zeros.
		static char pm[2 * 72 + 1], bitmap[2 * 516 + 1];
		snprintf(pm, sizeof(pm), "%s", ix);
		for (uint32_t b = 0; b < GE_PM_INST_LEN; b++)
			snprintf(pm + 8 + 2 * b, 3, "%02x", 0xa0 + b);
		strlcat(pm, "000000", sizeof(pm));
		snprintf(bitmap, sizeof(bitmap), "%s", ix);
		for (uint32_t b = 0; b < GE_BULK_IFL_LEN; b++)
			strlcat(bitmap, b == 1 ? "04" : b == 511 ? "80" : "00", sizeof(bitmap));
		snprintf(body, sizeof(body), "000000003b9aca00%s474846%02x7e01909100000000", ix,
		    (unsigned)p.d->ifd_media.ifm_mode);
		char picset_hex[25];
		snprintf(picset_hex, sizeof(picset_hex), "%s1122334455667788", ix);
		const struct {
			uint16_t subtype, len;
			const char *hex;
		} blocks[] = {
			{ IF_MSG_GE_PICSET, 12, picset_hex }, { IF_MSG_GE_PM_INST, 72, pm }, { IF_MSG_GE_BULK_IFL, 516, bitmap },
			{ IF_MSG_GE_DEVINFO, 24, body },
		};
		int b = 0;
		for (int i = 0; i < cap.n && b < (int)nitems(blocks); i++) {
			const cmsg &m = cap.m[i];
			if (m.type != IPC_MSG_TYPE_IFM || m.subtype != blocks[b].subtype)
				continue;
			KT_EXPECT_EQ(m.length, blocks[b].len);
			KT_EXPECT_STREQ(hex_of(m.body, m.length), blocks[b].hex);
			b++;
		}
		KT_EXPECT_EQ(b, (int)nitems(blocks));
		mtx_unlock(&Giant);
	}
	struct pic *pc = pic_find(1, 1);
	KT_ASSERT_TRUE(pc != nullptr);
	KT_EXPECT_EQ(pc->pic_config(3, pc, nullptr), 0);
}
