// The device-route kernel thread: a routing socket of the kernel's own, in
// the asynchronous ifstate mode, hands back what the producer wrote (device
// routes of family 57, ifds, ifls, stacking blobs); each message is decoded
// into a per-message arena and given to the library's dispatch.
#include "sys/netdevrt/devrt_kernel_thread.h"

#include "platform/ztseries/sys/platform_props.h"
#include "schema/gencfg.h"
#include "schema/ifd.h"
#include "schema/ifl.h"
#include "schema/rtmsg.h"
#include "schema/rtsmsg.h"
#include "sys/netdevrt/devrt_kernel.h"
#include "sys/netdevrt/devrt_rtsock.h"
#include "sys/netdevrt/devrt_var.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/rtsock_filter.h"
#include "sys/netrtsock/rtsock_filter_wire.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/kthread.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mutex.h"
#include "sys/sys/poll.h"
#include "sys/sys/proc.h"
#include "sys/sys/protosw.h"
#include "sys/sys/selinfo.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/sys/uio.h"

struct proc *devrt_kernel_thread;
extern struct kproc_desc devrt_kernel_desc;
struct socket *devrt_sock;
uint8_t *devrt_rtsock_filter;
struct devrt_kernel_stats devrt_kernel_stats;
// Kernel unit tests of other subsystems boot without the thread: it is an
// ifstate client and a routing socket they would have to count.
int devrt_kernel_thread_withheld;
TUNABLE_INT("hw.devrt.withhold_kernel_thread", &devrt_kernel_thread_withheld);

namespace {

constexpr char proc_fn[] = "devrt_kernel_process";
constexpr uint32_t PEEK_LEN = 24;
constexpr uint32_t ASYNC_MODE = RTS_ASYNC_IFSTATE | RTS_ASYNC_NEED_RESYNC | RTS_ASYNC_LOW_NUMBER | RTS_ASYNC_NO_BULK;
static_assert(ASYNC_MODE == 0x509);

// One instruction of the filter program: its header, then a 16-byte
// operand (a name or a 32-bit value).
struct devrt_filter_insn {
	uint16_t kind;
	const char *name;    // null: value
	uint32_t value;
	uint32_t skip;       // bytes to the parent when the result is false
};
constexpr uint32_t INSN_LEN = 32;
constexpr devrt_filter_insn devrt_filter_insns[] = {
	{RTS_FE_STRUCT, "rtentry_t", 0, 0},
	{RTS_FE_FIELD, "rt_nh", 0, 0},
	{RTS_FE_OP, nullptr, 16, 0},
	{RTS_FE_INT, nullptr, 0, 0},
	{RTS_FE_OP, nullptr, 5, 256},
	{RTS_FE_STRUCT, "rtentry_t", 0, 0},
	{RTS_FE_FIELD, "rt_nh", 0, 0},
	{RTS_FE_OP, nullptr, 16, 0},
	{RTS_FE_FIELD, "rnh_af", 0, 0},
	{RTS_FE_OP, nullptr, 16, 0},
	{RTS_FE_INT, nullptr, DEVRT_AF, 0},
	{RTS_FE_OP, nullptr, 0, 0},
	{RTS_FE_OP, nullptr, 14, 0},
};
constexpr uint32_t PROG_LEN = sizeof(devrt_filter_insns) / sizeof(devrt_filter_insns[0]) * INSN_LEN;
static_assert(PROG_LEN == 416 && DEVRT_FILTER_LEN == sizeof(rts_filter_prog_hdr) + PROG_LEN);

// The program after its 16-byte header, as the Part's table lays it out.
void devrt_filter_fill(uint8_t *rec)
{
	rts_filter_prog_hdr ph = {};
	ph.fph_len = PROG_LEN;
	memcpy(rec, &ph, sizeof(ph));
	uint8_t *p = rec + sizeof(ph);
	for (const devrt_filter_insn &in : devrt_filter_insns) {
		rts_filter_entry_hdr h = {};
		uint8_t operand[INSN_LEN - sizeof(h)] = {};
		uint32_t olen;
		if (in.name != nullptr) {
			olen = (uint32_t)strlen(in.name) + 1;
			memcpy(operand, in.name, olen);
		} else {
			olen = 4;
			le32enc(operand, in.value);
		}
		h.fe_skip = in.skip;
		h.fe_polarity = 0;   // a false result skips
		h.fe_type = in.kind;
		h.fe_len = (uint16_t)(sizeof(h) + olen);
		memcpy(p, &h, sizeof(h));
		memcpy(p + sizeof(h), operand, sizeof(operand));
		p += INSN_LEN;
	}
}

// The decode arena: every variable part of one message, reset per message.
struct devrt_arena {
	uint8_t *base;
	uint32_t size;
	uint32_t used;
	bool short_of_room;
};
alignas(8) uint8_t devrt_arena_buf[DEVRT_ARENA_SIZE];
struct devrt_arena devrt_kernel_arena = {devrt_arena_buf, sizeof(devrt_arena_buf), 0, false};

int rcv(struct socket *so, void *buf, uint32_t len, int flags, uint32_t *got)
{
	struct iovec iov = {buf, len};
	struct uio uio;
	bzero(&uio, sizeof(uio));
	uio.uio_iov = &iov;
	uio.uio_iovcnt = 1;
	uio.uio_resid = len;
	uio.uio_segflg = UIO_SYSSPACE;
	uio.uio_rw = UIO_READ;
	uio.uio_td = curthread;
	int f = flags;
	// The routing socket's own receive: it pulls the ifstate chain.
	int error = so->so_proto->pr_usrreqs->pru_soreceive(so, nullptr, &uio, nullptr, nullptr, &f);
	*got = len - (uint32_t)uio.uio_resid;
	return error;
}

// Drops the record at the head of the socket.
void drop_record(struct socket *so)
{
	uint8_t b[4];
	uint32_t got;
	rcv(so, b, sizeof(b), MSG_DONTWAIT, &got);
}

// Waits for data or the timeout; the big lock is dropped around it. After
// a long run of messages it sleeps even with data queued, so that the
// thread gives the processor up.
void wait_for_data(struct socket *so, int timo, bool giant, bool yield)
{
	struct thread *td = curthread;
	// The socket's poll records the interest and marks the buffer selected
	// when nothing is ready; the ifstate chain wakes it as the buffer does.
	bool ready = so->so_proto->pr_usrreqs->pru_sopoll(so, POLLIN, td->td_ucred, td) != 0;
	if (giant)
		mtx_unlock(&Giant);
	if (!ready)
		g_seltdwait(td, timo);
	clear_selinfo_list(td);
	if (ready && yield)
		tsleep(&devrt_kernel_desc, PSOCK, "devrtyld", 1);
	if (giant)
		mtx_lock(&Giant);
}

// A route's data comes back as the routing socket's record, its kind and
// length in network order; the library reads the bare form's in host order.
void data_to_host_order(rt_msg_rec *m)
{
	uint8_t *p = m->attr_data.ptr.get();
	if ((m->attr_flags & 0xfff) != 0 || p == nullptr || m->attr_data.len < sizeof(struct devrt_opaque_bare_hdr))
		return;
	struct devrt_opaque_bare_hdr h = {be16dec(p), be16dec(p + 2)};
	memcpy(p, &h, sizeof(h));
}

// The decoded member, in the form the library's handlers read.
void dispatch(const rts_msg_rec *msg)
{
	const void *member = msg->member.get();
	if (member == nullptr)
		return;
	const auto *hdr = static_cast<const rts_hdr_rec *>(member);
	switch (msg->rts_msg_type) {
	case RTS_TYPE_RT:
		devrt_kernel_stats.dks_routes++;
		data_to_host_order(static_cast<rt_msg_rec *>(msg->member.get()));
		devrt_kernel_route_msg(static_cast<const rt_msg_rec *>(member));
		return;
	case RTS_TYPE_IFD:
	case RTS_TYPE_IFL:
		devrt_kernel_if_msg((uint8_t)msg->rts_msg_type, hdr->op, member);
		return;
	case RTS_TYPE_GENCFG:
		devrt_kernel_gencfg_msg(static_cast<const gencfg_msg_rec *>(member));
		return;
	default: {
		// Nothing the library reads: the dispatch says so.
		struct devrt_rtsock_hdr h = {};
		h.type = (uint8_t)(msg->rts_msg_type < 256 ? msg->rts_msg_type : 255);
		h.op = hdr->op;
		devrt_rtsock_msg_handler(&h);
		return;
	}
	}
}

} // namespace

void *devrt_kernel_buffer_alloc(uint32_t size, void *arg)
{
	auto *a = static_cast<struct devrt_arena *>(arg);
	uint32_t need = (size + 3) & ~3u;
	if (size > a->size || need > a->size - a->used) {
		a->short_of_room = true;
		return nullptr;
	}
	uint8_t *p = a->base + a->used;
	a->used += need;
	bzero(p, need);
	return p;
}

void devrt_kernel_buffer_free(void *, void *) {}

int devrt_kernel_sosetup(void)
{
	struct socket *so = nullptr;
	int error = socreate(PF_ROUTE, &so, SOCK_SEQPACKET, 0, curthread->td_ucred, curthread);
	if (error != 0) {
		log(LOG_ERR, "unable to create routing socket[%d]\n", error);
		return error;
	}
	uint32_t mode = ASYNC_MODE;
	if ((error = so_setsockopt(so, AF_ROUTE, ROUTE_ASYNC_MODE, &mode, sizeof(mode))) != 0) {
		log(LOG_ERR, "sosetopt[ROUTE_ASYNC_MODE] failed for devrt sock[%d]\n", error);
		soclose(so);
		return error;
	}
	if (devrt_rtsock_filter == nullptr) {
		devrt_rtsock_filter = static_cast<uint8_t *>(malloc(DEVRT_FILTER_LEN, M_DEVRT, M_WAITOK | M_ZERO));
		if (devrt_rtsock_filter == nullptr) {
			log(LOG_ERR, "Unable to allocate memory for the devrt rtsock filter\n");
			soclose(so);
			return ENOMEM;
		}
		devrt_filter_fill(devrt_rtsock_filter);
	}
	// Routes pass the filter; the ports, their units and the stacking
	// blobs are the library's too, so their topics are asked for beside.
	struct rts_filter_req req = {};
	req.fr_flags = DEVRT_SOCK_TOPICS;
	req.fr_install = 1ull << RTS_TOPIC_RT;
	if ((error = rts_kernel_filter_set(so, &req, devrt_rtsock_filter, DEVRT_FILTER_LEN)) != 0) {
		log(LOG_ERR, "%s sosetopt[ROUTE_FLAGS_AND_FILTER] failed for devrt sock[%d]\n", "devrt_kernel_sosetup",
		    error);
		soclose(so);
		return error;
	}
	devrt_sock = so;
	return 0;
}

int devrt_kernel_msg_input(const uint8_t *buf, uint32_t len)
{
	if (len < 4) {
		log(LOG_ERR, "idl_peek_magic error in %s:%d\n", proc_fn, 537);
		return EINVAL;
	}
	uint32_t magic = le32dec(buf);
	struct devrt_arena *a = &devrt_kernel_arena;
	a->used = 0;
	a->short_of_room = false;
	rts_msg_rec msg = {};
	rts_msg_map map = {};
	int32_t r;
	if (magic == RTS_IDL_TLV_MAGIC)
		r = tlv_decode_rts_msg_0(&msg, &map, buf, len, devrt_kernel_buffer_alloc, a);
	else if (magic == RTS_IDL_IDR_MAGIC)
		r = idr_decode_rts_msg_0(&msg, buf, len, devrt_kernel_buffer_alloc, a);
	else {
		log(LOG_ERR, "invalid magic[%d] in %s:%d\n", (int)magic, proc_fn, 569);
		return EINVAL;
	}
	if (r < 0 || a->short_of_room) {
		// A message whose parts overflow the arena is skipped whole.
		log(LOG_ERR, "rtsock idl decode error[%d] in %s:%d\n", r < 0 ? (int)r : -ENOMEM, proc_fn, 575);
		devrt_kernel_stats.dks_decode_errors++;
		return EINVAL;
	}
	dispatch(&msg);
	if (magic == RTS_IDL_TLV_MAGIC)
		tlv_release_rts_msg_0(&msg, &map, devrt_kernel_buffer_free, a);
	else
		idr_release_rts_msg_0(&msg, devrt_kernel_buffer_free, a);
	devrt_kernel_stats.dks_applied++;
	return 0;
}

void devrt_kernel_process(void)
{
	bool giant = !debug_mpsafenet;
	if (giant)
		mtx_lock(&Giant);
	// The library's start work comes before the first message.
	DEVRT_ASSERT_TEXT(devrt_kernel_client_process() == 0, "!devrt_kernel_client_process()");
	if (devrt_kernel_sosetup() != 0) {
		if (giant)
			mtx_unlock(&Giant);
		kthread_exit(0);
	}
	uint8_t *buf = nullptr;
	uint32_t bufsize = 0;
	int timo = hz;
	bool yield = false;
	for (;;) {
		wait_for_data(devrt_sock, timo, giant, yield);
		yield = false;
		int waited = ticks;
		bool reopen = false;
		for (;;) {
			if (ticks - waited > 100) {
				timo = hz / 2;
				yield = true;
				break;
			}
			uint8_t head[PEEK_LEN];
			uint32_t got = 0;
			int error = rcv(devrt_sock, head, sizeof(head), MSG_PEEK | MSG_DONTWAIT, &got);
			if (error == EINTR || error == EWOULDBLOCK || error == ENOBUFS) {
				timo = hz;
				break;
			}
			if (error != 0) {
				log(LOG_ERR, "soreceive error[%d] in %s:%d\n", error, proc_fn, 475);
				reopen = true;
				break;
			}
			if (got == 0) {
				// Nothing queued: back to waiting.
				timo = hz;
				break;
			}
			uint32_t magic = got >= 4 ? le32dec(head) : 0;
			if (magic != RTS_IDL_TLV_MAGIC && magic != RTS_IDL_IDR_MAGIC) {
				log(LOG_ERR, "invalid magic[%d] in %s:%d\n", (int)magic, proc_fn, 493);
				// Only peeked, it would be met again: it goes.
				drop_record(devrt_sock);
				devrt_kernel_stats.dks_bad_magic++;
				continue;
			}
			uint32_t word = got >= 8 ? le32dec(head + 4) : 0;
			uint64_t want = (uint64_t)word + 12;
			// No record is larger than the receive buffer can hold.
			uint64_t most = (uint64_t)devrt_sock->so_rcv.sb_hiwat + 12;
			if (want > most) {
				log(LOG_ERR, "rtsock idl decode error[%d] in %s:%d\n", -EMSGSIZE, proc_fn, 575);
				drop_record(devrt_sock);
				devrt_kernel_stats.dks_decode_errors++;
				continue;
			}
			if (bufsize < want) {
				if (buf != nullptr)
					free(buf, M_DEVRT);
				buf = static_cast<uint8_t *>(malloc((size_t)want, M_DEVRT, M_WAITOK));
				bufsize = (uint32_t)want;
				devrt_kernel_stats.dks_buffer_grown++;
			}
			devrt_kernel_stats.dks_buffer_size = bufsize;
			error = rcv(devrt_sock, buf, (uint32_t)want, MSG_DONTWAIT, &got);
			if (error != 0) {
				log(LOG_ERR, "soreceive error in %s:%d\n", proc_fn, 530);
				reopen = true;
				break;
			}
			devrt_kernel_msg_input(buf, got);
		}
		if (!reopen)
			continue;
		soclose(devrt_sock);
		devrt_sock = nullptr;
		devrt_kernel_stats.dks_reopened++;
		if (devrt_kernel_sosetup() != 0) {
			log(LOG_ERR, "ERROR:exiting the devrt_kernel loop in %s:%d\n", proc_fn, 593);
			if (buf != nullptr)
				free(buf, M_DEVRT);
			if (giant)
				mtx_unlock(&Giant);
			kthread_exit(0);
		}
		timo = hz;
	}
}

struct kproc_desc devrt_kernel_desc = {"devrt_kernel_thread", devrt_kernel_process, &devrt_kernel_thread};

void devrt_kernel_thread_start(void *)
{
	const struct platform_props *p = wpf != nullptr ? wpf->props : nullptr;
	if ((p != nullptr && p->devrt_thread_withheld) || devrt_kernel_thread_withheld)
		return;
	if (p != nullptr && (p->rtsock_byte & WPF_RTSOCK_DEVRT_THREAD)) {
		kproc_start(&devrt_kernel_desc);
		return;
	}
	log(LOG_ERR, "%s: %s not started; no kernel DEVRT processing\n", "devrt_kernel_thread_start", "devrt_kernel_thread");
}

// After both device-route clients registered.
SYSINIT(devrt_kernel_thread_start, SI_SUB_KTHREAD_IDLE, SI_ORDER_ANY, devrt_kernel_thread_start, nullptr);
