#ifndef _NET_IF_ATMOAM_H_
#define _NET_IF_ATMOAM_H_

// ATM OAM fault management of circuits (F5) and paths (F4, the circuit of
// VCI 4): loopback supervision with up and down thresholds, received AIS
// and RDI alarms, alarm cells on cross-connected circuits whose circuit is
// down, the cells themselves with their CRC-10, and the "atm_oam" input
// queue.
//
// Locks: the input queue has its own mutex; lists, records and templates
// are touched under Giant only (the expiry callout runs under it).
#include "sys/net/media/if_atm.h"
#include "sys/sys/types.h"

struct mbuf;
struct ifqueue;

// Lists (on_q).
inline constexpr uint8_t OAM_Q_NONE = 255;
inline constexpr uint8_t OAM_Q_LOOP = 1;
inline constexpr uint8_t OAM_Q_RDI = 2;
inline constexpr uint8_t OAM_Q_AIS = 3;

// States (oam_state).
inline constexpr uint8_t OAM_STATE_NONE = 0;
inline constexpr uint8_t OAM_STATE_LOOP = 1;
inline constexpr uint8_t OAM_STATE_AIS = 2;
inline constexpr uint8_t OAM_STATE_RDI = 3;
inline constexpr uint8_t OAM_STATE_CCC_RDI = 4;
inline constexpr uint8_t OAM_STATE_CCC_AIS = 5;

// Function types of a fault-management cell.
inline constexpr int OAM_FUNC_AIS = 0;
inline constexpr int OAM_FUNC_RDI = 1;
inline constexpr int OAM_FUNC_CC = 4;
inline constexpr int OAM_FUNC_LOOP = 8;

// Up and down reasons.
inline constexpr int OAM_UP_AIS_CEASED = 0, OAM_UP_RDI_CEASED = 1, OAM_UP_LOOP = 8, OAM_UP_APS = 32,
		     OAM_UP_DELETED = 255;
inline constexpr int OAM_DOWN_AIS = 0, OAM_DOWN_RDI = 1, OAM_DOWN_LOOP = 8, OAM_DOWN_VP = 16;

// Circuit flags of OAM beyond those of the ATM circuits.
inline constexpr uint16_t VC_CCC_DOWN = 0x0200;      // the cross-connected circuit is down

// A link control cell the kernel sends itself.
inline constexpr uint32_t M_LINK_CONTROL = 0x200;

// Port feature: cells carry their CRC field.
inline constexpr uint8_t ATM_FEAT_CELL_CRC = 0x10;

// Selectors of the port driver's operations used here.
inline constexpr int ATM_KEY_FROM_RXCELL = 5;
inline constexpr int ATM_KEY_PORT_TXHDR = 13;
inline constexpr int ATM_KEY_VC_TXHDR = 15;
inline constexpr int ATM_RXHDR_EXTRA = 3;
inline constexpr int ATM_RXHDR_SHORTEN = 4;
inline constexpr int ATM_RXHDR_STRIP = 6;
inline constexpr int ATM_RXHDR_SW_CRC = 7;

inline constexpr int ATM_CELL_HDR = 4;
inline constexpr int ATM_CELL_PAYLOAD = 48;
inline constexpr int ATM_CELL_IMAGE = ATM_CELL_HDR + ATM_CELL_PAYLOAD;

// The loopback record (6 bytes).
struct vci_oam {
	uint8_t loop_seq;
	uint8_t loop_state;             // 2 idle, bit 0 set while a cell is outstanding
	uint8_t loop_up_count;
	uint8_t loop_down_count;
	uint8_t upcnt;
	uint8_t downcnt;
};
static_assert(sizeof(struct vci_oam) == 6);

// A circuit's OAM record (M_RNODE).
struct atm_vc_oam {
	struct vci_oam *vci_oam;        // null without loopback
	struct vpci_node *oam_next;     // later or equal expiry; null the latest
	struct vpci_node *oam_prev;     // earlier or equal expiry; null the earliest
	uint32_t oam_expire;            // ATM clock, tenths of a second
	uint8_t on_q;
	uint8_t oam_state;
	uint16_t oam_period;            // tenths of a second
};

// The OAM statistics of a circuit (its 56 bytes): pairs of count and the
// wall-clock second of the last one.
enum : int {
	OAM_ST_LOOP_SENT,
	OAM_ST_LOOP_RCVD,
	OAM_ST_AIS_SENT,
	OAM_ST_AIS_RCVD,
	OAM_ST_RDI_SENT,
	OAM_ST_RDI_RCVD,
	OAM_ST_OTHER_RCVD,
	OAM_ST_COUNT
};
struct atmoam_stat {
	struct {
		uint32_t count;
		uint32_t last;
	} s[OAM_ST_COUNT];
};
static_assert(sizeof(struct atmoam_stat) == sizeof(((struct vpci_node *)nullptr)->dn_oam_stats));
struct atmoam_stat atm_oam_stats(const struct vpci_node *vc);

// The loopback configuration a driver hands over (4 bytes).
struct atm_oam_config {
	uint16_t oamtime;               // seconds
	uint8_t upcnt;
	uint8_t downcnt;
};

extern int atmoam_max_intr_pkts;
extern int atm_oam_rx_process_disable;
extern bool atm_oaminit_done;
extern uint32_t atm_oam_expire_time;
extern struct ifqueue atm_oam_q;
extern uint16_t crc10_byte_table[256];

void atm_oaminit(void);
uint16_t atm_get_crc10(uint16_t crc, const uint8_t *buf, int len);
// The CRC-10 of a 48-byte payload XORed into its last 10 bits.
void atm_oam_set_crc(uint8_t *payload);
// The 4-byte header of an F5 (PTI 5) or F4 (VCI 4, PTI 0) cell.
uint32_t atm_oam_cell_header(uint32_t vpi, uint32_t vci);

int if_oam_init(struct ifd_t *ifd, struct vpci_node *vc, uint32_t vpci, const struct atm_oam_config *config,
    int function);
// The circuit's OAM parts go (oamonly: the circuit stays).
void if_free_vpci_oam(struct vpci_node *vc, struct ifd_t *ifd);
void atm_oam_handle_disable(struct ifd_t *ifd, struct vpci_node *vc);
void if_atm_oam_action(struct vpci_node *vc, int list, int op);
void if_atm_oam_func(int op, struct vpci_node *vc);
void atm_handle_oam_state_chg(struct ifd_t *ifd, struct ifl_t *ifl, struct vpci_node *vc, int master_state,
    int active);
void if_atm_ccc_oam_handler(struct ifl_t *ifl, struct vpci_node *vc);

void atm_oam_vc_up(struct ifd_t *ifd, struct vpci_node *vc, struct atm_vp *vp, int reason);
void atm_oam_vc_down(struct ifd_t *ifd, struct vpci_node *vc, int reason, int keep_loop);
void atm_oamf5_up(struct ifd_t *ifd, struct vpci_node *vc, int reason);
void atm_oamf5_down(struct ifd_t *ifd, struct vpci_node *vc, int reason, int keep_loop);
void atm_oamf4_up(struct ifd_t *ifd, struct vpci_node *vc, struct atm_vp *vp, int reason, int restart);
int get_vpi_status(struct vpci_node *vc);

// One AIS, RDI or loopback cell out of the circuit's port; whether it went.
bool atm_send_oamcell(struct vpci_node *vc, int function);
int if_oam_output(struct ifd_t *ifd, const uint8_t *image, struct vpci_node *vc);

// The expiry callout's body (exported for the tests).
void atm_oamexpire_timer(void *);
// Received cells: queued by the ATM input (the port's device index in
// rcvidx, the cell behind the driver's header), handled by the software
// interrupt.
int atm_oam_enqueue(struct mbuf *m);
void atm_oam_intr(struct mbuf *);
void atm_recv_oam(struct ifd_t *ifd, struct ifl_t *ifl, struct mbuf *m, uint32_t vpci, struct vpci_node *vc);
void atm_oam_shutdown(void *, int);

// Where a loopback answer for an ATM socket goes (the ATM socket domain
// sets it; null: the answer is dropped).
extern void (*atm_usr_response_hook)(struct ifd_t *ifd, struct mbuf *m, uint32_t vpci, uint8_t tag);

inline struct atm_vc_oam *atm_oam_of(const struct vpci_node *vc)
{
	return static_cast<struct atm_vc_oam *>(vc->oam);
}

#endif
