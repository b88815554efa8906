// The board's front-panel ports sit on no separate interface card: the
// board registers, for the card type of an empty slot, the Ethernet
// attributes such a card's driver would.
#include "sys/kernel.h"
#include "sys/netpfe/ifdl/if_pfe_attrib.h"
#include "sys/netpfe/ifmedia/if_pfe_ge.h"
#include "sys/netpfe/ifmedia/if_pfe_ge_vlan.h"
#include "sys/net/media/if_modem.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

constexpr uint32_t BOARD_PIC_TYPE = 0;   // what a slot without a card reads as

// The ports take source-address filters and accepted-source MAC filters,
// 64 of them; the engines learn a tagged unit's VLAN channel through an
// ioctl.
constexpr struct attrib_pic_ether_generic board_pic_ether = {
	.ether_caps = GE_ETHERCAP_SA_FILTERS,
	.filter_slots = 64,
	.max_mtu = 9216,
	.sa_filter_limit = 64,
	.map_caps = 0x1,
	.switch_caps = GE_ESWCAP_VLAN_IOCTL,
};

// The port types of the board's ports, all gigabit.
const uint16_t board_port_types[] = { 0 };
const struct attrib_port_ether_generic board_port_ether = { 0, 1000000000ull, 0, 0, {} };

// The USB port takes one modem, served at 115200 bit/s.
const struct modem_port_attr board_usb_modem = { 1, 115200, "umd", "usb-modem" };

void ztseries_pic_attr_init(void *)
{
	int err = attrib_pic_store(BOARD_PIC_TYPE, ATTRIB_PIC_ETHER_GENERIC, sizeof(board_pic_ether), &board_pic_ether);
	for (uint16_t pt : board_port_types)
		if (err == 0)
			err = attrib_port_store(BOARD_PIC_TYPE, pt, ATTRIB_PORT_ETHER_GENERIC, sizeof(board_port_ether),
			    &board_port_ether);
	if (err != 0)
		log(LOG_ERR, "ztseries: front-panel port attributes not registered (error %d)\n", err);
	err = attrib_port_store(BOARD_PIC_TYPE, MODEM_PORTTYPE, MODEM_ATTR_PORT, sizeof(board_usb_modem),
	    &board_usb_modem);
	if (err != 0)
		log(LOG_ERR, "ztseries: USB modem port attributes not registered (error %d)\n", err);
}

} // namespace

SYSINIT(ztseries_pic_attr, SI_SUB_DRIVERS, SI_ORDER_ANY, ztseries_pic_attr_init, nullptr);
