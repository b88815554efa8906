// Channelised SONET and DS3 cards: the k2pic family and the zomcc card.
// Their channel contexts are one block (header, roots, card-wide string);
// paths take the low reserved channels at fixed places of their OC12
// slice, sub-rate channels the numbers above them, and on OC48-class cards
// at most six STS-1s of a slice carry sub-rate channels. The k2pic
// operations hand out and take back 1-based numbers, zomcc 0-based ones.
#include "sys/net/if/if.h"
#include "sys/net/if/if_pic.h"
#include "sys/netpfe/ifdl/if_pfe_attrib.h"
#include "sys/netpfe/ifmedia/if_pfe_chan.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/pic/pic_pfe.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

MALLOC_DECLARE(M_PIC);

extern int pic_pfe_trace_enabled;

namespace {

// The do/while wrapper makes the macro one statement, so it can stand as the body of an unbraced
// if or else, as several callers below use it. While tracing is off the arguments are not
// evaluated, so they must not carry side effects.
#define K2_TRACE(...)                                \
	do {                                         \
		if (pic_pfe_trace_enabled)           \
			log(LOG_INFO, __VA_ARGS__);  \
	} while (0)

constexpr uint32_t GENERIC_GLOBAL_CHAN = 0x10;   // generic attribute flag
constexpr int MAX_CHAN_STS1 = 6;                 // channelised STS-1s of one OC12 slice
constexpr uint16_t PT_PATH = 41, PT_PATH3 = 42, PT_T1 = 43, PT_SUB = 44, PT_E1 = 45;

// Channel n lives in byte n / 8, lowest bit first: channel 10 is byte 1, mask 0x04. These helpers
// do no range check, so callers compare n with the string's length first.
bool bit_set(const uint8_t *s, int n) { return (s[n / 8] & (1u << (n % 8))) != 0; }
void set_bit(uint8_t *s, int n) { s[n / 8] |= (uint8_t)(1u << (n % 8)); }
void clear_bit(uint8_t *s, int n) { s[n / 8] &= (uint8_t)~(1u << (n % 8)); }
// Rounds up to whole bytes: 8 channels need 1 byte, 9 need 2.
uint32_t str_bytes(int max) { return (uint32_t)(max + 7) / 8; }

// Searches upward from a to b with both ends included and returns the lowest clear bit. An empty
// range, such as a above b, gives -1 just as a full one does. A negative a is taken as 0; b must
// lie inside the string.
int first_free(const uint8_t *s, int a, int b)
{
	for (int i = a < 0 ? 0 : a; i <= b; i++)
		if (!bit_set(s, i))
			return i;
	return -1;
}

// These card types are the ones whose context is a pic_oc_context, so this test guards uses of
// oc_of().
bool is_oc(uint16_t t) { return t == 718 || t == 719 || t == 759; }
bool on_replica() { return if_platform()->is_rep != 0; }

// What the SONET rules read of a device.
struct geom {
	// First and last STS-1, counted from 1 with both ends included, and the span between them: 13
	// to 24 gives n = 12. An n of 0 means e is one below s.
	int s, e, n;
	uint16_t t;
};

geom geom_of(const struct ifd_t *ifd)
{
	// A device without a forwarding part keeps s = e = 0, which line by line below works out to n
	// = 1, the same span as a single STS-1.
	geom g = { 0, 0, 1, ifd->ifd_media.ifm_porttype };
	if (ifd->ifd_pfe != nullptr) {
		g.s = ifd->ifd_pfe->media_cfg.w54;
		g.e = ifd->ifd_pfe->media_cfg.w56;
	}
	g.n = g.e - g.s + 1;
	return g;
}

bool channelised(const struct ifd_t *ifd)
{
	return ifd->ifd_pfe != nullptr && (ifd->ifd_pfe->media_cfg.b52 & 1) != 0;
}

// Sub-channels count from 1. A result of 0 means none is known, and callers that subtract 1 must
// cope with -1.
uint8_t subchan(const struct ifd_t *ifd) { return ifd->ifd_pfe != nullptr ? ifd->ifd_pfe->sonet_subchan : 0; }

// The STS-1 slot map counts sub-rate channels of these spans.
bool mapped_span(const geom &g)
{
	return (g.n == 1 && g.t != PT_PATH) || (g.n == 3 && (g.t == PT_T1 || g.t == PT_SUB || g.t == PT_E1)) ||
	    g.n == 0;
}

// One block: the header of the given size, n roots, then (n > 1) the
// card-wide string.
struct pic_context *block_alloc(struct pic *p, int n, size_t header, const char *fn)
{
	const int m = if_pfe_max_channels(p);
	const size_t roots = sizeof(struct pic_root_ifd) * (size_t)n;
	// With a single root no card-wide string exists and chanstr stays null. k2pic_create() sets
	// PIC_CTX_PIC_CHANSTR by the same n > 1 test, and the two must agree or chan_strings() would
	// look for a string that was not laid out.
	const size_t str = n > 1 ? str_bytes(m) : 0;
	auto *b = static_cast<uint8_t *>(malloc(header + roots + str, M_PIC, M_NOWAIT | M_ZERO));
	if (b == nullptr) {
		log(LOG_CRIT, "%s %d: failed to add pic_context_root_ifd\n", fn, __LINE__);
		return nullptr;
	}
	auto *c = reinterpret_cast<struct pic_context *>(b);
	c->roots = reinterpret_cast<struct pic_root_ifd *>(b + header);
	c->root_count = n;
	// find() decides whether a root is in use by comparing its index with PIC_ROOT_FREE, so the
	// roots are marked before anyone can see the context.
	for (int i = 0; i < n; i++)
		c->roots[i].index = PIC_ROOT_FREE;
	if (str != 0)
		c->chanstr = b + header + roots;
	return c;
}

// Releases what hangs off the context, then the context. The roots are cleaned up first because
// they lie inside the block being freed. The card-wide string lies there too and gets no free of
// its own, while grpstr is a separate allocation. Null is accepted, which lets a failed creation
// use the ordinary removal path.
void block_free(struct pic_context *c)
{
	if (c == nullptr)
		return;
	for (int i = 0; i < c->root_count; i++)
		pic_pfe_kpic_deinit_root_ifd(&c->roots[i]);
	if (c->grpstr != nullptr)
		free(c->grpstr, M_PIC);
	free(c, M_PIC);
}

// The string a channel is taken from, and the root's mirror of it.
int chan_strings(struct pic_context *c, struct pic_root_ifd *r, struct ifd_t *ifd, int op, const char *fn,
    uint8_t **str, uint8_t **mirror)
{
	*mirror = nullptr;
	// On a card with several roots the card-wide string decides what is free, so two ports cannot
	// be given the same number. The root's string only repeats the bits its own devices hold.
	// Without the flag the root's string decides alone and the mirror stays null, which callers
	// read as "no card-wide count either".
	if (c->flags & PIC_CTX_PIC_CHANSTR) {
		if (r->chanstr == nullptr) {
			log(LOG_CRIT, "%s ifd=%s root_ifd has no chanstr\n", fn, ifd->ifd_name);
			return EINVAL;
		}
		*str = c->chanstr;
		*mirror = r->chanstr;
	} else {
		*str = r->chanstr;
	}
	if (*str == nullptr) {
		log(LOG_CRIT, "%s: op=%d can't find chanstr of ifd %s\n", fn, op, ifd->ifd_name);
		return ENOENT;
	}
	return 0;
}

// Marks a channel that the caller has already found free and in range. The card's chan_used moves
// only when there is a mirror, the root's moves in both cases, and resv_used counts channels below
// resv: with resv 12, channel 5 raises it and channel 12 does not.
void take_bit(struct pic_context *c, struct pic_root_ifd *r, uint8_t *str, uint8_t *mirror, int ch, int resv)
{
	set_bit(str, ch);
	if (mirror != nullptr) {
		set_bit(mirror, ch);
		c->chan_used++;
	}
	r->chan_used++;
	if (ch < resv)
		r->resv_used++;
}

// Lowers a counter but stops at 0, so an unmatched release is logged instead of driving the count
// negative. The message must take exactly two strings, the function name and the device name.
void drop(int32_t *v, const char *msg, const char *fn, const struct ifd_t *ifd)
{
	if (*v <= 0)
		log(LOG_CRIT, msg, fn, ifd->ifd_name);
	else
		(*v)--;
}

// Borrowed pointers filled in by find(); nothing here is owned or freed through it.
struct target {
	struct pic *pic;
	struct pic_context *ctx;
	struct pic_root_ifd *root;
};

// Steps shared by every operation: the card's context (22 without), then
// the device's root in use (2 without).
int find(struct ifd_t *ifd, void *inout, const char *fn, int op, target *t, bool need_root = true)
{
	if (ifd == nullptr) {
		log(LOG_CRIT, "%s invalid arg ifd\n", fn);
		return EINVAL;
	}
	t->pic = pic_pfe_ifd_pic(ifd);
	t->ctx = pic_pfe_context_of(t->pic);
	if (t->ctx == nullptr) {
		log(LOG_CRIT, "%s can't find pic context for ifd(%s)'s pic.\n", fn, ifd->ifd_name);
		if (inout != nullptr)
			*static_cast<int32_t *>(inout) = -1;
		return EINVAL;
	}
	// With need_root false the root may come back null or as a free slot, and the caller has to
	// test it before use.
	t->root = pic_pfe_kpic_get_root_ifd(t->pic, ifd);
	if (need_root && (t->root == nullptr || t->root->index == PIC_ROOT_FREE)) {
		log(LOG_CRIT, "%s: op=%d can't find root_ifd for ifd(%s)'s pic.\n", fn, op, ifd->ifd_name);
		return ENOENT;
	}
	return 0;
}

// A device's channel map of the card's channel count, bits bits long.
int ifc_map_alloc(struct ifd_t *ifd, int m, int bits)
{
	struct if_pfe_ifc *c = if_pfe_ifc_of(ifd);
	if (c == nullptr)
		return EINVAL;
	c->bitmap = static_cast<uint8_t *>(malloc(str_bytes(m), M_DEVBUF, M_NOWAIT | M_ZERO));
	if (c->bitmap == nullptr)
		return ENOMEM;
	c->size = (uint16_t)bits;
	return 0;
}

// Clears the pointer and size after the free, so a second call finds nothing to do.
void ifc_map_free(struct ifd_t *ifd)
{
	struct if_pfe_ifc *c = if_pfe_ifc_of(ifd);
	if (c != nullptr && c->bitmap != nullptr) {
		free(c->bitmap, M_DEVBUF);
		c->bitmap = nullptr;
		c->size = 0;
	}
}

// Valid only for a context allocated with the larger pic_oc_context header. On a plain context the
// counts would overlap the roots that follow the header, which is why callers check the card type
// first.
struct pic_oc_context *oc_of(struct pic_context *c) { return reinterpret_cast<struct pic_oc_context *>(c); }

} // namespace

// The first reserved channel of the device's OC12 slice.
int pic_pfe_kpic_channels_reserved_offset(struct pic *p, struct ifd_t *ifd)
{
	struct pic_context *c = pic_pfe_context_of(p);
	if (c == nullptr || ifd == nullptr)
		return 0;
	const geom g = geom_of(ifd);
	switch (p->pic_type_id) {
	case 718:
		// Single STS-1s are spread over the four slices in turn, while wider spans lie in
		// consecutive blocks of twelve. STS-1 number 6 gives 12 * (5 % 4) = 12, and the span 13 to
		// 24 gives 12 * (12 / 12) = 12, so both fall in the second slice.
		return g.s == g.e ? 12 * ((g.s - 1) % 4) : 12 * ((g.s - 1) / 12);
	case 719:
	case 759: {
		// On these cards the slice is the physical port, so port 2 starts at channel 24. A device
		// with no root controller above it is taken as its own.
		const int port = pic_pfe_root_port(if_pfe_get_root_ctlr(ifd) ? if_pfe_get_root_ctlr(ifd) : ifd);
		if (port < c->root_count)
			return 12 * port;
		log(LOG_CRIT, "%s: Invalid port=%d on pic=%d ifd=%s\n", "pic_pfe_kpic_channels_reserved_offset", port,
		    (int)p->pic_num, ifd->ifd_name);
		// An offset for such a port is not settled; the slot keeps the
		// first slice's.
		return 0;
	}
	// Other cards have one slice, which starts at channel 0.
	default:
		return 0;
	}
}

// Keeps two linked counts: chan_per_sts1[k], the sub-rate channels on STS-1 slot k, and
// sts1_per_oc12[o], the slots of slice o whose count is not 0. Op 3 adds a channel and any other
// op removes one. It returns 0 or -1 and not an errno, so callers translate the failure.
int pic_pfe_k2pic_updt_4xcoc12_coc48_chsts(struct pic_context *c, struct ifd_t *ifd, int op)
{
	const char *fn = "pic_pfe_k2pic_updt_4xcoc12_coc48_chsts";
	if (ifd == nullptr) {
		log(LOG_CRIT, "%s NULL IFD\n", fn);
		return -1;
	}
	struct pic *p = pic_pfe_ifd_pic(ifd);
	if (p == nullptr || c == nullptr) {
		log(LOG_CRIT, "%s can't find pic context for ifd(%s)'s pic.\n", fn, ifd->ifd_name);
		return -1;
	}
	const uint16_t type = p->pic_type_id;
	// Has to come before oc_of() below, since other cards have no room for these counts in their
	// context.
	if (!is_oc(type))
		return -1;
	const geom g = geom_of(ifd);
	int o, i, j;
	if (type == 718) {
		// For a single STS-1, o is the slice and i and j place it within the slice. Number 23
		// gives 22 % 4 = 2, (22 / 4) % 4 = 1 and 22 / 16 = 1, so k becomes 24 + 3 + 1 = 28.
		o = g.s == g.e ? (g.s - 1) % 4 : (g.s - 1) / 12;
		i = ((g.s - 1) / 4) % 4;
		j = (g.s - 1) / 16;
	} else {
		// Here the STS-1 number counts within the port, so the port supplies the slice. Number 7
		// on port 1 gives i = 6 % 4 = 2 and j = 6 / 4 = 1, hence k = 12 + 6 + 1 = 19.
		o = pic_pfe_root_port(if_pfe_get_root_ctlr(ifd) ? if_pfe_get_root_ctlr(ifd) : ifd);
		i = (g.s - 1) % 4;
		j = (g.s - 1) / 4;
	}
	int k;
	if (g.s == g.e) {
		k = 12 * o + 3 * i + j;
	} else {
		const char *slice = "pic_pfe_k2pic_4xcoc12_coc48_get_oc_slice";
		// A wider span does not say which of its STS-1s a channel rides on, so that is worked out
		// from the sub-channel number: 28 to an STS-1 for PT_T1, 21 for PT_E1. Sub-channel 30 of
		// type PT_T1 has ch = 29, and 29 / 28 = 1 picks the second STS-1 of the span.
		int ch = 0, d = 28;
		if (g.t == PT_T1 || g.t == PT_E1) {
			ch = subchan(ifd) - 1;
			d = g.t == PT_T1 ? 28 : 21;
		} else if (g.t == PT_SUB) {
			// A PT_SUB device takes its place from its parent, whose sub-channel number and port
			// type decide the slot. Without a parent there is no way to tell, and the request
			// fails.
			if (ifd->ifd_parent == nullptr) {
				log(LOG_ERR, "%s: %s ifd porttype-%d NULL parent IFD\n", slice, ifd->ifd_name, (int)g.t);
				log(LOG_ERR, "%s Unable to get oc_slice from ifd\n", ifd->ifd_name);
				return -1;
			}
			ch = subchan(ifd->ifd_parent) - 1;
			d = ifd->ifd_parent->ifd_media.ifm_porttype == PT_E1 ? 21 : 28;
		} else {
			log(LOG_ERR, "%s %s Invalid port type %d\n", slice, ifd->ifd_name, (int)g.t);
			log(LOG_ERR, "%s Unable to get oc_slice from ifd\n", ifd->ifd_name);
			return -1;
		}
		// An unknown sub-channel leaves ch at -1, and since C++ division truncates toward zero, -1
		// / 28 is 0 and the channel counts on the first STS-1 of the span.
		k = 12 * o + ((g.s - 1) % 12) + ch / d;
	}
	// Both values index arrays just below. A device with no span set can reach this point with a
	// negative o or k, because s - 1 is then -1.
	if (o < 0 || o > 3 || k < 0 || k >= 48) {
		log(LOG_ERR, "%s Unable to get oc_slice from ifd\n", ifd->ifd_name);
		return -1;
	}
	struct pic_oc_context *oc = oc_of(c);
	K2_TRACE("%s: %s start_sts-%d end_sts-%d oc-slice-%difd_porttype-%d num_chan_sts1-%d\n", fn, ifd->ifd_name, g.s,
	    g.e, k, (int)g.t, (int)oc->sts1_per_oc12[o]);
	if (op == 3) {
		// Another channel on an STS-1 that already carries some costs no new slot, so the limit is
		// not consulted. With six slots in use in a slice, a further channel on one of them is
		// accepted while the first channel on a seventh is refused.
		if (oc->chan_per_sts1[k] != 0) {
			oc->chan_per_sts1[k]++;
			return 0;
		}
		if (oc->sts1_per_oc12[o] >= MAX_CHAN_STS1)
			return -1;
		oc->sts1_per_oc12[o]++;
		oc->chan_per_sts1[k] = 1;
		return 0;
	}
	// Checked before the decrement so that an unmatched release cannot take the count below zero.
	if (oc->chan_per_sts1[k] == 0) {
		log(LOG_CRIT, "%s: %s num_channels_in_sts1 already zero\n", fn, ifd->ifd_name);
		return -1;
	}
	// Only the last channel to leave gives the STS-1 back to the slice's allowance.
	if (--oc->chan_per_sts1[k] == 0) {
		if (oc->sts1_per_oc12[o] == 0) {
			log(LOG_CRIT, "%s: %s num_channelized_sts1_in_oc12 alreadyzero\n", fn, ifd->ifd_name);
			return -1;
		}
		oc->sts1_per_oc12[o]--;
	}
	return 0;
}

struct pic_context *pic_pfe_kpic_context_alloc(struct pic *p, int n)
{
	return block_alloc(p, n, sizeof(struct pic_context), "pic_pfe_kpic_context_alloc");
}

// The larger header makes room for the slot-map counts. Zeroed memory means that no STS-1 is
// channelised yet.
struct pic_context *pic_pfe_k2pic_coc48_4xcoc12_context_alloc(struct pic *p, int n)
{
	return block_alloc(p, n, sizeof(struct pic_oc_context), "pic_pfe_k2pic_coc48_4xcoc12_context_alloc");
}

namespace {

// The k2pic adds: the record, the card's attribute, then its context.
int k2pic_create(const struct pic_req *req, int n, struct pic_context *(*make)(struct pic *, int),
    int (*config)(int, struct pic *, const struct pic_req *), const char *fn)
{
	struct pic *p = nullptr;
	int error = pic_pfe_add(req, &p);
	if (error != 0 || p == nullptr) {
		log(LOG_CRIT, "%s fail to add pic fpc slot %d pic slot %d\n", fn, (int)req->fpc_slot, (int)req->pic_slot);
		return error != 0 ? error : ENOMEM;
	}
	struct attrib_value v = {};
	struct pic_context *c = nullptr;
	// The length test protects the four-byte copy of the flag word further down.
	if (attrib_pic_get(p->pic_type_id, ATTRIB_PIC_GENERIC, &v) != 0 || v.bytes == nullptr || v.len < 4) {
		log(LOG_CRIT, "%s failed to get pic attrib fpc %d pic %d\n", fn, (int)p->fpc, (int)p->pic_num);
		error = ENOENT;
	} else if (if_pfe_max_channels(p) <= 0) {
		log(LOG_CRIT, "%s fpc %d pic %d has invalid max_channels=%d\n", fn, (int)p->fpc, (int)p->pic_num,
		    if_pfe_max_channels(p));
		error = ENOENT;
	} else if ((c = make(p, n)) == nullptr) {
		log(LOG_CRIT, "%s fail to alloc pic context fpc slot %d pic slot %d\n", fn, (int)p->fpc, (int)p->pic_num);
		error = ENOMEM;
	}
	if (error != 0) {
		// Op 3 removes the record that pic_pfe_add() made. No context is attached at this point.
		// The caller gets the removal's own error if that fails and ENOMEM otherwise, whichever
		// check above failed; the log tells them apart.
		const int e = config(3, p, req);
		return e != 0 ? e : ENOMEM;
	}
	uint32_t w;
	// Copied rather than read through a cast pointer, since the attribute is a plain byte buffer
	// with no promised alignment.
	memcpy(&w, v.bytes, sizeof(w));
	// Exactly one of the global and path flags is set, and choose() branches on the path flag for
	// the ct3 and coc12 members.
	c->flags = ((w & GENERIC_GLOBAL_CHAN) ? PIC_CTX_GLOBAL_CHAN : PIC_CTX_PATH_CHAN) | PIC_CTX_ROOT_STRINGS |
	    (n > 1 ? PIC_CTX_PIC_CHANSTR : 0);
	p->pic_context = c;
	p->pic_config = config;
	K2_TRACE("%s pic=%d/%d add context=%p\n", fn, (int)p->fpc, (int)p->pic_num, (void *)c);
	return 0;
}

// Op 3 removes the card and the other ops go straight to the generic handler. Removal is refused
// with 66 while devices remain, because they still use the roots in the context. The context is
// freed and its pointer cleared before the generic step, so that step cannot meet a stale pointer.
int k2pic_config(int op, struct pic *p, const struct pic_req *req)
{
	if (p == nullptr)
		return ENOENT;
	if (op != 3)
		return pic_pfe_config_generic(op, p, req);
	if (p->pic_ifd_count != 0)
		return 66;
	block_free(pic_pfe_context_of(p));
	p->pic_context = nullptr;
	return pic_pfe_config_generic(op, p, req);
}

} // namespace

int pic_pfe_kpic_config_k2pic(int op, struct pic *p, const struct pic_req *req) { return k2pic_config(op, p, req); }

int pic_pfe_k2pic_coc48_4xcoc12_config(int op, struct pic *p, const struct pic_req *req)
{
	return k2pic_config(op, p, req);
}

int pic_pfe_kpic_context_create(const struct pic_req *req, int n)
{
	return k2pic_create(req, n, pic_pfe_kpic_context_alloc, pic_pfe_kpic_config_k2pic, "pic_pfe_kpic_context_create");
}

int pic_pfe_k2pic_coc48_4xcoc12_context_create(const struct pic_req *req, int n)
{
	return k2pic_create(req, n, pic_pfe_k2pic_coc48_4xcoc12_context_alloc, pic_pfe_k2pic_coc48_4xcoc12_config,
	    "pic_pfe_k2pic_coc48_4xcoc12_context_create");
}

int pic_pfe_kpic_add_che1t1(const struct pic_req *req) { return pic_pfe_kpic_context_create(req, 10); }
int pic_pfe_kpic_add_ct3(const struct pic_req *req) { return pic_pfe_kpic_context_create(req, 4); }
int pic_pfe_kpic_add_coc3(const struct pic_req *req) { return pic_pfe_kpic_context_create(req, 4); }
// The only card here with a single root: it gets no card-wide string, its channels come from the
// root's own string, and the context's chan_used does not move.
int pic_pfe_kpic_add_coc12(const struct pic_req *req) { return pic_pfe_kpic_context_create(req, 1); }
// These two cards need the context with slot-map counts, as the shared channel code updates them
// for sub-rate channels.
int pic_pfe_kpic_add_coc48(const struct pic_req *req) { return pic_pfe_k2pic_coc48_4xcoc12_context_create(req, 4); }
int pic_pfe_kpic_add_4xcoc12(const struct pic_req *req) { return pic_pfe_k2pic_coc48_4xcoc12_context_create(req, 4); }

// Calling this again keeps the scheduler context already held, including its channel count. ENOMEM
// also covers a device that has no ifc.
int if_pfe_add_scheduler_k2pic(struct ifd_t *ifd)
{
	struct if_pfe_ifc *c = if_pfe_ifc_of(ifd);
	if (c == nullptr)
		return ENOMEM;
	if (c->sched == nullptr)
		c->sched = malloc(sizeof(struct if_pfe_sched_ctx), M_DEVBUF, M_NOWAIT | M_ZERO);
	return c->sched != nullptr ? 0 : ENOMEM;
}

// Returns 0 even when there was nothing to free, so teardown can call it unconditionally.
int if_pfe_del_scheduler_k2pic(struct ifd_t *ifd)
{
	struct if_pfe_ifc *c = if_pfe_ifc_of(ifd);
	if (c != nullptr && c->sched != nullptr) {
		free(c->sched, M_DEVBUF);
		c->sched = nullptr;
	}
	return 0;
}

// The operations every k2pic card shares (all but 3-5).
int pic_pfe_kpic_ifd_op_k2pic(struct ifd_t *ifd, int op, void *input, void *inout)
{
	const char *fn = "pic_pfe_kpic_ifd_op_k2pic";
	target t = {};
	// The root is optional here because the map and scheduler operations work without one. The
	// index operations check for it themselves just below.
	if (int e = find(ifd, inout, fn, op, &t, false))
		return e;
	auto *io = static_cast<int32_t *>(inout);
	const int m = if_pfe_max_channels(t.pic);
	// Index operations need a root in use and its index string. All but INVALID_IFD also need the
	// number pointer, since that one only lowers a count.
	if (op >= ALLOC_IFD && op <= INVALID_IFD) {
		if (io == nullptr && op != INVALID_IFD) {
			log(LOG_ERR, "%s op=%d invalid args. pic=%d\n", fn, op, (int)t.pic->pic_num);
			return EINVAL;
		}
		if (t.root == nullptr || t.root->index == PIC_ROOT_FREE) {
			log(LOG_CRIT, "%s: op=%d can't find root_ifd for ifd(%s)'s pic.\n", fn, op, ifd->ifd_name);
			return ENOENT;
		}
		if (t.root->ifdstr == nullptr) {
			log(LOG_CRIT, "%s: op=%d can't find ifdstr of ifd %s\n", fn, op, ifd->ifd_name);
			if (io != nullptr)
				*io = -1;
			return ENOENT;
		}
	}
	// Device indexes stay within the index string.
	int limit = if_pfe_maxifd(if_pfe_get_root_ctlr(ifd));
	// The smaller bound wins: 600 devices allowed on a card of 256 channels gives a limit of 256.
	if (limit > m)
		limit = m;
	switch (op) {
	case ALLOC_IFC: {
		// The map's memory holds m bits, so a device that allows more is cut back to m. The
		// comparison is unsigned, so a very large value is caught before it is narrowed to int.
		const uint32_t n = if_pfe_max_chan(ifd);
		return ifc_map_alloc(ifd, m, n > (uint32_t)m ? m : (int)n);
	}
	case FREE_IFC:
		ifc_map_free(ifd);
		return 0;
	case ALLOC_IFD: {
		int idx;
		// A backup does not search; it takes the index that the caller passes in, counted from 1.
		// The bit is read only when idx is below the limit, and a larger index drops through to
		// the common failure exit.
		if (on_replica()) {
			idx = *io - 1;
			if (idx < 0) {
				log(LOG_ERR, "%s:Replication got channel index as %d on ifd=%s\n", fn, idx, ifd->ifd_name);
				return EINVAL;
			}
			if (idx < limit && bit_set(t.root->ifdstr, idx)) {
				log(LOG_ERR, "%s:Replicate Got bit index as %d on ifd=%s in use..\n", fn, idx, ifd->ifd_name);
				return ENOMEM;
			}
		} else {
			idx = first_free(t.root->ifdstr, 0, limit - 1);
		}
		// Reached with -1 when no index is free, or with an index at or past the limit on a
		// backup.
		if (idx < 0 || idx >= limit)
			return pic_pfe_kpic_alloc_failed_long(t.pic, ifd, op, t.root->ifd_used, limit);
		set_bit(t.root->ifdstr, idx);
		t.root->ifd_used++;
		*io = idx + 1;
		return 0;
	}
	case FREE_IFD: {
		const int idx = *io - 1;
		if (idx < 0 || idx >= limit) {
			log(LOG_CRIT, "%s: op=%d %s ifd idx %d out of range\n", fn, op, ifd->ifd_name, idx);
			return ENOENT;
		}
		if (!bit_set(t.root->ifdstr, idx)) {
			log(LOG_CRIT, "%s: op=%d %s no such ifd index: %d\n", fn, op, ifd->ifd_name, idx);
			return ENOENT;
		}
		// Only the bit goes back here. ifd_used is lowered by INVALID_IFD, so a full release takes
		// both operations.
		clear_bit(t.root->ifdstr, idx);
		return 0;
	}
	case INVALID_IFD:
		drop(&t.root->ifd_used, "%s: %s: number of IFDs in use already 0\n", fn, ifd);
		return 0;
	case ADD_SCHEDULER: {
		const int e = if_pfe_add_scheduler_k2pic(ifd);
		// On success the device's own SONET channel is handed back if the caller gave a place for
		// it; otherwise *io is left as it was.
		if (e == 0 && io != nullptr && if_pfe_ifc_of(ifd) != nullptr && ifd->ifd_pfe != nullptr)
			*io = ifd->ifd_pfe->sonet_chan;
		return e;
	}
	case DEL_SCHEDULER:
		return if_pfe_del_scheduler_k2pic(ifd);
	default:
		log(LOG_ERR, "%s invalid operation(%d) on %s\n", fn, op, ifd->ifd_name);
		return EINVAL;
	}
}

// Turns a failed search into an errno and a log line. Used 20 of 20 is a plain shortage and gives
// ENOSPC, whereas 10 of 20 means the count says there is room but no bit was found, and gives
// ENOMEM. Negative counts give EINVAL without a log line.
int pic_pfe_kpic_alloc_failed_long(struct pic *p, struct ifd_t *ifd, int op, int used, int limit)
{
	const char *fn = "pic_pfe_kpic_alloc_failed";
	if (p == nullptr || ifd == nullptr || used < 0 || limit < 0)
		return EINVAL;
	if (used < limit) {
		log(LOG_CRIT, "%s: alloc failed. op=%d ifd %s used=%d/%d\n", fn, op, ifd->ifd_name, used, limit);
		return ENOMEM;
	}
	log(LOG_CRIT, "%s: op=%d free channel unavailable(%d/%d). ifd %s\n", fn, op, used, limit, ifd->ifd_name);
	return ENOSPC;
}

namespace {

enum class k2 { coc48, x4coc12, coc12, ct3, che1t1 };

// The channel a device's path or sub-rate channel takes, by the member's
// rule; its kind (0 sub-rate, else the path size) in *kind.
int choose(k2 member, struct pic *p, struct pic_context *c, struct ifd_t *ifd, const uint8_t *str, int resv, int m,
    int *kind, int *err)
{
	const geom g = geom_of(ifd);
	*err = 0;
	auto sub_rate = [&]() {
		*kind = 0;
		// On OC48-class cards the STS-1 slot is claimed before the search. When the slice already
		// has its six, the device is refused even if channel numbers remain.
		if (is_oc(p->pic_type_id) && pic_pfe_k2pic_updt_4xcoc12_coc48_chsts(c, ifd, 3) != 0) {
			log(LOG_ERR, "%s %s sts-%d No free oc_slice for channelization.\n", "pic_pfe_kpic_ifd_op_k2pic",
			    ifd->ifd_name, g.s);
			*err = EINVAL;
			return -1;
		}
		return first_free(str, resv, m - 1);
	};
	switch (member) {
	case k2::ct3:
		// On a path-channel card, devices of whatever port type draw from the reserved range;
		// otherwise only the two path types do.
		if ((c->flags & PIC_CTX_PATH_CHAN) || g.t == PT_PATH || g.t == PT_PATH3) {
			*kind = 1;
			return first_free(str, 0, resv - 1);
		}
		*kind = 0;
		return first_free(str, resv, m - 1);
	case k2::che1t1:
		*kind = 0;
		return first_free(str, resv, m - 1);
	case k2::coc12:
		// The coc3 vector shares this member and is recognised by its four roots. Its paths use
		// channels 0 to 3, while a card with one root has a single path at channel 0.
		if (c->flags & PIC_CTX_PATH_CHAN) {
			*kind = c->root_count == 4 ? 3 : 12;
			return c->root_count == 4 ? first_free(str, 0, 3) : first_free(str, 0, 0);
		}
		if (g.n == 1 && g.t != PT_PATH) {
			*kind = 0;
			return first_free(str, resv, m - 1);
		}
		if ((g.n == 1 && g.t == PT_PATH) || (g.n == 3 && (g.t == PT_PATH || g.t == PT_PATH3))) {
			*kind = 1;
			// Small paths fill the upper reserved channels first and so keep 0 to 3 open for STS-3
			// paths and 0 for an STS-12. With resv 12 the first eight take 4 to 11, and only then
			// are 0 to 3 used.
			int ch = resv > 4 ? first_free(str, 4, resv - 1) : -1;
			return ch >= 0 ? ch : first_free(str, 0, 3);
		}
		if (g.n == 3 && (g.t == PT_T1 || g.t == PT_SUB || g.t == PT_E1)) {
			*kind = 0;
			return first_free(str, resv, m - 1);
		}
		if (g.n == 3) {
			*kind = 3;
			return first_free(str, 0, 3);
		}
		// A path over the whole slice can only sit at channel 0, so if that is taken the request
		// fails.
		if (g.n == 12) {
			*kind = 12;
			return first_free(str, 0, 0);
		}
		*kind = g.n;
		return first_free(str, resv, m - 1);
	case k2::coc48:
	case k2::x4coc12: {
		// The reserved places are the same as on the coc12 member but shifted to the device's
		// slice. With o = 24, small paths try 28 to 35 and then 24 to 27, and an STS-3 path tries
		// 24 to 27.
		const int o = pic_pfe_kpic_channels_reserved_offset(p, ifd);
		if (g.n == 1 && g.t != PT_PATH)
			return sub_rate();
		if ((g.n == 1 && g.t == PT_PATH) || (g.n == 3 && (g.t == PT_PATH || g.t == PT_PATH3))) {
			*kind = 1;
			const int ch = first_free(str, o + 4, o + 11);
			return ch >= 0 ? ch : first_free(str, o, o + 3);
		}
		if (g.n == 3 && (g.t == PT_T1 || g.t == PT_SUB || g.t == PT_E1))
			return sub_rate();
		if (g.n == 3) {
			*kind = 3;
			return first_free(str, o, o + 3);
		}
		if (g.n == 12) {
			*kind = 12;
			// The bound is tested before the bit so that the string is not read past its end.
			return o < m && !bit_set(str, o) ? o : -1;
		}
		if (g.n == 48 && member == k2::coc48) {
			log(LOG_ERR, "%s %s start_sts-%d end_sts-%d Clear Channel OC48 is invalid config.\n",
			    "pic_pfe_kpic_ifd_op_coc48", ifd->ifd_name, g.s, g.e);
			*err = EINVAL;
			return -1;
		}
		// Spans not handled above get a sub-rate number, but kind is then set to the span, so a
		// failed search is reported against the reserved channels unless the span is 0.
		const int ch = sub_rate();
		if (*err == 0)
			*kind = g.n;
		return ch;
	}
	}
	return -1;
}

const char *member_fn(k2 member)
{
	switch (member) {
	case k2::coc48:
		return "pic_pfe_kpic_ifd_op_coc48";
	case k2::x4coc12:
		return "pic_pfe_kpic_ifd_op_4xcoc12";
	case k2::coc12:
		return "pic_pfe_kpic_ifd_op_coc12";
	case k2::ct3:
		return "pic_pfe_kpic_ifd_op_ct3";
	case k2::che1t1:
		return "pic_pfe_kpic_ifd_op_che1t1";
	}
	return "";
}

// Operations 3-5 of a k2pic member; the others are the family's.
int k2pic_member_op(k2 member, struct ifd_t *ifd, int op, void *input, void *inout)
{
	if (op < ALLOC_CHANNEL || op > INVALID_CHANNEL)
		return pic_pfe_kpic_ifd_op_k2pic(ifd, op, input, inout);
	const char *fn = member_fn(member);
	target t = {};
	if (int e = find(ifd, inout, fn, op, &t))
		return e;
	auto *io = static_cast<int32_t *>(inout);
	const bool oc = member == k2::coc48 || member == k2::x4coc12;
	// The backup takes the number in *io instead of choosing one. OC48-class members go through
	// the variant that also updates the slot map. No scheduler is passed because the channel
	// belongs to the device and not to a unit.
	if (op == ALLOC_CHANNEL && on_replica())
		return oc ? pic_pfe_kpic_coc48_4xcoc12_ifd_chan_replicate(t.pic, t.ctx, t.root, nullptr, ifd, io)
			  : pic_pfe_kpic_ifd_chan_replicate(t.pic, t.ctx, t.root, nullptr, ifd, io);
	uint8_t *str, *mirror;
	if (int e = chan_strings(t.ctx, t.root, ifd, op, fn, &str, &mirror))
		return e;
	const int m = if_pfe_max_channels(t.pic);
	const int resv = pic_pfe_kpic_channels_reserved(t.pic);
	// INVALID_CHANNEL can do without a number; the other two cannot.
	if (io == nullptr && op != INVALID_CHANNEL)
		return EINVAL;
	switch (op) {
	case FREE_CHANNEL: {
		// Numbers outside count from 1 and bits from 0, so a caller's 13 is bit 12.
		const int ch = *io - 1;
		if (ch < 0 || ch >= m) {
			log(LOG_CRIT, "%s: op=%d ifd %s chan %d out of range\n", fn, op, ifd->ifd_name, ch);
			return ENOENT;
		}
		// A clear bit means the channel was not taken or was already freed, and is reported as
		// ENOENT.
		if (!bit_set(str, ch)) {
			log(LOG_CRIT, "%s: op=%d %s no such channel index %d\n", fn, op, ifd->ifd_name, ch);
			return ENOENT;
		}
		K2_TRACE("%s: FREE_CHANNEL ifd(%s) chan=%d\n", fn, ifd->ifd_name, ch);
		clear_bit(str, ch);
		if (mirror != nullptr)
			clear_bit(mirror, ch);
		return 0;
	}
	case INVALID_CHANNEL: {
		// With no number given ch is -1, the totals are still lowered, and resv_used stays put
		// because the kind of channel is unknown.
		const int ch = io != nullptr ? *io - 1 : -1;
		const bool coc12 = member == k2::coc12;
		if (coc12)
			K2_TRACE("%s: INVALID_CHANNEL ifd(%s %p) chan=%d\n", fn, ifd->ifd_name, (void *)ifd, ch);
		if (t.ctx->flags & PIC_CTX_PIC_CHANSTR) {
			if (t.ctx->chan_used <= 0)
				log(LOG_CRIT, coc12 ? "%s %d: %s: number of channels in use already 0\n"
						    : "%s: %s: number of channels in use already 0\n",
				    fn, __LINE__, ifd->ifd_name);
			else
				t.ctx->chan_used--;
		}
		if (t.root->chan_used <= 0)
			log(LOG_CRIT, coc12 ? "%s %d: %s(%p): number of channels in use already 0\n"
					    : "%s: %s: number of channels in use already 0\n",
			    fn, __LINE__, ifd->ifd_name, (void *)t.root);
		else
			t.root->chan_used--;
		if (ch >= 0 && ch < resv && t.root->resv_used > 0)
			t.root->resv_used--;
		// Gives back the slot that choose() or the replicate path claimed for a sub-rate channel.
		// Paths did not claim one, so the span test has to leave them out.
		if (oc && mapped_span(geom_of(ifd)) && pic_pfe_k2pic_updt_4xcoc12_coc48_chsts(t.ctx, ifd, 4) != 0) {
			log(LOG_ERR, "%s:%d Unable to clear chsts map\n", fn, __LINE__);
			return EINVAL;
		}
		return 0;
	}
	default: {   // ALLOC_CHANNEL
		*io = -1;
		int kind = 0, err = 0;
		const int ch = choose(member, t.pic, t.ctx, ifd, str, resv, m, &kind, &err);
		if (err != 0)
			return err;
		if (ch < 0 || ch >= m) {
			// The used and limit pair follows the range that was searched: the card's total for
			// che1t1, the channels above resv for sub-rate requests, and the reserved ones for
			// paths. The errno depends on that pair.
			if (member == k2::che1t1)
				return pic_pfe_kpic_alloc_failed_long(t.pic, ifd, op, t.ctx->chan_used, m);
			if (kind == 0)
				return pic_pfe_kpic_alloc_failed_long(t.pic, ifd, op,
				    pic_pfe_kpic_channels_unreserved_used(t.pic, t.root), m - resv);
			return pic_pfe_kpic_alloc_failed_long(t.pic, ifd, op, t.root->resv_used, resv);
		}
		const geom g = geom_of(ifd);
		if (oc)
			K2_TRACE("%s: ALLOC_CHANNEL ifd(%s) sts=%d-%d chan=%d\n", fn, ifd->ifd_name, g.e, g.s, ch);
		else
			K2_TRACE("%s: ALLOC_CHANNEL ifd(%s) chan=%d\n", fn, ifd->ifd_name, ch);
		// The bit is set only now, after the range check, and the caller receives the number plus
		// one.
		take_bit(t.ctx, t.root, str, mirror, ch, resv);
		*io = ch + 1;
		return 0;
	}
	}
}

// Records on a backup the channel named in *io, counted from 1. On a master it returns 0 and
// changes nothing. sched may be null; it is given for units, whose channels are also counted per
// scheduler.
int replicate(struct pic *p, struct pic_context *c, struct pic_root_ifd *r, struct if_pfe_sched_ctx *sched,
    struct ifd_t *ifd, int32_t *io, bool oc)
{
	const char *fn = oc ? "pic_pfe_kpic_coc48_4xcoc12_ifd_chan_replicate" : "pic_pfe_kpic_ifd_chan_replicate";
	if (!on_replica())
		return 0;
	if (io == nullptr) {
		log(LOG_ERR, "%s ifd=%s invalid arg \n", fn, ifd->ifd_name);
		return EINVAL;
	}
	const int m = if_pfe_max_channels(p);
	const int ch = *io - 1;
	if (ch < 0 || ch >= m)
		return EINVAL;
	uint8_t *str = nullptr, *mirror = nullptr;
	if (c->flags & PIC_CTX_PIC_CHANSTR) {
		if (r->chanstr == nullptr) {
			log(LOG_CRIT, "%s ifd=%s root_ifd has no chanstr\n", fn, ifd->ifd_name);
			return EINVAL;
		}
		str = c->chanstr;
		mirror = r->chanstr;
	} else if ((str = r->chanstr) == nullptr) {
		log(LOG_CRIT, "%s: can't find chanstr of ifd %s\n", fn, ifd->ifd_name);
		return ENOENT;
	}
	// The backup repeats the master's slot accounting, so that its counts already match if it has
	// to hand out channels itself.
	if (oc && mapped_span(geom_of(ifd))) {
		if (!is_oc(p->pic_type_id)) {
			log(LOG_ERR, "%s:%d ifd-%s Called for invalid PIC\n", fn, __LINE__, ifd->ifd_name);
			return EINVAL;
		}
		if (pic_pfe_k2pic_updt_4xcoc12_coc48_chsts(c, ifd, 3) != 0) {
			log(LOG_ERR, "%s %s sts-%d No free oc_slice for channelization.\n", fn, ifd->ifd_name, geom_of(ifd).s);
			return EINVAL;
		}
	}
	// A number already in use here is refused, unlike on the zomcc card, where the incoming number
	// is accepted.
	if (bit_set(str, ch)) {
		log(LOG_ERR, "%s:Replicate Got bit index as %d on ifd=%s in use..\n", fn, ch, ifd->ifd_name);
		return ENOMEM;
	}
	take_bit(c, r, str, mirror, ch, pic_pfe_kpic_channels_reserved(p));
	K2_TRACE("%s: ifd(%s) chan=%d\n", fn, ifd->ifd_name, ch);
	if (sched != nullptr)
		sched->chan_count++;
	return 0;
}

} // namespace

int pic_pfe_kpic_ifd_chan_replicate(struct pic *p, struct pic_context *c, struct pic_root_ifd *r,
    struct if_pfe_sched_ctx *sched, struct ifd_t *ifd, int32_t *io)
{
	return replicate(p, c, r, sched, ifd, io, false);
}

int pic_pfe_kpic_coc48_4xcoc12_ifd_chan_replicate(struct pic *p, struct pic_context *c, struct pic_root_ifd *r,
    struct if_pfe_sched_ctx *sched, struct ifd_t *ifd, int32_t *io)
{
	return replicate(p, c, r, sched, ifd, io, true);
}

int pic_pfe_kpic_ifd_op_coc12(struct ifd_t *ifd, int op, void *input, void *inout)
{
	return k2pic_member_op(k2::coc12, ifd, op, input, inout);
}

int pic_pfe_kpic_ifd_op_ct3(struct ifd_t *ifd, int op, void *input, void *inout)
{
	return k2pic_member_op(k2::ct3, ifd, op, input, inout);
}

int pic_pfe_kpic_ifd_op_che1t1(struct ifd_t *ifd, int op, void *input, void *inout)
{
	return k2pic_member_op(k2::che1t1, ifd, op, input, inout);
}

int pic_pfe_kpic_ifd_op_coc48(struct ifd_t *ifd, int op, void *input, void *inout)
{
	return k2pic_member_op(k2::coc48, ifd, op, input, inout);
}

int pic_pfe_kpic_ifd_op_4xcoc12(struct ifd_t *ifd, int op, void *input, void *inout)
{
	return k2pic_member_op(k2::x4coc12, ifd, op, input, inout);
}

// Units with their own hardware channel, above the reserved channels.
int pic_pfe_kpic_ifl_op_k2pic(struct ifd_t *ifd, int op, void *, void *inout)
{
	const char *fn = "pic_pfe_kpic_ifl_op_k2pic";
	auto *io = static_cast<int32_t *>(inout);
	if (io == nullptr) {
		log(LOG_CRIT, "%s invalid arg\n", fn);
		return EINVAL;
	}
	struct if_pfe_ifc *ifc = if_pfe_ifc_of(ifd);
	if (ifd == nullptr || ifc == nullptr || ifc->sched == nullptr) {
		log(LOG_CRIT, "%s: %s: ifc not defined %d\n", fn, ifd != nullptr ? ifd->ifd_name : "",
		    ifd != nullptr ? (int)ifd->ifd_media.ifm_porttype : 0);
		return EINVAL;
	}
	auto *sched = static_cast<struct if_pfe_sched_ctx *>(ifc->sched);
	if (if_pfe_get_root_ctlr(ifd) == nullptr) {
		log(LOG_CRIT, "%s: can't find root ifd\n", fn);
		return ENOENT;
	}
	target t = {};
	// Null is passed for inout, so a failed lookup does not overwrite the caller's channel number.
	if (int e = find(ifd, nullptr, fn, op, &t))
		return e;
	// A backup takes the master's channel, which the caller hands in.
	if (op == IOCTL_CHAN_ADD && on_replica())
		return pic_pfe_kpic_ifd_chan_replicate(t.pic, t.ctx, t.root, sched, ifd, io);
	uint8_t *str, *mirror;
	if (t.ctx->flags & PIC_CTX_PIC_CHANSTR) {
		if (t.root->chanstr == nullptr) {
			log(LOG_CRIT, "%s ifd=%s root_ifd has no chanstr\n", fn, ifd->ifd_name);
			return EINVAL;
		}
		str = t.ctx->chanstr;
		mirror = t.root->chanstr;
	} else if ((str = t.root->chanstr) == nullptr) {
		log(LOG_CRIT, "%s: can't find chanstr of ifd\n", fn);
		return ENOENT;
	} else {
		mirror = nullptr;
	}
	const int m = if_pfe_max_channels(t.pic);
	const int resv = pic_pfe_kpic_channels_reserved(t.pic);
	switch (op) {
	// Only traces. The channel is given back by IOCTL_CHAN_SOFT_DEL.
	case IOCTL_CHAN_DEL:
		K2_TRACE("%s: IOCTL_CHAN_DEL ifd(%s) chan=%d\n", fn, ifd->ifd_name, *io);
		return 0;
	case IOCTL_CHAN_SOFT_DEL: {
		const int ch = *io - 1;
		if (ch < 0 || ch >= m)
			return EINVAL;
		// A reserved channel belongs to a path and not to a unit, so deleting one is logged, but
		// the deletion still goes ahead.
		if (ch < resv)
			log(LOG_WARNING, "%s %s will delete reserved channel=%d\n", fn, ifd->ifd_name, ch);
		if (!bit_set(str, ch)) {
			log(LOG_CRIT, "%s: ifd %s: no such channel index: %d\n", fn, ifd->ifd_name, ch);
			return ENOENT;
		}
		K2_TRACE("%s: IOCTL_CHAN_SOFT_DEL ifd(%s) chan=%d\n", fn, ifd->ifd_name, ch);
		// Unlike a device's channel, a unit's channel gives up its bits and its counts in one
		// step.
		clear_bit(str, ch);
		if (mirror != nullptr) {
			clear_bit(mirror, ch);
			if (t.ctx->chan_used > 0)
				t.ctx->chan_used--;
		}
		if (t.root->chan_used > 0)
			t.root->chan_used--;
		if (sched->chan_count > 0)
			sched->chan_count--;
		return 0;
	}
	case IOCTL_CHAN_ADD: {
		*io = 0;
		if (!if_pfe_ifl_queued(ifd))
			K2_TRACE("%s %s this must be an DLCI0\n", fn, ifd->ifd_name);
		// The search starts at resv, so units cannot take a path's place. With resv 12 and nothing
		// used, channel 12 is found and 13 is returned; *io stays 0, which is no valid number,
		// when the search fails.
		const int ch = first_free(str, resv, m - 1);
		if (ch < 0)
			return pic_pfe_kpic_alloc_failed_long(t.pic, ifd, op, pic_pfe_kpic_channels_unreserved_used(t.pic, t.root),
			    m - resv);
		K2_TRACE("%s: IOCTL_CHAN_ADD ifd(%s) chan=%d\n", fn, ifd->ifd_name, ch);
		set_bit(str, ch);
		if (mirror != nullptr) {
			set_bit(mirror, ch);
			t.ctx->chan_used++;
		}
		t.root->chan_used++;
		sched->chan_count++;
		*io = ch + 1;
		return 0;
	}
	default:
		return 0;
	}
}

// The op numbers differ from those of the function it calls: op 1 here becomes 3 there (add), and
// op 3 here becomes 4 there (remove). Other ops are logged and return 0.
int pic_pfe_k2pic_sts1_chan_update(struct ifd_t *ifd, int op)
{
	const char *fn = "pic_pfe_k2pic_sts1_chan_update";
	target t = {};
	if (int e = find(ifd, nullptr, fn, op, &t, false))
		return e;
	if (op != 1 && op != 3) {
		log(LOG_ERR, "%s:%d op-%d not a valid op\n", fn, __LINE__, op);
		return 0;
	}
	const geom g = geom_of(ifd);
	// Devices that are not channelised, or whose span and type do not match, leave the map alone
	// and count as success.
	if (!channelised(ifd) || !((g.n == 1 && g.t == PT_T1) || (g.n == 3 && (g.t == PT_T1 || g.t == PT_E1)) || g.n == 0))
		return 0;
	if (!is_oc(t.pic->pic_type_id)) {
		log(LOG_ERR, "%s:%d Invalid PIC\n", fn, __LINE__);
		return EINVAL;
	}
	if (op == 1)
		return pic_pfe_k2pic_updt_4xcoc12_coc48_chsts(t.ctx, ifd, 3);
	if (pic_pfe_k2pic_updt_4xcoc12_coc48_chsts(t.ctx, ifd, 4) != 0) {
		log(LOG_ERR, "%s:%d Unable to clear chsts map\n", fn, __LINE__);
		return EINVAL;
	}
	return 0;
}

const struct pic_vector pic_vector_k2pic_coc12 = { pic_pfe_kpic_add_coc12, pic_pfe_kpic_ifd_op_coc12,
	pic_pfe_kpic_ifl_op_k2pic, nullptr, pic_pfe_kpic_context_op };
// Shares the coc12 device operation; the four roots made by its add function are what set it apart
// in choose().
const struct pic_vector pic_vector_coc3 = { pic_pfe_kpic_add_coc3, pic_pfe_kpic_ifd_op_coc12, pic_pfe_kpic_ifl_op_k2pic,
	nullptr, pic_pfe_kpic_context_op };
const struct pic_vector pic_vector_ct3 = { pic_pfe_kpic_add_ct3, pic_pfe_kpic_ifd_op_ct3, pic_pfe_kpic_ifl_op_k2pic,
	nullptr, pic_pfe_kpic_context_op };
const struct pic_vector pic_vector_che1t1 = { pic_pfe_kpic_add_che1t1, pic_pfe_kpic_ifd_op_che1t1,
	pic_pfe_kpic_ifl_op_k2pic, nullptr, pic_pfe_kpic_context_op };
const struct pic_vector pic_vector_coc48 = { pic_pfe_kpic_add_coc48, pic_pfe_kpic_ifd_op_coc48,
	pic_pfe_kpic_ifl_op_k2pic, nullptr, pic_pfe_kpic_context_op };
const struct pic_vector pic_vector_4xcoc12 = { pic_pfe_kpic_add_4xcoc12, pic_pfe_kpic_ifd_op_4xcoc12,
	pic_pfe_kpic_ifl_op_k2pic, nullptr, pic_pfe_kpic_context_op };

// Maps a card type to its operations. An unlisted type gives null, which the caller must check
// for.
const struct pic_vector *pic_pfe_k2pic_get_vectors(uint16_t t)
{
	switch (t) {
	case 707:
	case 708:
		return &pic_vector_k2pic_coc12;
	case 709:
	case 710:
		return &pic_vector_coc3;
	case 711:
	case 712:
		return &pic_vector_ct3;
	case 718:
		return &pic_vector_coc48;
	case 719:
	case 759:
		return &pic_vector_4xcoc12;
	case 720:
		return &pic_vector_che1t1;
	default:
		return nullptr;
	}
}

// The zomcc card: four ports owning channels 4-7, units from channel 8;
// 0-based channel numbers.
const struct pic_vector pic_vector_zomcc = { pic_pfe_zomcc_pic_add_oc48, pic_pfe_zomcc_pic_ifd_op_oc48,
	pic_pfe_zomcc_pic_ifl_op_oc48, nullptr, pic_pfe_kpic_context_op };

// The callers below subtract from this 9: channels up to 9 - 2 = 7 are marked at creation, and
// units start at 9 - 1 = 8. Other card types get 0.
int pic_pfe_zomcc_pic_channels_reserved(const struct pic *p) { return p != nullptr && p->pic_type_id == 756 ? 9 : 0; }

namespace {

constexpr int ZOMCC_ROOTS = 4;
constexpr int ZOMCC_PORT_CHAN = 4;
constexpr int ZOMCC_BUSY_CHAN = 24;

// The mask keeps the result between 0 and 255, so a negative port turns into a large one, and the
// callers' comparison with the channel count is enough to bound it.
int zomcc_port(struct ifd_t *ifd)
{
	struct ifd_t *root = if_pfe_get_root_ctlr(ifd);
	return pic_pfe_root_port(root != nullptr ? root : ifd) & 0xFF;
}

} // namespace

struct pic_context *pic_pfe_zomcc_pic_context_alloc(struct pic *p, int n)
{
	struct pic_context *c = block_alloc(p, n, sizeof(struct pic_context), "pic_pfe_zomcc_pic_context_alloc");
	// With one root there is no card-wide string to prepare, and the context is returned as it is.
	if (c == nullptr || c->chanstr == nullptr)
		return c;
	const int m = if_pfe_max_channels(p);
	// Marks channels 0 to 7, the four port channels among them, before any port has asked for its
	// own.
	for (int i = 0; i <= pic_pfe_zomcc_pic_channels_reserved(p) - 2 && i < m; i++)
		set_bit(c->chanstr, i);
	// Channel 24 is held from the start, so the unit search goes from 23 to 25. The test skips it
	// on a card with fewer channels.
	if (ZOMCC_BUSY_CHAN < m)
		set_bit(c->chanstr, ZOMCC_BUSY_CHAN);
	return c;
}

int pic_pfe_zomcc_pic_config(int op, struct pic *p, const struct pic_req *req)
{
	// Uses the same condition under which k2pic_config() lets a removal proceed, so a removal
	// refused because devices remain leaves the family buffer in place.
	if (op == 3 && p != nullptr && p->pic_ifd_count == 0 && p->pic_family_buf != nullptr) {
		free(p->pic_family_buf, M_PIC);
		p->pic_family_buf = nullptr;
	}
	return k2pic_config(op, p, req);
}

int pic_pfe_zomcc_pic_add_oc48(const struct pic_req *req)
{
	const char *fn = "pic_pfe_zomcc_pic_add_oc48";
	struct pic *p = nullptr;
	int error = pic_pfe_add(req, &p);
	if (error != 0 || p == nullptr) {
		log(LOG_CRIT, "%s fail to add pic fpc slot %d pic slot %d\n", fn, (int)req->fpc_slot, (int)req->pic_slot);
		return error != 0 ? error : ENOMEM;
	}
	struct pic_context *c = nullptr;
	// Only the attribute's presence is checked; the flags are fixed further down and not read from
	// it.
	if (attrib_pic_get(p->pic_type_id, ATTRIB_PIC_GENERIC, nullptr) != 0) {
		log(LOG_CRIT, "%s failed to get pic attrib fpc %d pic %d\n", fn, (int)p->fpc, (int)p->pic_num);
		error = ENOENT;
	} else if ((c = pic_pfe_zomcc_pic_context_alloc(p, ZOMCC_ROOTS)) == nullptr) {
		log(LOG_CRIT, "%s fail to alloc pic context fpc slot %d pic slot %d\n", fn, (int)p->fpc, (int)p->pic_num);
		error = ENOMEM;
	}
	if (error != 0) {
		// The slot numbers are copied first because the removal may release the record they come
		// from.
		const uint16_t fpc = p->fpc, pic = p->pic_num;
		const int e = pic_pfe_zomcc_pic_config(3, p, req);
		if (e != 0)
			log(LOG_ERR, "%s failed to cleanup upon error %d slot %d pic slot %d\n", fn, e, (int)fpc, (int)pic);
		// The original error is returned even if the cleanup failed, which is only logged.
		return error;
	}
	c->flags = PIC_CTX_PATH_CHAN | PIC_CTX_PIC_CHANSTR;
	p->pic_context = c;
	p->pic_config = pic_pfe_zomcc_pic_config;
	K2_TRACE("%s pic=%d/%d add context=%p\n", fn, (int)p->fpc, (int)p->pic_num, (void *)c);
	return 0;
}

int pic_pfe_zomcc_pic_ifd_chan_replicate(struct pic *p, struct pic_context *c, struct pic_root_ifd *r,
    struct ifd_t *ifd, int32_t *io)
{
	const char *fn = "pic_pfe_zomcc_pic_ifd_chan_replicate";
	if (!on_replica())
		return 0;
	if (io == nullptr) {
		log(LOG_ERR, "%s ifd=%s invalid arg \n", fn, ifd->ifd_name);
		return EINVAL;
	}
	const int m = if_pfe_max_channels(p);
	// The number is used as it is, counted from 0, so 0 is valid here.
	const int ch = *io;
	if (ch < 0 || ch >= m)
		return EINVAL;
	uint8_t *str;
	if (c->flags & PIC_CTX_PIC_CHANSTR) {
		if ((str = c->chanstr) == nullptr) {
			log(LOG_CRIT, "%s ifd=%s root_ifd has no chanstr\n", fn, ifd->ifd_name);
			return EINVAL;
		}
	} else if ((str = r->chanstr) == nullptr) {
		log(LOG_CRIT, "%s: can't find chanstr of ifd %s\n", fn, ifd->ifd_name);
		return ENOENT;
	}
	// The master's number stands even where this engine has it in use.
	if (bit_set(str, ch))
		log(LOG_ERR, "%s:Replicate Got bit index as %d on ifd=%s in use..\n", fn, ch, ifd->ifd_name);
	// Setting a bit twice changes nothing, but both counts below go up even when the bit was
	// already set.
	set_bit(str, ch);
	if (c->flags & PIC_CTX_PIC_CHANSTR)
		c->chan_used++;
	K2_TRACE("%s: ifd(%s) chan=%d\n", fn, ifd->ifd_name, ch);
	r->chan_used++;
	return 0;
}

int pic_pfe_zomcc_pic_ifd_op_oc48(struct ifd_t *ifd, int op, void *, void *inout)
{
	const char *fn = "pic_pfe_zomcc_pic_ifd_op_oc48";
	target t = {};
	// FREE_IFC may run after the device's root is gone, so only that operation does without one.
	if (int e = find(ifd, inout, fn, op, &t, op != FREE_IFC))
		return e;
	auto *io = static_cast<int32_t *>(inout);
	if (op != FREE_IFC) {
		if (op >= ALLOC_IFD && op <= INVALID_IFD && io == nullptr) {
			log(LOG_ERR, "%s op=%d invalid args. pic=%d\n", fn, op, (int)t.pic->pic_num);
			return EINVAL;
		}
		if (op == ALLOC_CHANNEL && on_replica())
			return pic_pfe_zomcc_pic_ifd_chan_replicate(t.pic, t.ctx, t.root, ifd, io);
	}
	if (!(t.ctx->flags & PIC_CTX_PIC_CHANSTR) || t.ctx->chanstr == nullptr) {
		log(LOG_CRIT, "%s: op=%d can't find chanstr of ifd %s\n", fn, op, ifd->ifd_name);
		return ENOENT;
	}
	uint8_t *str = t.ctx->chanstr;
	const int m = if_pfe_max_channels(t.pic);
	const geom g = geom_of(ifd);
	switch (op) {
	case ALLOC_IFC:
		return ifc_map_alloc(ifd, m, m);
	case FREE_IFC: {
		ifc_map_free(ifd);
		// Port 2 owns channel 6. The channel is derived from the port again, so no number is
		// needed from the caller.
		const int ch = zomcc_port(ifd) + ZOMCC_PORT_CHAN;
		if (ch < m)
			clear_bit(str, ch);
		return 0;
	}
	case ALLOC_CHANNEL: {
		if (io == nullptr)
			return EINVAL;
		// There is no search: ports 0 to 3 map to channels 4 to 7. The bit is normally set
		// already, since creation marks these channels, so finding it set is not an error.
		const int ch = zomcc_port(ifd) + ZOMCC_PORT_CHAN;
		if (ch >= m)
			return EINVAL;
		K2_TRACE("%s: ALLOC_CHANNEL ifd(%s)sts=%d-%d chan=%d\n", fn, ifd->ifd_name, g.s, g.e, ch);
		set_bit(str, ch);
		t.ctx->chan_used++;
		*io = ch;
		return 0;
	}
	case FREE_CHANNEL: {
		const int ch = io != nullptr ? *io : -1;
		if (ch < 0 || ch >= m) {
			log(LOG_CRIT, "%s: op=%d ifd %s chan %d out of range\n", fn, op, ifd->ifd_name, ch);
			return ENOENT;
		}
		K2_TRACE("%s: FREE_CHANNEL ifd(%s) chan=%d\n", fn, ifd->ifd_name, ch);
		if (!bit_set(str, ch)) {
			log(LOG_CRIT, "%s: op=%d %s no such channel index %d\n", fn, op, ifd->ifd_name, ch);
			return ENOENT;
		}
		// Only the bit is cleared; INVALID_CHANNEL lowers the card's count.
		clear_bit(str, ch);
		return 0;
	}
	case INVALID_CHANNEL:
		K2_TRACE("%s: INVALID_CHANNEL ifd(%s %p) chan=%d\n", fn, ifd->ifd_name, (void *)ifd, io != nullptr ? *io : -1);
		if (t.ctx->chan_used <= 0)
			log(LOG_CRIT, "%s %d: %s: number of channels in use already 0\n", fn, __LINE__, ifd->ifd_name);
		else
			t.ctx->chan_used--;
		return 0;
	// This card keeps no device indexes, so these succeed without touching *io.
	case ALLOC_IFD:
	case FREE_IFD:
	case INVALID_IFD:
		return 0;
	// Tells the caller that this card did nothing for the scheduler, as distinct from success or
	// an errno.
	case ADD_SCHEDULER:
	case DEL_SCHEDULER:
		return PIC_OP_NOT_HANDLED;
	default:
		log(LOG_ERR, "%s invalid operation(%d) on %s\n", fn, op, ifd->ifd_name);
		return EINVAL;
	}
}

int pic_pfe_zomcc_pic_ifl_op_oc48(struct ifd_t *ifd, int op, void *, void *inout)
{
	const char *fn = "pic_pfe_zomcc_pic_ifl_op_oc48";
	auto *io = static_cast<int32_t *>(inout);
	if (io == nullptr) {
		log(LOG_CRIT, "%s invalid arg\n", fn);
		return EINVAL;
	}
	target t = {};
	if (int e = find(ifd, nullptr, fn, op, &t))
		return e;
	if (op == IOCTL_CHAN_ADD && on_replica())
		return pic_pfe_zomcc_pic_ifd_chan_replicate(t.pic, t.ctx, t.root, ifd, io);
	uint8_t *str = t.ctx->chanstr;
	if (str == nullptr) {
		log(LOG_CRIT, "%s: can't find chanstr of ifd\n", fn);
		return ENOENT;
	}
	const int m = if_pfe_max_channels(t.pic);
	const int resv = pic_pfe_zomcc_pic_channels_reserved(t.pic);
	uint32_t w0 = 0, w1 = 0;
	// Copies at most the first eight bytes of the string for the trace and no more than it holds:
	// 40 channels are 5 bytes, four into w0 and one into w1.
	memcpy(&w0, str, str_bytes(m) < 4 ? str_bytes(m) : 4);
	if (str_bytes(m) > 4)
		memcpy(&w1, str + 4, str_bytes(m) < 8 ? str_bytes(m) - 4 : 4);
	K2_TRACE("%s: %s ioctl_op=%d max_channels=%d bitstr= %x %x\n", fn, ifd->ifd_name, op, m, w0, w1);
	switch (op) {
	case IOCTL_CHAN_DEL:
		K2_TRACE("%s: IOCTL_CHAN_DEL ifd(%s) chan=%d\n", fn, ifd->ifd_name, *io);
		return 0;
	case IOCTL_CHAN_SOFT_DEL: {
		const int ch = *io;
		if (ch < 0 || ch >= m)
			return EINVAL;
		// Units start at resv - 1 = 8, so anything lower is a port's or a reserved channel. It is
		// logged and still deleted.
		if (ch < resv - 1)
			log(LOG_WARNING, "%s %s will delete reserved channel=%d\n", fn, ifd->ifd_name, ch);
		if (!bit_set(str, ch)) {
			log(LOG_CRIT, "%s: ifd %s: no such channel index: %d\n", fn, ifd->ifd_name, ch);
			return ENOENT;
		}
		clear_bit(str, ch);
		if (t.root->chan_used > 0)
			t.root->chan_used--;
		if (t.ctx->chan_used > 0)
			t.ctx->chan_used--;
		return 0;
	}
	case IOCTL_CHAN_ADD: {
		*io = 0;
		if (!if_pfe_ifl_queued(ifd))
			K2_TRACE("%s %s this must be an DLCI0\n", fn, ifd->ifd_name);
		// Finds the lowest free channel from 8 up and returns it without adding one.
		const int ch = first_free(str, resv - 1, m - 1);
		if (ch >= 0) {
			K2_TRACE("%s: IOCTL_CHAN_ADD ifd(%s) chan=%d\n", fn, ifd->ifd_name, ch);
			set_bit(str, ch);
			t.root->chan_used++;
			t.ctx->chan_used++;
			*io = ch;
			return 0;
		}
		*io = -1;
		// These figures choose the errno. With 64 channels space is 64 - 8 = 56; a count of 20
		// gives used = 11, below 56, hence ENOMEM, while 56 or more gives ENOSPC. A count under 9
		// makes used negative and gives EINVAL with no log line.
		const int used = ((t.ctx->flags & PIC_CTX_PIC_CHANSTR) ? t.ctx->chan_used : t.root->chan_used) - 9;
		const int space = m - (resv - 1);
		if (used < 0 || space < 0)
			return EINVAL;
		if (used < space) {
			log(LOG_CRIT, "%s: alloc failed. op=%d ifd %s used=%d/%d\n", "pic_pfe_zomcc_pic_chan_alloc_failed", op,
			    ifd->ifd_name, used, space);
			return ENOMEM;
		}
		log(LOG_CRIT, "%s: op=%d free channel unavailable(%d/%d). ifd %s\n", "pic_pfe_zomcc_pic_chan_alloc_failed",
		    op, used, space, ifd->ifd_name);
		return ENOSPC;
	}
	default:
		return 0;
	}
}
