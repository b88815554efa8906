#ifndef _NET_BPFDESC_H_
#define _NET_BPFDESC_H_

// Packet capture: the listeners (one per open capture device "bpf%d"), the
// attachments that join a device or a logical unit to its listeners, and
// the taps through which interface code hands packets to them.
//
// Locks: bpf_mtx guards bpf_iflist, binding and the statistics walk; an
// attachment's lock its listener list; a listener's lock its buffers,
// counters, state and filters. Order: bpf_mtx, attachment, listener.
#include "sys/callout.h"
#include "sys/mutex.h"
#include "sys/net/bpf/bpf.h"
#include "sys/queue.h"
#include "sys/selinfo.h"
#include "sys/sys/malloc.h"
#include "sys/types.h"

MALLOC_DECLARE(M_BPF);

struct bpf_if;
struct sigio;
struct ifd_t;
struct ifl_t;
struct cdev;
struct label;

// Read time-out states.
inline constexpr uint8_t BPF_IDLE = 0, BPF_WAITING = 1, BPF_TIMED_OUT = 2;

struct bpfdesc {
	LIST_ENTRY(bpfdesc) bd_next;       // in the attachment's listeners
	uint8_t *bd_sbuf;                  // store: being filled
	uint8_t *bd_hbuf;                  // hold: full, for the reader
	uint8_t *bd_fbuf;                  // free: spare
	int32_t bd_slen;
	int32_t bd_hlen;
	int32_t bd_bufsize;
	struct bpf_if *bd_bif;
	int32_t bd_rtout;                  // ticks; 0 none
	struct bpf_insn *bd_rfilter;       // null: accept all
	struct bpf_insn *bd_wfilter;
	uint32_t bd_rcount;
	uint32_t bd_dcount;
	uint8_t bd_promisc;
	uint8_t bd_state;
	uint8_t bd_immediate;
	int32_t bd_hdrcmplt;
	int32_t bd_seesent;
	int32_t bd_async;
	int32_t bd_sig;
	struct sigio *bd_sigio;
	struct selinfo bd_sel;
	struct mtx bd_mtx;
	struct callout bd_callout;
	uint32_t bd_fcount;
	int32_t bd_pid;
	char bd_pcomm[20];
	int32_t bd_locked;
	struct cdev *bd_dev;
	struct label *bd_label;           // MAC label
};

struct bpf_if {
	LIST_ENTRY(bpf_if) bif_next;       // in bpf_iflist
	LIST_HEAD(, bpfdesc) bif_dlist;    // newest first
	uint32_t bif_dlt;
	uint32_t bif_hdrlen;
	struct mtx bif_mtx;
	uint8_t bif_isifl;
	void *bif_ifp;                     // the ifl or the ifd
};

LIST_HEAD(bpf_iflist_head, bpf_if);
extern struct bpf_iflist_head bpf_iflist;
extern struct mtx bpf_mtx;
extern int bpf_bpfd_cnt;

// The device and unit an attachment belongs to (unit null for a device's).
struct ifd_t *bpf_if_ifd(const struct bpf_if *bp);
struct ifl_t *bpf_if_ifl(const struct bpf_if *bp);

// Attachments (created at the first bind, gone with the last listener).
struct bpf_if *bpfattach(struct ifd_t *ifd, struct ifl_t *ifl);
struct bpf_if *bpfiflattach(struct ifl_t *ifl);
struct bpf_if *bpfifdattach(struct ifd_t *ifd);
void bpfifpremove(struct bpf_if *bp);
void bpfclosed(struct bpf_if *bp);
void bpfifldetach(struct ifl_t *ifl);
void bpfifddetach(struct ifd_t *ifd);
void bpfdetach(struct ifd_t *ifd, struct ifl_t *ifl);
void bpfifdchange(struct ifd_t *ifd);
uint32_t bpf_getdlt(struct ifd_t *ifd, struct ifl_t *ifl);
// The bind table's link type for the bound interface; EOPNOTSUPP when the
// media cannot be captured at this level (the type is left as it was).
int bpf_bind_dlt(struct bpf_if *bp, uint32_t *dlt);
void bpf_attachd(struct bpfdesc *d, struct bpf_if *bp);
void bpf_detachd(struct bpfdesc *d);

// The listener side (the capture device).
using bpf_copy_t = void (*)(const void *src, void *dst, uint32_t len);
void catchpacket(struct bpfdesc *d, const uint8_t *pkt, uint32_t pktlen, uint32_t snaplen, bpf_copy_t cpfn);
void bpf_mcopy(const void *src, void *dst, uint32_t len);
void bpf_wakeup(struct bpfdesc *d);
void reset_d(struct bpfdesc *d);

// Taps: the interface code's packets (never consumed or kept).
void bpf_iflmtap(struct ifl_t *ifl, struct mbuf *m, uint16_t dir);
void bpf_ifdmtap(struct ifd_t *ifd, struct mbuf *m, uint16_t dir);
void bpf_ifltap(struct ifl_t *ifl, const uint8_t *pkt, uint32_t len, uint16_t dir);
void bpf_ifdtap(struct ifd_t *ifd, const uint8_t *pkt, uint32_t len, uint16_t dir);
void bpf_mtap(struct bpf_if *bp, struct mbuf *m, uint16_t dir);
// Taps m behind a 4-byte host-order word (a family or protocol) in a
// packet-header buffer of its own, which takes the packet's unit and
// next-hop indexes; bp null: nothing. Without a buffer, logged as fn's and
// nothing is tapped.
void bpf_mtap_word(struct bpf_if *bp, struct mbuf *m, uint32_t word, uint16_t dir, const char *fn);
// The unit's attachment when it has one, else the device's (either null).
struct bpf_if *bpf_if_of(struct ifl_t *ifl, struct ifd_t *ifd);
void bpf_tap(struct bpf_if *bp, const uint8_t *pkt, uint32_t len);
// One extension item at pos of the 64-byte area; the new position (pos
// unchanged when the item would not fit).
uint32_t gen_wbe_tlv(uint8_t type, uint8_t len, const void *value, uint8_t *area, uint32_t pos);
void write_wbe_le(const void *value, uint8_t *dst, uint32_t len);

extern int bpf_bufsize, bpf_maxbufsize, bpf_maxinsns;

#endif
