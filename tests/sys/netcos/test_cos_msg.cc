// Class-of-service objects written on a routing socket: the header and
// size checks, classifier tables and their bindings, fragmentation maps,
// RED profiles, rewrite tables, units' policers and shapers, the fabric
// table, the global parameters and the clear-all.
#include "sys/netcos/cos.h"
#include "sys/netcos/cos_ifstate.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/sys/errno.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/kern/kt_msgbuf.h"
#include "tests/ktest.h"
#include "tests/sys/netrtsock/kt_ifmsg.h"
#include "tests/sys/netrtsock/kt_rtsock.h"
#include "tests/sys/netrtsock/kt_rts_stream.h"

namespace {

// A plain class-of-service message: header, body bytes from 32, then the
// variable part; `total` 0 is the bytes given.
struct cos_msg {
	// The buffer starts zeroed, so a body field that no builder sets goes out as 0. `len` is both
	// the message's length and the place where the next variable part lands. The largest message
	// is a policy: five queue entries take 152 + 5 * 56 = 432 bytes and fit, seven would not.
	uint8_t b[512] = {};
	uint32_t len = 0;
	cos_msg() {}
	cos_msg(uint8_t type, uint8_t op, uint16_t fixlen, uint8_t version = COS_VERSION)
	{
		b[RTS_HDR_VERSION] = version;
		b[RTS_HDR_TYPE] = type;
		b[RTS_HDR_OP] = op;
		// A recognisable sequence number: the replies to gets are checked for the same 41, which
		// shows that the kernel copies it from the request.
		le32enc(b + RTS_HDR_SEQ, 41);
		le16enc(b + COS_HDR_FIXLEN, fixlen);
		// Entries go directly after the fixed part as given here. A test that later overwrites
		// COS_HDR_FIXLEN through u16() leaves `len` alone, and so gets a message whose header
		// contradicts its real layout.
		len = fixlen;
	}
	// Both setters write little-endian at a byte offset and return the message, so calls chain. A
	// later write to the same offset wins, and the malformed cases depend on that: they let a
	// builder make a valid message and then spoil one field. Offsets are not checked against the
	// buffer.
	cos_msg &u16(uint32_t off, uint16_t v) { le16enc(b + off, v); return *this; }
	cos_msg &u32(uint32_t off, uint32_t v) { le32enc(b + off, v); return *this; }
	cos_msg &var(const void *p, uint32_t n)
	{
		// Compares with the room left instead of adding `n` to `len`, so a large `n` cannot wrap
		// the sum. This holds as long as `len` is within the buffer.
		if (n > sizeof(b) - len)
			panic("cos_msg: %u bytes past the test's buffer", n);
		memcpy(b + len, p, n);
		len += n;
		return *this;
	}
	struct mbuf *mbuf(uint32_t total = 0)
	{
		// `total` sets the header's length and the mbuf's size together, so a cut message is
		// consistent about its length and wrong only in what its counts promise. A classifier of
		// two entries is 48 + 8 = 56 bytes; a total of 52 cuts off the second entry. A total above
		// `len` sends zero bytes from the buffer after the message.
		uint32_t n = total != 0 ? total : len;
		// The length is written into the message here and not before. That is why this method is
		// not const, why the tests copy a const step before sending it, and why a message that was
		// not sent has no length in its header.
		le32enc(b + RTS_HDR_LEN, n);
		return kt_rts_mbuf(b, n);
	}
};

// Builds a table, a binding or both: entries make the table `id`, a nonzero `ifl` binds that
// unit's slot for `type`. In a get, `query` 1 asks for the table by id and 0 for the unit's
// binding.
cos_msg classifier(uint8_t op, uint32_t ifl, uint16_t id, uint16_t type, uint16_t count,
    const struct cos_class_entry *e = nullptr, uint16_t value = 0, uint16_t query = 0, uint8_t version = COS_VERSION)
{
	cos_msg m(RTS_TYPE_COS_CLASS, op, COS_CLASS_LEN, version);
	m.u32(COS_CLASS_IFL, ifl).u16(COS_CLASS_ID, id).u16(COS_CLASS_TYPE, type).u16(COS_CLASS_VALUE, value);
	// The byte size always follows from the count here, 4 bytes an entry. A case that needs the
	// two to disagree overwrites COS_CLASS_SIZE afterwards.
	m.u16(COS_CLASS_QUERY, query).u16(COS_CLASS_COUNT, count).u16(COS_CLASS_SIZE, (uint16_t)(4 * count));
	// Without entries the message ends after its fixed part even if `count` is not 0, so a caller
	// passing a count should pass the entries too.
	if (e != nullptr)
		m.var(e, 4u * count);
	return m;
}

// A policer (type 38) or shaper (type 39) message.
cos_msg rate(uint8_t type, uint8_t op, uint32_t ifl, uint32_t bw = 0, uint32_t burst = 0, uint8_t version = COS_VERSION)
{
	// Both kinds share one layout and have no variable part. Rate and burst default to 0 because
	// deletes and gets name just the unit.
	cos_msg m(type, op, COS_RATE_LEN, version);
	m.u32(COS_RATE_IFL, ifl).u32(COS_RATE_BANDWIDTH, bw).u32(COS_RATE_BURST, burst);
	return m;
}

// As with classifiers, entries make map `id` and a nonzero `ifl` binds the unit to it. `query` 1
// turns a get or get-next from the units' bindings to the maps themselves.
cos_msg fragmap(uint8_t op, uint32_t ifl, uint16_t id, uint32_t count, uint32_t query = 0)
{
	cos_msg m(RTS_TYPE_COS_FRAGMAP, op, COS_FRAG_LEN);
	m.u32(COS_FRAG_IFL, ifl).u32(COS_FRAG_ID, id).u32(COS_FRAG_COUNT, count).u32(COS_FRAG_QUERY, query);
	m.u32(COS_FRAG_SIZE, 20 * count);
	for (uint32_t i = 0; i < count; i++) {
		// The second word holds the entry's position, so a reply shows whether entries kept their
		// order: the second entry's word, 20 + 4 bytes into the entries, must read 1.
		struct cos_fragmap_entry e = { { id, i, 3, 4, 5 } };
		m.var(&e, sizeof(e));
	}
	return m;
}

// Points are two bytes each and go out unpadded, so one point makes a message of 44 + 2 = 46
// bytes, which the kernel accepts. Its replies are padded to a multiple of 4.
cos_msg red(uint8_t op, uint16_t id, uint16_t count, uint32_t request = 0)
{
	cos_msg m(RTS_TYPE_COS_RED, op, COS_RED_LEN);
	m.u32(COS_HDR_REQUEST, request).u16(COS_RED_ID, id).u16(COS_RED_COUNT, count);
	m.u16(COS_RED_SIZE, (uint16_t)(2 * count));
	for (uint16_t i = 0; i < count; i++) {
		// Both bytes grow with the position: the third point is (12, 22), the pair the get test
		// looks for.
		struct cos_red_point p = { (uint8_t)(10 + i), (uint8_t)(20 + i) };
		m.var(&p, sizeof(p));
	}
	return m;
}

// Defaults to COS_VERSION2, unlike the other table builders. A table is named by `id` alone, a
// binding by unit, type and protocol, so one unit can bind the same table in several slots.
cos_msg rewrite(uint8_t op, uint32_t ifl, uint16_t id, uint16_t type, uint16_t proto, uint16_t count,
    uint16_t value = 0, uint16_t query = 0, uint8_t version = COS_VERSION2)
{
	cos_msg m(RTS_TYPE_COS_REWRT, op, COS_RWR_LEN, version);
	m.u32(COS_RWR_IFL, ifl).u16(COS_RWR_ID, id).u16(COS_RWR_TYPE, type).u16(COS_RWR_PROTO, proto);
	m.u16(COS_RWR_VALUE, value).u16(COS_RWR_QUERY, query).u16(COS_RWR_COUNT, count);
	m.u16(COS_RWR_SIZE, (uint16_t)(10 * count));
	for (uint16_t i = 0; i < count; i++) {
		// The first field and the last byte carry the position. In table 4 the third entry starts
		// with 4 + 2 = 6 and ends with 2, at byte offsets 20 and 29 of the entries.
		struct cos_rewrt_entry e = { (uint16_t)(id + i), { 1, 2, 3, 4 }, { 5, 6, 7, (uint8_t)i } };
		m.var(&e, sizeof(e));
	}
	return m;
}

cos_msg global(uint8_t op, uint16_t count, uint8_t version = COS_VERSION)
{
	cos_msg m(RTS_TYPE_COS_GLOBAL, op, COS_GLOBAL_LEN, version);
	// The byte size covers the 4-byte block that holds the count as well as the entries: three
	// entries give 4 + 24 = 28.
	m.u32(COS_GLOBAL_SIZE, 4 + 8u * count);
	m.b[COS_GLOBAL_PLP_COPY] = 1;
	m.b[COS_GLOBAL_TRI_COLOR] = 2;
	m.b[COS_GLOBAL_PLP_ALL] = 3;
	// The entry count sits at the start of the variable part and not in the fixed part, so even a
	// message with no entries carries these 4 bytes.
	uint8_t hdr[4] = {};
	le16enc(hdr, count);
	m.var(hdr, 4);
	for (uint16_t i = 0; i < count; i++) {
		// The first word is 100 plus the position. The third entry therefore begins with 102,
		// found 4 + 16 bytes after the fixed part.
		struct cos_fcq_entry e = { 100u + i, i, (uint16_t)(i + 1) };
		m.var(&e, sizeof(e));
	}
	return m;
}

cos_msg fabric(uint8_t op, uint16_t count)
{
	// There is one fabric table, so the message carries no id. Entries are 4 bytes and start with
	// 10 plus their position: the fourth one holds 13.
	cos_msg m(RTS_TYPE_COS_FABRIC, op, COS_FAB_LEN);
	m.u16(COS_FAB_COUNT, count).u16(COS_FAB_SIZE, (uint16_t)(4 * count));
	for (uint16_t i = 0; i < count; i++) {
		struct cos_fab_entry e = { (uint16_t)(10 + i), (uint8_t)i, 0 };
		m.var(&e, sizeof(e));
	}
	return m;
}

// Empties the socket by reading until a call returns a negative value; the contents are ignored.
// Tests call this before a get whose reply they examine, so that what earlier requests queued is
// not left in front of it.
void drain(struct socket *so)
{
	uint8_t b[64];
	while (kt_rts_recv(so, b, sizeof(b)) >= 0) {
	}
}

// The answer to a get: the last record the socket holds.
int answer(struct socket *so, uint8_t *b, int size)
{
	// Reads everything queued and keeps the last record, since a reply may stand behind other
	// records. The result is that record's length as received, which may exceed the `size` bytes
	// copied, or -1 with `b` untouched when nothing was queued.
	int n = -1, k;
	uint8_t tmp[1024];
	while ((k = kt_rts_recv(so, tmp, sizeof(tmp))) >= 0) {
		n = k;
		memcpy(b, tmp, (size_t)(k < size ? k : size));
	}
	return n;
}

struct counted {
	// Reports counted by operation number: 1 add, 2 change, 3 delete, 4 get, 5 get-next. The
	// object's address is the registration's argument, so tests unregister it before it goes out
	// of scope.
	int ops[6];
	struct cos_report last;
	int fail;   // what the listener answers
};

// The count and the copy are made before the answer is returned. A delete that this listener
// refuses is therefore counted too, which the totals of `ops[3]` in the class and policy tests
// include.
int count_report(void *arg, int op, const struct cos_report *r)
{
	auto *c = static_cast<counted *>(arg);
	if (op >= 0 && op < 6)
		c->ops[op]++;
	c->last = *r;
	return c->fail;
}

void close_socket(struct socket *so)
{
	// soclose() is called with Giant held, so tests close their sockets through here.
	mtx_lock(&Giant);
	soclose(so);
	mtx_unlock(&Giant);
}

// Makes a device with `n` units numbered from 1 and stores their interface indices in `units`.
// Callers assert that the indices are not 0 before using them. The get-next tests also need the
// indices to rise with the position, as they step from the first unit to the second.
struct socket *socket_with_units(uint32_t *units, int n)
{
	ifmsgtest::setup();
	struct socket *so = kt_rts_socket();
	if (ifmsgtest::send(so, RTS_TYPE_IFD, ifmsgtest::ifd_rec(RTM_ADD, "ge-0/0/0")) != 0)
		return so;
	for (int i = 0; i < n; i++)
		units[i] = ifmsgtest::add_unit(so, "ge-0/0/0", (uint32_t)i + 1);
	// The adds above leave records on this same socket. They must be gone before a test calls
	// answer(), which would otherwise find them when no reply came.
	drain(so);
	return so;
}

// A scheduler policy message (type 35) with `count` queue entries, each
// entry's fields numbered after its position.
cos_msg policy(uint8_t op, int32_t ifd, int32_t ifl, int32_t vc, uint32_t type, uint32_t id, uint32_t count,
    uint32_t request = 0)
{
	// The signed selectors say what the policy hangs on: -1 means not given and goes out as
	// 0xffffffff. A device policy passes just `ifd`, a unit policy `ifl`, a circuit policy `ifl`
	// and `vc`, and type 2 is the single fabric policy.
	cos_msg m(RTS_TYPE_COS_POLICY, op, COS_POL_LEN, COS_VERSION2);
	m.u32(COS_HDR_REQUEST, request).u32(COS_POL_ID, id).u32(COS_POL_ASID, 77);
	m.u32(COS_POL_IFD, (uint32_t)ifd).u32(COS_POL_IFL, (uint32_t)ifl).u32(COS_POL_VC, (uint32_t)vc);
	m.u32(COS_POL_TYPE, type).u32(COS_POL_SERVICE, 6).u32(COS_POL_INSTANCE, 7);
	// Rates are 64-bit and differ by position, 1000000000, 2000000000 and so on, so a reply that
	// swapped two of them would not compare equal.
	for (uint32_t i = 0; i < COS_POL_NRATES; i++)
		le64enc(m.b + COS_POL_RATES + 8 * i, 1000000000ull * (i + 1));
	m.b[COS_POL_RSHAPE_TYPE] = 2;
	m.u32(COS_POL_EXCESS_TYPE, 3).u16(COS_POL_FLAGS, 0x55);
	le64enc(m.b + COS_POL_EXCESS_RATE, 5555);
	// A queue entry is 56 bytes. The count next to it, 9, belongs to the adaptive shaper and comes
	// back as 0 in a get, like the id 77 set above.
	m.u32(COS_POL_COUNT, count).u32(COS_POL_ASCOUNT, 9).u32(COS_POL_SIZE, 56 * count);
	for (uint32_t i = 0; i < count; i++) {
		struct cos_policy_qmsg q = {};
		// Each group of fields has its own number range, so a misplaced field shows. The entry at
		// position 1 has value 101, `w` 10 to 14, `h[0]` 201, `pair[3][1]` 301 and `t[1]` 401.
		// `pair[3][1]` names a drop profile, which the reading-daemon test relies on.
		q.value = 100 + i;
		for (uint32_t k = 0; k < 5; k++)
			q.w[k] = 10 * i + k;
		q.h[0] = (uint16_t)(200 + i);
		q.pair[3][1] = (uint16_t)(300 + i);
		q.t[1] = (uint16_t)(400 + i);
		q.kind = 4;
		m.var(&q, sizeof(q));
	}
	return m;
}

// Like socket_with_units(), but for a device with a chosen number of queues, the limit for the
// queue entries of a policy on it. `n` may be 0, and then `units` is not written. Callers start
// the index at 0 and assert that it changed.
struct socket *socket_with_port(uint16_t nqueues, uint32_t *units, int n, uint16_t *ifd_index)
{
	ifmsgtest::setup();
	struct socket *so = kt_rts_socket();
	auto *r = ifmsgtest::ifd_rec(RTM_ADD, "ge-0/0/2");
	// The queue count has to be in the record before it is sent, because the device is made from
	// it.
	r->media.ptr.get()->cos.v1 = nqueues;
	if (ifmsgtest::send(so, RTS_TYPE_IFD, r) != 0)
		return so;
	for (int i = 0; i < n; i++)
		units[i] = ifmsgtest::add_unit(so, "ge-0/0/2", (uint32_t)i + 1);
	// The second argument is the length of the name, eight characters. An unknown name gives index
	// 0, which the callers' assertions catch.
	const struct ifd_t *d = ifd_find("ge-0/0/2", 8);
	*ifd_index = d != nullptr ? d->ifd_index : 0;
	drain(so);
	return so;
}

// The policy answered to a get: 0 or the errno, the reply in b.
int policy_get(struct socket *so, cos_msg m, uint8_t *b, int size)
{
	// A refused request gives its errno. A request that was accepted but brought no record of at
	// least a policy's fixed part gives -1, so a missing reply cannot pass for success.
	if (int e = kt_rts_send(so, m.mbuf()))
		return e;
	return answer(so, b, size) >= (int)COS_POL_LEN ? 0 : -1;
}

} // namespace

// Runs one table of bad messages through the socket and then checks that none left an object
// behind. Most builders used here make a valid message that a case then cuts short or contradicts
// in one field, so an error points at one check in the kernel. One entry expects 0: deleting a
// rewrite binding of an absent unit succeeds.
KTEST(CosMsg, MalformedMessagesAreRefusedAndNeverReadPast)
{
	struct socket *so = kt_rts_socket();
	const struct cos_class_entry two[2] = { { 1, 2, 3 }, { 4, 5, 6 } };
	// The error tells which check fired. Two classifier entries with a byte size of 12 instead of
	// 8 contradict themselves: EINVAL. The same entries with the right size in a message cut to 52
	// of its 56 bytes run past the end: EMSGSIZE.
	struct {
		const char *what;
		cos_msg m;
		// Bytes to send; 0 sends the message at its built length.
		uint32_t total;
		int error;
	} cases[] = {
		{ "classifier shorter than its fixed part", classifier(1, 0, 7, 1, 2, two), 40, EMSGSIZE },
		{ "classifier with another fixed length", cos_msg(RTS_TYPE_COS_CLASS, 1, 44).u16(COS_CLASS_TYPE, 1), 48,
		    EINVAL },
		{ "classifier byte size not 4 x count", classifier(1, 0, 7, 1, 2, two).u16(COS_CLASS_SIZE, 12), 0, EINVAL },
		{ "classifier entries beyond the message", classifier(1, 0, 7, 1, 2, two), 52, EMSGSIZE },
		{ "old classifier whose fixed length is past its end",
		    classifier(1, 0, 7, 1, 1, two, 0, 0, 90).u16(COS_HDR_FIXLEN, 400), 52, EMSGSIZE },
		{ "classifier op 6", classifier(6, 0, 7, 1, 0), 0, EOPNOTSUPP },
		{ "classifier class type 15", classifier(1, 0, 7, 15, 2, two), 0, EINVAL },
		{ "classifier without entries or unit", classifier(1, 0, 7, 1, 0), 0, EINVAL },
		{ "classifier binding of a unit that is not there", classifier(1, 0x7fff0, 7, 1, 0), 0, EINVAL },
		{ "info longer than 28", cos_msg(RTS_TYPE_COS_INFO, 3, COS_INFO_LEN), 32, EMSGSIZE },
		{ "fabric add of count 0", fabric(1, 0), 0, EINVAL },
		{ "fabric entries beyond the message", fabric(1, 3), 40, EMSGSIZE },
		{ "fabric get of none", fabric(4, 0), 0, ENOENT },
		{ "fragmap byte size not 20 x count", fragmap(1, 0, 3, 2).u32(COS_FRAG_SIZE, 20), 0, EINVAL },
		{ "fragmap entries beyond the message", fragmap(1, 0, 3, 2), 60, EMSGSIZE },
		{ "fragmap delete of no table", fragmap(3, 0, 3, 0), 0, EINVAL },
		{ "global delete with none stored", global(3, 0), 0, ENOENT },
		{ "global without a variable part", global(1, 0).u32(COS_GLOBAL_SIZE, 0), 0, EINVAL },
		{ "global byte size not 8 x count + 4", global(1, 2).u32(COS_GLOBAL_SIZE, 12), 0, EINVAL },
		{ "global shorter than its fixed part", global(1, 1), 36, EMSGSIZE },
		{ "old global whose block lies past its end", global(1, 4, 90).u16(COS_HDR_FIXLEN, 60), 0, EMSGSIZE },
		{ "global get of none", global(4, 0), 0, ENOENT },
		{ "red shorter than its fixed part", red(1, 5, 2), 40, EMSGSIZE },
		{ "red with another fixed length", cos_msg(RTS_TYPE_COS_RED, 1, 40), 48, EINVAL },
		{ "red byte size not 2 x count", red(1, 5, 2).u16(COS_RED_SIZE, 2), 0, EINVAL },
		{ "red points beyond the message", red(1, 5, 3), 48, EMSGSIZE },
		{ "old red whose fixed length is past its end", red(1, 5, 1).u16(COS_HDR_FIXLEN, 300), 0, EMSGSIZE },
		{ "red add of count 0", red(1, 5, 0), 0, EINVAL },
		{ "red change of none", red(2, 5, 1), 0, ENOENT },
		{ "red delete of none", red(3, 5, 0), 0, ENOENT },
		{ "red get of none", red(4, 2000, 0), 0, ENOENT },
		{ "red op 6", red(6, 5, 0), 0, EOPNOTSUPP },
		{ "rewrite shorter than its fixed part", rewrite(1, 0, 4, 2, 0, 1), 48, EMSGSIZE },
		{ "rewrite with another fixed length", cos_msg(RTS_TYPE_COS_REWRT, 1, 48, COS_VERSION2), 52, EINVAL },
		{ "rewrite byte size not 10 x count", rewrite(1, 0, 4, 2, 0, 2).u16(COS_RWR_SIZE, 10), 0, EINVAL },
		{ "rewrite entries beyond the message", rewrite(1, 0, 4, 2, 0, 2), 62, EMSGSIZE },
		{ "old rewrite whose fixed length is past its end",
		    rewrite(1, 0, 4, 2, 0, 1, 0, 0, COS_VERSION).u16(COS_HDR_FIXLEN, 300), 0, EMSGSIZE },
		{ "rewrite type 15", rewrite(1, 0, 4, 15, 0, 1), 0, EINVAL },
		{ "rewrite type 0", rewrite(1, 0, 4, 0, 0, 1), 0, EINVAL },
		{ "rewrite protocol 3", rewrite(1, 0, 4, 2, 3, 1), 0, EINVAL },
		{ "rewrite get of protocol 3", rewrite(4, 0, 4, 2, 3, 0, 0, 1), 0, EINVAL },
		{ "rewrite without entries or unit", rewrite(1, 0, 4, 2, 0, 0), 0, EINVAL },
		{ "rewrite binding of a unit that is not there", rewrite(1, 0x7fff0, 4, 2, 0, 0), 0, EINVAL },
		{ "rewrite delete of no table", rewrite(3, 0, 4, 2, 0, 0), 0, EINVAL },
		{ "rewrite binding delete on a unit that is not there", rewrite(3, 0x7fff0, 4, 2, 0, 0), 0, 0 },
		{ "rewrite op 6", rewrite(6, 0, 4, 2, 0, 0), 0, EOPNOTSUPP },
		{ "policer of 48 bytes", rate(RTS_TYPE_COS_POLICER, 1, 0), 48, EMSGSIZE },
		{ "shaper of 40 bytes", rate(RTS_TYPE_COS_SHAPER, 1, 0), 40, EMSGSIZE },
		{ "policer with another fixed length", rate(RTS_TYPE_COS_POLICER, 1, 0).u16(COS_HDR_FIXLEN, 40), 0, EINVAL },
		{ "old shaper with another fixed length", rate(RTS_TYPE_COS_SHAPER, 1, 0, 0, 0, 97).u16(COS_HDR_FIXLEN, 48),
		    48, EINVAL },
		{ "old policer shorter than its record", rate(RTS_TYPE_COS_POLICER, 1, 0, 0, 0, 97), 36, EMSGSIZE },
		{ "policer add on unit 0", rate(RTS_TYPE_COS_POLICER, 1, 0, 5, 6), 0, EINVAL },
		{ "shaper add on a unit that is not there", rate(RTS_TYPE_COS_SHAPER, 1, 0x7fff0, 5, 6), 0, EINVAL },
		{ "policer change on a unit that is not there", rate(RTS_TYPE_COS_POLICER, 2, 0x7fff0), 0, EINVAL },
		{ "shaper delete on unit 0", rate(RTS_TYPE_COS_SHAPER, 3, 0), 0, EINVAL },
		{ "policer delete of none", rate(RTS_TYPE_COS_POLICER, 3, 0x7fff0), 0, ENOENT },
		{ "shaper get of none", rate(RTS_TYPE_COS_SHAPER, 4, 0x7fff0), 0, ENOENT },
		{ "policer get-next of none", rate(RTS_TYPE_COS_POLICER, 5, 0), 0, ENOENT },
		{ "shaper op 6", rate(RTS_TYPE_COS_SHAPER, 6, 0), 0, EOPNOTSUPP },
		{ "policy shorter than its fixed part", policy(1, 1, -1, -1, 0, 5, 1), 148, EMSGSIZE },
		{ "policy with another fixed length", policy(1, 1, -1, -1, 0, 5, 1).u16(COS_HDR_FIXLEN, 148), 0, EINVAL },
		{ "policy queue size not 56 x count", policy(1, 1, -1, -1, 0, 5, 1).u32(COS_POL_SIZE, 22), 0, EINVAL },
		{ "policy queues beyond the message", policy(1, 1, -1, -1, 0, 5, 2), 152 + 56, EMSGSIZE },
		{ "policy count past any message", policy(1, 1, -1, -1, 0, 5, 0).u32(COS_POL_COUNT, 0x4924925u)
		    .u32(COS_POL_SIZE, 0x4924925u * 56), 0, EINVAL },
		{ "policy of type 4", policy(1, 1, -1, -1, 4, 5, 1), 0, EINVAL },
		{ "policy of a device that is not there", policy(1, 0x7ff0, -1, -1, 0, 5, 1), 0, EINVAL },
		{ "policy of a unit that is not there", policy(1, -1, 0x7fff0, -1, 0, 5, 1), 0, EINVAL },
		{ "policy of no unit at all", policy(1, -1, -1, -1, 0, 5, 1), 0, EINVAL },
		{ "fabric policy change", policy(2, -1, -1, -1, 2, 5, 1), 0, EOPNOTSUPP },
		{ "fabric policy delete of none", policy(3, -1, -1, -1, 2, 5, 0), 0, ENOENT },
	};
	// Handling a message may change this global. It must have its old value again after every
	// return, including the error paths.
	routecb_t *before = current_rtcb;
	// The policy with count 0x4924925 tests the arithmetic: times 56 that is 4294967320, which
	// wraps to 24 in 32 bits. Count and byte size then agree in a 32-bit multiplication although
	// the message holds no entries, so the check must not rely on that product alone.
	for (auto &c : cases) {
		// mbuf() builds the message afresh for this send and writes the length the case asks for
		// into the header.
		int e = kt_rts_send(so, c.m.mbuf(c.total));
		if (e != c.error)
			printf("case: %s\n", c.what);
		KT_EXPECT_EQ(e, c.error);
		KT_EXPECT_TRUE(current_rtcb == before);
	}
	// Several cases fail late, after their layout was accepted. Empty lists and null pointers
	// prove that such an add was undone or was not begun.
	KT_EXPECT_TRUE(LIST_EMPTY(&cos_class_list));
	KT_EXPECT_TRUE(LIST_EMPTY(&cos_fragmap_list));
	KT_EXPECT_TRUE(cos_global == nullptr);
	KT_EXPECT_EQ(cos_fab_table.count, 0);
	KT_EXPECT_TRUE(LIST_EMPTY(&cos_red_list));
	KT_EXPECT_TRUE(LIST_EMPTY(&cos_rewrt_list));
	KT_EXPECT_TRUE(rts_cos_getnext_cosinfo(0) == nullptr);
	KT_EXPECT_TRUE(rts_cos_fabric_policy == nullptr);
	close_socket(so);
}

// Follows the one record that a unit's policer and shaper live in: the first add makes it, the
// second reuses it, and it is released when the last of the two is deleted or the unit is cleaned.
KTEST(CosRate, PolicersAndShapersShareTheUnitsRecord)
{
	uint32_t u[2];
	struct socket *so = socket_with_units(u, 2);
	KT_ASSERT_NE(u[1], 0u);
	counted pol = {}, sha = {};
	// The first argument is the operation, 0 to register and 1 to remove, and the result is 1 on
	// success. Removal needs the same function and argument pair.
	KT_ASSERT_EQ(rts_cos_policer_register(0, count_report, &pol), 1);
	KT_ASSERT_EQ(rts_cos_shaper_register(0, count_report, &sha), 1);

	// An old sender's exact message is taken.
	KT_ASSERT_EQ(kt_rts_send(so, rate(RTS_TYPE_COS_SHAPER, 1, u[0], 800, 90, 97).mbuf()), 0);
	KT_EXPECT_EQ(sha.ops[1], 1);
	KT_EXPECT_EQ(sha.last.ifl_index, u[0]);
	struct cos_info_t *ci = rts_cos_get_cosinfo(u[0]);
	KT_ASSERT_TRUE(ci != nullptr);
	KT_ASSERT_EQ(kt_rts_send(so, rate(RTS_TYPE_COS_POLICER, 1, u[0], 100, 10).mbuf()), 0);
	// Same pointer as before: the policer joined the record that the shaper's add had made.
	KT_EXPECT_TRUE(rts_cos_get_cosinfo(u[0]) == ci);
	// A refused add is not reported, so the listener's add count stays 1.
	KT_EXPECT_EQ(kt_rts_send(so, rate(RTS_TYPE_COS_POLICER, 1, u[0], 1, 1).mbuf()), EEXIST);
	KT_EXPECT_EQ(pol.ops[1], 1);
	// The unit exists but has no policer, hence ENOENT. A change on a unit that does not exist is
	// EINVAL, as the table of malformed messages shows.
	KT_EXPECT_EQ(kt_rts_send(so, rate(RTS_TYPE_COS_POLICER, 2, u[1], 1, 1).mbuf()), ENOENT);
	KT_ASSERT_EQ(kt_rts_send(so, rate(RTS_TYPE_COS_POLICER, 1, u[1], 300, 30).mbuf()), 0);
	KT_ASSERT_EQ(kt_rts_send(so, rate(RTS_TYPE_COS_POLICER, 2, u[1], 301, 31).mbuf()), 0);
	KT_EXPECT_EQ(pol.ops[2], 1);
	// The shaping rate is the shaper's bandwidth, 800, and not the policer's 100 on the same unit.
	KT_EXPECT_EQ(rts_cos_get_shaping_rate_for_ifl(u[0]), 800u);
	drain(so);

	// Get-next from 0: the lowest unit's policer, then the next one's.
	uint8_t b[128];
	KT_ASSERT_EQ(kt_rts_send(so, rate(RTS_TYPE_COS_POLICER, 5, 0).mbuf()), 0);
	KT_ASSERT_EQ(answer(so, b, sizeof(b)), 44);
	KT_EXPECT_EQ(b[RTS_HDR_VERSION], COS_VERSION);
	KT_EXPECT_EQ(b[RTS_HDR_TYPE], RTS_TYPE_COS_POLICER);
	KT_EXPECT_EQ(b[RTS_HDR_OP], 5);
	KT_EXPECT_EQ(le32dec(b + RTS_HDR_SEQ), 41u);
	KT_EXPECT_EQ(le16dec(b + COS_HDR_FIXLEN), 44);
	KT_EXPECT_EQ(le32dec(b + COS_RATE_IFL), u[0]);
	KT_EXPECT_EQ(le32dec(b + COS_RATE_BANDWIDTH), 100u);
	KT_EXPECT_EQ(le32dec(b + COS_RATE_BURST), 10u);
	KT_ASSERT_EQ(kt_rts_send(so, rate(RTS_TYPE_COS_POLICER, 5, u[0]).mbuf()), 0);
	KT_ASSERT_EQ(answer(so, b, sizeof(b)), 44);
	KT_EXPECT_EQ(le32dec(b + COS_RATE_IFL), u[1]);
	KT_EXPECT_EQ(le32dec(b + COS_RATE_BANDWIDTH), 301u);
	// The second unit has a record, but with a policer alone. Get-next passes over records that
	// lack the kind asked for and finds no further shaper.
	KT_EXPECT_EQ(kt_rts_send(so, rate(RTS_TYPE_COS_SHAPER, 5, u[0]).mbuf()), ENOENT);
	KT_ASSERT_EQ(kt_rts_send(so, rate(RTS_TYPE_COS_SHAPER, 4, u[0]).mbuf()), 0);
	KT_ASSERT_EQ(answer(so, b, sizeof(b)), 44);
	KT_EXPECT_EQ(b[RTS_HDR_TYPE], RTS_TYPE_COS_SHAPER);
	KT_EXPECT_EQ(le32dec(b + COS_RATE_BURST), 90u);

	// A listener's refusal stops a delete; the shaper's delete keeps the
	// record the policer still uses.
	sha.fail = EBUSY;
	KT_EXPECT_EQ(kt_rts_send(so, rate(RTS_TYPE_COS_SHAPER, 3, u[0]).mbuf()), EBUSY);
	KT_EXPECT_TRUE(ci->shaper != nullptr);
	sha.fail = 0;
	KT_ASSERT_EQ(kt_rts_send(so, rate(RTS_TYPE_COS_SHAPER, 3, u[0]).mbuf()), 0);
	KT_EXPECT_TRUE(rts_cos_get_cosinfo(u[0]) == ci);
	KT_EXPECT_TRUE(ci->shaper == nullptr);
	int klog = kt_klog_open();   // log() reaches the buffer while someone reads it
	KT_ASSERT_TRUE(klog >= 0);
	// The position before the calls, so that the text read back holds just the lines they logged.
	u_int seq = msgbufp->write_seq;
	// Both lookups return 0 but log different lines: the first unit has a record without a shaper,
	// the second index has no record at all.
	KT_EXPECT_EQ(rts_cos_get_shaping_rate_for_ifl(u[0]), 0u);
	KT_EXPECT_EQ(rts_cos_get_shaping_rate_for_ifl(u[1] + 100), 0u);
	char text[512];
	kt_msgbuf_since(seq, text, sizeof(text));
	kt_klog_close(klog);
	KT_EXPECT_TRUE(strstr(text, "rts_cos_get_shaping_rate_for_ifl(): Shaper not configured for IFL") != nullptr);
	KT_EXPECT_TRUE(strstr(text, "rts_cos_get_shaping_rate_for_ifl(): Entry not found for IFL") != nullptr);

	// The last policer's delete releases the record; a unit's removal
	// releases the other's with a report.
	KT_ASSERT_EQ(kt_rts_send(so, rate(RTS_TYPE_COS_POLICER, 3, u[0]).mbuf()), 0);
	KT_EXPECT_TRUE(rts_cos_get_cosinfo(u[0]) == nullptr);
	int deletes = pol.ops[3];
	// Called directly, without deleting the unit through the socket. This unit had just a policer,
	// so one delete report is due and the record goes with it.
	cos_ifl_clean(u[1]);
	KT_EXPECT_EQ(pol.ops[3], deletes + 1);
	KT_EXPECT_TRUE(rts_cos_get_cosinfo(u[1]) == nullptr);
	// The listeners live on this function's stack, so they leave the tables before it returns.
	KT_EXPECT_EQ(rts_cos_policer_register(1, count_report, &pol), 1);
	KT_EXPECT_EQ(rts_cos_shaper_register(1, count_report, &sha), 1);
	close_socket(so);
}

// Takes drop profiles through their whole life. Profiles are known by id alone and need no unit,
// so a bare socket is enough.
KTEST(CosRed, ProfilesAddChangeGetAndDelete)
{
	struct socket *so = kt_rts_socket();
	counted rep = {};
	KT_ASSERT_EQ(rts_cos_red_register(0, count_report, &rep), 1);
	// Inserted out of order; get-next walks them by id.
	KT_ASSERT_EQ(kt_rts_send(so, red(1, 2000, 2).mbuf()), 0);
	KT_ASSERT_EQ(kt_rts_send(so, red(1, 5, 3).mbuf()), 0);
	KT_EXPECT_EQ(kt_rts_send(so, red(1, 5, 1).mbuf()), EEXIST);
	KT_EXPECT_EQ(rep.ops[1], 2);
	KT_EXPECT_EQ(rep.last.id, 5);
	// A listener's refusal of an add is not the add's result.
	rep.fail = EBUSY;
	KT_EXPECT_EQ(kt_rts_send(so, red(1, 7, 1).mbuf()), 0);
	KT_EXPECT_TRUE(rts_cos_get_red_table(7) != nullptr);
	KT_EXPECT_EQ(kt_rts_send(so, red(3, 7, 0).mbuf()), EBUSY);   // but it stops a delete
	KT_EXPECT_TRUE(rts_cos_get_red_table(7) != nullptr);
	rep.fail = 0;
	KT_EXPECT_EQ(kt_rts_send(so, red(3, 7, 0).mbuf()), 0);
	drain(so);

	// Three points: six bytes and two of padding.
	uint8_t b[256];
	KT_ASSERT_EQ(kt_rts_send(so, red(4, 5, 0).mbuf()), 0);
	// 44 bytes of fixed part, 6 of points and 2 of padding. The header's length counts the padding
	// while COS_RED_SIZE stays at 6, so a reader has to find the end of the points from the count
	// or byte size and not from the length.
	KT_ASSERT_EQ(answer(so, b, sizeof(b)), 52);
	KT_EXPECT_EQ(b[RTS_HDR_VERSION], COS_VERSION);
	KT_EXPECT_EQ(le32dec(b + RTS_HDR_LEN), 52u);
	KT_EXPECT_EQ(le32dec(b + RTS_HDR_SEQ), 41u);
	KT_EXPECT_EQ(le16dec(b + COS_RED_COUNT), 3);
	KT_EXPECT_EQ(le16dec(b + COS_RED_SIZE), 6);
	// Third point, 2 * 2 bytes into the entries: 10 + 2 and 20 + 2. The byte after it is padding
	// and must be zero.
	KT_EXPECT_EQ(b[COS_RED_LEN + 4], 12);
	KT_EXPECT_EQ(b[COS_RED_LEN + 5], 22);
	KT_EXPECT_EQ(b[COS_RED_LEN + 6], 0);

	// A change to fewer points sends only the new count.
	KT_ASSERT_EQ(kt_rts_send(so, red(2, 5, 1).mbuf()), 0);
	KT_EXPECT_EQ(rep.ops[2], 1);
	drain(so);
	// Get-next looks for an id above the one given, so starting at 0 finds 5. One point now makes
	// 44 + 2 + 2 = 48 bytes, which shows that the two dropped points are not sent.
	KT_ASSERT_EQ(kt_rts_send(so, red(5, 0, 0).mbuf()), 0);
	KT_ASSERT_EQ(answer(so, b, sizeof(b)), 48);
	KT_EXPECT_EQ(le16dec(b + COS_RED_ID), 5);
	KT_EXPECT_EQ(le16dec(b + COS_RED_COUNT), 1);
	// The request word is set to 12 here; the walk goes on from id 5 to 2000 all the same.
	KT_ASSERT_EQ(kt_rts_send(so, red(5, 5, 0, 12).mbuf()), 0);
	KT_ASSERT_EQ(answer(so, b, sizeof(b)), 48);
	KT_EXPECT_EQ(le16dec(b + COS_RED_ID), 2000);
	// The starting id need not exist. Nothing lies above 3048, so the walk ends.
	KT_EXPECT_EQ(kt_rts_send(so, red(5, 3048, 0).mbuf()), ENOENT);
	KT_EXPECT_EQ(rts_cos_red_register(1, count_report, &rep), 1);
	KT_EXPECT_EQ(kt_rts_send(so, red(3, 5, 0).mbuf()), 0);
	KT_EXPECT_EQ(kt_rts_send(so, red(3, 2000, 0).mbuf()), 0);
	KT_EXPECT_TRUE(LIST_EMPTY(&cos_red_list));
	close_socket(so);
}

// A unit has one rewrite slot for each pair of type and protocol, while table ids are shared by
// all types. The test fills two slots from one table, walks and changes them, and then removes the
// unit.
KTEST(CosRewrite, TablesAndBindingsPerTypeAndProtocol)
{
	uint32_t u[2];
	struct socket *so = socket_with_units(u, 2);
	KT_ASSERT_NE(u[1], 0u);
	counted rep = {};
	KT_ASSERT_EQ(rts_cos_rewrt_register(0, count_report, &rep), 1);

	// A table and a binding in one message: one report naming both.
	KT_ASSERT_EQ(kt_rts_send(so, rewrite(1, u[0], 4, 2, 0, 3, 33).mbuf()), 0);
	KT_EXPECT_EQ(rep.ops[1], 1);
	KT_EXPECT_EQ(rep.last.ifl_index, u[0]);
	KT_EXPECT_EQ(rep.last.count, 3);
	KT_EXPECT_TRUE(rep.last.table == rts_cos_get_rewrt_table(4));
	// The same table for protocol 2 of the same type: a slot of its own.
	KT_ASSERT_EQ(kt_rts_send(so, rewrite(1, u[0], 4, 2, 2, 0, 44).mbuf()), 0);
	KT_EXPECT_EQ(rep.last.proto, 2);
	// Same unit, type and protocol: the slot is taken. The next add fails for another reason:
	// table 4 exists, and asking for it as type 3 does not make it a different table.
	KT_EXPECT_EQ(kt_rts_send(so, rewrite(1, u[0], 4, 2, 2, 0).mbuf()), EEXIST);
	KT_EXPECT_EQ(kt_rts_send(so, rewrite(1, 0, 4, 3, 0, 1).mbuf()), EEXIST);
	// A new table whose binding fails goes again.
	KT_EXPECT_EQ(kt_rts_send(so, rewrite(1, u[0], 6, 2, 0, 1).mbuf()), EEXIST);
	KT_EXPECT_TRUE(rts_cos_get_rewrt_table(6) == nullptr);
	KT_EXPECT_EQ(kt_rts_send(so, rewrite(1, u[1], 9, 2, 0, 0).mbuf()), EINVAL);   // no table 9
	// The refused binding must not leave an empty record on the unit either.
	KT_EXPECT_TRUE(rts_cos_get_cosinfo(u[1]) == nullptr);
	// Changes do not create. The unit has no binding to change although table 4 exists, and in the
	// next line there is no table 8.
	KT_EXPECT_EQ(kt_rts_send(so, rewrite(2, u[1], 4, 2, 0, 0).mbuf()), ENOENT);
	KT_EXPECT_EQ(kt_rts_send(so, rewrite(2, 0, 8, 2, 0, 1).mbuf()), ENOENT);
	drain(so);

	uint8_t b[256];
	// `query` 1 asks for the table by id; type 0 in the request does not matter, as the reply
	// gives the stored type 2. The length is 52 + 30 bytes of entries + 2 of padding = 84.
	KT_ASSERT_EQ(kt_rts_send(so, rewrite(4, 0, 4, 0, 0, 0, 0, 1).mbuf()), 0);
	KT_ASSERT_EQ(answer(so, b, sizeof(b)), 84);
	KT_EXPECT_EQ(b[RTS_HDR_VERSION], COS_VERSION2);
	KT_EXPECT_EQ(le16dec(b + COS_RWR_TYPE), 2);
	KT_EXPECT_EQ(le16dec(b + COS_RWR_COUNT), 3);
	KT_EXPECT_EQ(le16dec(b + COS_RWR_SIZE), 30);
	// Third entry, 2 * 10 bytes in: its first field is 4 + 2 and its last byte its position 2. The
	// byte after that is padding.
	KT_EXPECT_EQ(le16dec(b + COS_RWR_LEN + 20), 6);
	KT_EXPECT_EQ(b[COS_RWR_LEN + 29], 2);
	KT_EXPECT_EQ(b[COS_RWR_LEN + 30], 0);

	// Get-next of bindings from protocol 0 finds protocol 2, then nothing.
	KT_ASSERT_EQ(kt_rts_send(so, rewrite(5, u[0], 0, 2, 0, 0).mbuf()), 0);
	KT_ASSERT_EQ(answer(so, b, sizeof(b)), 52);
	KT_EXPECT_EQ(le32dec(b + COS_RWR_IFL), u[0]);
	KT_EXPECT_EQ(le16dec(b + COS_RWR_ID), 4);
	KT_EXPECT_EQ(le16dec(b + COS_RWR_TYPE), 2);
	KT_EXPECT_EQ(le16dec(b + COS_RWR_PROTO), 2);
	KT_EXPECT_EQ(le16dec(b + COS_RWR_VALUE), 44);
	KT_EXPECT_EQ(kt_rts_send(so, rewrite(5, u[0], 0, 2, 2, 0).mbuf()), ENOENT);
	// A change rebinds the slot.
	KT_ASSERT_EQ(kt_rts_send(so, rewrite(2, u[0], 4, 2, 0, 0, 55).mbuf()), 0);
	KT_ASSERT_EQ(kt_rts_send(so, rewrite(4, u[0], 0, 2, 0, 0).mbuf()), 0);
	KT_ASSERT_EQ(answer(so, b, sizeof(b)), 52);
	KT_EXPECT_EQ(le16dec(b + COS_RWR_VALUE), 55);

	// Protocol 1 has no binding. The delete after it passes id 0 although the slot names table 4
	// and still succeeds: unit, type and protocol select the slot, not the id.
	KT_EXPECT_EQ(kt_rts_send(so, rewrite(3, u[0], 0, 2, 1, 0).mbuf()), ENOENT);
	KT_EXPECT_EQ(kt_rts_send(so, rewrite(3, u[0], 0, 2, 0, 0).mbuf()), 0);
	// The binding for protocol 2 still holds the unit's record.
	KT_EXPECT_TRUE(rts_cos_get_cosinfo(u[0]) != nullptr);
	// A unit that goes takes its last rewrite binding with it.
	KT_ASSERT_EQ(ifmsgtest::send(so, RTS_TYPE_IFL, ifmsgtest::ifl_rec(RTM_DELETE, "ge-0/0/0", 1)), 0);
	KT_EXPECT_TRUE(rts_cos_get_cosinfo(u[0]) == nullptr);
	// One delete from the message above and one from the unit's removal. The refused delete for
	// protocol 1 was not reported. The table itself outlives the unit.
	KT_EXPECT_EQ(rep.ops[3], 2);
	KT_EXPECT_EQ(rep.last.proto, 2);
	KT_EXPECT_TRUE(rts_cos_get_rewrt_table(4) != nullptr);
	KT_EXPECT_EQ(rts_cos_rewrt_register(1, count_report, &rep), 1);
	KT_EXPECT_EQ(kt_rts_send(so, rewrite(3, 0, 4, 0, 0, 0).mbuf()), 0);
	KT_EXPECT_TRUE(LIST_EMPTY(&cos_rewrt_list));
	close_socket(so);
}

// Covers classifier tables, the units' bindings to them and fixed classification, in which the
// slot holds a class and no table id. Most steps check that a refused request changed nothing.
KTEST(CosClass, TablesAndBindingsAddGetAndRelease)
{
	uint32_t u[2];
	struct socket *so = socket_with_units(u, 2);
	KT_ASSERT_NE(u[0], 0u);
	KT_ASSERT_NE(u[1], 0u);
	counted rep = {};
	KT_ASSERT_EQ(rts_cos_class_register(0, count_report, &rep), 1);

	// A table and a unit's binding in one message: one report.
	const struct cos_class_entry two[2] = { { 1, 2, 3 }, { 4, 5, 6 } };
	KT_ASSERT_EQ(kt_rts_send(so, classifier(1, u[0], 7, 1, 2, two, 33).mbuf()), 0);
	KT_EXPECT_EQ(rep.ops[1], 1);
	KT_EXPECT_EQ(rep.last.ifl_index, u[0]);
	KT_EXPECT_EQ(rep.last.count, 2);
	KT_EXPECT_TRUE(rep.last.table == rts_cos_get_class_table(7));

	// The same id again: refused, the first table unchanged.
	const struct cos_class_entry one[1] = { { 9, 9, 9 } };
	// Id 7 is taken even though this message asks for another class type. The count and type read
	// afterwards prove that the old table was neither replaced nor altered.
	KT_EXPECT_EQ(kt_rts_send(so, classifier(1, 0, 7, 2, 1, one).mbuf()), EEXIST);
	KT_ASSERT_TRUE(rts_cos_get_class_table(7) != nullptr);
	KT_EXPECT_EQ(rts_cos_get_class_table(7)->count, 2);
	KT_EXPECT_EQ(rts_cos_get_class_table(7)->class_type, 1);

	// A new table whose binding fails goes again.
	KT_EXPECT_EQ(kt_rts_send(so, classifier(1, u[0], 8, 1, 1, one).mbuf()), EEXIST);
	KT_EXPECT_TRUE(rts_cos_get_class_table(8) == nullptr);
	KT_EXPECT_EQ(kt_rts_send(so, classifier(1, u[1], 12, 2, 0).mbuf()), EINVAL);   // no table 12

	// Fixed classification: exactly one entry; class 0 is a binding.
	KT_EXPECT_EQ(kt_rts_send(so, classifier(1, u[1], 0, 5, 2, two).mbuf()), EINVAL);
	drain(so);
	KT_EXPECT_EQ(kt_rts_send(so, classifier(4, u[1], 0, 5, 0).mbuf()), ENOENT);
	const struct cos_class_entry zero[1] = { { 0, 0, 0 } };
	KT_ASSERT_EQ(kt_rts_send(so, classifier(1, u[1], 0, 5, 1, zero).mbuf()), 0);
	KT_ASSERT_TRUE(rts_cos_get_cosinfo(u[1]) != nullptr);
	// Class 0 is a real class, so an empty fixed slot cannot be marked by 0; its mark is
	// COS_FIXED_NONE. The table slots do use 0 for empty.
	KT_EXPECT_EQ(rts_cos_get_cosinfo(u[1])->class_map[5].id, 0);
	drain(so);

	// The table as the kernel keeps it.
	uint8_t b[256];
	KT_ASSERT_EQ(kt_rts_send(so, classifier(4, 0, 7, 0, 0, nullptr, 0, 1).mbuf()), 0);
	// 48 bytes of fixed part and two entries of 4. The entries are compared whole, since they are
	// stored as sent.
	KT_ASSERT_EQ(answer(so, b, sizeof(b)), 56);
	KT_EXPECT_EQ(b[RTS_HDR_OP], 4);
	KT_EXPECT_EQ(le32dec(b + RTS_HDR_SEQ), 41u);
	KT_EXPECT_EQ(le16dec(b + COS_CLASS_ID), 7);
	KT_EXPECT_EQ(le16dec(b + COS_CLASS_COUNT), 2);
	KT_EXPECT_EQ(le16dec(b + COS_CLASS_SIZE), 8);
	KT_EXPECT_EQ(memcmp(b + COS_CLASS_LEN, two, sizeof(two)), 0);

	// Get-next of bindings from the first unit's last class type goes on
	// with the next unit's first bound slot: the fixed class 0.
	KT_ASSERT_EQ(kt_rts_send(so, classifier(5, u[0], 0, 14, 0).mbuf()), 0);
	KT_ASSERT_EQ(answer(so, b, sizeof(b)), 52);
	KT_EXPECT_EQ(le32dec(b + COS_CLASS_IFL), u[1]);
	KT_EXPECT_EQ(le16dec(b + COS_CLASS_TYPE), 5);
	KT_EXPECT_EQ(le16dec(b + COS_CLASS_ID), 0);
	KT_EXPECT_EQ(le16dec(b + COS_CLASS_COUNT), 1);
	// A table binding is answered without entries: the table's id and the binding's value suffice,
	// 48 bytes.
	KT_ASSERT_EQ(kt_rts_send(so, classifier(4, u[0], 0, 1, 0).mbuf()), 0);
	KT_ASSERT_EQ(answer(so, b, sizeof(b)), 48);
	KT_EXPECT_EQ(le16dec(b + COS_CLASS_ID), 7);
	KT_EXPECT_EQ(le16dec(b + COS_CLASS_VALUE), 33);

	// A listener's refusal stops a delete; the binding stays.
	rep.fail = EBUSY;
	// The report comes before the binding is removed, which is what lets a listener keep it.
	KT_EXPECT_EQ(kt_rts_send(so, classifier(3, u[1], 0, 5, 1, zero).mbuf()), EBUSY);
	KT_EXPECT_TRUE(rts_cos_get_cosinfo(u[1]) != nullptr);
	rep.fail = 0;
	// The last binding of a unit releases its record.
	KT_EXPECT_EQ(kt_rts_send(so, classifier(3, u[1], 0, 5, 1, zero).mbuf()), 0);
	KT_EXPECT_TRUE(rts_cos_get_cosinfo(u[1]) == nullptr);
	// An absent binding is ENOENT, whereas deleting an absent table below is EINVAL.
	KT_EXPECT_EQ(kt_rts_send(so, classifier(3, u[1], 0, 5, 1, zero).mbuf()), ENOENT);
	KT_EXPECT_EQ(kt_rts_send(so, classifier(3, u[0], 7, 1, 0).mbuf()), 0);
	KT_EXPECT_TRUE(rts_cos_get_cosinfo(u[0]) == nullptr);
	// A table no unit names any more, then none.
	KT_EXPECT_EQ(kt_rts_send(so, classifier(3, 0, 7, 1, 0).mbuf()), 0);
	KT_EXPECT_EQ(kt_rts_send(so, classifier(3, 0, 7, 1, 0).mbuf()), EINVAL);
	// The refused delete, the two bindings and the table. The two deletes that found nothing were
	// not reported.
	KT_EXPECT_EQ(rep.ops[3], 4);
	KT_EXPECT_EQ(rts_cos_class_register(1, count_report, &rep), 1);
	close_socket(so);
}

// A unit has a single fragmentation map binding, without types or protocols, so a second one is
// refused whatever map it names.
KTEST(CosClass, FragmentationMapsAndTheirBindings)
{
	uint32_t u[2];
	struct socket *so = socket_with_units(u, 2);
	KT_ASSERT_NE(u[1], 0u);
	KT_ASSERT_EQ(kt_rts_send(so, fragmap(1, 0, 3, 2).mbuf()), 0);
	KT_EXPECT_EQ(kt_rts_send(so, fragmap(1, 0, 3, 1).mbuf()), EEXIST);
	KT_EXPECT_EQ(kt_rts_send(so, fragmap(1, u[0], 4, 0).mbuf()), EINVAL);   // no table 4
	KT_ASSERT_EQ(kt_rts_send(so, fragmap(1, u[1], 3, 0).mbuf()), 0);
	KT_EXPECT_EQ(kt_rts_send(so, fragmap(1, u[1], 3, 0).mbuf()), EEXIST);
	// Map 3 exists, but this unit has no binding to change.
	KT_EXPECT_EQ(kt_rts_send(so, fragmap(2, u[0], 3, 0).mbuf()), ENOENT);
	drain(so);
	uint8_t b[256];
	// Get-next of a unit without a binding answers the next bound unit.
	KT_ASSERT_EQ(kt_rts_send(so, fragmap(5, u[0], 0, 0).mbuf()), 0);
	KT_ASSERT_EQ(answer(so, b, sizeof(b)), 52);
	KT_EXPECT_EQ(le32dec(b + COS_FRAG_IFL), u[1]);
	KT_EXPECT_EQ(le32dec(b + COS_FRAG_ID), 3u);
	// `query` 1 walks the maps instead: from id 0 the next is map 3, in 52 + 2 * 20 = 92 bytes.
	KT_ASSERT_EQ(kt_rts_send(so, fragmap(5, 0, 0, 0, 1).mbuf()), 0);
	KT_ASSERT_EQ(answer(so, b, sizeof(b)), 92);
	KT_EXPECT_EQ(le32dec(b + COS_FRAG_COUNT), 2u);
	KT_EXPECT_EQ(le32dec(b + COS_FRAG_LEN + 20 + 4), 1u);
	// The wrong id 99 does no harm, because the unit alone identifies its one binding. That
	// binding was all the record held, so the record goes as well.
	KT_EXPECT_EQ(kt_rts_send(so, fragmap(3, u[1], 99, 0).mbuf()), 0);
	KT_EXPECT_TRUE(rts_cos_get_cosinfo(u[1]) == nullptr);
	KT_EXPECT_EQ(kt_rts_send(so, fragmap(3, 0, 3, 0).mbuf()), 0);
	KT_EXPECT_TRUE(LIST_EMPTY(&cos_fragmap_list));
	close_socket(so);
}

// Both objects exist at most once. A second add is refused, a change may bring a different number
// of entries, and a second delete finds nothing.
KTEST(CosGlobal, GlobalParametersAndTheFabricTable)
{
	struct socket *so = kt_rts_socket();
	KT_ASSERT_EQ(kt_rts_send(so, global(1, 2).mbuf()), 0);
	KT_EXPECT_EQ(kt_rts_send(so, global(1, 2).mbuf()), EEXIST);
	KT_ASSERT_EQ(kt_rts_send(so, global(2, 3).mbuf()), 0);
	drain(so);
	uint8_t b[256];
	KT_ASSERT_EQ(kt_rts_send(so, global(4, 0).mbuf()), 0);
	// The fixed part and the count's block take 44 bytes, then three entries of 8. The count of 3
	// shows that the change replaced the two entries of the add.
	KT_ASSERT_EQ(answer(so, b, sizeof(b)), 44 + 24);
	KT_EXPECT_EQ(le32dec(b + COS_GLOBAL_SIZE), 28u);
	KT_EXPECT_EQ(b[COS_GLOBAL_TRI_COLOR], 2);
	KT_EXPECT_EQ(le16dec(b + COS_GLOBAL_LEN), 3);
	KT_EXPECT_EQ(le32dec(b + COS_GLOBAL_LEN + 4 + 16), 102u);
	KT_EXPECT_EQ(kt_rts_send(so, global(3, 0).mbuf()), 0);
	KT_EXPECT_EQ(kt_rts_send(so, global(3, 0).mbuf()), ENOENT);

	KT_ASSERT_EQ(kt_rts_send(so, fabric(1, 2).mbuf()), 0);
	KT_EXPECT_EQ(kt_rts_send(so, fabric(1, 2).mbuf()), EEXIST);
	KT_ASSERT_EQ(kt_rts_send(so, fabric(2, 4).mbuf()), 0);
	drain(so);
	KT_ASSERT_EQ(kt_rts_send(so, fabric(4, 0).mbuf()), 0);
	// 36 bytes of fixed part and four entries of 4, the number the change brought. The last entry
	// starts with 10 + 3 = 13.
	KT_ASSERT_EQ(answer(so, b, sizeof(b)), 36 + 16);
	KT_EXPECT_EQ(le16dec(b + COS_FAB_COUNT), 4);
	KT_EXPECT_EQ(le16dec(b + COS_FAB_LEN + 12), 13);
	KT_EXPECT_EQ(kt_rts_send(so, fabric(3, 0).mbuf()), 0);
	KT_EXPECT_EQ(kt_rts_send(so, fabric(3, 0).mbuf()), ENOENT);
	close_socket(so);
}

// Makes one object of several kinds, on units and apart from them, and removes all of it with one
// info message.
KTEST(CosInfo, ClearAllReleasesEveryObject)
{
	uint32_t u[2];
	struct socket *so = socket_with_units(u, 2);
	KT_ASSERT_NE(u[1], 0u);
	const struct cos_class_entry one[1] = { { 9, 9, 9 } };
	KT_ASSERT_EQ(kt_rts_send(so, classifier(1, u[0], 7, 1, 1, one).mbuf()), 0);
	KT_ASSERT_EQ(kt_rts_send(so, classifier(1, u[1], 0, 5, 1, one).mbuf()), 0);
	KT_ASSERT_EQ(kt_rts_send(so, fragmap(1, u[1], 3, 1).mbuf()), 0);
	KT_ASSERT_EQ(kt_rts_send(so, global(1, 1).mbuf()), 0);
	KT_ASSERT_EQ(kt_rts_send(so, fabric(1, 1).mbuf()), 0);
	KT_ASSERT_EQ(kt_rts_send(so, red(1, 5, 2).mbuf()), 0);
	KT_ASSERT_EQ(kt_rts_send(so, rewrite(1, u[0], 4, 2, 1, 2).mbuf()), 0);
	counted info = {};
	KT_ASSERT_EQ(rts_cos_info_register(0, count_report, &info), 1);
	// Operation 3 of the info type is the clear-all. Its value word reaches the listener in the
	// report's `ifl_index`, although it names no interface here.
	KT_EXPECT_EQ(kt_rts_send(so, cos_msg(RTS_TYPE_COS_INFO, 3, COS_INFO_LEN).u32(COS_INFO_VALUE, 5).mbuf()), 0);
	KT_EXPECT_EQ(info.ops[3], 1);
	KT_EXPECT_EQ(info.last.ifl_index, 5u);
	KT_EXPECT_TRUE(rts_cos_getnext_cosinfo(0) == nullptr);
	KT_EXPECT_TRUE(LIST_EMPTY(&cos_class_list));
	KT_EXPECT_TRUE(LIST_EMPTY(&cos_fragmap_list));
	KT_EXPECT_TRUE(cos_global == nullptr);
	KT_EXPECT_TRUE(rts_cos_get_fabric_table() == nullptr);
	KT_EXPECT_TRUE(LIST_EMPTY(&cos_red_list));
	KT_EXPECT_TRUE(LIST_EMPTY(&cos_rewrt_list));
	// The lists could be empty while memory was lost. An allocation count of 0 for the type shows
	// that entries and unit records were freed too.
	KT_EXPECT_EQ(malloc_type_inuse(M_COS), 0u);
	KT_EXPECT_EQ(rts_cos_info_register(1, count_report, &info), 1);
	close_socket(so);
}

// Each topic keeps its listeners in a fixed table of eight, without gaps and in the order they
// registered. Registration and removal return 1 on success and 0 when the table is full or the
// pair is not in it.
KTEST(CosMsg, AListenerTableHoldsEight)
{
	counted c[9] = {};
	for (int i = 0; i < 8; i++)
		KT_EXPECT_EQ(rts_cos_shaper_register(0, count_report, &c[i]), 1);
	KT_EXPECT_EQ(rts_cos_shaper_register(0, count_report, &c[8]), 0);
	KT_EXPECT_EQ(rts_cos_shaper_register(1, count_report, &c[8]), 0);
	KT_EXPECT_EQ(rts_cos_shaper_register(1, count_report, &c[3]), 1);
	// The gap is closed: the next pair takes the freed place.
	KT_EXPECT_EQ(rts_cos_shaper_listeners, 7);
	// With c[3] removed, those after it moved down one place, so c[4] stands at index 3 and the
	// last place is free.
	KT_EXPECT_TRUE(rts_cos_shaper_reporters[3].arg == &c[4]);
	KT_EXPECT_EQ(rts_cos_shaper_register(0, count_report, &c[8]), 1);
	KT_EXPECT_TRUE(rts_cos_shaper_reporters[7].arg == &c[8]);
	KT_EXPECT_EQ(rts_cos_policer_listeners, 0);   // the topics' tables are apart
	// The order is now c[0], c[1], c[2], c[4], c[5], c[6], c[7], c[8]. A report runs through it
	// and returns the first nonzero answer, so c[4] hears of it and c[6] does not.
	c[5].fail = 7;
	KT_EXPECT_EQ(rts_cos_shaper_report(1, nullptr, 0), 7);
	KT_EXPECT_EQ(c[4].ops[1], 1);
	KT_EXPECT_EQ(c[6].ops[1], 0);   // stops at the first refusal
	// c[3] is already out. Its removal returns 0 and changes nothing.
	for (int i = 0; i < 9; i++)
		rts_cos_shaper_register(1, count_report, &c[i]);
	KT_EXPECT_EQ(rts_cos_shaper_listeners, 0);
}

// The sockets' reporter goes on the topics in their order: a full table
// stops it there, leaving the topics before it registered; the removal
// stops at the first topic that lacks it.
KTEST(CosMsg, TheSocketsReporterStopsAtAFullTable)
{
	counted c[8] = {};
	// Fills the shaper topic, so the socket reporter's own registration has to stop there.
	for (int i = 0; i < 8; i++)
		KT_ASSERT_EQ(rts_cos_shaper_register(0, count_report, &c[i]), 1);
	int list;
	KT_EXPECT_EQ(rts_cosregister(0, nullptr, &list), 0);
	// The topics before the shaper keep their new listener although the call returned 0. The
	// caller has to remove them, as a failed registration is not undone.
	for (int t = COS_T_INFO; t < COS_T_SHAPER; t++)
		KT_EXPECT_EQ(cos_listener_count((enum cos_topic)t), 1);
	KT_EXPECT_EQ(rts_cos_shaper_listeners, 8);
	KT_EXPECT_EQ(rts_cos_global_listeners, 0);
	// Removal also returns 0, because the shaper topic does not hold the reporter. By then the
	// topics before it are clean, so the pair of failed calls leaves nothing registered.
	KT_EXPECT_EQ(rts_cosregister(1, nullptr, &list), 0);
	for (int t = COS_T_INFO; t < COS_T_SHAPER; t++)
		KT_EXPECT_EQ(cos_listener_count((enum cos_topic)t), 0);
	for (int i = 0; i < 8; i++)
		rts_cos_shaper_register(1, count_report, &c[i]);
	// With room on the shaper topic the same call gets through the whole list and returns 1, and
	// so does its removal.
	KT_EXPECT_EQ(rts_cosregister(0, nullptr, &list), 1);
	KT_EXPECT_EQ(rts_cos_global_listeners, 1);
	KT_EXPECT_EQ(rts_cosregister(1, nullptr, &list), 1);
	for (int t = COS_T_INFO; t < COS_NTOPICS; t++)
		KT_EXPECT_EQ(cos_listener_count((enum cos_topic)t), 0);
}

// Removes a unit with two class bindings and a fragmentation binding while a second unit uses the
// same classifier table. Neither the tables nor the other unit may be touched.
KTEST(CosClass, AUnitThatGoesTakesItsBindingsWithIt)
{
	uint32_t u[2];
	struct socket *so = socket_with_units(u, 2);
	KT_ASSERT_NE(u[1], 0u);
	const struct cos_class_entry one[1] = { { 9, 9, 9 } };
	KT_ASSERT_EQ(kt_rts_send(so, classifier(1, u[0], 7, 1, 1, one).mbuf()), 0);
	KT_ASSERT_EQ(kt_rts_send(so, classifier(1, u[0], 0, 5, 1, one).mbuf()), 0);
	KT_ASSERT_EQ(kt_rts_send(so, fragmap(1, u[0], 3, 1).mbuf()), 0);
	// Binds the second unit to the table that the first unit's message made.
	KT_ASSERT_EQ(kt_rts_send(so, classifier(1, u[1], 7, 1, 0).mbuf()), 0);
	counted rep = {};
	KT_ASSERT_EQ(rts_cos_class_register(0, count_report, &rep), 1);
	KT_ASSERT_EQ(ifmsgtest::send(so, RTS_TYPE_IFL, ifmsgtest::ifl_rec(RTM_DELETE, "ge-0/0/0", 1)), 0);
	KT_EXPECT_TRUE(rts_cos_get_cosinfo(u[0]) == nullptr);
	// The fragmentation binding went as well, but this listener is on the class topic alone.
	KT_EXPECT_EQ(rep.ops[3], 2);   // both class bindings told gone
	KT_EXPECT_TRUE(rts_cos_get_cosinfo(u[1]) != nullptr);
	// The tables stay: they belong to no unit.
	KT_EXPECT_TRUE(rts_cos_get_class_table(7) != nullptr);
	KT_EXPECT_TRUE(rts_cos_get_fragmap_table(3) != nullptr);
	KT_EXPECT_EQ(rts_cos_class_register(1, count_report, &rep), 1);
	close_socket(so);
}

// Device policies are kept by device and type. The port has four queues, and the cases try the
// limits around that number. No unit is made, so `u` stays unset and unused.
KTEST(CosPolicy, DevicePoliciesQueueLimitsAndTheirReplies)
{
	uint32_t u[1];
	uint16_t ifd = 0;
	struct socket *so = socket_with_port(4, u, 0, &ifd);
	KT_ASSERT_NE(ifd, 0);
	counted pol = {};
	KT_ASSERT_EQ(rts_cos_policy_register(0, count_report, &pol), 1);

	struct {
		int32_t ifd;
		uint32_t type, id, count;
		int error;
	} cases[] = {
		{ ifd, 1, 8, 5, EINVAL },        // more queues than the port
		{ ifd, 1, 8, 0, EINVAL },        // none
		{ ifd, 1, 0, 4, EINVAL },        // no policy id
		{ ifd, 4, 8, 4, EINVAL },        // no such type
		{ ifd + 50, 1, 8, 4, EINVAL },   // no such device
		{ ifd, 1, 8, 4, 0 },             // exactly as many as the port
		{ ifd, 1, 9, 4, EEXIST },
		{ ifd, 3, 9, 2, 0 },             // another type, another table
	};
	// The accepted adds stay in place while the table runs: type 1 is taken when policy 9 tries
	// it, and is free again for type 3.
	for (const auto &c : cases)
		KT_EXPECT_EQ(kt_rts_send(so, policy(1, c.ifd, -1, -1, c.type, c.id, c.count).mbuf()), c.error);
	KT_EXPECT_EQ(pol.ops[1], 2);

	// Every field comes back as sent, but the adaptive shaper's.
	uint8_t b[512];
	// A get names the device and type; the id sent is 0 and the reply supplies the stored one, 8.
	KT_ASSERT_EQ(policy_get(so, policy(4, ifd, -1, -1, 1, 0, 0, 12), b, sizeof(b)), 0);
	// Not sent, just a source of expected bytes: the builder gives the same numbers for the same
	// id and count as in the add. The header would differ, so only body ranges are compared.
	cos_msg sent = policy(4, ifd, -1, -1, 1, 8, 4);
	KT_EXPECT_EQ(b[RTS_HDR_VERSION], COS_VERSION2);
	KT_EXPECT_EQ(le32dec(b + RTS_HDR_LEN), COS_POL_LEN + 4 * 56);
	// The builder sent 77 and 9 for the adaptive shaper. Both read 0 because nothing of it is
	// kept.
	KT_EXPECT_EQ(le32dec(b + COS_POL_ASID), 0u);
	KT_EXPECT_EQ(le32dec(b + COS_POL_ASCOUNT), 0u);
	KT_EXPECT_EQ(le16dec(b + COS_POL_FLAGS), 0u);   // not written back
	KT_EXPECT_EQ(memcmp(b + COS_POL_ID, sent.b + COS_POL_ID, 4), 0);
	KT_EXPECT_EQ(memcmp(b + COS_POL_IFD, sent.b + COS_POL_IFD, COS_POL_FLAGS - COS_POL_IFD), 0);
	KT_EXPECT_EQ(memcmp(b + COS_POL_COUNT, sent.b + COS_POL_COUNT, 4), 0);
	KT_EXPECT_EQ(memcmp(b + COS_POL_SIZE, sent.b + COS_POL_SIZE, 4), 0);
	KT_EXPECT_EQ(memcmp(b + COS_POL_LEN, sent.b + COS_POL_LEN, 4 * 56), 0);

	// Get-next from device 0 finds the lowest device's policy of the type.
	KT_ASSERT_EQ(policy_get(so, policy(5, 0, -1, -1, 3, 0, 0), b, sizeof(b)), 0);
	KT_EXPECT_EQ(le32dec(b + COS_POL_ID), 9u);
	// Get-next starts after the device given, and this was the only one.
	KT_EXPECT_EQ(kt_rts_send(so, policy(5, ifd, -1, -1, 3, 0, 0).mbuf()), ENOENT);

	// A change swaps the queues; a delete of an absent policy ENOENT.
	KT_EXPECT_EQ(kt_rts_send(so, policy(2, ifd, -1, -1, 3, 9, 5).mbuf()), EINVAL);
	KT_EXPECT_EQ(kt_rts_send(so, policy(2, ifd, -1, -1, 0, 9, 1).mbuf()), ENOENT);
	KT_ASSERT_EQ(kt_rts_send(so, policy(2, ifd, -1, -1, 3, 9, 1).mbuf()), 0);
	KT_ASSERT_EQ(policy_get(so, policy(4, ifd, -1, -1, 3, 0, 0), b, sizeof(b)), 0);
	KT_EXPECT_EQ(le32dec(b + COS_POL_COUNT), 1u);
	KT_EXPECT_EQ(pol.ops[2], 1);
	KT_EXPECT_EQ(kt_rts_send(so, policy(3, ifd, -1, -1, 0, 9, 0).mbuf()), ENOENT);
	KT_EXPECT_EQ(kt_rts_send(so, policy(6, ifd, -1, -1, 3, 9, 0).mbuf()), EOPNOTSUPP);

	// A listener that refuses a delete keeps the policy.
	pol.fail = EBUSY;
	// The delete is reported first and abandoned when the listener objects. The same request goes
	// through once the listener agrees.
	KT_EXPECT_EQ(kt_rts_send(so, policy(3, ifd, -1, -1, 3, 9, 0).mbuf()), EBUSY);
	pol.fail = 0;
	KT_EXPECT_EQ(kt_rts_send(so, policy(3, ifd, -1, -1, 3, 9, 0).mbuf()), 0);
	KT_EXPECT_EQ(kt_rts_send(so, policy(4, ifd, -1, -1, 3, 0, 0).mbuf()), ENOENT);

	// The device's removal takes its remaining policy with it.
	KT_ASSERT_EQ(ifmsgtest::send(so, RTS_TYPE_IFD, ifmsgtest::ifd_rec(RTM_DELETE, "ge-0/0/2")), 0);
	// The refused delete, the one that went through, and the policy of type 1 that the device's
	// removal took.
	KT_EXPECT_EQ(pol.ops[3], 3);
	KT_EXPECT_TRUE(rts_cos_get_policy_table(ifd, -1, -1, 1) == nullptr);
	KT_EXPECT_EQ(rts_cos_policy_register(1, count_report, &pol), 1);
	close_socket(so);
}

// Policies on units and on circuits, numbers 1 to 1023, within them; `vc` -1 stands for the unit
// itself. Types have separate slots, so a unit can hold several policies.
KTEST(CosPolicy, UnitAndCircuitPoliciesAndTheirWalk)
{
	uint32_t u[3];
	uint16_t ifd = 0;
	// Four queues: a policy of one more still fits the test's message.
	struct socket *so = socket_with_port(4, u, 3, &ifd);
	KT_ASSERT_NE(u[2], 0u);
	// The device tables stay once made: what is in use past them.
	KT_ASSERT_EQ(kt_rts_send(so, policy(1, ifd, -1, -1, 0, 20, 1).mbuf()), 0);
	KT_ASSERT_EQ(kt_rts_send(so, policy(3, ifd, -1, -1, 0, 0, 0).mbuf()), 0);
	// Taken after one device policy came and went, so the tables that remain are part of the base
	// and the comparison at the end sees just what the units used.
	size_t base = malloc_type_inuse(M_COS);

	// A unit's policy is stored under its own device, whatever was sent.
	KT_ASSERT_EQ(kt_rts_send(so, policy(1, ifd + 30, (int32_t)u[0], -1, 0, 21, 2).mbuf()), 0);
	uint8_t b[512];
	KT_ASSERT_EQ(policy_get(so, policy(4, 0, (int32_t)u[0], -1, 0, 0, 0), b, sizeof(b)), 0);
	KT_EXPECT_EQ(le32dec(b + COS_POL_IFD), (uint32_t)ifd);
	KT_EXPECT_EQ(le32dec(b + COS_POL_ID), 21u);

	struct {
		int32_t ifl, vc;
		uint32_t type, id, count;
		int error;
	} cases[] = {
		{ (int32_t)u[0], 0, 0, 22, 1, EINVAL },      // circuits start at 1
		{ (int32_t)u[0], 1024, 0, 22, 1, EINVAL },   // and end at 1023
		{ (int32_t)u[0], -1, 0, 22, 1, EEXIST },
		{ (int32_t)u[0], -1, 0, 22, 5, EINVAL },     // more queues than the port
		{ (int32_t)u[2] + 100, -1, 0, 22, 1, EINVAL },
		{ (int32_t)u[1], 5, 0, 23, 1, 0 },
		{ (int32_t)u[1], 1023, 0, 24, 1, 0 },
		{ (int32_t)u[2], -1, 3, 25, 3, 0 },          // its own slot
		{ (int32_t)u[2], -1, 0, 26, 1, 0 },
	};
	// The accepted cases leave the second unit with circuits 5 and 1023 and the third unit with
	// policies of types 3 and 0. The walk below depends on these.
	for (const auto &c : cases)
		KT_EXPECT_EQ(kt_rts_send(so, policy(1, -1, c.ifl, c.vc, c.type, c.id, c.count).mbuf()), c.error);

	// The walk: from a unit with no circuit to the next unit's circuits in
	// order, on from the last circuit to the unit after; type 3 keeps to its
	// slots.
	uint32_t order[] = { 23, 24, 26 };
	// Starts at the first unit's own policy, 21, which is therefore not part of the expected
	// order.
	int32_t ifl = (int32_t)u[0], vc = -1;
	for (uint32_t want : order) {
		KT_ASSERT_EQ(policy_get(so, policy(5, -1, ifl, vc, 0, 0, 0), b, sizeof(b)), 0);
		KT_EXPECT_EQ(le32dec(b + COS_POL_ID), want);
		// The unit and circuit of one reply are the starting point of the next request. The cast
		// brings 0xffffffff back to -1 for a policy on a unit as a whole.
		ifl = (int32_t)le32dec(b + COS_POL_IFL);
		vc = (int32_t)le32dec(b + COS_POL_VC);
	}
	KT_EXPECT_EQ(kt_rts_send(so, policy(5, -1, ifl, vc, 0, 0, 0).mbuf()), ENOENT);
	// From unit 0 the first policy of type 3 is on the third unit. The type 0 policies before it
	// are skipped, and type 1 has none.
	KT_ASSERT_EQ(policy_get(so, policy(5, -1, 0, -1, 3, 0, 0), b, sizeof(b)), 0);
	KT_EXPECT_EQ(le32dec(b + COS_POL_ID), 25u);
	KT_EXPECT_EQ(kt_rts_send(so, policy(5, -1, 0, -1, 1, 0, 0).mbuf()), ENOENT);

	// Deletes empty the slots; the record goes with the last one, and a
	// unit's removal takes its policies along.
	KT_ASSERT_EQ(kt_rts_send(so, policy(3, -1, (int32_t)u[1], 5, 0, 0, 0).mbuf()), 0);
	KT_ASSERT_EQ(kt_rts_send(so, policy(3, -1, (int32_t)u[1], 1023, 0, 0, 0).mbuf()), 0);
	KT_EXPECT_TRUE(rts_cos_get_cosinfo(u[1]) == nullptr);
	KT_EXPECT_EQ(kt_rts_send(so, policy(3, -1, (int32_t)u[1], 5, 0, 0, 0).mbuf()), ENOENT);
	KT_ASSERT_EQ(kt_rts_send(so, policy(3, -1, (int32_t)u[0], -1, 0, 0, 0).mbuf()), 0);
	// This unit still has two policies. Its removal must free both, or the memory comparison below
	// would not match.
	KT_ASSERT_EQ(ifmsgtest::send(so, RTS_TYPE_IFL, ifmsgtest::ifl_rec(RTM_DELETE, "ge-0/0/2", 3, u[2])), 0);
	KT_EXPECT_TRUE(rts_cos_getnext_cosinfo(0) == nullptr);
	KT_EXPECT_EQ(malloc_type_inuse(M_COS), base);
	close_socket(so);
}

// Type 2 is the one fabric policy, which belongs to no device or unit. It can be added, read and
// deleted, but not changed or walked.
KTEST(CosPolicy, TheFabricPolicyAndTheClearAll)
{
	uint32_t u[1];
	uint16_t ifd = 0;
	struct socket *so = socket_with_port(8, u, 1, &ifd);
	KT_ASSERT_NE(u[0], 0u);
	KT_EXPECT_EQ(kt_rts_send(so, policy(1, -1, -1, -1, 2, 4, 0).mbuf()), EINVAL);
	int klog = kt_klog_open();
	KT_ASSERT_TRUE(klog >= 0);
	u_int seq = msgbufp->write_seq;
	// Device 5 makes no sense for this type, yet the request is not refused: the index is replaced
	// and a line logged. The log prints the unit index -1 as unsigned, hence 4294967295.
	KT_ASSERT_EQ(kt_rts_send(so, policy(1, 5, -1, -1, 2, 4, 2).mbuf()), 0);
	char text[512];
	kt_msgbuf_since(seq, text, sizeof(text));
	kt_klog_close(klog);
	KT_EXPECT_TRUE(strstr(text, "cos_fabric_policy_request: correcting caller supplied indices, ifd 5 ifl 4294967295") !=
	    nullptr);
	KT_EXPECT_EQ(kt_rts_send(so, policy(1, -1, -1, -1, 2, 4, 2).mbuf()), EEXIST);
	KT_EXPECT_EQ(kt_rts_send(so, policy(2, -1, -1, -1, 2, 4, 2).mbuf()), EOPNOTSUPP);
	KT_EXPECT_EQ(kt_rts_send(so, policy(5, -1, -1, -1, 2, 4, 0).mbuf()), EOPNOTSUPP);

	// Only the id and the queues' middle fields are kept.
	uint8_t b[512];
	KT_ASSERT_EQ(policy_get(so, policy(4, -1, -1, -1, 2, 0, 0), b, sizeof(b)), 0);
	// The reply gives the corrected device index, not the 5 that was sent.
	KT_EXPECT_EQ(le32dec(b + COS_POL_IFD), 0xffffffffu);
	KT_EXPECT_EQ(le32dec(b + COS_POL_VC), 0u);
	KT_EXPECT_EQ(le32dec(b + COS_POL_SERVICE), 0u);
	KT_EXPECT_EQ(le64dec(b + COS_POL_RATES), 0u);
	KT_EXPECT_EQ(le32dec(b + COS_POL_ID), 4u);
	const auto *q = reinterpret_cast<const struct cos_policy_qmsg *>(b + COS_POL_LEN);
	// Entry 1 was sent with value 101 and kind 4, which come back as 0, while `w[4]` = 10 + 4 and
	// `t[1]` = 400 + 1 survive.
	KT_EXPECT_EQ(q[1].value, 0u);
	KT_EXPECT_EQ(q[1].kind, 0);
	KT_EXPECT_EQ(q[1].w[4], 14u);
	KT_EXPECT_EQ(q[1].t[1], 401);

	// Layout: a queue size that is not the count's, or one past the message.
	cos_msg bad = policy(1, ifd, -1, -1, 0, 3, 2);
	bad.u32(COS_POL_SIZE, 56);
	KT_EXPECT_EQ(kt_rts_send(so, bad.mbuf()), EINVAL);
	KT_EXPECT_EQ(kt_rts_send(so, policy(1, ifd, -1, -1, 0, 3, 2).mbuf(COS_POL_LEN + 56)), EMSGSIZE);
	KT_EXPECT_EQ(kt_rts_send(so, policy(1, ifd, -1, -1, 0, 3, 2).mbuf(COS_POL_LEN - 4)), EMSGSIZE);

	// The clear-all frees device, unit and fabric policies.
	KT_ASSERT_EQ(kt_rts_send(so, policy(1, ifd, -1, -1, 0, 3, 2).mbuf()), 0);
	KT_ASSERT_EQ(kt_rts_send(so, policy(1, -1, (int32_t)u[0], 7, 0, 3, 2).mbuf()), 0);
	KT_EXPECT_EQ(kt_rts_send(so, cos_msg(RTS_TYPE_COS_INFO, 3, COS_INFO_LEN).mbuf()), 0);
	KT_EXPECT_TRUE(rts_cos_fabric_policy == nullptr);
	KT_EXPECT_TRUE(rts_cos_get_policy_table(ifd, -1, -1, 0) == nullptr);
	KT_EXPECT_TRUE(rts_cos_getnext_cosinfo(0) == nullptr);
	// Even the device tables, which outlive single deletes, are freed by the clear-all, so the
	// count drops to 0 and not just to an earlier base.
	KT_EXPECT_EQ(malloc_type_inuse(M_COS), 0u);
	close_socket(so);
}

namespace {

// The next record the reader takes: its length, or -1 with none.
int read_one(struct socket *so, uint8_t *b, int size)
{
	// A read that returns 0 also means that there is no record, so both outcomes become -1 and a
	// caller tests for one value.
	int n = kt_rts_read(so, b, size);
	return n > 0 ? n : -1;
}

// A daemon reading the ifstate chain with the class-of-service topic,
// past what it already holds (the units made).
struct socket *cos_stream()
{
	// A second socket next to the one that sends requests. It must be opened after the units are
	// made and before the objects under test, so that the first record a test reads comes from its
	// own request.
	struct socket *so = kt_rts_socket();
	if (kt_rts_setopt32(so, ROUTE_ASYNC_MODE, RTS_ASYNC_IFSTATE) != 0 || kt_rts_setflags(so, 1ull << RTS_TOPIC_COS) != 0)
		panic("cos stream socket");
	uint8_t b[256];
	// Skips what the chain already holds for this reader, up to its end.
	while (read_one(so, b, sizeof(b)) > 0) {
	}
	return so;
}

} // namespace

// Sends one request at a time and reads what the chain then offers a daemon. Deletes matter most:
// the object is already gone, so the message has to be made from what its record saved.
KTEST(CosIfstate, AReadingDaemonGetsProfilesPolicersAndShapersAndTheirDeletesKeys)
{
	uint32_t u[1];
	struct socket *so = socket_with_units(u, 1);
	KT_ASSERT_NE(u[0], 0u);
	struct socket *st = cos_stream();
	uint8_t b[256];
	struct step {
		cos_msg m;
		uint8_t type, op;
		// `key_off` is where the expected message holds the identity, a profile id or a unit
		// index, and `key` the value due there.
		uint32_t len, key_off, key, bw, burst;   // bw and burst: policers and shapers only
	};
	const step steps[] = {
		{ red(RTM_ADD, 5, 2), RTS_TYPE_COS_RED, RTM_ADD, COS_RED_LEN + 4, COS_RED_ID, 5, 0, 0 },
		{ rate(RTS_TYPE_COS_POLICER, RTM_ADD, u[0], 100, 10), RTS_TYPE_COS_POLICER, RTM_ADD, COS_RATE_LEN, COS_RATE_IFL,
		    u[0], 100, 10 },
		{ rate(RTS_TYPE_COS_POLICER, RTM_CHANGE, u[0], 150, 12), RTS_TYPE_COS_POLICER, RTM_CHANGE, COS_RATE_LEN,
		    COS_RATE_IFL, u[0], 150, 12 },
		// A delete carries what the record held when it went, not zeros.
		{ rate(RTS_TYPE_COS_POLICER, RTM_DELETE, u[0]), RTS_TYPE_COS_POLICER, RTM_DELETE, COS_RATE_LEN, COS_RATE_IFL,
		    u[0], 150, 12 },
		{ rate(RTS_TYPE_COS_SHAPER, RTM_ADD, u[0], 9000, 90), RTS_TYPE_COS_SHAPER, RTM_ADD, COS_RATE_LEN, COS_RATE_IFL,
		    u[0], 9000, 90 },
		{ rate(RTS_TYPE_COS_SHAPER, RTM_DELETE, u[0]), RTS_TYPE_COS_SHAPER, RTM_DELETE, COS_RATE_LEN, COS_RATE_IFL,
		    u[0], 9000, 90 },
		// The profile's delete is made from the id its record kept.
		{ red(RTM_DELETE, 5, 0), RTS_TYPE_COS_RED, RTM_DELETE, COS_RED_LEN, COS_RED_ID, 5, 0, 0 },
	};
	for (const step &s : steps) {
		// mbuf() writes the length into its message, and the step is const.
		cos_msg m = s.m;
		KT_ASSERT_EQ(kt_rts_send(so, m.mbuf()), 0);
		drain(so);
		int n = read_one(st, b, sizeof(b));
		KT_ASSERT_EQ(n, (int)s.len);
		KT_EXPECT_EQ(le32dec(b + RTS_HDR_LEN), s.len);
		KT_EXPECT_EQ(b[RTS_HDR_TYPE], s.type);
		KT_EXPECT_EQ(b[RTS_HDR_OP], s.op);
		if (s.type == RTS_TYPE_COS_RED) {
			// A profile id is 16 bits wide and a unit index 32, so the key is read by kind. A
			// profile's delete has no points and count 0, and so it ends with the fixed part.
			KT_EXPECT_EQ(le16dec(b + s.key_off), s.key);
			KT_EXPECT_EQ(le16dec(b + COS_RED_COUNT), s.op == RTM_DELETE ? 0 : 2);
		} else {
			KT_EXPECT_EQ(le32dec(b + s.key_off), s.key);
			KT_EXPECT_EQ(le32dec(b + COS_RATE_BANDWIDTH), s.bw);
			KT_EXPECT_EQ(le32dec(b + COS_RATE_BURST), s.burst);
		}
		// One request gives one record; a second would be a duplicate or a stray notice.
		KT_EXPECT_EQ(read_one(st, b, sizeof(b)), -1);
	}
	close_socket(st);
	close_socket(so);
}

namespace {

// The record's message as the reader took it against the one expected:
// every byte but the sequence and sender the socket stamps.
bool same_message(const uint8_t *got, int n, cos_msg want)
{
	// The builders leave the length empty until a message is sent, and the expected message never
	// is, so it is filled in here.
	le32enc(want.b + RTS_HDR_LEN, want.len);
	// Checked first: it covers -1 for no record and keeps the loop within the bytes received.
	if (n != (int)want.len)
		return false;
	for (uint32_t i = 0; i < want.len; i++)
		if ((i < RTS_HDR_SEQ || i >= RTS_HDR_SENDER + 4) && got[i] != want.b[i])
			return false;
	return true;
}

// The kernel's messages end on a 4-byte boundary.
cos_msg padded(cos_msg m)
{
	const uint8_t zero[3] = {};
	// Zero to three bytes: a rewrite table of one entry is 52 + 10 = 62 bytes long and gets 2,
	// while a length of 52 gets none because of the outer remainder.
	return m.var(zero, (4 - m.len % 4) % 4);
}

} // namespace

// Compares whole messages, so a stray byte in a field that should be zero fails as well. A binding
// must not reach the reader before the table it names, and a delete must carry the keys saved in
// its record even when the request gave others.
KTEST(CosIfstate, TablesComeBeforeTheirBindingsAndDeletesCarryTheSavedKeys)
{
	uint32_t u[1];
	struct socket *so = socket_with_units(u, 1);
	KT_ASSERT_NE(u[0], 0u);
	struct socket *st = cos_stream();
	uint8_t b[256];
	const struct cos_class_entry ce[2] = { { 1, 2, 3 }, { 4, 5, 6 } }, fixed = { 3, 0, 0 };
	struct step {
		cos_msg send;
		cos_msg want[2];   // what the reader takes, in order
		// Records due, 0 to 2. Places in `want` beyond this number are not looked at.
		int n;
	};
	const step steps[] = {
		// One message makes a table and binds the unit: two records, the
		// table's first.
		{ classifier(RTM_ADD, u[0], 7, 2, 2, ce, 0x11),
		    { classifier(RTM_ADD, 0, 7, 2, 2, ce), classifier(RTM_ADD, u[0], 7, 2, 0, nullptr, 0x11) }, 2 },
		{ classifier(RTM_ADD, u[0], 0, COS_CLASS_FIXED, 1, &fixed),
		    { classifier(RTM_ADD, u[0], 0, COS_CLASS_FIXED, 1, &fixed) }, 1 },
		{ rewrite(RTM_ADD, u[0], 9, 1, 2, 1, 0x22),
		    { padded(rewrite(RTM_ADD, 0, 9, 1, 0, 1)), rewrite(RTM_ADD, u[0], 9, 1, 2, 0, 0x22) }, 2 },
		{ fragmap(RTM_ADD, u[0], 4, 1), { fragmap(RTM_ADD, 0, 4, 1), fragmap(RTM_ADD, u[0], 4, 0) }, 2 },
		// A table's change; a binding's change names its new table.
		{ classifier(RTM_CHANGE, 0, 7, 2, 1, ce), { classifier(RTM_CHANGE, 0, 7, 2, 1, ce) }, 1 },
		{ fragmap(RTM_ADD, 0, 5, 1), { fragmap(RTM_ADD, 0, 5, 1) }, 1 },
		{ fragmap(RTM_CHANGE, u[0], 5, 0), { fragmap(RTM_CHANGE, u[0], 5, 0) }, 1 },
		// Deletes: the keys their records kept, every other byte zero.
		{ classifier(RTM_DELETE, u[0], 7, 2, 0), { classifier(RTM_DELETE, u[0], 7, 2, 0) }, 1 },
		{ classifier(RTM_DELETE, u[0], 0, COS_CLASS_FIXED, 1, &fixed),
		    { classifier(RTM_DELETE, u[0], 0, COS_CLASS_FIXED, 1, &fixed) }, 1 },
		{ classifier(RTM_DELETE, 0, 7, 0, 0), { classifier(RTM_DELETE, 0, 7, 2, 0) }, 1 },
		{ rewrite(RTM_DELETE, u[0], 9, 1, 2, 0), { rewrite(RTM_DELETE, u[0], 9, 1, 2, 0) }, 1 },
		{ rewrite(RTM_DELETE, 0, 9, 0, 0, 0), { rewrite(RTM_DELETE, 0, 9, 1, 0, 0) }, 1 },
		{ fragmap(RTM_DELETE, u[0], 5, 0), { fragmap(RTM_DELETE, u[0], 5, 0) }, 1 },
		{ fragmap(RTM_DELETE, 0, 4, 0), { fragmap(RTM_DELETE, 0, 4, 0) }, 1 },
		{ fragmap(RTM_DELETE, 0, 5, 0), { fragmap(RTM_DELETE, 0, 5, 0) }, 1 },
		// The fabric table as made, its delete with no entry; the global
		// parameters never reach a reading daemon.
		{ fabric(RTM_ADD, 2), { fabric(RTM_ADD, 2) }, 1 },
		{ global(RTM_ADD, 2), {}, 0 },
		{ global(RTM_CHANGE, 3), {}, 0 },
		{ fabric(RTM_DELETE, 0), { fabric(RTM_DELETE, 0) }, 1 },
		{ global(RTM_DELETE, 1), {}, 0 },
	};
	int i = 0;
	for (const step &s : steps) {
		// The deletes show where the keys come from: the request to delete table 7 gives class
		// type 0, yet the expected message has the stored type 2. The rewrite table's delete
		// likewise names its type 1.
		cos_msg m = s.send;
		KT_ASSERT_EQ(kt_rts_send(so, m.mbuf()), 0);
		drain(so);
		for (int k = 0; k < s.n; k++) {
			int n = read_one(st, b, sizeof(b));
			if (!same_message(b, n, s.want[k]))
				ktest_fail(__FILE__, __LINE__, "step %d record %d: %d bytes, type %d op %d", i, k, n,
				    (int)b[RTS_HDR_TYPE], (int)b[RTS_HDR_OP]);
		}
		// Nothing more may follow. For the global parameters, with `n` 0, this is the whole check.
		if (read_one(st, b, sizeof(b)) != -1)
			ktest_fail(__FILE__, __LINE__, "step %d: a record more", i);
		i++;
	}
	// The steps delete all they made, bindings before their tables, so no memory of this type may
	// remain.
	KT_EXPECT_EQ(malloc_type_inuse(M_COS), 0u);
	close_socket(st);
	close_socket(so);
}

// A binding of the value that marks its slot empty (fixed class 0xffff,
// table 0) is refused: the slot would read as unbound while the binding's
// record named it, and the unit's record, released as empty by a later
// delete, would leave the reader walking freed memory.
KTEST(CosIfstate, ABindingOfAnEmptySlotsValueIsRefused)
{
	uint32_t u[2];
	struct socket *so = socket_with_units(u, 2);
	KT_ASSERT_NE(u[1], 0u);
	struct socket *st = cos_stream();
	uint8_t b[256];
	// `none` carries the empty mark as its class, and `fixed` is a valid class to compare with.
	const struct cos_class_entry ce[1] = { { 1, 2, 3 } }, none = { COS_FIXED_NONE, 0, 0 }, fixed = { 3, 0, 0 };
	// Tables 0 of every kind, table 7 and fragmentation map 5, and the
	// second unit's bindings to change.
	const cos_msg setup[] = { classifier(RTM_ADD, 0, 0, 1, 1, ce), classifier(RTM_ADD, 0, 7, 1, 1, ce),
		rewrite(RTM_ADD, 0, 0, 2, 0, 1), fragmap(RTM_ADD, 0, 0, 1), fragmap(RTM_ADD, 0, 5, 1),
		classifier(RTM_ADD, u[1], 7, 1, 0), classifier(RTM_ADD, u[1], 0, COS_CLASS_FIXED, 1, &fixed),
		fragmap(RTM_ADD, u[1], 5, 0) };
	for (cos_msg m : setup)
		KT_ASSERT_EQ(kt_rts_send(so, m.mbuf()), 0);
	drain(so);
	// The setup's records have to be read first, because the loop below takes any record as a sign
	// that a refused request was published.
	while (read_one(st, b, sizeof(b)) != -1)
		;
	struct refused {
		const char *what;
		cos_msg m;
	};
	const refused cases[] = {
		{ "fixed class 0xffff", classifier(RTM_ADD, u[0], 0, COS_CLASS_FIXED, 1, &none) },
		{ "fixed class changed to 0xffff", classifier(RTM_CHANGE, u[1], 0, COS_CLASS_FIXED, 1, &none) },
		{ "classifier table 0", classifier(RTM_ADD, u[0], 0, 1, 0) },
		{ "classifier binding changed to table 0", classifier(RTM_CHANGE, u[1], 0, 1, 0) },
		{ "rewrite table 0", rewrite(RTM_ADD, u[0], 0, 2, 0, 0) },
		{ "fragmentation map 0", fragmap(RTM_ADD, u[0], 0, 0) },
		{ "fragmentation binding changed to map 0", fragmap(RTM_CHANGE, u[1], 0, 0) },
	};
	// Each request must fail with EINVAL and publish nothing. The adds go to the first unit, which
	// has no bindings, the changes to the second, whose bindings must survive.
	for (const refused &c : cases) {
		cos_msg m = c.m;
		if (int e = kt_rts_send(so, m.mbuf()); e != EINVAL)
			ktest_fail(__FILE__, __LINE__, "%s: %d", c.what, e);
		drain(so);
		if (read_one(st, b, sizeof(b)) != -1)
			ktest_fail(__FILE__, __LINE__, "%s: a record", c.what);
	}
	// Refused adds left no record on the first unit. The second unit's slots still hold table 7,
	// class 3 and map 5, so the refused changes were not half applied.
	KT_EXPECT_TRUE(rts_cos_get_cosinfo(u[0]) == nullptr);
	const struct cos_info_t *ci = rts_cos_get_cosinfo(u[1]);
	KT_ASSERT_TRUE(ci != nullptr);
	KT_EXPECT_EQ(ci->class_map[1].id, 7);
	KT_EXPECT_EQ(ci->class_map[COS_CLASS_FIXED].id, 3);
	KT_EXPECT_EQ(ci->fragmap_id, 5);
	// The unit's record goes with its last binding, the reader told each
	// delete.
	const cos_msg deletes[] = { classifier(RTM_DELETE, u[1], 7, 1, 0), fragmap(RTM_DELETE, u[1], 5, 0),
		classifier(RTM_DELETE, u[1], 0, COS_CLASS_FIXED, 1, &fixed) };
	// Three bindings, three deletes. The record may go only with the third, after the reader has
	// been given each delete.
	for (cos_msg m : deletes) {
		KT_ASSERT_EQ(kt_rts_send(so, m.mbuf()), 0);
		drain(so);
		KT_EXPECT_GT(read_one(st, b, sizeof(b)), 0);
	}
	KT_EXPECT_TRUE(rts_cos_get_cosinfo(u[1]) == nullptr);
	// Tables 0 cannot be deleted one by one: a clear-all takes them.
	KT_EXPECT_EQ(kt_rts_send(so, cos_msg(RTS_TYPE_COS_INFO, 3, COS_INFO_LEN).u32(COS_INFO_VALUE, 5).mbuf()), 0);
	drain(so);
	while (read_one(st, b, sizeof(b)) != -1)
		;
	KT_EXPECT_EQ(malloc_type_inuse(M_COS), 0u);
	close_socket(st);
	close_socket(so);
}

// A policy made before the drop profile it names reaches the reader after
// that profile's add; its delete carries its keys and flags alone.
KTEST(CosIfstate, APolicyWaitsForItsDropProfilesAndItsDeleteCarriesItsKeys)
{
	uint32_t u[1];
	uint16_t ifd = 0;
	struct socket *so = socket_with_port(4, u, 0, &ifd);
	KT_ASSERT_NE(ifd, 0);
	struct socket *st = cos_stream();
	// The queues name profiles 300 and 301.
	KT_ASSERT_EQ(kt_rts_send(so, policy(RTM_ADD, ifd, -1, -1, 1, 5, 2).mbuf()), 0);
	KT_ASSERT_EQ(kt_rts_send(so, red(RTM_ADD, 300, 1).mbuf()), 0);
	drain(so);
	uint8_t b[512];
	KT_EXPECT_EQ(read_one(st, b, sizeof(b)), (int)(COS_RED_LEN + 4));
	KT_EXPECT_EQ(b[RTS_HDR_TYPE], RTS_TYPE_COS_RED);
	KT_EXPECT_EQ(le16dec(b + COS_RED_ID), 300);
	// Delivered after profile 300 although 301 was never made, so a profile that does not exist
	// does not hold the policy back.
	KT_EXPECT_EQ(read_one(st, b, sizeof(b)), (int)(COS_POL_LEN + 2 * sizeof(struct cos_policy_qmsg)));
	KT_EXPECT_EQ(b[RTS_HDR_TYPE], RTS_TYPE_COS_POLICY);
	KT_EXPECT_EQ(b[RTS_HDR_OP], RTM_ADD);
	KT_EXPECT_EQ(read_one(st, b, sizeof(b)), -1);
	KT_ASSERT_EQ(kt_rts_send(so, policy(RTM_DELETE, ifd, -1, -1, 1, 5, 0).mbuf()), 0);
	drain(so);
	cos_msg want(RTS_TYPE_COS_POLICY, RTM_DELETE, COS_POL_LEN, COS_VERSION2);
	// No adaptive shaper is kept: its id stays 0.
	want.u32(COS_POL_ID, 5).u32(COS_POL_IFD, ifd).u32(COS_POL_IFL, 0xffffffffu);
	want.u32(COS_POL_VC, 0xffffffffu).u32(COS_POL_TYPE, 1).u16(COS_POL_FLAGS, 0x55);
	int n = read_one(st, b, sizeof(b));
	KT_EXPECT_TRUE(same_message(b, n, want));
	KT_EXPECT_EQ(b[RTS_HDR_VERSION], COS_VERSION2);
	KT_ASSERT_EQ(kt_rts_send(so, red(RTM_DELETE, 300, 0).mbuf()), 0);
	close_socket(st);
	close_socket(so);
}

// The info message is shorter than the header's reserved bytes: writing its
// header touches nothing past its 28 bytes (its reply is built in a buffer
// of exactly that size).
KTEST(CosMsg, TheInfoHeaderStaysWithinTheMessage)
{
	uint8_t b[COS_HDR_LEN + 8];
	// A nonzero fill, so that a byte cleared past the message shows up as clearly as one written
	// with data.
	memset(b, 0xa5, sizeof(b));
	cos_put_header(b, COS_VERSION, RTS_TYPE_COS_INFO, RTM_GET, COS_INFO_LEN, 7, COS_INFO_LEN);
	KT_EXPECT_EQ(b[RTS_HDR_TYPE], RTS_TYPE_COS_INFO);
	KT_EXPECT_EQ(le32dec(b + RTS_HDR_LEN), COS_INFO_LEN);
	KT_EXPECT_EQ(le16dec(b + COS_HDR_FIXLEN), COS_INFO_LEN);
	// The value word lies inside the 28 bytes and must be cleared: it held the fill pattern a
	// moment ago.
	KT_EXPECT_EQ(le32dec(b + COS_INFO_VALUE), 0u);
	for (uint32_t i = COS_INFO_LEN; i < sizeof(b); i++)
		KT_EXPECT_EQ(b[i], 0xa5);
}

// The clear-all of kinds 12 and 14 also clears each port's own class of
// service (its RED words in the engine record); other kinds leave it.
KTEST(CosInfo, ClearAllOfThePortKindsClearsEachPortsRedWords)
{
	uint32_t u[1];
	uint16_t ifd = 0;
	struct socket *so = socket_with_port(4, u, 0, &ifd);
	KT_ASSERT_NE(ifd, 0);
	struct ifd_t *d = ifd_get_by_index(ifd);
	KT_ASSERT_TRUE(d != nullptr);
	// This world runs no media driver: the port gets its engine record here.
	KT_ASSERT_EQ(if_pfe_ifd_attach(d, nullptr), 0);
	const struct {
		uint32_t kind;
		bool cleared;
	} cases[] = { { 0, false }, { 13, false }, { COS_CLEAR_PORTS, true }, { COS_CLEAR_PORTS2, true } };
	for (const auto &c : cases) {
		// Filled again for each case, so one clear cannot make the next case look cleared. The
		// bucket word beside it is a marker that must stay 7 throughout.
		memset(d->ifd_pfe->opts.red, 0x5a, sizeof(d->ifd_pfe->opts.red));
		const uint32_t before = d->ifd_pfe->opts.bucket[0] = 7;
		KT_EXPECT_EQ(kt_rts_send(so, cos_msg(RTS_TYPE_COS_INFO, 3, COS_INFO_LEN).u32(COS_HDR_REQUEST, c.kind).mbuf()), 0);
		uint8_t zero[sizeof(d->ifd_pfe->opts.red)] = {};
		KT_EXPECT_EQ(memcmp(d->ifd_pfe->opts.red, zero, sizeof(zero)) == 0, c.cleared);
		KT_EXPECT_EQ(d->ifd_pfe->opts.bucket[0], before);   // the bucket words are not the clear's
	}
	close_socket(so);
}

// The engines' relay of the kinds it sends nothing for: a record's fields
// as the slots read them, an unknown operation logged and consumed, a
// binding (of a table or a fixed class) consumed for a card without a log
// line, a scheduler policy consumed with no look-up at all.
KTEST(CosRelay, TheSlotsReadTheRecordsFieldsAndConsumeThem)
{
	uint32_t u[1];
	struct socket *so = socket_with_units(u, 1);
	KT_ASSERT_NE(u[0], 0u);
	const struct cos_class_entry ce[2] = { { 1, 2, 3 }, { 4, 5, 6 } }, fixed = { 3, 0, 0 };
	KT_ASSERT_EQ(kt_rts_send(so, classifier(RTM_ADD, u[0], 7, 2, 2, ce, 0x11).mbuf()), 0);
	KT_ASSERT_EQ(kt_rts_send(so, classifier(RTM_ADD, u[0], 0, COS_CLASS_FIXED, 1, &fixed).mbuf()), 0);
	KT_ASSERT_EQ(kt_rts_send(so, rewrite(RTM_ADD, u[0], 9, 1, 2, 1, 0x22).mbuf()), 0);
	drain(so);
	struct cos_info_t *ci = rts_cos_get_cosinfo(u[0]);
	KT_ASSERT_TRUE(ci != nullptr);
	// Objects keep their chain record as an integer handle. The slots want the address of the
	// identity inside that record, hence the cast.
	auto ident_of = [](uintptr_t ifs) { return &reinterpret_cast<struct rts_ifstate *>(ifs)->rts_ifs_ident; };
	// In a binding's record `ifl` is the unit and `count` 0; in a table's record `ifl` is 0 and
	// `count` the entries. For the fixed slot `id` holds the class, 3.
	struct {
		uintptr_t ifs;
		uint32_t ifl;
		uint16_t id, type, proto, count;
	} const want[] = {
		{ ci->class_map[2].ifs, u[0], 7, 2, 0, 0 },
		{ ci->class_map[COS_CLASS_FIXED].ifs, u[0], 3, COS_CLASS_FIXED, 0, 0 },
		{ ci->rewrite_map[1][2].ifs, u[0], 9, 1, 2, 0 },
		{ rts_cos_get_class_table(7)->ifs, 0, 7, 2, 0, 2 },
		{ rts_cos_get_rewrt_table(9)->ifs, 0, 9, 1, 0, 1 },
	};
	for (const auto &w : want) {
		// A zero handle would mean that the object has no record, and the cast below would then
		// give a bad pointer.
		KT_ASSERT_TRUE(w.ifs != 0);
		struct rts_cos_ifstate_fields f = rts_cos_ifstate_fields(ident_of(w.ifs));
		KT_EXPECT_EQ(f.ifl_index, w.ifl);
		KT_EXPECT_EQ(f.id, w.id);
		KT_EXPECT_EQ(f.type, w.type);
		KT_EXPECT_EQ(f.proto, w.proto);
		KT_EXPECT_EQ(f.count, w.count);
	}

	// A zeroed peer with just its class set is enough for the calls below; it is freed once the
	// log has been read.
	struct pfe_peer_t *peer = static_cast<struct pfe_peer_t *>(malloc(sizeof(struct pfe_peer_t), M_TEMP, M_WAITOK | M_ZERO));
	peer->pfe_class = PFE_PEER_CLASS_PIC;
	int klog = kt_klog_open();
	KT_ASSERT_TRUE(klog >= 0);
	u_int seq = msgbufp->write_seq;
	uintptr_t bound = ci->class_map[2].ifs;
	peer_update_slot_t slot = pfe_peer_update_vector[IFS_TYPE_COS_CLASS_IFLMAP];
	KT_ASSERT_TRUE(slot != nullptr);
	// 9 is no known operation. The result 1 means that the record was consumed, which is also the
	// answer to the valid operations after it, and the log line is what tells them apart.
	KT_EXPECT_EQ(slot(peer, 9, ident_of(bound), reinterpret_cast<void *>(bound)), 1);
	KT_EXPECT_EQ(slot(peer, RTM_ADD, ident_of(bound), reinterpret_cast<void *>(bound)), 1);
	KT_EXPECT_EQ(slot(peer, RTM_CHANGE, ident_of(ci->class_map[COS_CLASS_FIXED].ifs),
			 reinterpret_cast<void *>(ci->class_map[COS_CLASS_FIXED].ifs)), 1);
	// Null identity and record: the policy slot must answer without looking at either.
	KT_EXPECT_EQ(pfe_peer_update_vector[IFS_TYPE_COS_POLICY](peer, 9, nullptr, nullptr), 1);
	char text[1024];
	kt_msgbuf_since(seq, text, sizeof(text));
	kt_klog_close(klog);
	KT_EXPECT_TRUE(strstr(text, "cos_class_iflmap_pfe_update: invalid operation (9)") != nullptr);
	// The valid calls must be silent, so neither a trace of a return nor a failed look-up may be
	// in the text.
	KT_EXPECT_TRUE(strstr(text, "return") == nullptr);
	KT_EXPECT_TRUE(strstr(text, "not found") == nullptr);
	free(peer, M_TEMP);
	// Bindings go before the tables they name, and the unit's record goes with the last binding,
	// which brings the memory count to 0.
	KT_ASSERT_EQ(kt_rts_send(so, rewrite(RTM_DELETE, u[0], 9, 1, 2, 0).mbuf()), 0);
	KT_ASSERT_EQ(kt_rts_send(so, rewrite(RTM_DELETE, 0, 9, 0, 0, 0).mbuf()), 0);
	KT_ASSERT_EQ(kt_rts_send(so, classifier(RTM_DELETE, u[0], 7, 2, 0).mbuf()), 0);
	KT_ASSERT_EQ(kt_rts_send(so, classifier(RTM_DELETE, u[0], 0, COS_CLASS_FIXED, 1, &fixed).mbuf()), 0);
	KT_ASSERT_EQ(kt_rts_send(so, classifier(RTM_DELETE, 0, 7, 0, 0).mbuf()), 0);
	drain(so);
	KT_EXPECT_EQ(malloc_type_inuse(M_COS), 0u);
	close_socket(so);
}
