// The interface branch of "net.routetable": every device, and below it
// its units, their families and addresses, as the get messages (op 4),
// each encoded in IDR form into the sysctl's output. A daemon learns the
// whole interface state in one read.
#include "schema/rtsmsg.h"
#include "sys/net/if/if.h"
#include "sys/netrtsock/if/rtsock_if_msg.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/netrtsock/rtsock_services.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/sysctl.h"

namespace {

constexpr uint32_t SEL_IFD = 1u << 0, SEL_IFL = 1u << 1, SEL_IFF = 1u << 2, SEL_IFA = 1u << 3;
// Stand in for SEL_IFF and SEL_IFA where a unit has no index. Either bit also lets devices and
// units without an index be described at all.
constexpr uint32_t SEL_IFF_NOIDX = 1u << 4, SEL_IFA_NOIDX = 1u << 5;
constexpr uint32_t IFD_DUMP_MASK = 0x432f, IFL_DUMP_MASK = 0x347b;

// The state handed through ifd_walk() and ifl_walk() as their argument. Once error is set, the
// callbacks return at once, so the rest of the walk does nothing.
struct dump_walk {
	uint32_t mask;
	// Units of this id only; 255 takes them all.
	uint8_t lr;
	// Messages encoded so far, which also gives the next sequence number.
	uint32_t count;
	int error;
	struct sysctl_req *req;
	uint8_t *buf;
	uint32_t size;
};

// Encodes one message (and releases it) into the output.
void emit(struct dump_walk *w, struct mbuf *chain)
{
	rts_hdr_rec *hdr = rts_idl_hdr(chain);
	// Numbers run from 1. A message that fails to encode doesn't raise the count, so the next one
	// gets the same number and the output has no gap.
	if (hdr != nullptr)
		hdr->seq = w->count + 1;
	struct rts_idl_head *head = rts_idl_head(chain);
	uint32_t n = idr_encode_rts_msg_0(&head->msg, w->buf, w->size);
	// A result above the buffer size is the size needed. With 2048 bytes and a message of 3000,
	// the buffer is replaced by one of 3000 and the message encoded afresh; the larger buffer then
	// serves the messages that follow.
	if (n > w->size) {
		uint8_t *bigger = (uint8_t *)malloc(n, M_TEMP, M_WAITOK);
		free(w->buf, M_TEMP);
		w->buf = bigger;
		w->size = n;
		n = idr_encode_rts_msg_0(&head->msg, w->buf, w->size);
	}
	// Only now, since head points into the chain and both encodings read it.
	m_freem(chain);
	if (n == 0 || n > w->size)
		return;
	w->count++;
	int err = SYSCTL_OUT(w->req, w->buf, n);
	// Kept for rts_if_dump() to return; it also ends the walk.
	if (err != 0)
		w->error = err;
}

void dump_families(struct dump_walk *w, struct ifl_t *ifl)
{
	bool indexed = ifl->ifl_index != null_ifl_idx;
	uint32_t fam = indexed ? SEL_IFF : SEL_IFF_NOIDX, addr = indexed ? SEL_IFA : SEL_IFA_NOIDX;
	for (struct iff_t *iff = ifl->ifl_family; iff != nullptr && w->error == 0; iff = iff->iff_next) {
		struct mbuf *chain = nullptr;
		if (w->mask & fam) {
			// A failed build ends this unit's families but sets no error, so the walk goes on with
			// the next unit.
			if (rts_iffmput(RTM_GET, 0, iff, 1, 0, &chain, nullptr) != 0)
				return;
			emit(w, chain);
		}
		// Addresses can be asked for without their families and the other way round, so the two
		// bits are tested apart.
		if (!(w->mask & addr))
			continue;
		for (struct ifa_t *ifa = iff->iff_addrs; ifa != nullptr && w->error == 0; ifa = ifa->ifa_next) {
			chain = nullptr;
			if (rts_ifamput(RTM_GET, 0, ifa, 0, &chain, nullptr) != 0)
				return;
			emit(w, chain);
		}
	}
}

} // namespace

void sysctl_dumpifl(void *arg, struct ifl_t *ifl)
{
	auto *w = static_cast<dump_walk *>(arg);
	if (w->error != 0 || (w->lr != 255 && w->lr != ifl->ifl_lrid))
		return;
	bool indexed = ifl->ifl_index != null_ifl_idx;
	if (w->mask & SEL_IFL) {
		// Leaving here skips no family: without either bit dump_families() would not be called for
		// such a unit anyway.
		if (!indexed && !(w->mask & (SEL_IFF_NOIDX | SEL_IFA_NOIDX)))
			return;
		struct mbuf *chain = nullptr;
		if (rts_iflmput(RTM_GET, 0, ifl, IFL_DUMP_MASK, &chain, nullptr) != 0)
			return;
		emit(w, chain);
	}
	if (w->error == 0 &&
	    (w->mask & (indexed ? (SEL_IFF | SEL_IFA) : (SEL_IFF_NOIDX | SEL_IFA_NOIDX))))
		dump_families(w, ifl);
}

void sysctl_dumpifd(void *arg, struct ifd_t *ifd)
{
	auto *w = static_cast<dump_walk *>(arg);
	if (w->error != 0)
		return;
	bool indexed = ifd->ifd_index != 0;
	// A device of index 0 is described only if the caller asked for things without an index.
	if ((w->mask & SEL_IFD) && (indexed || (w->mask & (SEL_IFF_NOIDX | SEL_IFA_NOIDX)))) {
		struct mbuf *chain = nullptr;
		if (rts_ifdmput(RTM_GET, 0, ifd, IFD_DUMP_MASK, &chain) != 0)
			return;   // neither the device nor its units
		emit(w, chain);
	}
	// Units are visited even when only families or addresses are wanted, because those hang below
	// them.
	uint32_t below = indexed ? (SEL_IFL | SEL_IFF | SEL_IFA) : (SEL_IFF_NOIDX | SEL_IFA_NOIDX);
	if (w->error == 0 && (w->mask & below))
		ifl_walk(ifd, sysctl_dumpifl, w);
}

int rts_if_dump(struct rts_dump_args *a)
{
	struct dump_walk w = {};
	w.mask = a->mask;
	w.lr = (uint8_t)a->lr;
	w.req = a->req;
	w.size = 2048;
	w.buf = (uint8_t *)malloc(w.size, M_TEMP, M_WAITOK);
	ifd_walk(sysctl_dumpifd, &w);
	// emit() may have replaced the first buffer, so the one to free is whatever w.buf holds now.
	free(w.buf, M_TEMP);
	return w.error;
}
