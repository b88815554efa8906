// Channel contexts of the channelised kpic cards: the card's context with
// its root devices, the root operations every channelised family shares,
// and the kpic family's channel and device-index allocation.
#include "sys/net/if/if.h"
#include "sys/net/if/if_pic.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_attrib.h"
#include "sys/netpfe/ifmedia/if_pfe_chan.h"
#include "sys/netpfe/pic/pic_pfe.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"

MALLOC_DECLARE(M_PIC);

SYSCTL_DECL(_net_pfe);
int pic_pfe_trace_enabled;
SYSCTL_INT(_net_pfe, OID_AUTO, pic_pfe_trace_enabled, CTLFLAG_RW, &pic_pfe_trace_enabled, 0,
    "Enable tracing of pic_pfe");

namespace {

constexpr uint32_t PIC_ATTR_CHANNELS = 9;
constexpr uint32_t PORT_ATTR_MAXIFD = 5;

#define PIC_TRACE(...)                               \
	do {                                         \
		if (pic_pfe_trace_enabled)           \
			log(LOG_INFO, __VA_ARGS__);  \
	} while (0)

// The card's largest channel count (attribute 9's low half), 1 without it.
int max_channels(const struct pic *p)
{
	struct attrib_value v = {};
	if (p == nullptr || attrib_pic_get(p->pic_type_id, PIC_ATTR_CHANNELS, &v) != 0 || v.bytes == nullptr ||
	    v.len < 4)
		return 1;
	uint32_t w;
	memcpy(&w, v.bytes, sizeof(w));
	return (int)(w & 0xFFFF);
}

uint32_t str_bytes(int max) { return (uint32_t)(max + 7) / 8; }

// The largest device count of the root's port (0 without the attribute).
int maxifd(const struct ifd_t *ifd)
{
	struct attrib_value v = {};
	if (attrib_port_get(ifd_pic_type(ifd), ifd->ifd_media.ifm_porttype, PORT_ATTR_MAXIFD, &v) != 0 ||
	    v.bytes == nullptr || v.len < 4) {
		log(LOG_CRIT, "%s: %d unable to find the maxifd attr for %s pic id %d port type %d.\n", "if_pfe_maxifd",
		    1999, ifd->ifd_name, (int)ifd_pic_type(ifd), (int)ifd->ifd_media.ifm_porttype);
		return 0;
	}
	uint32_t w;
	memcpy(&w, v.bytes, sizeof(w));
	return (int)w;
}

// The port number of a root device ("t1-1/2/3": 3), 0 without one.
int root_port(const struct ifd_t *ifd)
{
	const char *slash = strrchr(ifd->ifd_name, '/');
	int port = 0;
	if (slash != nullptr)
		for (const char *c = slash + 1; *c >= '0' && *c <= '9' && port < 0x10000; c++)
			port = port * 10 + (*c - '0');
	return port;
}

bool bit_set(const uint8_t *s, int n) { return (s[n / 8] & (1u << (n % 8))) != 0; }
void set_bit(uint8_t *s, int n) { s[n / 8] |= (uint8_t)(1u << (n % 8)); }
void clear_bit(uint8_t *s, int n) { s[n / 8] &= (uint8_t)~(1u << (n % 8)); }

int first_clear(const uint8_t *s, int from, int max)
{
	for (int i = from; i < max; i++)
		if (!bit_set(s, i))
			return i;
	return -1;
}

// A family without context operations keeps something else in the slot.
struct pic_context *ctx_of(const struct pic *p)
{
	if (p == nullptr || pic_pfe_get_vectors(p->pic_type_id)->context_op == nullptr)
		return nullptr;
	return static_cast<struct pic_context *>(p->pic_context);
}

void free_context(struct pic_context *c)
{
	if (c == nullptr)
		return;
	if (c->roots != nullptr) {
		for (int i = 0; i < c->root_count; i++)
			pic_pfe_kpic_deinit_root_ifd(&c->roots[i]);
		free(c->roots, M_PIC);
	}
	if (c->chanstr != nullptr)
		free(c->chanstr, M_PIC);
	if (c->grpstr != nullptr)
		free(c->grpstr, M_PIC);
	free(c, M_PIC);
}

// Undoes a card record as its delete would.
void undo_add(struct pic *p)
{
	pic_pfe_detach(p);
	pic_pfe_release_buffers(p);
	(void)pic_dealloc(p);
}

// A kpic-family add: the record, then its context of n roots.
int kpic_family_add(const struct pic_req *req, const char *fn, int n, uint32_t flags, bool log_ctx_fail,
    int busy_chans, struct pic_context *(*make)(struct pic *, int) = pic_pfe_pic_context_root_ifd_array_add)
{
	struct pic *p = nullptr;
	int e = pic_pfe_add(req, &p);
	if (e != 0 || p == nullptr) {
		log(LOG_CRIT, "%s %d fail to add pic fpc slot %d pic slot %d\n", fn, __LINE__, (int)req->fpc_slot,
		    (int)req->pic_slot);
		return e != 0 ? e : ENOMEM;
	}
	struct pic_context *c = make(p, n);
	if (c == nullptr) {
		if (log_ctx_fail)
			log(LOG_CRIT, "%s %d fail to add pic fpc slot %d pic slot %d\n", fn, __LINE__, (int)req->fpc_slot,
			    (int)req->pic_slot);
		undo_add(p);
		return ENOMEM;
	}
	c->flags |= flags;
	for (int i = 0; i < busy_chans && i < max_channels(p); i++)
		set_bit(c->roots[0].chanstr, i);
	p->pic_context = c;
	p->pic_config = pic_pfe_kpic_config_kpic;
	PIC_TRACE("%s pic=%d/%d add context=%p\n", fn, (int)p->fpc, (int)p->pic_num, (void *)c);
	return 0;
}

// The card, its context and the device's root, for an operation on a
// device; each missing piece is logged and answered.
struct kpic_target {
	struct pic *pic;
	struct pic_context *ctx;
	struct pic_root_ifd *root;
};

int kpic_find(struct ifd_t *ifd, int op, void *inout, const char *fn, kpic_target *t)
{
	if (ifd == nullptr) {
		log(LOG_CRIT, "%s invalid arg ifd\n", fn);
		return EINVAL;
	}
	t->pic = pic_pfe_ifd_pic(ifd);
	t->ctx = ctx_of(t->pic);
	if (t->ctx == nullptr) {
		log(LOG_CRIT, "%s can't find pic context for ifd(%s)'s pic. \n", fn, ifd->ifd_name);
		if (inout != nullptr)
			*static_cast<int32_t *>(inout) = 0;
		return ENOENT;
	}
	t->root = pic_pfe_kpic_get_root_ifd(t->pic, ifd);
	if (t->root == nullptr || t->root->index == PIC_ROOT_FREE) {
		log(LOG_CRIT, "%s: op=%d can't find root_ifd for ifd(%s)'s pic. \n", fn, op, ifd->ifd_name);
		return ENOENT;
	}
	return 0;
}

// How a kpic-family member differs from the kpic card.
struct kpic_family {
	const char *fn;
	enum { SCHED_GROUPS, SCHED_INVALID, SCHED_IGNORED, SCHED_REFUSED } sched;
	bool ce;           // its own replica and search-failure messages
	bool long_chan_msg;
	bool queue_check;  // a new channel must fit the card's queue budget
	// The log line of a failed search, by op (null: none); the root
	// index follows the device name.
	const char *no_chan_msg = nullptr, *no_ifd_msg = nullptr;
};

// Takes a channel or index bit of a root's string (ops 3 and 6).
int kpic_take(struct ifd_t *ifd, const kpic_target &t, int op, uint8_t *str, int32_t *used, int limit,
    int32_t *inout, const kpic_family &f, int from = 0)
{
	if (str == nullptr) {
		if (op == ALLOC_CHANNEL && f.long_chan_msg)
			log(LOG_CRIT, "%s: op=%d %s can't find chanstr of ifd\n", f.fn, op, ifd->ifd_name);
		else
			log(LOG_CRIT, op == ALLOC_CHANNEL ? "%s: can't find chanstr of ifd\n" : "%s: can't find ifdstr of ifd\n",
			    ifd->ifd_name);
		if (inout != nullptr)
			*inout = -1;
		return ENOENT;
	}
	if (inout == nullptr)
		return EINVAL;
	int bit;
	const bool rep = if_platform()->is_rep != 0;
	if (rep) {
		// The master's choice: a used one means this engine went its own way.
		bit = *inout;
		if (bit >= 0 && bit < limit && bit_set(str, bit)) {
			const char *m = !f.ce ? "%s:Replicate Got bit index as %d on ifd=%s in use..\n"
			    : op == ALLOC_CHANNEL ? "%s:Replicate Got channel index as %d on ifd=%s in use..\n"
						  : "%s:Replicate Got ifd index as %d on ifd=%s in use..\n";
			log(LOG_ERR, m, f.fn, bit, ifd->ifd_name);
			return ENOMEM;
		}
	} else {
		bit = first_clear(str, from, limit);
	}
	// A replicated channel out of range goes straight to the report.
	if (op == ALLOC_CHANNEL && f.queue_check && !(rep && (bit < 0 || bit >= limit)) &&
	    pic_pfe_kpic_check_queues_exceeded(t.pic, ifd) != 0)
		return ENOSPC;
	if (bit < 0 || bit >= limit) {
		if (const char *m = op == ALLOC_CHANNEL ? f.no_chan_msg : f.no_ifd_msg)
			log(LOG_ERR, m, ifd->ifd_name, (int)t.root->index);
		return pic_pfe_kpic_alloc_failed(t.pic, ifd, op, *used, limit);
	}
	set_bit(str, bit);
	(*used)++;
	*inout = bit;
	return 0;
}

int kpic_give(struct ifd_t *ifd, int op, uint8_t *str, int limit, const int32_t *in, bool chan, const char *fn)
{
	const int bit = in != nullptr ? *in : -1;
	if (bit < 0 || bit >= limit) {
		log(LOG_CRIT, chan ? "%s: op=%d ifd %s chan %d out of range\n" : "%s: op=%d %s ifd idx %d out of range\n",
		    fn, op, ifd->ifd_name, bit);
		return ENOENT;
	}
	if (str == nullptr) {
		log(LOG_CRIT, chan ? "%s: op=%d can't find chanstr of ifd %s\n" : "%s: op=%d %s can't find ifdstr of ifd\n",
		    fn, op, ifd->ifd_name);
		return ENOENT;
	}
	if (!bit_set(str, bit)) {
		log(LOG_CRIT, chan ? "%s: op=%d %s no such channel index %d\n" : "%s: op=%d %s no such ifd index: %d\n", fn,
		    op, ifd->ifd_name, bit);
		return ENOENT;
	}
	clear_bit(str, bit);
	return 0;
}

void drop_count(int32_t *used, const struct ifd_t *ifd, const char *fn, const char *what)
{
	if (*used <= 0)
		log(LOG_CRIT, what, fn, ifd->ifd_name);
	else
		(*used)--;
}

// Device indexes under a root: its port's device count, but no more than
// the index string (as long as the channel string) holds.
int ifd_limit(struct ifd_t *ifd, int max_chans)
{
	const int l = maxifd(if_pfe_get_root_ctlr(ifd));
	return l < max_chans ? l : max_chans;
}

// The kpic family's device operations.
int kpic_ifd_op(struct ifd_t *ifd, int op, void *input, void *inout, const kpic_family &f)
{
	const char *fn = f.fn;
	kpic_target t = {};
	if (int e = kpic_find(ifd, op, inout, fn, &t))
		return e;
	if (f.ce && (op < ALLOC_IFC || op > DEL_SCHEDULER))
		return EINVAL;
	auto *io = static_cast<int32_t *>(inout);
	const int m = max_channels(t.pic);
	switch (op) {
	case ALLOC_IFC: {
		struct if_pfe_ifc *c = if_pfe_ifc_of(ifd);
		if (c == nullptr)
			return EINVAL;
		uint32_t n = if_pfe_max_chan(ifd);
		if (n > 0xFFFF)
			n = 0xFFFF;
		c->bitmap = static_cast<uint8_t *>(malloc(str_bytes((int)n) + 1, M_DEVBUF, M_NOWAIT | M_ZERO));
		if (c->bitmap == nullptr)
			return ENOMEM;
		c->size = (uint16_t)n;
		return 0;
	}
	case FREE_IFC: {
		struct if_pfe_ifc *c = if_pfe_ifc_of(ifd);
		if (c != nullptr && c->bitmap != nullptr) {
			free(c->bitmap, M_DEVBUF);
			c->bitmap = nullptr;
			c->size = 0;
		}
		return 0;
	}
	case ALLOC_CHANNEL:
		return kpic_take(ifd, t, op, t.root->chanstr, &t.root->chan_used, m, io, f);
	case FREE_CHANNEL:
		return kpic_give(ifd, op, t.root->chanstr, m, io, true, fn);
	case INVALID_CHANNEL:
		drop_count(&t.root->chan_used, ifd, fn, "%s: %s: number of channels in use already 0\n");
		return 0;
	case ALLOC_IFD:
		return kpic_take(ifd, t, op, t.root->ifdstr, &t.root->ifd_used, ifd_limit(ifd, m), io, f);
	case FREE_IFD:
		return kpic_give(ifd, op, t.root->ifdstr, ifd_limit(ifd, m), io, false, fn);
	case INVALID_IFD:
		drop_count(&t.root->ifd_used, ifd, fn, "%s: %s: number of IFDs in use already 0\n");
		return 0;
	case ADD_SCHEDULER:
	case DEL_SCHEDULER:
		if (f.sched == kpic_family::SCHED_GROUPS) {
			// The value the scheduler change passes decides whether DLCI 0
			// is released with a removed scheduler.
			const int flag = op == DEL_SCHEDULER && input != nullptr ? *static_cast<const int *>(input) : 0;
			return if_pfe_scheduler_op(ifd, op, flag, reinterpret_cast<uint32_t *>(io));
		}
		if (f.sched == kpic_family::SCHED_IGNORED || f.sched == kpic_family::SCHED_REFUSED) {
			log(LOG_ERR, "%s: Invalid Scheduler Op %d\n", ifd->ifd_name, op);
			return f.sched == kpic_family::SCHED_IGNORED ? 0 : EINVAL;
		}
		[[fallthrough]];
	default:
		log(LOG_ERR, "%s invalid operation(%d) on %s\n", fn, op, ifd->ifd_name);
		return EINVAL;
	}
}

} // namespace

int if_pfe_max_channels(const struct pic *p) { return max_channels(p); }
int if_pfe_maxifd(const struct ifd_t *ifd) { return ifd != nullptr ? maxifd(ifd) : 0; }
struct pic_context *pic_pfe_context_of(const struct pic *p) { return ctx_of(p); }

uint16_t *pic_pfe_chan_grpstr(struct pic *p, uint16_t n)
{
	struct pic_context *c = ctx_of(p);
	if (c == nullptr || n == 0)
		return nullptr;
	if (c->grpstr == nullptr || c->grp_count < n) {
		auto *g = static_cast<uint16_t *>(malloc(sizeof(uint16_t) * n, M_PIC, M_NOWAIT | M_ZERO));
		if (g == nullptr)
			return nullptr;
		if (c->grpstr != nullptr) {
			memcpy(g, c->grpstr, sizeof(uint16_t) * c->grp_count);
			free(c->grpstr, M_PIC);
		}
		c->grpstr = g;
		c->grp_count = n;
	}
	return c->grpstr;
}
int pic_pfe_root_port(const struct ifd_t *ifd) { return root_port(ifd); }

const struct pic_vector pic_vector_kpic = { pic_pfe_kpic_add_kpic, pic_pfe_kpic_ifd_op_kpic, pic_pfe_kpic_ifl_op_kpic,
	nullptr, pic_pfe_kpic_context_op };
const struct pic_vector pic_vector_qe3 = { pic_pfe_kpic_add_qe3, pic_pfe_kpic_ifd_op_kpic, nullptr, nullptr,
	pic_pfe_kpic_context_op };
const struct pic_vector pic_vector_zo2 = { pic_pfe_kpic_add_zo2, pic_pfe_kpic_ifd_op_zo2, pic_pfe_kpic_ifl_op_zo2,
	pic_pfe_kpic_tunnel_channel_op, nullptr };
const struct pic_vector pic_vector_ct1e1 = { pic_pfe_kpic_add_ct1e1, pic_pfe_kpic_ifd_op_ct1e1, nullptr, nullptr,
	pic_pfe_kpic_context_op };
const struct pic_vector pic_vector_cdt1e1 = { pic_pfe_kpic_add_cdt1e1, pic_pfe_kpic_ifd_op_ct1e1, nullptr, nullptr,
	pic_pfe_kpic_context_op };
const struct pic_vector pic_vector_cqt1e1 = { pic_pfe_kpic_add_cqt1e1, pic_pfe_kpic_ifd_op_ct1e1, nullptr, nullptr,
	pic_pfe_kpic_context_op };
const struct pic_vector pic_vector_ce = { pic_pfe_kpic_add_ce, pic_pfe_kpic_ifd_op_ce, nullptr, nullptr,
	pic_pfe_kpic_context_op };
const struct pic_vector pic_vector_isdn = { pic_pfe_kpic_add_isdn, pic_pfe_kpic_ifd_op_isdn, nullptr, nullptr,
	pic_pfe_kpic_context_op };

int pic_pfe_kpic_add_kpic(const struct pic_req *req)
{
	return kpic_family_add(req, "pic_pfe_kpic_add_kpic", 1, 0, false, 0);
}

int pic_pfe_kpic_add_qe3(const struct pic_req *req)
{
	return kpic_family_add(req, "pic_pfe_kpic_add_qe3", 1, 0, false, 16);
}

int pic_pfe_kpic_add_isdn(const struct pic_req *req)
{
	return kpic_family_add(req, "pic_pfe_kpic_add_isdn", 1, 0, true, 0);
}

// The T1/E1 cards' roots own their strings only while referenced.
int pic_pfe_kpic_add_ct1e1(const struct pic_req *req)
{
	return kpic_family_add(req, "pic_pfe_kpic_add_ct1e1", 2, PIC_CTX_ROOT_STRINGS | PIC_CTX_PIC_CHANSTR, true, 0);
}

int pic_pfe_kpic_add_cdt1e1(const struct pic_req *req)
{
	return kpic_family_add(req, "pic_pfe_kpic_add_cdt1e1", 2, PIC_CTX_ROOT_STRINGS | PIC_CTX_PIC_CHANSTR, true, 0);
}

int pic_pfe_kpic_add_cqt1e1(const struct pic_req *req)
{
	return kpic_family_add(req, "pic_pfe_kpic_add_cqt1e1", 4, PIC_CTX_ROOT_STRINGS | PIC_CTX_PIC_CHANSTR, true, 0);
}

int pic_pfe_kpic_config_kpic(int op, struct pic *p, const struct pic_req *req)
{
	if (p == nullptr)
		return ENOENT;
	if (op != 3)
		return pic_pfe_config_generic(op, p, req);
	if (p->pic_ifd_count != 0)
		return 66;
	free_context(ctx_of(p));
	p->pic_context = nullptr;
	return pic_pfe_config_generic(op, p, req);
}

int pic_pfe_kpic_ifd_op_kpic(struct ifd_t *ifd, int op, void *input, void *inout)
{
	static const kpic_family f = { "pic_pfe_kpic_ifd_op_kpic", kpic_family::SCHED_GROUPS, false, false, true };
	return kpic_ifd_op(ifd, op, input, inout, f);
}

int pic_pfe_kpic_ifd_op_ct1e1(struct ifd_t *ifd, int op, void *input, void *inout)
{
	static const kpic_family f = { "pic_pfe_kpic_ifd_op_ct1e1", kpic_family::SCHED_GROUPS, false, true, false };
	return kpic_ifd_op(ifd, op, input, inout, f);
}

int pic_pfe_kpic_ifd_op_isdn(struct ifd_t *ifd, int op, void *input, void *inout)
{
	static const kpic_family f = { "pic_pfe_kpic_ifd_op_isdn", kpic_family::SCHED_INVALID, false, false, false };
	return kpic_ifd_op(ifd, op, input, inout, f);
}

int pic_pfe_kpic_ifd_op_ce(struct ifd_t *ifd, int op, void *input, void *inout)
{
	static const kpic_family f = { "pic_pfe_kpic_ifd_op_ce", kpic_family::SCHED_IGNORED, true, false, false,
		"%s: RTN %d\n", "%s: RTN %d\n" };
	return kpic_ifd_op(ifd, op, input, inout, f);
}

int pic_pfe_kpic_add_ce(const struct pic_req *req)
{
	struct pic *p = nullptr;
	int e = kpic_family_add(req, "pic_pfe_kpic_add_ce", 16, 0, false, 0);
	if (e == 0 && (p = pic_find(req->fpc_slot, req->pic_slot)) != nullptr)
		p->pic_config = pic_pfe_kpic_config_ce;
	return e;
}

int pic_pfe_kpic_config_ce(int op, struct pic *p, const struct pic_req *req)
{
	if (p == nullptr) {
		log(LOG_CRIT, "%s %d NULL Pic Structure \n", "pic_pfe_kpic_config_ce", __LINE__);
		return ENOENT;
	}
	if (op == 2) {
		(void)pic_pfe_config_generic(op, p, req);
		return 0;
	}
	if (op != 3)
		return 0;
	if (p->pic_ifd_count != 0) {
		log(LOG_CRIT, "%s %d IFD Count non-zero %d \n", "pic_pfe_kpic_config_ce", __LINE__, (int)p->pic_ifd_count);
		return 66;
	}
	free_context(ctx_of(p));
	p->pic_context = nullptr;
	(void)pic_pfe_config_generic(op, p, req);
	return 0;
}

int pic_pfe_kpic_ifl_op_kpic(struct ifd_t *ifd, int op, void *, void *)
{
	if (ifd == nullptr) {
		log(LOG_CRIT, "%s: can't find ifd\n", "pic_pfe_kpic_ifl_op_kpic");
		return ENOENT;
	}
	struct pic *p = pic_pfe_ifd_pic(ifd);
	if (p == nullptr) {
		log(LOG_CRIT, "%s can't find pic context for ifd(%s)'s pic.\n", "pic_pfe_kpic_ifl_op_kpic", ifd->ifd_name);
		return EINVAL;
	}
	if (pic_pfe_kpic_get_root_ifd(p, ifd) == nullptr) {
		log(LOG_CRIT, "%s: op=%d can't find root_ifd for ifd(%s)'s pic.\n", "pic_pfe_kpic_ifl_op_kpic", op,
		    ifd->ifd_name);
		return ENOENT;
	}
	if (op == IOCTL_CHAN_ADD && pic_pfe_kpic_check_queues_exceeded(p, ifd) != 0)
		return ENOSPC;
	return PIC_OP_NOT_HANDLED;
}

namespace {

constexpr uint32_t KPIC_PIC_QUEUES = 4096;
constexpr uint8_t IFD_LINK_NO_QUEUES = 38;

struct queue_walk {
	const struct pic *pic;
	uint32_t ifds, units;
};

} // namespace

void pic_pfe_kpic_ifd_walk(void *arg, struct ifd_t *ifd)
{
	auto *w = static_cast<struct queue_walk *>(arg);
	if (ifd->ifd_pic == nullptr || ifd->ifd_pic != w->pic || ifd->ifd_media.ifm_link == IFD_LINK_NO_QUEUES)
		return;
	w->ifds++;
	const struct if_pfe_ifc *c = if_pfe_ifc_of(ifd);
	if (c != nullptr && c->sched != nullptr)
		w->units += *static_cast<const uint16_t *>(c->sched);
}

int pic_pfe_kpic_check_queues_exceeded(struct pic *p, struct ifd_t *ifd)
{
	if (p == nullptr) {
		log(LOG_DEBUG, "The pic structure is NULL %s", ifd != nullptr ? ifd->ifd_name : "");
		return 0;
	}
	if (ifd == nullptr || ifd->ifd_pic == nullptr)
		return 0;
	struct queue_walk w = { ifd->ifd_pic, 0, 0 };
	ifd_walk(pic_pfe_kpic_ifd_walk, &w);
	const uint64_t q = p->ifd_attr;
	if (q * w.units + q * w.ifds + w.ifds > KPIC_PIC_QUEUES) {
		log(LOG_ERR, "Available pic queues have been exceeded.\n");
		return ENOSPC;
	}
	return 0;
}

struct pic_root_ifd *pic_pfe_kpic_get_root_ifd(struct pic *p, struct ifd_t *ifd)
{
	struct pic_context *c = ctx_of(p);
	if (ifd == nullptr || c == nullptr)
		return nullptr;
	struct ifd_t *root = if_pfe_get_root_ctlr(ifd);
	if (root == nullptr) {
		log(LOG_ERR, "%s ifd=%s has no root_ctlr\n", "pic_pfe_kpic_get_root_ifd", ifd->ifd_name);
		return nullptr;
	}
	if (c->root_count == 1)
		return &c->roots[0];
	const int idx = root_port(root) & 0xFF;
	if (idx >= c->root_count) {
		log(LOG_CRIT, "%s ifd=%s root ifd context Id=%d is invalid\n", "pic_pfe_kpic_get_root_ifd", ifd->ifd_name,
		    idx);
		return nullptr;
	}
	return &c->roots[idx];
}

int pic_pfe_kpic_init_root_ifd(struct pic *p, struct pic_root_ifd *root)
{
	const int m = max_channels(p);
	if (m <= 0) {
		log(LOG_CRIT, "%s pic=%d max_channels=%d invalid\n", "pic_pfe_kpic_init_root_ifd",
		    p != nullptr ? (int)p->pic_num : -1, m);
		return EINVAL;
	}
	root->chanstr = static_cast<uint8_t *>(malloc(str_bytes(m), M_PIC, M_NOWAIT | M_ZERO));
	root->ifdstr = root->chanstr != nullptr ? static_cast<uint8_t *>(malloc(str_bytes(m), M_PIC, M_NOWAIT | M_ZERO))
						: nullptr;
	if (root->ifdstr == nullptr) {
		pic_pfe_kpic_deinit_root_ifd(root);
		log(LOG_CRIT, "%s %d: failed to add pic_root_ifd\n", "pic_pfe_kpic_init_root_ifd", __LINE__);
		return ENOMEM;
	}
	return 0;
}

void pic_pfe_kpic_deinit_root_ifd(struct pic_root_ifd *root)
{
	if (root == nullptr)
		return;
	if (root->chanstr != nullptr)
		free(root->chanstr, M_PIC);
	if (root->ifdstr != nullptr)
		free(root->ifdstr, M_PIC);
	root->chanstr = nullptr;
	root->ifdstr = nullptr;
}

int pic_pfe_kpic_clear_root_ifd_chan(struct pic *p, struct pic_root_ifd *root)
{
	struct pic_context *c = ctx_of(p);
	if (c == nullptr || c->chanstr == nullptr) {
		log(LOG_ERR, "%s pic %d without pic_context=%p channel str\n", "pic_pfe_kpic_clear_root_ifd_chan",
		    p != nullptr ? (int)p->pic_num : -1, (void *)c);
		return EINVAL;
	}
	if (root == nullptr || root->chanstr == nullptr) {
		log(LOG_ERR, "%s pic %d without rootifd=%p channel str\n", "pic_pfe_kpic_clear_root_ifd_chan",
		    (int)p->pic_num, (void *)root);
		return EINVAL;
	}
	const uint32_t n = str_bytes(max_channels(p));
	for (uint32_t i = 0; i < n; i++)
		c->chanstr[i] &= (uint8_t)~root->chanstr[i];
	return 0;
}

namespace {

// A context header of the given size with a separate array of n roots,
// each with its strings, and (pic_wide) the card-wide channel string.
struct pic_context *context_with_roots(struct pic *p, int n, size_t header, bool pic_wide, const char *fn)
{
	if (n <= 0)
		return nullptr;
	if (pic_wide && max_channels(p) <= 0) {
		log(LOG_CRIT, "%s pic=%d max_channels=%d invalid\n", fn, p != nullptr ? (int)p->pic_num : -1,
		    max_channels(p));
		return nullptr;
	}
	auto *c = static_cast<struct pic_context *>(malloc(header, M_PIC, M_NOWAIT | M_ZERO));
	if (c != nullptr)
		c->roots = static_cast<struct pic_root_ifd *>(
		    malloc(sizeof(struct pic_root_ifd) * (size_t)n, M_PIC, M_NOWAIT | M_ZERO));
	if (c == nullptr || c->roots == nullptr) {
		log(LOG_CRIT, "%s %d: failed to add pic_context_root_ifd\n", fn, __LINE__);
		free_context(c);
		return nullptr;
	}
	c->root_count = n;
	for (int i = 0; i < n; i++)
		c->roots[i].index = PIC_ROOT_FREE;
	for (int i = 0; i < n; i++) {
		if (pic_pfe_kpic_init_root_ifd(p, &c->roots[i]) != 0) {
			log(LOG_CRIT, "%s %d: failed to add pic_context_root_ifd\n", fn, __LINE__);
			free_context(c);
			return nullptr;
		}
	}
	if (pic_wide) {
		c->chanstr = static_cast<uint8_t *>(malloc(str_bytes(max_channels(p)), M_PIC, M_NOWAIT | M_ZERO));
		if (c->chanstr == nullptr) {
			log(LOG_CRIT, "%s %d: failed to add pic_context_root_ifd\n", fn, __LINE__);
			free_context(c);
			return nullptr;
		}
		if (n > 1)
			c->flags |= PIC_CTX_PIC_CHANSTR;
	}
	return c;
}

} // namespace

struct pic_context *pic_pfe_pic_context_root_ifd_array_add(struct pic *p, int n)
{
	return context_with_roots(p, n, sizeof(struct pic_context), false, "pic_pfe_pic_context_root_ifd_array_add");
}

struct pic_context *pic_pfe_pic_context_cecoc12(struct pic *p, int n)
{
	return context_with_roots(p, n, sizeof(struct pic_ce_context), true, "pic_pfe_pic_context_cecoc12");
}

struct pic_context *pic_pfe_pic_context_ce16xt1e1(struct pic *p, int n)
{
	return context_with_roots(p, n, sizeof(struct pic_ce_context), true, "pic_pfe_pic_context_ce16xt1e1");
}

int pic_pfe_cvzm_channels_reserved(const struct pic *p)
{
	switch (p != nullptr ? p->pic_type_id : 0) {
	case 2586: case 2587: case 2621: case 2622: case 2635: case 2636: case 2638: case 2682: case 2683:
		return 2;
	default:
		return 0;
	}
}

const struct pic_vector pic_vector_cecoc12 = { pic_pfe_add_cecoc12, pic_pfec_ifd_op_cecoc12, nullptr, nullptr,
	pic_pfe_kpic_context_op };
const struct pic_vector pic_vector_ce16xt1e1 = { pic_pfe_kpic_add_ce16xt1e1, pic_pfe_kpic_ifd_op_ce16xt1e1, nullptr,
	nullptr, pic_pfe_kpic_context_op };

namespace {

int ce_shared_add(const struct pic_req *req, const char *fn, int roots, struct pic_context *(*make)(struct pic *, int))
{
	int e = kpic_family_add(req, fn, roots, PIC_CTX_PIC_CHANSTR, false, 0, make);
	if (e == 0)
		pic_find(req->fpc_slot, req->pic_slot)->pic_config = pic_pfe_kpic_config_ce;
	return e;
}

// Channel numbers unique across the card: taken from the card-wide string
// above the reserved ones and mirrored in the root's.
int ce_shared_ifd_op(struct ifd_t *ifd, int op, void *input, void *inout, const kpic_family &f, bool cecoc12)
{
	const char *fn = f.fn;
	kpic_target t = {};
	if (int e = kpic_find(ifd, op, cecoc12 ? inout : nullptr, fn, &t))
		return e;
	if (t.ctx->chanstr == nullptr) {
		log(LOG_CRIT, "%s: op=%d can't find chanstr of ifd %s\n", fn, op, ifd->ifd_name);
		return ENOENT;
	}
	if (op < ALLOC_IFC || op > DEL_SCHEDULER)
		return EINVAL;
	auto *ce = reinterpret_cast<struct pic_ce_context *>(t.ctx);
	auto *io = static_cast<int32_t *>(inout);
	const int m = max_channels(t.pic);
	switch (op) {
	case ALLOC_CHANNEL: {
		if (t.root->chanstr == nullptr)
			return kpic_take(ifd, t, op, nullptr, nullptr, m, io, f);
		const int e = kpic_take(ifd, t, op, t.ctx->chanstr, &t.ctx->chan_used, m, io, f,
		    pic_pfe_cvzm_channels_reserved(t.pic));
		if (e == 0) {
			set_bit(t.root->chanstr, *io);
			t.root->chan_used++;
		}
		return e;
	}
	case FREE_CHANNEL: {
		const int e = kpic_give(ifd, op, t.ctx->chanstr, m, io, true, fn);
		if (e == 0 && t.root->chanstr != nullptr)
			clear_bit(t.root->chanstr, *io);
		return e;
	}
	case INVALID_CHANNEL:
		drop_count(&t.ctx->chan_used, ifd, fn, "%s: %s: number of channels in use already 0\n");
		return 0;
	case ALLOC_IFD: {
		if (cecoc12 && ce->ifd_total >= CECOC12_MAX_IFDS) {
			log(LOG_CRIT, "\n Total configured IFDs exceeds Max limit of %d: %s create fail\n", CECOC12_MAX_IFDS,
			    ifd->ifd_name);
			return ENOSPC;
		}
		const int e = kpic_ifd_op(ifd, op, input, inout, f);
		if (e == 0 && cecoc12)
			ce->ifd_total++;
		return e;
	}
	case FREE_IFD: {
		const int e = kpic_ifd_op(ifd, op, input, inout, f);
		if (e == 0 && cecoc12 && ce->ifd_total > 0)
			ce->ifd_total--;
		return e;
	}
	default:
		return kpic_ifd_op(ifd, op, input, inout, f);
	}
}

} // namespace

int pic_pfe_add_cecoc12(const struct pic_req *req)
{
	return ce_shared_add(req, "pic_pfe_add_cecoc12", 4, pic_pfe_pic_context_cecoc12);
}

int pic_pfe_kpic_add_ce16xt1e1(const struct pic_req *req)
{
	return ce_shared_add(req, "pic_pfe_kpic_add_ce16xt1e1", 16, pic_pfe_pic_context_ce16xt1e1);
}

int pic_pfec_ifd_op_cecoc12(struct ifd_t *ifd, int op, void *input, void *inout)
{
	static const kpic_family f = { "pic_pfec_ifd_op_cecoc12", kpic_family::SCHED_IGNORED, true, false, false,
		"%s: RTN %d\n", "%s: RTN %d\n" };
	return ce_shared_ifd_op(ifd, op, input, inout, f, true);
}

int pic_pfe_kpic_ifd_op_ce16xt1e1(struct ifd_t *ifd, int op, void *input, void *inout)
{
	static const kpic_family f = { "pic_pfe_kpic_ifd_op_ce16xt1e1", kpic_family::SCHED_REFUSED, true, false, false,
		"%s: Invalid RTN no. %d\n", "%s: Invalid  RTN no.%d\n" };
	return ce_shared_ifd_op(ifd, op, input, inout, f, false);
}

int pic_pfe_kpic_context_op(struct ifd_t *ifd, int op, void *input, void *output)
{
	const char *fn = "pic_pfe_kpic_context_op";
	struct pic *p = pic_pfe_ifd_pic(ifd);
	struct pic_context *c = ctx_of(p);
	if (ifd == nullptr || c == nullptr) {
		log(LOG_CRIT, "%s %d can't find pic context for ifd(%s)'s pic. \n", fn, __LINE__,
		    ifd != nullptr ? ifd->ifd_name : "");
		if (output != nullptr)
			*static_cast<void **>(output) = nullptr;
		return ENOENT;
	}
	struct ifd_t *rc = if_pfe_get_root_ctlr(ifd);
	if (rc == nullptr) {
		log(LOG_CRIT, "%s %d can't find root ifd for ifd(%s). \n", fn, __LINE__, ifd->ifd_name);
		return ENOENT;
	}
	const int idx = c->root_count == 1 ? 0 : (root_port(rc) & 0xFF);
	if (idx >= c->root_count) {
		log(LOG_CRIT, "%s %d: invalid root ifd index=%d. ifd=%s root=%s\n", fn, __LINE__, idx, ifd->ifd_name,
		    rc->ifd_name);
		return EINVAL;
	}
	struct pic_root_ifd *r = &c->roots[idx];
	auto not_found = [&] {
		log(LOG_CRIT, "%s %d: op=%d ifd(%s(%d)) root ifd not found.\n", fn, __LINE__, op, ifd->ifd_name,
		    (int)ifd->ifd_index);
		return ENOENT;
	};
	const bool in_use = r->index != PIC_ROOT_FREE;
	switch (op) {
	case ADD_ROOTIFD:
		if (in_use) {
			if (r->refcount < 0xFF)
				r->refcount++;
			return 0;
		}
		PIC_TRACE("%s ifd=%s ADD_ROOTIFD idx=%d, root_ifd %d,ref count %d\n", fn, ifd->ifd_name, idx, idx, 1);
		if (c->flags & PIC_CTX_ROOT_STRINGS) {
			pic_pfe_kpic_deinit_root_ifd(r);
			if (pic_pfe_kpic_init_root_ifd(p, r) == ENOMEM)
				return ENOMEM;
		}
		r->index = (uint8_t)idx;
		r->resv_used = r->chan_used = r->ifd_used = 0;
		r->refcount = 1;
		return 0;
	case DEL_ROOTIFD:
		if (!in_use) {
			if (c->root_count == 1) {
				PIC_TRACE("%s %d: %s op=%d NO-op\n", fn, __LINE__, ifd->ifd_name, op);
				return 0;
			}
			return not_found();
		}
		r->refcount--;
		PIC_TRACE("%s %s DEL_ROOTIFD idx=%d, root_ifd %d,ref count %d\n", fn, ifd->ifd_name, idx, (int)r->index,
		    (int)r->refcount);
		if (r->refcount == 0) {
			if (c->flags & PIC_CTX_ROOT_STRINGS) {
				if (c->flags & PIC_CTX_PIC_CHANSTR)
					(void)pic_pfe_kpic_clear_root_ifd_chan(p, r);
				pic_pfe_kpic_deinit_root_ifd(r);
			}
			r->index = PIC_ROOT_FREE;
			r->resv_used = r->chan_used = r->ifd_used = 0;
		}
		return 0;
	case GET_CHANSTR:
	case GET_IFDSTR:
	case SET_CHAN_USED:
	case SET_IFD_USED:
	case GET_CHAN_USED:
	case GET_IFD_USED:
		if (!in_use)
			return not_found();
		if (op <= GET_IFDSTR) {
			if (output == nullptr)
				return EINVAL;
			*static_cast<uint8_t **>(output) = op == GET_CHANSTR ? r->chanstr : r->ifdstr;
		} else if (op <= SET_IFD_USED) {
			if (input == nullptr)
				return EINVAL;
			(op == SET_CHAN_USED ? r->chan_used : r->ifd_used) = *static_cast<const int32_t *>(input);
		} else {
			if (output == nullptr)
				return EINVAL;
			*static_cast<int32_t *>(output) = op == GET_CHAN_USED ? r->chan_used : r->ifd_used;
		}
		return 0;
	default:
		log(LOG_ERR, "%s invalid operation(%d) on %s\n", fn, op, ifd->ifd_name);
		return EINVAL;
	}
}

int pic_pfe_kpic_alloc_failed(struct pic *p, struct ifd_t *ifd, int op, int used, int limit)
{
	if (p == nullptr || ifd == nullptr)
		return EINVAL;
	if (used < limit) {
		log(LOG_CRIT, "%s: alloc failed. op=%d ifd %s used=%d\n", "pic_pfe_kpic_alloc_failed", op, ifd->ifd_name,
		    used);
		return ENOMEM;
	}
	log(LOG_CRIT, "%s: op=%d free channel unavailable. ifd %s\n", "pic_pfe_kpic_alloc_failed", op, ifd->ifd_name);
	return ENOSPC;
}

int pic_pfe_kpic_channels_reserved(const struct pic *p)
{
	const uint16_t t = p != nullptr ? p->pic_type_id : 0;
	if (t >= 707 && t <= 710)
		return 12;
	if (t == 711 || t == 712)
		return 4;
	if (t == 718 || t == 719 || t == 759)
		return 48;
	return 0;
}

int pic_pfe_kpic_channels_unreserved_used(struct pic *p, struct pic_root_ifd *root)
{
	struct pic_context *c = ctx_of(p);
	if (c == nullptr)
		return -1;
	if (c->flags & PIC_CTX_PIC_CHANSTR) {
		if (c->chanstr == nullptr)
			return -1;
		const int resv = pic_pfe_kpic_channels_reserved(p);
		int clear = 0;
		for (int i = 0; i < resv && i < max_channels(p); i++)
			if (!bit_set(c->chanstr, i))
				clear++;
		return c->chan_used - (resv - clear);
	}
	if (root == nullptr)
		return -1;
	return root->chan_used - root->resv_used;
}

namespace {

constexpr uint32_t ZO2_BUF = 512;
constexpr int ZO2_MAX_CHANS = 4096;
constexpr int ZO2_PIC_CHANS = 4071;

void free_zo2_tunnel(struct pic_zo2_tunnel *t)
{
	if (t == nullptr)
		return;
	if (t->bitmap != nullptr)
		free(t->bitmap, M_PIC);
	free(t, M_PIC);
}

struct pic_zo2_tunnel *zo2_tunnel_of(const struct pic *p)
{
	return p != nullptr && pic_pfe_get_vectors(p->pic_type_id) == &pic_vector_zo2
	    ? static_cast<struct pic_zo2_tunnel *>(p->pic_context)
	    : nullptr;
}

} // namespace

int pic_pfe_kpic_add_zo2(const struct pic_req *req)
{
	auto *buf = static_cast<uint8_t *>(malloc(ZO2_BUF, M_PIC, M_NOWAIT | M_ZERO));
	if (buf == nullptr)
		return ENOMEM;
	struct pic_zo2_tunnel *t = nullptr;
	if (req->mode == 1 || req->mode == 2) {
		t = static_cast<struct pic_zo2_tunnel *>(malloc(sizeof(*t), M_PIC, M_NOWAIT | M_ZERO));
		if (t != nullptr) {
			t->first = req->mode == 1 ? 25 : 4096;
			t->last = 8191;
			t->count = t->last - t->first + 1;
			t->bitmap = static_cast<uint8_t *>(malloc(str_bytes(t->count), M_PIC, M_NOWAIT | M_ZERO));
		}
		if (t == nullptr || t->bitmap == nullptr) {
			free_zo2_tunnel(t);
			free(buf, M_PIC);
			return ENOMEM;
		}
	}
	struct pic *p = nullptr;
	if (int e = pic_pfe_add(req, &p)) {
		free_zo2_tunnel(t);
		free(buf, M_PIC);
		return e;
	}
	for (int i = 0; i <= 24; i++)
		set_bit(buf, i);
	p->pic_family_buf = buf;
	p->pic_context = t;
	p->pic_config = pic_pfe_kpic_config_zo2;
	return 0;
}

const struct pic_vector pic_vector_cxge = { pic_pfe_add_cxge, pic_pfe_ifd_op_cxge, nullptr, nullptr, nullptr };
const struct pic_vector pic_vector_hge = { pic_pfe_add_generic, pic_pfe_kpic_ifd_op_hge, nullptr, nullptr, nullptr };

int pic_pfe_add_cxge(const struct pic_req *req)
{
	auto *buf = static_cast<uint8_t *>(malloc(ZO2_BUF, M_PIC, M_NOWAIT | M_ZERO));
	if (buf == nullptr)
		return ENOMEM;
	struct pic *p = nullptr;
	if (int e = pic_pfe_add(req, &p)) {
		free(buf, M_PIC);
		return e;
	}
	for (int i = 0; i <= 29; i++)
		set_bit(buf, i);
	set_bit(buf, 4095);
	p->pic_family_buf = buf;
	p->pic_config = pic_pfe_config_cxge;
	return 0;
}

// The zo2 delete without a tunnel record.
int pic_pfe_config_cxge(int op, struct pic *p, const struct pic_req *req) { return pic_pfe_kpic_config_zo2(op, p, req); }

int pic_pfe_ifd_op_cxge(struct ifd_t *, int, void *, void *) { return 0; }

int pic_pfe_kpic_ifd_op_hge(struct ifd_t *ifd, int op, void *, void *)
{
	struct if_pfe_ifc *c = if_pfe_ifc_of(ifd);
	struct hge_bufs {
		uint8_t *a, *b;
	};
	switch (op) {
	case ALLOC_IFC: {
		if (c == nullptr)
			return EINVAL;
		auto *h = static_cast<hge_bufs *>(malloc(sizeof(hge_bufs), M_DEVBUF, M_NOWAIT | M_ZERO));
		if (h != nullptr) {
			h->a = static_cast<uint8_t *>(malloc(129, M_DEVBUF, M_NOWAIT | M_ZERO));
			h->b = static_cast<uint8_t *>(malloc(97, M_DEVBUF, M_NOWAIT | M_ZERO));
		}
		if (h == nullptr || h->a == nullptr || h->b == nullptr) {
			if (h != nullptr) {
				if (h->a != nullptr)
					free(h->a, M_DEVBUF);
				if (h->b != nullptr)
					free(h->b, M_DEVBUF);
				free(h, M_DEVBUF);
			}
			return ENOMEM;
		}
		c->sched = h;
		return 0;
	}
	case FREE_IFC:
		if (c != nullptr && c->sched != nullptr) {
			auto *h = static_cast<hge_bufs *>(c->sched);
			free(h->a, M_DEVBUF);
			free(h->b, M_DEVBUF);
			free(h, M_DEVBUF);
			c->sched = nullptr;
		}
		return 0;
	default:
		log(LOG_ERR, "%s invalid operation(%d) on %s\n", "pic_pfe_kpic_ifd_op_hge", op,
		    ifd != nullptr ? ifd->ifd_name : "");
		return EINVAL;
	}
}

int pic_pfe_kpic_config_zo2(int op, struct pic *p, const struct pic_req *req)
{
	if (p == nullptr)
		return ENOENT;
	if (op == 2) {
		(void)pic_pfe_config_generic(op, p, req);
		return 0;
	}
	if (op != 3)
		return 0;
	if (p->pic_ifd_count != 0)
		return 66;
	free_zo2_tunnel(zo2_tunnel_of(p));
	p->pic_context = nullptr;
	if (p->pic_family_buf != nullptr)
		free(p->pic_family_buf, M_PIC);
	p->pic_family_buf = nullptr;
	(void)pic_pfe_config_generic(op, p, req);
	return 0;
}

int pic_pfe_kpic_ifd_op_zo2(struct ifd_t *, int, void *, void *) { return 0; }

int pic_pfe_kpic_ifl_op_zo2(struct ifd_t *ifd, int op, void *, void *)
{
	if (op != IOCTL_CHAN_ADD || ifd == nullptr)
		return 0;
	// Only the map the device has is scanned, at most its first 4096 channels.
	const struct if_pfe_ifc *c = if_pfe_ifc_of(ifd);
	if (c != nullptr && c->bitmap != nullptr) {
		const int n = c->size < ZO2_MAX_CHANS ? c->size : ZO2_MAX_CHANS;
		if (first_clear(c->bitmap, 0, n) >= 0)
			return 0;
	}
	const struct pic *p = pic_pfe_ifd_pic(ifd);
	const int used = p != nullptr ? p->pic_chan_count : 0;
	if (used < ZO2_PIC_CHANS)
		return 0;
	log(LOG_CRIT, "%s PIC limit of %d vlans exceeded ch: %d", ifd->ifd_name, ZO2_MAX_CHANS, used);
	return ENOSPC;
}

int pic_pfe_kpic_tunnel_channel_op(uint16_t fpc, uint16_t pic, uint16_t gen, int op, uint16_t *chan)
{
	const char *fn = "zo2_tunnel_channel_op";
	struct pic *p = pic_find(fpc, pic);
	if (p == nullptr || p->generation != gen)
		return 0;   // the card was replaced
	if (p->pic_mode != 1 && p->pic_mode != 2)
		return EINVAL;
	struct pic_zo2_tunnel *t = zo2_tunnel_of(p);
	if (t == nullptr) {
		log(LOG_ERR, "%s: NULL zo2 context for pic %u/%u\n", fn, (unsigned)fpc, (unsigned)pic);
		return EINVAL;
	}
	if (chan == nullptr)
		return EINVAL;
	const bool rep = if_platform()->is_rep != 0;
	if ((op == TUN_CHAN_FREE || rep) && (*chan < t->first || *chan > t->last)) {
		log(LOG_ERR, "%s: Invalid chan num %u for pic %u/%u, valid range %u to %u\n", fn, (unsigned)*chan,
		    (unsigned)fpc, (unsigned)pic, (unsigned)t->first, (unsigned)t->last);
		return EINVAL;
	}
	switch (op) {
	case TUN_CHAN_ALLOC: {
		if (rep) {
			const int bit = *chan - t->first;
			if (bit_set(t->bitmap, bit)) {
				log(LOG_ERR, "%s: chan %u already allocated for pic %u/%u\n", fn, (unsigned)*chan, (unsigned)fpc,
				    (unsigned)pic);
				return EEXIST;
			}
			set_bit(t->bitmap, bit);
			return 0;
		}
		const int bit = first_clear(t->bitmap, 0, t->count);
		if (bit < 0)
			return ENOSPC;
		set_bit(t->bitmap, bit);
		*chan = (uint16_t)(bit + t->first);
		return 0;
	}
	case TUN_CHAN_FREE: {
		const int bit = *chan - t->first;
		if (!bit_set(t->bitmap, bit))
			return ENOENT;
		clear_bit(t->bitmap, bit);
		return 0;
	}
	default:
		return PIC_OP_NOT_HANDLED;
	}
}
