// Routing-socket filters: the field table, the resolver that turns a
// daemon's program into checked instructions, the evaluator, and the
// installation of a socket's programs and of the global implicit set.
//
// The evaluator never follows a number the program supplies: record
// operands name records the field table reached, field operands name
// entries of the table, texts and literals name bytes inside the program
// or inside a described field. Every operator checks the kinds of its
// operands, and skips only lead forward, so an evaluation ends within as
// many steps as the program has entries.
#include "sys/netrtsock/rtsock_filter.h"
#include "sys/netrtsock/rtsock_filter_impl.h"

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/net/if/if.h"
#include "sys/net/dfw/dfw.h"
#include "sys/net/dfw/dfw_image.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/nexthop/rnh_indr.h"
#include "sys/net/route/route.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/rtsock_services.h"
#include "sys/proc.h"
#include "sys/socketvar.h"
#include "sys/netrtsock/cfg/rtsock_gencfg.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"

// Programs applied to sockets that have RTCB_OPT_IFILTER set. Null until the first successful
// rts_implicit_filter_set allocates it; rts_rtcb_implicit_filter_check treats null as no filter
// for any topic.
struct rts_filter_set *rts_global_implicit_filter_spec;
int rts_ifilter_checks, rts_ifilter_filter_passes, rts_ifilter_errors;
uint32_t rts_ifilter_installed_msk1, rts_ifilter_installed_msk2;

SYSCTL_INT(_net, OID_AUTO, rts_ifilter_enable, CTLFLAG_RW, &rts_ifilter_enable, 0,
    "Global tsocket implicit filter enable");
SYSCTL_UINT(_net, OID_AUTO, rts_ifilter_set, CTLFLAG_RW, &rts_ifilter_set, 0, "rtcbs with implicit filter enabled");
SYSCTL_UINT(_net, OID_AUTO, rts_ifilter_notset, CTLFLAG_RW, &rts_ifilter_notset, 0,
    "rtcbs with implicit filter disabled");
SYSCTL_INT(_net, OID_AUTO, rts_ifilter_checks, CTLFLAG_RW, &rts_ifilter_checks, 0, "rtsocket implicit filter checks");
SYSCTL_INT(_net, OID_AUTO, rts_ifilter_filter_passes, CTLFLAG_RW, &rts_ifilter_filter_passes, 0,
    "rtsocket implicit filter check passes");
SYSCTL_INT(_net, OID_AUTO, rts_ifilter_errors, CTLFLAG_RW, &rts_ifilter_errors, 0,
    "rtsocket implicit filter install errors");
SYSCTL_UINT(_net, OID_AUTO, rts_ifilter_installed_msk1, CTLFLAG_RD, &rts_ifilter_installed_msk1, 0,
    "rtsocket implicit filter installed (1-31)");
SYSCTL_UINT(_net, OID_AUTO, rts_ifilter_installed_msk2, CTLFLAG_RD, &rts_ifilter_installed_msk2, 0,
    "rtsocket implicit filter installed (31-63)");

namespace {

// Gives the address length that deref attaches to rt_prefix. Examples: length 0 still yields one
// word, so 4 bytes; 24 gives 55 / 32 = 1 word, 4 bytes; 33 gives 2 words, 8 bytes; 128 gives 4
// words, 16 bytes.
uint32_t rt_prefix_bytes(const void *rec)
{
	// Whole words of the prefix length, at most the four of the longest
	// address a comparison reads.
	const struct rtentry *rt = (const struct rtentry *)rec;
	uint32_t words = rt->rt_plen == 0 ? 1 : (uint32_t)(rt->rt_plen + 31) / 32;
	return (words < 4 ? words : 4) * 4;
}

// The forwarding next hop beneath an indirect one; other kinds have none
// (the field lies past their record).
const void *indirect_nhs(const void *rec)
{
	const struct rnh_indr_t *in = rnhindr_of(const_cast<struct rnh_t *>((const struct rnh_t *)rec));
	return in != nullptr ? in->rnhi_fwdnh : nullptr;
}

// Only the name and the kind are written here. Position, width, link and the two helpers stay
// blank until rts_filter_field_offsets_init fills them from the layout arrays, and the kind string
// decides there which type and target the field gets.
#define F(n, k) { n, k, 0, 0, 0, -1, RTS_FL_EMBED, nullptr, nullptr }
struct rts_filter_field ifd_fields[] = { F("ifd_index", "int"), F("ifd_name", "char []"), F("ifd_media", "ifmedia_t") };
struct rts_filter_field ifa_fields[] = { F("ifa_iff", "iff_t") };
struct rts_filter_field rnh_fields[] = { F("rnh_type", "u_int8_t"), F("rnh_iff", "iff_t"), F("rnh_af", "u_int8_t"),
	F("rnhi_nhs", "rnh_t"), F("rnh_flags", "u_int16_t") };
struct rts_filter_field iff_fields[] = { F("iff_af", "u_int8_t"), F("iff_ifl", "ifl_t") };
struct rts_filter_field ifl_fields[] = { F("ifl_dev", "ifd_t"), F("ifl_subunit", "u_int16_t"),
	F("ifl_index", "u_int32_t"), F("ifl_priv_flags", "u_int32_t") };
struct rts_filter_field ifmedia_fields[] = { F("ifm_porttype", "u_int16_t"), F("ifm_link", "u_int8_t"),
	F("ifm_type", "u_int8_t") };
struct rts_filter_field rt_fields[] = { F("rt_nh", "rnh_t"), F("rt_prefix", "ip_address"), F("rt_plen", "u_int16_t"),
	F("rt_table_id", "u_int16_t"), F("rt_proto", "u_int8_t"), F("rt_type", "u_int8_t"), F("rt_flags", "u_int32_t") };
// The names on the left are what programs spell and need not match the kernel member:
// gencfg_major_type is paired with gc_major purely by its place in gencfg_at. Adding or moving an
// entry here needs the same change there.
struct rts_filter_field gencfg_fields[] = { F("gencfg_major_type", "u_int16_t"), F("gencfg_minor_type", "u_int16_t"),
	F("gencfg_blob_len", "u_int32_t") };
struct rts_filter_field rtcb_fields[] = { F("rtm_type", "u_int8_t"), F("rtm_op", "u_int8_t"),
	F("rts_stats", "rts_policy_t"), F("rts_proc", "rts_policy_t"), F("rtcb_sender_id", "u_int8_t") };
struct rts_filter_field policy_fields[] = { F("gencfg_total_size", "u_int32_t"), F("route_count", "u_int32_t"),
	F("dev_id", "u_int16_t") };
struct rts_filter_field proc_fields[] = { F("dev_id", "u_int16_t") };
struct rts_filter_field dfw_fields[] = { F("dfw_dph", "struct dfw_program_header"), F("dfw_af", "u_int8_t") };
struct rts_filter_field dph_fields[] = { F("dph_flavor", "u_int8_t"), F("dph_flags", "u_int8_t") };
struct rts_filter_field rtb_fields[] = { F("rtb_id", "u_int16_t"), F("rtb_af", "u_int8_t") };
#undef F

// Where each field lies, in the table's order.
struct field_layout {
	// Offset and size of the kernel member itself. The width, not the kind name, later selects how
	// many bytes deref loads for a number.
	uint16_t pos, width;
	// How the field leads to its record: embedded, through a pointer, through a 32-bit link, or by
	// calling sub.
	uint8_t link;
	// Set when the length depends on the record; deref then uses its answer in place of width.
	uint32_t (*bytes)(const void *);
	// Finds the sub-record for RTS_FL_FN fields, whose pos carries no meaning.
	const void *(*sub)(const void *);
};
// The offset is narrowed to 16 bits, so a described member has to lie within the first 64 KB of
// its structure.
#define AT(t, f) { (uint16_t)offsetof(t, f), (uint16_t)sizeof(((t *)nullptr)->f), RTS_FL_EMBED, nullptr, nullptr }
#define LINK(t, f, how) { (uint16_t)offsetof(t, f), (uint16_t)sizeof(((t *)nullptr)->f), how, nullptr, nullptr }
const field_layout ifd_at[] = { AT(struct ifd_t, ifd_index), AT(struct ifd_t, ifd_name), AT(struct ifd_t, ifd_media) };
const field_layout ifa_at[] = { LINK(struct ifa_t, ifa_iff, RTS_FL_PTR) };
// rnhi_nhs is not a member of rnh_t, so it has no offset here: indirect_nhs looks it up for each
// record and answers null for a next hop that is not indirect.
const field_layout rnh_at[] = { AT(struct rnh_t, rnh_type), LINK(struct rnh_t, rnh_iff, RTS_FL_PTR),
	AT(struct rnh_t, rnh_af), { 0, sizeof(void *), RTS_FL_FN, nullptr, indirect_nhs }, AT(struct rnh_t, rnh_flags) };
const field_layout iff_at[] = { AT(struct iff_t, iff_af), LINK(struct iff_t, iff_ifl, RTS_FL_PTR) };
const field_layout ifl_at[] = { LINK(struct ifl_t, ifl_dev, RTS_FL_PTR), AT(struct ifl_t, ifl_subunit),
	AT(struct ifl_t, ifl_index), AT(struct ifl_t, ifl_priv_flags) };
const field_layout ifmedia_at[] = { AT(struct ifmedia_t, ifm_porttype), AT(struct ifmedia_t, ifm_link),
	AT(struct ifmedia_t, ifm_type) };
// rt_prefix carries a nominal width of 4, but its real length comes from rt_prefix_bytes, because
// how many bytes are meaningful depends on the route's prefix length.
const field_layout rt_at[] = { LINK(struct rtentry, rt_nh, RTS_FL_LINK32),
	{ (uint16_t)offsetof(struct rtentry, rt_prefix), 4, RTS_FL_EMBED, rt_prefix_bytes, nullptr },
	AT(struct rtentry, rt_plen), AT(struct rtentry, rt_table_id), AT(struct rtentry, rt_proto),
	AT(struct rtentry, rt_type), AT(struct rtentry, rt_flags) };
const field_layout gencfg_at[] = { AT(gencfg_t, gc_major), AT(gencfg_t, gc_minor), AT(gencfg_t, gc_bloblen) };
// rts_stats and rts_proc are two names for the same member, rtcb_policy, so a program reaches the
// same policy record through either.
const field_layout rtcb_at[] = { AT(routecb_t, rtcb_type), AT(routecb_t, rtcb_op),
	LINK(routecb_t, rtcb_policy, RTS_FL_PTR), LINK(routecb_t, rtcb_policy, RTS_FL_PTR), AT(routecb_t, rtcb_sender_id) };
const field_layout policy_at[] = { AT(struct rts_policy_t, gencfg_total_size), AT(struct rts_policy_t, route_count),
	AT(struct rts_policy_t, dev_id) };
const field_layout proc_at[] = { AT(struct rts_policy_t, dev_id) };
const field_layout dfw_at[] = { LINK(struct dfw_filter, image, RTS_FL_PTR), AT(struct dfw_filter, family) };
const field_layout dph_at[] = { AT(struct dph, dph_target), AT(struct dph, dph_flags) };
const field_layout rtb_at[] = { AT(struct rtb, rtb_id), AT(struct rtb, rtb_af) };
#undef AT
#undef LINK

#define N(a) (uint32_t)(sizeof(a) / sizeof(a[0]))
// Runs in parallel with filter_types: entry s here describes entry s there, and the field counts
// must agree. rts_filter_field_offsets_init asserts the counts but cannot notice two fields
// swapped in only one of the lists.
struct {
	const field_layout *at;
	uint32_t n;
} const layouts[RTS_FILTER_NSTRUCT] = {
	{ ifd_at, N(ifd_at) }, { ifa_at, N(ifa_at) }, { rnh_at, N(rnh_at) }, { iff_at, N(iff_at) }, { ifl_at, N(ifl_at) },
	{ ifmedia_at, N(ifmedia_at) }, { rt_at, N(rt_at) }, { gencfg_at, N(gencfg_at) }, { rtcb_at, N(rtcb_at) },
	{ policy_at, N(policy_at) }, { proc_at, N(proc_at) }, { dfw_at, N(dfw_at) }, { dph_at, N(dph_at) },
	{ rtb_at, N(rtb_at) },
};

} // namespace

#define STRUCT(n, f) { n, f, N(f) }
// A structure's place in this array is its number in field ids, in record references and in
// fp_base, so the order must match layouts. Sub-record fields find their target by comparing their
// kind string with the names given here.
struct rts_filter_struct filter_types[RTS_FILTER_NSTRUCT] = {
	STRUCT("ifd_t", ifd_fields), STRUCT("ifa_t", ifa_fields), STRUCT("rnh_t", rnh_fields),
	STRUCT("iff_t", iff_fields), STRUCT("ifl_t", ifl_fields), STRUCT("ifmedia_t", ifmedia_fields),
	STRUCT("rtentry_t", rt_fields), STRUCT("gencfg_t", gencfg_fields), STRUCT("routecb_t", rtcb_fields),
	STRUCT("rts_policy_t", policy_fields), STRUCT("rts_proc_t", proc_fields), STRUCT("dfw_t", dfw_fields),
	STRUCT("struct dfw_program_header", dph_fields), STRUCT("rtb_t", rtb_fields),
};
#undef STRUCT
#undef N
// Number of routecb_t in filter_types, cached for context entries; -1 until the field table is
// initialised.
int16_t rts_filter_rtcb_struct = -1;

// Linear search by exact name. The -1 for an unknown name doubles as "no structure" wherever a
// structure number is stored.
int16_t rts_filter_struct_index(const char *name)
{
	for (int16_t s = 0; s < RTS_FILTER_NSTRUCT; s++)
		if (strcmp(filter_types[s].fs_name, name) == 0)
			return s;
	return -1;
}

// Turns a field id back into its table entry, or null when either half is out of range.
const struct rts_filter_field *rts_filter_field_of(uint32_t id)
{
	// The structure number is in the high 16 bits and the field number in the low 16. For example
	// 0x60002 is structure 6, rtentry_t, field 2, rt_plen.
	uint32_t s = id >> 16, f = id & 0xffff;
	if (s >= (uint32_t)RTS_FILTER_NSTRUCT || f >= filter_types[s].fs_nfields)
		return nullptr;
	return &filter_types[s].fs_fields[f];
}

// Joins the two halves of the table: copies each layout into the field of the same index and
// derives ff_type from the kind string. It has to run before any program is resolved, because
// prep_field copies ff_type and ff_target into the program's instructions and resolver state.
void rts_filter_field_offsets_init(void)
{
	for (int16_t s = 0; s < RTS_FILTER_NSTRUCT; s++) {
		struct rts_filter_struct &st = filter_types[s];
		KASSERT(layouts[s].n == st.fs_nfields, ("filter field table %s", st.fs_name));
		for (uint32_t i = 0; i < st.fs_nfields; i++) {
			struct rts_filter_field &f = st.fs_fields[i];
			const field_layout &at = layouts[s].at[i];
			f.ff_pos = at.pos;
			f.ff_width = at.width;
			f.ff_link = at.link;
			f.ff_bytes = at.bytes;
			f.ff_sub = at.sub;
			// Numbers, texts and addresses keep -1, which ends a chain of fields: nothing can be
			// looked up beneath them.
			f.ff_target = -1;
			const char *k = f.ff_kind;
			if (strcmp(k, "int") == 0 || strcmp(k, "u_int") == 0 || strcmp(k, "u_int32_t") == 0)
				f.ff_type = RTS_FE_U32;
			else if (strcmp(k, "u_int16_t") == 0)
				f.ff_type = RTS_FE_U16;
			else if (strcmp(k, "u_int8_t") == 0)
				f.ff_type = RTS_FE_U8;
			else if (strcmp(k, "char *") == 0)
				f.ff_type = RTS_FE_TEXTPTR;
			else if (strcmp(k, "char []") == 0)
				f.ff_type = RTS_FE_TEXTARR;
			else if (strcmp(k, "ip_address") == 0)
				f.ff_type = RTS_FE_ADDR;
			else {
				// Any kind that is not a number, text or address is taken as a structure name.
				// ifmedia_t, for instance, resolves to entry 5; a name absent from filter_types
				// would leave the target at -1.
				f.ff_type = RTS_FE_SFIELD;
				f.ff_target = rts_filter_struct_index(k);
			}
		}
	}
	rts_filter_rtcb_struct = rts_filter_struct_index("routecb_t");
}

void rts_filter_log(uint8_t what)
{
	switch (what) {
	case RTS_FLOG_MALFORMED_OP:
		log(LOG_ERR, "%s Malformed filter \n", "rts_filter");
		break;
	case RTS_FLOG_UNEXPECTED:
		log(LOG_ERR, "%s Unexpected value on top!\n", "rts_filter");
		break;
	case RTS_FLOG_MALFORMED_END:
		log(LOG_ERR, "%s Malformed filter\n", "rts_filter");
		break;
	default:
		break;
	}
}

namespace {

// ---- Resolving ----

// The text value of an entry: NUL-terminated inside it.
bool entry_text(const uint8_t *e, uint32_t elen, const char **text, uint32_t *tlen)
{
	if (elen <= sizeof(rts_filter_entry_hdr))
		return false;
	const char *t = (const char *)e + sizeof(rts_filter_entry_hdr);
	uint32_t room = elen - (uint32_t)sizeof(rts_filter_entry_hdr);
	uint32_t n = (uint32_t)strnlen(t, room);
	// No NUL within the entry: strnlen stopped at the end of the room, and accepting the text
	// would let later string calls run into the next entry.
	if (n == room)
		return false;
	*text = t;
	*tlen = n;
	return true;
}

// Reads the 4-byte value after the entry header. It is copied with memcpy, so the entry's
// alignment within the program does not matter.
bool entry_u32(const uint8_t *e, uint32_t elen, uint32_t *v)
{
	if (elen < sizeof(rts_filter_entry_hdr) + 4)
		return false;
	memcpy(v, e + sizeof(rts_filter_entry_hdr), 4);
	return true;
}

// What the resolver remembers between entries while it walks a program once from front to back. It
// mirrors only as much of the evaluator's stack as is needed to look up field names and to tell
// text comparisons from numeric ones.
struct prep_state {
	int16_t cur;             // current structure, -1: none
	// Name used in error messages. For a structure entry it points into the program's own copy of
	// the bytes, so it is valid only while that copy lives. Null means no structure or context
	// entry has been seen yet.
	const char *curname;
	// Text operands seen since the last entry that reset the count; two of them turn == and !=
	// into string comparisons.
	uint32_t texts;
	// The last field named was an embedded character array, so its fetch becomes the lvalue form.
	bool textarr;
};

// Looks the field name up in the current structure and replaces it by a field id and type. For
// structure rtentry_t, field rt_nh yields id 0x60000 and makes rnh_t current, so a following
// rnh_type is looked up among next-hop fields.
bool prep_field(prep_state *st, rts_filter_insn *in, const uint8_t *e, uint32_t elen)
{
	const char *name;
	uint32_t n;
	if (!entry_text(e, elen, &name, &n) || st->curname == nullptr)
		return false;
	const rts_filter_field *fd = nullptr;
	uint32_t fi = 0;
	if (st->cur >= 0) {
		const rts_filter_struct &sd = filter_types[st->cur];
		for (fi = 0; fi < sd.fs_nfields; fi++)
			if (strcmp(sd.fs_fields[fi].ff_name, name) == 0)
				break;
		if (fi < sd.fs_nfields)
			fd = &sd.fs_fields[fi];
	}
	if (fd == nullptr) {
		printf("%s error getting %s in %s\n", "rts_filter_prep_fields", name, st->curname);
		return false;
	}
	in->fi_type = fd->ff_type;
	// Structure number above, field number below, as rts_filter_field_of splits them. st->cur is
	// at least 0 here, because fd was found through it.
	in->fi_value = (uint32_t)st->cur << 16 | fi;
	if (fd->ff_type == RTS_FE_TEXTPTR || fd->ff_type == RTS_FE_TEXTARR)
		st->texts++;
	else
		st->texts = 0;
	st->textarr = fd->ff_type == RTS_FE_TEXTARR;
	// The kind name is the structure a following field is looked up in.
	st->cur = fd->ff_target;
	// After a scalar field cur is -1 and this name is something like u_int8_t, so a further field
	// fails with a message that says what it was looked up in.
	st->curname = fd->ff_kind;
	return true;
}

// Checks the operator number and rewrites generic operators to typed ones by the operands seen so
// far. For ifd_name, operator 16, a string, operator 0: the array fetch becomes 17, the string
// raises texts to 2, and 0 becomes 8, the text comparison. The literal numbers are positions in
// the table built by rts_filter_init.
bool prep_operator(prep_state *st, rts_filter_insn *in)
{
	uint32_t op = in->fi_value;
	if (op >= RTS_FILTER_NOPS || rts_filter_operators[op] == nullptr) {
		printf("%s Invalid operator specified %d!\n", "rts_filter_prep_fields", (int)op);
		return false;
	}
	// Equality, inequality and the regex operator are the three whose operands may be texts.
	if (op == 0 || op == 5 || op == 18) {
		if (st->texts == 2) {
			if (op != 18)
				in->fi_value = op == 0 ? 8 : 9;
			st->texts = 0;
		} else if (st->texts == 1) {
			// One text against a non-text has no meaning, so the program is refused now rather
			// than failing on each record.
			printf("%s Need at least two string operands\n", "rts_filter_prep_fields");
			return false;
		} else if (op == 18) {
			printf("%s Need string operands for regex\n", "rts_filter_prep_fields");
			return false;
		}
	} else if (op == 16) {
		// The fetch leaves texts alone, because the text it fetches is still waiting for its
		// comparison.
		if (st->textarr)
			in->fi_value = 17;
	} else if (op != 17) {
		// Any other operator leaves a number on the stack, so texts counted earlier no longer
		// belong to the next comparison.
		st->texts = 0;
	}
	return true;
}

// One entry into an instruction; false when the entry is invalid.
bool prep_entry(prep_state *st, rts_filter_insn *in, const uint8_t *e, uint32_t elen, const uint8_t *base)
{
	rts_filter_entry_hdr h;
	memcpy(&h, e, sizeof(h));
	in->fi_type = h.fe_type;
	// Only the low byte of the polarity word counts, reduced to 0 or 1 so it can be compared
	// directly with the result of truth().
	in->fi_polarity = (h.fe_polarity & 0xff) != 0;
	in->fi_arg = h.fe_arg;
	const char *text;
	uint32_t n;
	switch (h.fe_type) {
	case RTS_FE_FIELD:
		return prep_field(st, in, e, elen);
	case RTS_FE_STRUCT:
		if (!entry_text(e, elen, &text, &n))
			return false;
		// An unknown name is not refused here; cur becomes -1 and the first field looked up in it
		// fails. The name serves lookup only: at run time the record is tagged with the program's
		// base structure, so fields of another structure are rejected by deref.
		st->cur = rts_filter_struct_index(text);
		st->curname = text;
		return true;
	case RTS_FE_CONTEXT:
		st->cur = rts_filter_rtcb_struct;
		st->curname = "routecb_t";
		return true;
	case RTS_FE_INT:
		st->texts = 0;
		return entry_u32(e, elen, &in->fi_value);
	case RTS_FE_OP:
		return entry_u32(e, elen, &in->fi_value) && prep_operator(st, in);
	case RTS_FE_STRING:
		if (!entry_text(e, elen, &text, &n))
			return false;
		st->texts++;
		// Literals are kept as offsets from the start of the program's bytes, and step adds
		// fp_bytes back when it runs the entry.
		in->fi_text = (uint32_t)((const uint8_t *)text - base);
		in->fi_textlen = n;
		return true;
	case RTS_FE_IPV4:
	case RTS_FE_IPV6:
		n = h.fe_type == RTS_FE_IPV4 ? 4 : 16;
		// Unlike a text, an address has a fixed size, so the entry must hold all 4 or 16 bytes;
		// longer entries are accepted and the rest is ignored.
		if (elen < sizeof(h) + n)
			return false;
		st->texts = 0;
		in->fi_text = (uint32_t)(e + sizeof(h) - base);
		in->fi_textlen = n;
		return true;
	default:
		// Resolved field types come only from names: a position the
		// daemon wrote is never trusted.
		return false;
	}
}

// Whether every field the program reads is one that a route's election
// (its flags, its next hops' engine marks and records) leaves alone.
bool election_stable(const rts_filter_prog *p)
{
	static const struct {
		const char *s;
		const char *field;
	} stable[] = { { "rtentry_t", "rt_nh" }, { "rtentry_t", "rt_prefix" }, { "rtentry_t", "rt_plen" },
		{ "rtentry_t", "rt_table_id" }, { "rtentry_t", "rt_type" }, { "rnh_t", "rnh_type" }, { "rnh_t", "rnh_af" } };
	for (uint32_t i = 0; i < p->fp_ninsn; i++) {
		const rts_filter_insn *in = &p->fp_insn[i];
		// The context is the receiving socket, not the route, so a program that looks at it never
		// counts as stable.
		if (in->fi_type == RTS_FE_CONTEXT)
			return false;
		// Only resolved field entries carry a field id in fi_value; structures, literals and
		// operators cannot make a program unstable.
		if (in->fi_type < RTS_FE_SFIELD || in->fi_type > RTS_FE_ADDR)
			continue;
		const rts_filter_field *fd = rts_filter_field_of(in->fi_value);
		const char *sname = filter_types[in->fi_value >> 16].fs_name;
		bool ok = false;
		// A field qualifies only when both structure and name are listed. rt_flags and rt_proto,
		// for example, are not, so one mention of either makes the whole program unstable.
		for (const auto &f : stable)
			ok = ok || (fd != nullptr && strcmp(sname, f.s) == 0 && strcmp(fd->ff_name, f.field) == 0);
		if (!ok)
			return false;
	}
	return true;
}

} // namespace

// ---- Evaluating ----

namespace {

// One stack slot. Records, texts and addresses do not fit in 32 bits, so for those kinds value is
// an index into the evaluation's refs array.
struct operand {
	uint32_t kind;
	uint32_t value;          // integer, field number, or a reference
};

// A place the evaluation has reached: a record, a text or an address. References are only appended
// during a run and die with it.
struct ref {
	const uint8_t *p;
	// Bytes that may be read for texts and addresses; 0 for records, whose reads are bounded by
	// the field table instead.
	uint32_t len;
	// Compared by deref with the structure number in the field id; -1 for texts and addresses.
	int16_t sid;             // records: their structure
};

constexpr uint32_t MAX_REFS = 128;

// Each instruction runs at most once and pushes at most one operand and one
// reference, so a short program's state fits on the caller's stack and runs
// on every record without an allocation; only long ones take the full limits
// from the heap.
constexpr uint32_t SMALL_PROG = 32;
// Keeps the small limits from exceeding the full ones, so a short program can never use more depth
// than a long one is allowed.
static_assert(SMALL_PROG <= RTS_FILTER_STACK && SMALL_PROG <= MAX_REFS);

struct full_state {
	operand stack[RTS_FILTER_STACK];
	ref refs[MAX_REFS];
};

} // namespace

// State of a single run. The arrays belong to rts_filter_interp, either on its stack or on the
// heap, and the two capacities say how much of them push and push_ref may use.
struct rts_filter_eval {
	operand *stack;
	uint32_t sp;
	uint32_t stack_cap;
	ref *refs;
	uint32_t nrefs;
	uint32_t refs_cap;
	const rts_filter_prog *prog;
};

namespace {

using eval_state = rts_filter_eval;

// An operand goes on the stack as one 8-byte store: stored as two words,
// the operator's whole-operand load that pops it could not be forwarded
// from them and waited for both to retire, a quarter of a short run.
bool push(eval_state *s, uint32_t kind, uint32_t value)
{
	if (s->sp >= s->stack_cap)
		return false;
	static_assert(sizeof(operand) == sizeof(uint64_t));
	const operand o = {kind, value};
	uint64_t w;
	__builtin_memcpy(&w, &o, sizeof(w));
	__builtin_memcpy(&s->stack[s->sp++], &w, sizeof(w));
	return true;
}

// Appends the reference, then pushes an operand holding its index. Popping the operand does not
// release the reference, so refs_cap bounds all references made in a run, not just those live at
// one time.
bool push_ref(eval_state *s, uint32_t kind, const void *p, uint32_t len, int16_t sid)
{
	if (s->nrefs >= s->refs_cap)
		return false;
	s->refs[s->nrefs] = {(const uint8_t *)p, len, sid};
	return push(s, kind, s->nrefs++);
}

const ref *ref_of(const eval_state *s, const operand &o, uint32_t kind)
{
	// Requires the exact kind as well as a valid index, so a text can never be used as a record or
	// an integer as a reference.
	return o.kind == kind && o.value < s->nrefs ? &s->refs[o.value] : nullptr;
}

// Address fields and both literal kinds are interchangeable here; the operators compare lengths
// and bytes, not address families.
const ref *bytes_of(const eval_state *s, const operand &o)
{
	if (o.kind != RTS_FE_ADDR && o.kind != RTS_FE_IPV4 && o.kind != RTS_FE_IPV6)
		return nullptr;
	return o.value < s->nrefs ? &s->refs[o.value] : nullptr;
}

// The word a record reference stands for; false for other kinds.
bool pointer_word(const eval_state *s, const operand &o, uint32_t *out)
{
	const ref *r = ref_of(s, o, RTS_FE_STRUCT);
	if (r == nullptr)
		return false;
	*out = rts_filter_pointer_word(r->p);
	return true;
}

// Truth of an operand that a skip or a logical operator tests; -1 when it
// has none.
int truth(const eval_state *s, const operand &o)
{
	if (o.kind == RTS_FE_INT)
		return o.value != 0;
	// A text is true when it is not empty. The length is tested first, so no byte is read from a
	// zero-length reference.
	if (const ref *r = ref_of(s, o, RTS_FE_STRING))
		return r->len > 0 && r->p[0] != 0;
	return -1;
}

uint32_t text_len(const ref *r)
{
	// Bounded by the reference's length because an embedded character array that is completely
	// full has no terminating NUL.
	return (uint32_t)strnlen((const char *)r->p, r->len);
}

// The two operands of an operator: a the deeper, b the top.
bool pop2(eval_state *s, operand *a, operand *b)
{
	if (s->sp < 2)
		return false;
	*b = s->stack[--s->sp];
	*a = s->stack[--s->sp];
	return true;
}

// Two operands as 32-bit numbers: integers, or records as their address.
bool pop_ints(eval_state *s, uint32_t *x, uint32_t *y)
{
	// On false, the operands are already popped and the outputs may be partly written. That is
	// harmless to callers because a failing operator ends the evaluation.
	operand a, b;
	if (!pop2(s, &a, &b))
		return false;
	*x = a.value;
	*y = b.value;
	return (a.kind == RTS_FE_INT || pointer_word(s, a, x)) && (b.kind == RTS_FE_INT || pointer_word(s, b, y));
}

// Each operator pops y, then x, and pushes an integer, so "10 3 -" yields 7. All arithmetic is
// unsigned 32-bit: 3 - 5 wraps to 4294967294, which then compares greater than 0.
#define INT_OP(name, expr) \
	bool name(eval_state *s, uint32_t) \
	{ \
		uint32_t x, y; \
		return pop_ints(s, &x, &y) && push(s, RTS_FE_INT, (uint32_t)(expr)); \
	}
INT_OP(rts_filter_eq, x == y)
INT_OP(rts_filter_gt, x > y)
INT_OP(rts_filter_lt, x < y)
INT_OP(rts_filter_ge, x >= y)
INT_OP(rts_filter_le, x <= y)
INT_OP(rts_filter_ne, x != y)
INT_OP(rts_filter_plus, x + y)
INT_OP(rts_filter_minus, x - y)
INT_OP(rts_filter_bitand, x & y)
#undef INT_OP

// The texts of the two operands; -1 when either is not a text.
int texts(eval_state *s, const ref **ta, const ref **tb)
{
	operand a, b;
	if (!pop2(s, &a, &b))
		return -1;
	*ta = ref_of(s, a, RTS_FE_STRING);
	*tb = ref_of(s, b, RTS_FE_STRING);
	return *ta != nullptr && *tb != nullptr ? 0 : -1;
}

bool text_equal(const ref *ta, const ref *tb)
{
	// Equal lengths are required before the bytes are compared, so "ge-0" does not equal "ge-0/0".
	uint32_t la = text_len(ta), lb = text_len(tb);
	return la == lb && memcmp(ta->p, tb->p, la) == 0;
}

bool rts_filter_seq(eval_state *s, uint32_t)
{
	const ref *ta, *tb;
	return texts(s, &ta, &tb) == 0 && push(s, RTS_FE_INT, text_equal(ta, tb));
}

bool rts_filter_sne(eval_state *s, uint32_t)
{
	const ref *ta, *tb;
	return texts(s, &ta, &tb) == 0 && push(s, RTS_FE_INT, !text_equal(ta, tb));
}

// True when the deeper text begins with the top one. The bytes are compared literally: "ge-0/0/1"
// matches "ge-", an empty top text matches everything, and no character has a pattern meaning.
bool rts_filter_regex(eval_state *s, uint32_t)
{
	const ref *ta, *tb;
	if (texts(s, &ta, &tb) != 0)
		return false;
	uint32_t la = text_len(ta), lb = text_len(tb);
	return push(s, RTS_FE_INT, la >= lb && memcmp(ta->p, tb->p, lb) == 0);
}

// Whether the first need bytes of the two address operands are equal; -1
// when either is not an address or has fewer bytes.
int addr_equal(eval_state *s, uint32_t need)
{
	operand a, b;
	if (!pop2(s, &a, &b))
		return -1;
	const ref *ba = bytes_of(s, a), *bb = bytes_of(s, b);
	// Too few bytes makes the evaluation fail instead of comparing unequal. A route with a /64
	// prefix offers 8 bytes, so a comparison that needs 16 is an error for it.
	if (ba == nullptr || bb == nullptr || ba->len < need || bb->len < need)
		return -1;
	return memcmp(ba->p, bb->p, need) == 0;
}

bool rts_filter_ipv4_eq(eval_state *s, uint32_t arg)
{
	// For IPv4 the argument only has to be nonzero; the comparison is fixed at 4 bytes.
	int eq = arg != 0 ? addr_equal(s, 4) : -1;
	return eq >= 0 && push(s, RTS_FE_INT, (uint32_t)eq);
}

bool rts_filter_ipv4_neq(eval_state *s, uint32_t arg)
{
	int eq = arg != 0 ? addr_equal(s, 4) : -1;
	return eq >= 0 && push(s, RTS_FE_INT, (uint32_t)!eq);
}

bool rts_filter_ipv6_eq(eval_state *s, uint32_t arg)
{
	// The argument is the number of 32-bit words to compare, 1 to 4: 2 compares the first 8 bytes.
	// Zero or more than 4 gives -1 without popping anything, which ends the evaluation.
	int eq = arg != 0 && arg <= 4 ? addr_equal(s, arg * 4) : -1;
	return eq >= 0 && push(s, RTS_FE_INT, (uint32_t)eq);
}

bool rts_filter_ipv6_neq(eval_state *s, uint32_t arg)
{
	int eq = arg != 0 && arg <= 4 ? addr_equal(s, arg * 4) : -1;
	return eq >= 0 && push(s, RTS_FE_INT, (uint32_t)!eq);
}

// Both operands must have a truth value. A record or address operand therefore fails the operator
// even if the other side would already decide the result.
bool pop_truths(eval_state *s, int *ta, int *tb)
{
	operand a, b;
	if (!pop2(s, &a, &b))
		return false;
	*ta = truth(s, a);
	*tb = truth(s, b);
	return *ta >= 0 && *tb >= 0;
}

bool rts_filter_and(eval_state *s, uint32_t)
{
	int ta, tb;
	return pop_truths(s, &ta, &tb) && push(s, RTS_FE_INT, ta && tb);
}

bool rts_filter_or(eval_state *s, uint32_t)
{
	int ta, tb;
	return pop_truths(s, &ta, &tb) && push(s, RTS_FE_INT, ta || tb);
}

// Field b of record a: as a value, or for lvalue, the place it names.
bool deref(eval_state *s, bool lvalue)
{
	operand a, b;
	if (!pop2(s, &a, &b))
		return false;
	const ref *rec = ref_of(s, a, RTS_FE_STRUCT);
	// A null record can sit on the stack and be used as a number, but reading a field through it
	// ends the evaluation. The kind range admits only operands pushed by field entries.
	if (rec == nullptr || rec->p == nullptr || b.kind < RTS_FE_SFIELD || b.kind > RTS_FE_ADDR)
		return false;
	const rts_filter_field *fd = rts_filter_field_of(b.value);
	// The field must belong to the structure this record is tagged with, otherwise its offset
	// would be applied to a different layout. The type test also ties the operand to the table
	// entry it was resolved from.
	if (fd == nullptr || (int16_t)(b.value >> 16) != rec->sid || fd->ff_type != b.kind)
		return false;
	const uint8_t *at = rec->p + fd->ff_pos;
	switch (fd->ff_type) {
	case RTS_FE_U8:
	case RTS_FE_U16:
	case RTS_FE_U32: {
		// Numbers exist only as values; the lvalue form serves records, texts and addresses, which
		// are references in both forms.
		if (lvalue)
			return false;
		// Fixed-size copies are loads (the library's memcpy is a call).
		uint32_t v = 0;
		// Loads as many bytes as the kernel member has and zero-extends them. Widths other than 1
		// and 2 are read as 4 bytes, so table fields typed as numbers must have one of these three
		// sizes.
		if (fd->ff_width == 1)
			v = *at;
		else if (fd->ff_width == 2) {
			uint16_t w;
			__builtin_memcpy(&w, at, 2);
			v = w;
		} else {
			__builtin_memcpy(&v, at, 4);
		}
		return push(s, RTS_FE_INT, v);
	}
	case RTS_FE_SFIELD:
		// The new record is tagged with the field's target structure, which is what lets the next
		// field entry pass the structure check above.
		return push_ref(s, RTS_FE_STRUCT, rts_filter_sub_record(fd, rec->p), 0, fd->ff_target);
	case RTS_FE_TEXTARR:
		// Refers to the bytes inside the record without copying them; text_len finds the end
		// within the array's width.
		return push_ref(s, RTS_FE_STRING, at, fd->ff_width, -1);
	case RTS_FE_ADDR:
		return push_ref(s, RTS_FE_ADDR, at, fd->ff_bytes != nullptr ? fd->ff_bytes(rec->p) : fd->ff_width, -1);
	default:
		return false;
	}
}

bool rts_filter_add_fetch_rvalue(eval_state *s, uint32_t) { return deref(s, false); }
bool rts_filter_add_lvalues(eval_state *s, uint32_t) { return deref(s, true); }

// Runs one instruction; false when the program is malformed for this object.
bool step(eval_state *s, const rts_filter_insn *in, const void *object, const routecb_t *context)
{
	const rts_filter_prog *p = s->prog;
	switch (in->fi_type) {
	case RTS_FE_SFIELD:
	case RTS_FE_U8:
	case RTS_FE_U16:
	case RTS_FE_U32:
	case RTS_FE_TEXTPTR:
	case RTS_FE_TEXTARR:
	case RTS_FE_ADDR:
		return push(s, in->fi_type, in->fi_value);
	case RTS_FE_STRUCT:
		// Pushes the object being filtered, tagged with the structure the program was prepared
		// for, whatever name the entry itself carried.
		return push_ref(s, RTS_FE_STRUCT, object, 0, p->fp_base);
	case RTS_FE_CONTEXT:
		return push_ref(s, RTS_FE_STRUCT, context, 0, rts_filter_rtcb_struct);
	case RTS_FE_INT:
		return push(s, RTS_FE_INT, in->fi_value);
	case RTS_FE_STRING:
		// The length includes the terminating NUL that entry_text verified, so an empty literal
		// still has one readable byte.
		return push_ref(s, RTS_FE_STRING, p->fp_bytes + in->fi_text, in->fi_textlen + 1, -1);
	case RTS_FE_IPV4:
	case RTS_FE_IPV6:
		return push_ref(s, in->fi_type, p->fp_bytes + in->fi_text, in->fi_textlen, -1);
	case RTS_FE_OP: {
		rts_filter_op_t fn = in->fi_value < RTS_FILTER_NOPS ? rts_filter_operators[in->fi_value] : nullptr;
		if (fn == nullptr) {
			log(LOG_ERR, "%s Invalid operator specified %d!\n", "rts_filter", (int)in->fi_value);
			return false;
		}
		if (!fn(s, in->fi_arg)) {
			rts_filter_log(RTS_FLOG_MALFORMED_OP);
			return false;
		}
		return true;
	}
	default:
		rts_filter_log(RTS_FLOG_MALFORMED_OP);
		return false;
	}
}

} // namespace

// All null until rts_filter_init fills it, and prep_operator refuses null entries, so a program
// containing any operator cannot be prepared before then.
rts_filter_op_t rts_filter_operators[RTS_FILTER_NOPS];

void rts_filter_init(void)
{
	// The order is the operator numbering that programs use. prep_operator rewrites to 8, 9 and 17
	// by number, and the name table in dump_ftlv_entry follows the same order, so an insertion in
	// the middle would break both.
	static const rts_filter_op_t ops[RTS_FILTER_NOPS] = { rts_filter_eq, rts_filter_gt, rts_filter_lt,
		rts_filter_ge, rts_filter_le, rts_filter_ne, rts_filter_plus, rts_filter_minus, rts_filter_seq,
		rts_filter_sne, rts_filter_ipv4_eq, rts_filter_ipv4_neq, rts_filter_ipv6_eq, rts_filter_ipv6_neq,
		rts_filter_and, rts_filter_or, rts_filter_add_fetch_rvalue, rts_filter_add_lvalues, rts_filter_regex,
		rts_filter_bitand };
	memcpy(rts_filter_operators, ops, sizeof(ops));
}

// Maps a topic to the structure its programs start from. Topics that return null cannot have a
// program: both installation paths answer EINVAL for them.
const char *rts_base_struct_name(uint32_t topic)
{
	switch (topic) {
	case 0: return "ifd_t";
	case 1: return "ifl_t";
	case 2: return "iff_t";
	case 3: return "ifa_t";
	case 6: return "rnh_t";
	case 7: return "rtentry_t";
	case 13: return "rtb_t";
	case 15: return "dfw_t";
	case 32: return "gencfg_t";
	case 53: return "routecb_t";
	default: return nullptr;
	}
}

// Accepts null and partly built programs, which lets rts_filter_prep_fields use it on its failure
// path and callers free whole arrays with gaps.
void rts_filter_prog_free(struct rts_filter_prog *p)
{
	if (p == nullptr)
		return;
	rts_filter_code_free(p->fp_code);
	free(p->fp_insn, M_PCB);
	free(p->fp_bytes, M_PCB);
	free(p, M_PCB);
}

// Turns the raw bytes into checked instructions in two passes: the first resolves each entry in
// order and records its offset, the second converts skip distances to instruction numbers. Returns
// a program the caller owns, or null if anything is invalid. It may sleep, since its allocations
// wait for memory.
struct rts_filter_prog *rts_filter_prep_fields(const char *sname, const uint8_t *prog, uint32_t len)
{
	if (sname == nullptr || prog == nullptr || len < sizeof(rts_filter_prog_hdr))
		return nullptr;
	int16_t base = rts_filter_struct_index(sname);
	rts_filter_prog_hdr hdr;
	memcpy(&hdr, prog, sizeof(hdr));
	// The length in the header is checked against what the caller really has; bytes beyond it are
	// ignored.
	if (base < 0 || hdr.fph_len == 0 || len < sizeof(hdr) + hdr.fph_len)
		return nullptr;
	uint32_t total = (uint32_t)sizeof(hdr) + hdr.fph_len;
	auto *p = (rts_filter_prog *)malloc(sizeof(rts_filter_prog), M_PCB, M_WAITOK | M_ZERO);
	p->fp_base = base;
	p->fp_nbytes = total;
	p->fp_bytes = (uint8_t *)malloc(total, M_PCB, M_WAITOK);
	// The program keeps its own copy, since literals are read from it on every run and the caller
	// may free its buffer at once.
	memcpy(p->fp_bytes, prog, total);
	// Entries start on 16-byte steps, which bounds their number. 40 bytes can start entries at 0,
	// 16 and 32, and 40 / 16 + 1 = 3.
	uint32_t cap = hdr.fph_len / 16 + 1;
	if (cap > RTS_FILTER_MAX_ENTRIES)
		cap = RTS_FILTER_MAX_ENTRIES;
	p->fp_insn = (rts_filter_insn *)malloc(cap * sizeof(rts_filter_insn), M_PCB, M_WAITOK | M_ZERO);
	// Entry offsets, to turn skips into instruction numbers.
	auto *offs = (uint32_t *)malloc(cap * sizeof(uint32_t), M_TEMP, M_WAITOK);
	prep_state st = {-1, nullptr, 0, false};
	bool ok = true;
	uint32_t off = sizeof(hdr), n = 0;
	while (ok && off < total) {
		uint32_t rem = total - off;
		rts_filter_entry_hdr eh;
		if (rem < sizeof(eh) || n == cap) {
			ok = false;
			break;
		}
		memcpy(&eh, p->fp_bytes + off, sizeof(eh));
		if (eh.fe_len == 0) {
			printf("%s error invalid TLV length type %d flen %zd\n", "rts_filter_prep_fields", eh.fe_type,
			    (size_t)rem);
			ok = false;
			break;
		}
		// The entry must cover its own header and end within the program; everything prep_entry
		// reads is then bounded by fe_len.
		if (eh.fe_len < sizeof(eh) || eh.fe_len > rem) {
			ok = false;
			break;
		}
		rts_filter_insn *in = &p->fp_insn[n];
		ok = prep_entry(&st, in, p->fp_bytes + off, eh.fe_len, p->fp_bytes);
		in->fi_has_skip = eh.fe_skip != 0;
		in->fi_parent = eh.fe_skip;      // a byte distance until the walk below
		offs[n++] = off;
		// Rounds the length up to a multiple of 16: 16 stays 16, 21 becomes 32. The last entry may
		// lack its padding, hence the clamp to total.
		uint32_t next = off + ((uint32_t)eh.fe_len + 15) / 16 * 16;
		off = next < total ? next : total;
	}
	// A skip leads to the start of a later entry: a program never loops.
	for (uint32_t i = 0; ok && i < n; i++) {
		rts_filter_insn *in = &p->fp_insn[i];
		if (!in->fi_has_skip)
			continue;
		// Distances count from the start of the entry that holds them. With 16-byte entries, a
		// skip of 48 in entry 1 leads to entry 4. The 64-bit sum cannot wrap back to an earlier
		// offset.
		uint64_t to = (uint64_t)offs[i] + in->fi_parent;
		uint32_t j = i + 1;
		while (j < n && offs[j] < to)
			j++;
		// The target must be exactly the start of an entry. After this pass fi_parent is always
		// greater than the entry's own number and less than n, which the evaluator relies on when
		// it indexes by it.
		if (j == n || offs[j] != to)
			ok = false;
		else
			in->fi_parent = j;
	}
	free(offs, M_TEMP);
	p->fp_ninsn = n;
	if (!ok || n == 0) {
		rts_filter_prog_free(p);
		return nullptr;
	}
	p->fp_election_stable = election_stable(p);
	p->fp_code = rts_filter_compile(p);
	return p;
}

// Counts calls of rts_filter with a program, whichever way it was then run.
uint64_t rts_filter_runs;

// Result is -1 for a missing or malformed program, 0 for no match and positive for a match. Runs
// the compiled form when rts_filter_compile produced one and interprets the instructions
// otherwise.
int rts_filter(const void *object, const struct rts_filter_prog *p, const routecb_t *context)
{
	if (p == nullptr)
		return -1;
	rts_filter_runs++;
	return p->fp_code != nullptr ? rts_filter_code_run(object, p, context) : rts_filter_interp(object, p, context);
}

// Walks the instructions over an operand stack. Operands push, operators pop two and push one, and
// exactly one operand must remain at the end; its truth or value is the answer.
int rts_filter_interp(const void *object, const struct rts_filter_prog *p, const routecb_t *context)
{
	if (p == nullptr)
		return -1;
	operand small_stack[SMALL_PROG];
	ref small_refs[SMALL_PROG];
	full_state *full = nullptr;
	eval_state st;
	eval_state *s = &st;
	if (p->fp_ninsn <= SMALL_PROG) {
		st.stack = small_stack;
		st.stack_cap = SMALL_PROG;
		st.refs = small_refs;
		st.refs_cap = SMALL_PROG;
	} else {
		// Does not wait for memory. When none is available the caller sees -1, the same answer as
		// for a malformed program.
		full = (full_state *)malloc(sizeof(full_state), M_TEMP, M_NOWAIT);
		if (full == nullptr)
			return -1;
		st.stack = full->stack;
		st.stack_cap = RTS_FILTER_STACK;
		st.refs = full->refs;
		st.refs_cap = MAX_REFS;
	}
	s->sp = 0;
	s->nrefs = 0;
	s->prog = p;
	int result = -1;
	uint32_t i = 0, steps = 0;
	bool ok = true;
	while (ok && i < p->fp_ninsn && steps++ < RTS_FILTER_MAX_ENTRIES) {
		const rts_filter_insn *in = &p->fp_insn[i];
		if (!step(s, in, object, context)) {
			ok = false;
			break;
		}
		if (!in->fi_has_skip) {
			i++;
			continue;
		}
		// The stack cannot be empty here: every instruction that succeeds ends by pushing an
		// operand.
		int t = truth(s, s->stack[s->sp - 1]);
		if (t < 0) {
			rts_filter_log(RTS_FLOG_UNEXPECTED);
			ok = false;
			break;
		}
		// The operand does not decide the parent, so go on and compute the other side. For "a &&
		// b", a carries polarity 0: a true a continues with b, a false one skips past the && and
		// stays as its result.
		if (t != in->fi_polarity) {
			i++;
			continue;
		}
		// Short-circuit: the operand stands for the parent's result.
		uint32_t j = in->fi_parent;
		// The parent's result has the same truth, so if it would skip too, follow it. In "(a && b)
		// && c" a false a passes both operators at once; in "(a && b) || c" the inner && has
		// polarity 1, so the walk stops there and resumes at c. Parents always lie later, which
		// ends the loop.
		while (p->fp_insn[j].fi_has_skip && p->fp_insn[j].fi_polarity == t)
			j = p->fp_insn[j].fi_parent;
		i = j + 1;
	}
	if (ok && i < p->fp_ninsn) {
		log(LOG_ERR, "%s Filter stack overflow!\n", "rts_filter");
		ok = false;
	}
	if (ok) {
		// Leftover operands mean the entries did not combine into one expression.
		if (s->sp != 1) {
			rts_filter_log(RTS_FLOG_MALFORMED_END);
		} else {
			// An integer result is returned as it is, so 7 gives 7, but a value above INT32_MAX
			// such as 0x80000000 becomes 1. Otherwise a true result would turn negative and be
			// taken for an error.
			int t = truth(s, s->stack[0]);
			if (t < 0)
				rts_filter_log(RTS_FLOG_UNEXPECTED);
			else if (s->stack[0].kind == RTS_FE_INT)
				result = s->stack[0].value > (uint32_t)INT32_MAX ? 1 : (int)s->stack[0].value;
			else
				result = t;
		}
	}
	if (full != nullptr)
		free(full, M_TEMP);
	return result;
}

// Frees the programs of the topics in the mask and clears their slots. It leaves fs_installed
// alone, and the set itself remains allocated.
void rts_filter_free(struct rts_filter_set *set, uint64_t mask)
{
	if (set == nullptr)
		return;
	for (uint32_t t = 0; t < RTS_N_TOPICS; t++) {
		if ((mask >> t) & 1) {
			rts_filter_prog_free(set->fs_prog[t]);
			set->fs_prog[t] = nullptr;
		}
	}
}

// Takes ownership of the installed topics' programs; the caller must not free them afterwards. An
// entry of progs may be null, which leaves the topic marked as installed without a program.
void rts_install_filters(struct rts_filter_set *set, uint64_t install, uint64_t remove, struct rts_filter_prog **progs)
{
	rts_filter_free(set, remove);
	for (uint32_t t = 0; t < RTS_N_TOPICS; t++) {
		if ((install >> t) & 1) {
			rts_filter_prog_free(set->fs_prog[t]);
			set->fs_prog[t] = progs[t];
		}
	}
	// Removal is applied first, so a topic present in both masks ends up installed.
	set->fs_installed = (set->fs_installed & ~remove) | install;
}

// The request's addresses of installed topics hold kernel programs here
// (kept in a side table: a 32-bit word cannot hold a kernel pointer).
namespace {

struct taken_progs {
	struct rts_filter_prog *prog[RTS_N_TOPICS];
};

void install(struct rts_filter_set *set, uint64_t install, uint64_t remove, taken_progs *taken)
{
	// The set owns these programs now; clearing the entries keeps a second owner from remaining in
	// taken.
	rts_install_filters(set, install, remove, taken->prog);
	for (uint32_t t = 0; t < RTS_N_TOPICS; t++)
		if ((install >> t) & 1)
			taken->prog[t] = nullptr;
}

// The shift requires fewer than 64 topics.
constexpr uint64_t ALL_TOPICS = (1ull << RTS_N_TOPICS) - 1;

// Copies and resolves the programs of the install mask from the caller's
// memory; on failure none is kept.
int take_programs(struct sockopt *sopt, const struct rts_filter_req *req, taken_progs *taken)
{
	// Cleared before the first return, so that the entries are null whatever happens and the
	// failure path can free all of them.
	memset(taken, 0, sizeof(*taken));
	if ((req->fr_install | req->fr_remove) & ~ALL_TOPICS)
		return EINVAL;
	int error = 0;
	for (uint32_t t = 0; error == 0 && t < RTS_N_TOPICS; t++) {
		// A zero address is no error: the topic is installed with a null program, which replaces
		// any earlier one.
		if (((req->fr_install >> t) & 1) == 0 || req->fr_prog[t] == 0)
			continue;
		const char *sname = rts_base_struct_name(t);
		// Addresses are in the 32-bit user space: a kernel caller has
		// no programs to give.
		if (sname == nullptr || sopt == nullptr || sopt->sopt_td == nullptr) {
			error = EINVAL;
			break;
		}
		rts_filter_prog_hdr h;
		if ((error = copyin(req->fr_prog[t], &h, sizeof(h))) != 0)
			break;
		uint32_t len = (uint32_t)sizeof(h) + h.fph_len;
		auto *buf = (uint8_t *)malloc(len, M_TEMP, M_WAITOK);
		// The header is copied a second time along with the entries. rts_filter_prep_fields checks
		// the new copy's length against len, so a header that grew between the two copies is
		// rejected instead of being read past the buffer.
		error = copyin(req->fr_prog[t], buf, len);
		if (error == 0 && (taken->prog[t] = rts_filter_prep_fields(sname, buf, len)) == nullptr)
			error = EINVAL;
		free(buf, M_TEMP);
	}
	if (error != 0) {
		for (uint32_t t = 0; t < RTS_N_TOPICS; t++)
			rts_filter_prog_free(taken->prog[t]);
		memset(taken, 0, sizeof(*taken));
	}
	return error;
}

struct rts_filter_set *new_set()
{
	return (struct rts_filter_set *)malloc(sizeof(struct rts_filter_set), M_PCB, M_WAITOK | M_ZERO);
}

// Also registered as the filters_drop service. Clearing rtcb_filters makes a second call do
// nothing and lets a later install start with a new set.
void drop_filters(routecb_t *rtcb)
{
	auto *set = (struct rts_filter_set *)rtcb->rtcb_filters;
	if (set == nullptr)
		return;
	rts_filter_free(set, ALL_TOPICS);
	free(set, M_PCB);
	rtcb->rtcb_filters = nullptr;
}

// The socket's own set takes the programs taken for the request.
void install_own(routecb_t *rtcb, const struct rts_filter_req *req, taken_progs *taken)
{
	// The set is created on the first install and then kept, even if a later request removes all
	// its programs.
	if (rtcb->rtcb_filters == nullptr) {
		rtcb->rtcb_filters = new_set();
		if (rtcb->rtcb_client != nullptr)
			rtcb->rtcb_client->rts_ifcl_flags |= IFCL_FLAG_RTSOCK;
	}
	install((struct rts_filter_set *)rtcb->rtcb_filters, req->fr_install, req->fr_remove, taken);
}

int set_filter_hook(routecb_t *rtcb, struct sockopt *sopt, const uint8_t *b)
{
	// Copied out of the option bytes first, so the request is properly aligned whatever the
	// alignment of b.
	struct rts_filter_req req;
	memcpy(&req, b, sizeof(req));
	return rts_set_filter_flags(sopt, rtcb, &req);
}

int implicit_filter_hook(routecb_t *rtcb, struct sockopt *sopt, const uint8_t *b)
{
	struct rts_filter_req req;
	memcpy(&req, b, sizeof(req));
	return rts_implicit_filter_set(sopt, rtcb, &req);
}

} // namespace

// Applies the subscription flags, then takes all programs, and only then touches the socket's set.
// A bad program therefore leaves the installed ones in place. A null request drops the socket's
// filters altogether.
int rts_set_filter_flags(struct sockopt *sopt, routecb_t *rtcb, struct rts_filter_req *req)
{
	if (req == nullptr) {
		drop_filters(rtcb);
		return 0;
	}
	// Subscriptions through a filter request meet the same privilege check
	// as through the flags option.
	int error = sopt != nullptr ? rts_setflags_asked(rtcb, req->fr_flags) :
	    rts_setflags(rtcb, (uint32_t)req->fr_flags, (uint32_t)(req->fr_flags >> 32));
	if (error != 0) {
		printf("Err = %d\n", error);
		return error;
	}
	if (sopt == nullptr) {
		log(LOG_ERR, "Socket option is missing. Aborting the filter install.\n");
		return EINVAL;
	}
	taken_progs taken;
	if ((error = take_programs(sopt, req, &taken)) != 0)
		return error;
	install_own(rtcb, req, &taken);
	return 0;
}

// Variant for kernel callers, whose single program is passed directly instead of by the addresses
// in the request. The flags go through rts_setflags, and the mask is checked before anything
// changes.
int rts_kernel_filter_set(struct socket *so, const struct rts_filter_req *req, const uint8_t *prog, uint32_t len)
{
	routecb_t *rtcb = so != nullptr ? sotortcb(so) : nullptr;
	if (rtcb == nullptr || req == nullptr || ((req->fr_install | req->fr_remove) & ~ALL_TOPICS))
		return EINVAL;
	int error = rts_setflags(rtcb, (uint32_t)req->fr_flags, (uint32_t)(req->fr_flags >> 32));
	if (error != 0)
		return error;
	taken_progs taken;
	memset(&taken, 0, sizeof(taken));
	for (uint32_t t = 0; t < RTS_N_TOPICS; t++) {
		if (((req->fr_install >> t) & 1) == 0)
			continue;
		const char *sname = rts_base_struct_name(t);
		// The same bytes are resolved anew for each topic, because the base structure differs by
		// topic and each slot of a set must own a separate program. A null program is an error
		// here, unlike a zero address in a socket request.
		if (sname == nullptr || (taken.prog[t] = rts_filter_prep_fields(sname, prog, len)) == nullptr) {
			for (uint32_t u = 0; u < RTS_N_TOPICS; u++)
				rts_filter_prog_free(taken.prog[u]);
			return EINVAL;
		}
	}
	install_own(rtcb, req, &taken);
	return 0;
}

int rts_implicit_filter_set(struct sockopt *sopt, routecb_t *, struct rts_filter_req *req)
{
	for (uint32_t t = 0; t < RTS_N_TOPICS; t++) {
		if ((req->fr_install >> t) & 1) {
			// Two words of 32 topics each: topic 7 is bit 7 of the first, topic 53 is bit 21 of
			// the second.
			if (t < 32)
				rts_ifilter_installed_msk1 |= 1u << t;
			else
				rts_ifilter_installed_msk2 |= 1u << (t - 32);
		}
	}
	taken_progs taken;
	int error = take_programs(sopt, req, &taken);
	if (error != 0) {
		rts_ifilter_errors++;
		return error;
	}
	// Created only after the programs were accepted, so a refused first request leaves implicit
	// filtering without a set.
	if (rts_global_implicit_filter_spec == nullptr)
		rts_global_implicit_filter_spec = new_set();
	install(rts_global_implicit_filter_spec, req->fr_install, req->fr_remove, &taken);
	return 0;
}

// Returns 0 when no implicit filter applies, otherwise the result of rts_filter: positive for a
// pass, 0 for no match, negative for an error.
int rts_rtcb_implicit_filter_check(routecb_t *rtcb, void *object, int topic)
{
	struct rts_filter_set *set = rts_global_implicit_filter_spec;
	// The topic is signed here, and both range tests must come before it is used as an index in
	// the last condition.
	if (rts_ifilter_enable == 0 || set == nullptr || rtcb == nullptr || object == nullptr || topic < 0 ||
	    topic >= (int)RTS_N_TOPICS || (rtcb->rtcb_opts & RTCB_OPT_IFILTER) == 0 || set->fs_prog[topic] == nullptr)
		return 0;
	rts_ifilter_checks++;
	int r = rts_filter(object, set->fs_prog[topic], rtcb);
	if (r > 0)
		rts_ifilter_filter_passes++;
	return r;
}

// Null both when the socket has no set and when the set has no program for the topic;
// rts_rtcb_own_filter_pass treats both as unfiltered.
const struct rts_filter_prog *rts_rtcb_own_filter(const routecb_t *rtcb, uint32_t topic)
{
	auto *set = (const struct rts_filter_set *)rtcb->rtcb_filters;
	return set != nullptr && topic < RTS_N_TOPICS ? set->fs_prog[topic] : nullptr;
}

// Without a program or an object everything passes. With a program only a positive result does: a
// failed evaluation is logged and the record is withheld.
bool rts_rtcb_own_filter_pass(routecb_t *rtcb, const void *object, uint32_t topic)
{
	const struct rts_filter_prog *p = rts_rtcb_own_filter(rtcb, topic);
	if (p == nullptr || object == nullptr)
		return true;
	int r = rts_filter(object, p, rtcb);
	if (r < 0)
		log(LOG_ERR, "%s : Malformed filter %x\n", "rts_input", topic);
	return r > 0;
}

// Prints one entry from two sources: the resolved instruction gives its type and value, while the
// raw bytes at off give names and the skip distance as the program wrote it. The caller must
// ensure that a whole entry header fits at off.
void dump_ftlv_entry(const struct rts_filter_prog *p, uint32_t i, uint32_t off)
{
	static const char *const opname[RTS_FILTER_NOPS] = { "==", ">", "<", ">=", "<=", "!=", "+", "-", "==",
		"string !=", nullptr, nullptr, nullptr, nullptr, "&&", "||", "struct deref rvalue",
		"struct deref lvalues", "~", "&" };
	const uint32_t first = (uint32_t)sizeof(rts_filter_prog_hdr);
	const rts_filter_insn *in = &p->fp_insn[i];
	rts_filter_entry_hdr eh;
	memcpy(&eh, p->fp_bytes + off, sizeof(eh));
	// Limits the entry to the bytes that remain, so entry_text cannot search past the program; if
	// it finds no text, the empty default is printed.
	uint32_t elen = eh.fe_len <= p->fp_nbytes - off ? eh.fe_len : p->fp_nbytes - off;
	const char *text = "";
	uint32_t tlen = 0;
	entry_text(p->fp_bytes + off, elen, &text, &tlen);
	// Offsets are shown from the first entry, not from the program header.
	printf("@offset=%td: ", (ptrdiff_t)(off - first));
	const rts_filter_field *fd =
	    in->fi_type >= RTS_FE_SFIELD && in->fi_type <= RTS_FE_TEXTARR ? rts_filter_field_of(in->fi_value) : nullptr;
	switch (in->fi_type) {
	case RTS_FE_FIELD:
		printf("FIELD: %.99s\n", text);
		break;
	case RTS_FE_SFIELD:
		printf("FIELD OFFSET: %d\n", fd != nullptr ? (int)fd->ff_pos : -1);
		break;
	case RTS_FE_U8:
	case RTS_FE_U16:
	case RTS_FE_U32:
	case RTS_FE_TEXTPTR:
	case RTS_FE_TEXTARR:
		printf("FIELD OFFSET: %d,%d\n", fd != nullptr ? (int)fd->ff_pos : -1, fd != nullptr ? (int)fd->ff_width : -1);
		break;
	case RTS_FE_STRUCT:
		printf("STRUCT: %.99s\n", text);
		break;
	case RTS_FE_INT:
		printf("INT %d\n", (int)in->fi_value);
		break;
	case RTS_FE_OP: {
		// Operators 10 to 13 (the address comparisons) have no name here.
		const char *name = in->fi_value < RTS_FILTER_NOPS ? opname[in->fi_value] : nullptr;
		printf("OPERATOR %d\nOperator is ", (int)in->fi_value);
		printf("%s\n", name != nullptr ? name : "Unknown op!");
		break;
	}
	case RTS_FE_STRING:
		printf("STRING %.99s\n", (const char *)p->fp_bytes + in->fi_text);
		break;
	case RTS_FE_CONTEXT:
		printf("CONTEXT: %.99s\n", text);
		break;
	default:
		printf("Unrecognized type! %d\n", (int)in->fi_type);
		break;
	}
	if (eh.fe_skip != 0)
		printf("Skip offset to parent=%zd polarity=%d\n", (ssize_t)eh.fe_skip, (int)(eh.fe_polarity & 0xff));
}

// Recomputes each entry's offset with the same rounding to 16 as rts_filter_prep_fields, since the
// offsets are not kept after preparation. Both must change together.
void rts_filter_dump(const struct rts_filter_prog *p)
{
	if (p == nullptr)
		return;
	const uint32_t first = (uint32_t)sizeof(rts_filter_prog_hdr);
	uint32_t off = first;
	for (uint32_t i = 0; i < p->fp_ninsn && off + sizeof(rts_filter_entry_hdr) <= p->fp_nbytes; i++) {
		dump_ftlv_entry(p, i, off);
		rts_filter_entry_hdr eh;
		memcpy(&eh, p->fp_bytes + off, sizeof(eh));
		uint32_t next = off + ((uint32_t)eh.fe_len + 15) / 16 * 16;
		off = next < p->fp_nbytes && eh.fe_len != 0 ? next : p->fp_nbytes;
	}
	printf("@end=%td\n", (ptrdiff_t)(p->fp_nbytes - first));
}

// The daemons whose sockets have the implicit filter on (or off). The text
// is made whole before it is copied out, so that no socket can go away
// under the walk while the copy sleeps.
int rtsock_dump_daemon_ifilter_status(struct sysctl_req *req, int on)
{
	const char *state = on ? "ON" : "OFF";
	// Length of one output line: name, gap, pid and newline, 34 bytes. The header text takes at
	// most 95 bytes of its 128.
	const uint32_t line_len = 20 + 3 + 10 + 1, head_len = 128;
	uint32_t n = 0;
	routecb_t *rtcb;
	TAILQ_FOREACH(rtcb, &routecb_list, rtcb_link)
		n++;
	// One byte for each pid below 5000, so that a daemon with several sockets is listed once.
	uint8_t *seen = (uint8_t *)malloc(5000, M_TEMP, M_NOWAIT | M_ZERO);
	if (seen == nullptr)
		return ENOMEM;
	size_t size = head_len + (size_t)n * (line_len + 8) + 64;
	char *buf = (char *)malloc(size, M_TEMP, M_WAITOK);
	size_t len = (size_t)snprintf(buf, size,
	    "DAEMONS WITH IMPLICIT FILTER %s\n\nPROCESS NAME           PID\n--------------------   ----------\n", state);
	uint32_t listed = 0;
	TAILQ_FOREACH(rtcb, &routecb_list, rtcb_link) {
		// The allocation above may sleep, and sockets may have been added since the count.
		// Stopping after n lines keeps the output within the size computed from it.
		if (listed == n)
			break;
		if (((rtcb->rtcb_opts & RTCB_OPT_IFILTER) != 0) != (on != 0))
			continue;
		pid_t pid = rtcb->rtcb_pid;
		// The range test protects the index into seen; pids outside it are printed without the
		// check for repeats.
		if (pid >= 0 && pid < 5000) {
			if (seen[pid])
				continue;
			seen[pid] = 1;
		}
		char comm[20];
		// pfind returns the process locked, so the name is copied before the unlock and not used
		// through the pointer afterwards.
		struct proc *pr = pfind(pid);
		if (pr != nullptr) {
			strlcpy(comm, pr->p_comm, sizeof(comm));
			PROC_UNLOCK(pr);
		} else {
			strlcpy(comm, "*UNKNOWN*", sizeof(comm));
		}
		len += (size_t)snprintf(buf + len, size - len, "%-20s   %-10d\n", comm, (int)pid);
		listed++;
	}
	if (listed == 0)
		len += (size_t)snprintf(buf + len, size - len, "No daemons have implicit filtering turned %s\n", state);
	free(seen, M_TEMP);
	// snprintf returns the length it wanted, so len is limited to what the buffer can hold. The
	// added 1 sends the terminating NUL as well.
	int error = SYSCTL_OUT(req, buf, (len < size ? len : size - 1) + 1);
	free(buf, M_TEMP);
	return error;
}

namespace {

int sysctl_rtsock_dump_daemon_ifilter_on(SYSCTL_HANDLER_ARGS)
{
	return rtsock_dump_daemon_ifilter_status(req, 1);
}

int sysctl_rtsock_dump_daemon_ifilter_off(SYSCTL_HANDLER_ARGS)
{
	return rtsock_dump_daemon_ifilter_status(req, 0);
}

} // namespace

SYSCTL_PROC(_net, OID_AUTO, rtcb_ifilter_on, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0,
    sysctl_rtsock_dump_daemon_ifilter_on, "A", "Daemons with the implicit filter on");
SYSCTL_PROC(_net, OID_AUTO, rtcb_ifilter_off, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0,
    sysctl_rtsock_dump_daemon_ifilter_off, "A", "Daemons with the implicit filter off");

namespace {

// The operator and field tables are filled before the hooks are set, because a request arriving
// through a hook resolves its programs against both tables at once.
void rts_filter_kern_init(void *)
{
	rts_filter_init();
	rts_filter_field_offsets_init();
	rts_set_filter_flags_hook = set_filter_hook;
	rts_implicit_filter_set_hook = implicit_filter_hook;
	rts_implicit_filter_check = rts_rtcb_implicit_filter_check;
	rts_services.filters_drop = drop_filters;
}

} // namespace

SYSINIT(rts_filter_kern, SI_SUB_IFSTATE, SI_ORDER_SECOND, rts_filter_kern_init, nullptr);
