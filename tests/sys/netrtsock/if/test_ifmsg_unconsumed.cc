// Deleted devices, units and families under a tracked name, through the
// routing socket: the delete is recorded until every client has taken it,
// the object made again under the same name is marked to follow it, and a
// re-add is refused once while the backup routing engine still owes it.
#include "sys/net/ifreq/if_req.h"
#include "sys/netrtsock/if/rtsock_if_ifstate.h"
#include "sys/netrtsock/rtsock_notify.h"
#include "sys/netrtsock/cfg/rtsock_peer.h"
#include "sys/sys/errno.h"
#include "tests/ktest.h"
#include "tests/sys/netrtsock/kt_ifmsg.h"

using namespace ifmsgtest;

namespace {

constexpr const char *DEV = "ge-0/0/0";
constexpr uint32_t UNIT = 3;
constexpr uint8_t AF = 2;

// Tracking on, "ge" a tracked prefix, the routing socket's request hooks
// in place (an earlier registration may have replaced them).
void track()
{
	setup();
	if_platform()->track_unconsumed = 1;
	static struct if_unconsumed_prefix ge = {};
	if (ge.name[0] == '\0') {
		strlcpy(ge.name, "ge", sizeof(ge.name));
		if_unconsumed_if_add_register(&ge);
	}
	if_req_ops_register(&rts_if_req_ops);
}

// Adds the object of kind (0 device, 1 unit, 2 family) and what it needs.
int add_obj(struct socket *so, int kind, const char *dev)
{
	int err = 0;
	if (ifd_find(dev, (uint32_t)strlen(dev)) == nullptr)
		err = send(so, RTS_TYPE_IFD, ifd_rec(RTM_ADD, dev));
	if (err != 0 || kind == 0)
		return err;
	struct ifd_t *d = ifd_find(dev, (uint32_t)strlen(dev));
	struct ifl_t *u = ifl_find(d, UNIT);
	if (u == nullptr) {
		if ((err = send(so, RTS_TYPE_IFL, ifl_rec(RTM_ADD, dev, UNIT))) != 0)
			return err;
		u = ifl_find(d, UNIT);
	}
	if (kind == 1)
		return 0;
	return send(so, RTS_TYPE_IFF, iff_rec(RTM_ADD, u->ifl_index, AF));
}

int del_obj(struct socket *so, int kind, const char *dev)
{
	struct ifd_t *d = ifd_find(dev, (uint32_t)strlen(dev));
	if (kind == 0)
		return send(so, RTS_TYPE_IFD, ifd_rec(RTM_DELETE, dev));
	struct ifl_t *u = ifl_find(d, UNIT);
	if (kind == 1)
		return send(so, RTS_TYPE_IFL, ifl_rec(RTM_DELETE, nullptr, 0, u->ifl_index));
	return send(so, RTS_TYPE_IFF, iff_rec(RTM_DELETE, u->ifl_index, AF));
}

// The object's live record, or null.
struct rts_ifstate *record_of(int kind, const char *dev)
{
	struct ifd_t *d = ifd_find(dev, (uint32_t)strlen(dev));
	if (d == nullptr)
		return nullptr;
	void *r = nullptr;
	struct ifl_t *u = kind == 0 ? nullptr : ifl_find(d, UNIT);
	struct iff_t *f = kind == 2 && u != nullptr ? iff_find(u, AF) : nullptr;
	if (kind == 0)
		r = d->ifd_ifstate;
	else if (kind == 1 && u != nullptr)
		r = u->ifl_ifstate;
	else if (f != nullptr)
		r = f->iff_ifstate;
	return static_cast<struct rts_ifstate *>(r);
}

rtsock_peer_unconsumed_obj *entry_of(int kind, const char *dev)
{
	return rtsock_peer_unconsumed_obj_find((uint32_t)kind, dev, UNIT, AF);
}

bool marked(struct rts_ifstate *r) { return r && (r->rts_ifs_ident.ifs_flags & RTS_IFSTATE_ID_PENDING_DEL); }

constexpr uint32_t msg_type_of(int kind)
{
	return kind == 0 ? RTS_TYPE_IFD : kind == 1 ? RTS_TYPE_IFL : RTS_TYPE_IFF;
}

// The client's next message of the kind's type with op, skipping others.
bool next_of(struct socket *so, int kind, uint8_t op)
{
	for (int n = 0; n < 64; n++) {
		msg m;
		if (!recv(so, &m))
			return false;
		if (m.type == msg_type_of(kind))
			return m.hdr()->op == op;
	}
	return false;
}

// A stand-in backup routing engine: a peer's client of the interface
// types that the commit layer names as the slave.
pfe_peer_t backup_peer;
struct rts_ifstate_client *&backup_cl = backup_peer.pfe_ifclient;
struct rts_ifstate_client *backup_of(uint16_t) { return backup_cl; }

void backup_take_all()
{
	for (rts_ifstate *r = rts_ifstate_get_next(backup_cl); r != nullptr; r = rts_ifstate_get_next(backup_cl))
		rts_ifstate_dispose(r, backup_cl);
}

// The kinds of object, each on its own in every test.
const struct {
	const char *what;
	int kind;
} cases[] = {
	{"device", 0},
	{"unit", 1},
	{"family", 2},
};

} // namespace

KTEST(RtsIfUnconsumed, ReaddedObjectFollowsTheDeleteASlowClientOwes)
{
	track();
	for (auto &c : cases) {
		struct socket *writer = kt_rts_socket();
		struct socket *slow = stream_socket();
		KT_ASSERT_EQ(add_obj(writer, c.kind, DEV), 0);
		drain(slow);
		struct rts_ifstate *old = record_of(c.kind, DEV);
		KT_ASSERT_NE(old, nullptr);
		KT_ASSERT_EQ(del_obj(writer, c.kind, DEV), 0);
		rtsock_peer_unconsumed_obj *e = entry_of(c.kind, DEV);
		KT_ASSERT_NE(e, nullptr);
		KT_EXPECT_EQ(rtsock_peer_unconsumed_get_last_node(e)->ifs, old);

		// Made again: parked in the entry, marked, and behind the old
		// delete for the client that still owes it.
		KT_ASSERT_EQ(add_obj(writer, c.kind, DEV), 0);
		struct rts_ifstate *now = record_of(c.kind, DEV);
		KT_ASSERT_NE(now, nullptr);
		KT_EXPECT_EQ(e->data, now);
		KT_EXPECT_TRUE(marked(now));
		struct rts_ifstate_client *cl = sotortcb(slow)->rtcb_client;
		KT_ASSERT_NE(cl, nullptr);
		KT_EXPECT_EQ(rtsock_peer_unconsumed_obj_get_del_pending((uint32_t)c.kind, DEV, UNIT, AF, cl), old);
		const rts_ifstate_methods *mt = rts_ifstate_type_methods((uint8_t)c.kind);
		KT_EXPECT_EQ(mt->get_parent(cl, now->rts_ifs_ptr), old);

		// The slow client takes the delete, then the add: the entry goes
		// with the old record and the new one is unmarked.
		KT_EXPECT_TRUE(next_of(slow, c.kind, RTM_DELETE));
		KT_EXPECT_EQ(entry_of(c.kind, DEV), nullptr);
		KT_EXPECT_FALSE(marked(record_of(c.kind, DEV)));
		KT_EXPECT_TRUE(next_of(slow, c.kind, RTM_ADD));
		soclose(slow);
		soclose(writer);
	}
}

// Devices outside the tracked prefixes leave nothing; families always do.
KTEST(RtsIfUnconsumed, OnlyTrackedDevicesAndTheirUnitsAreRecorded)
{
	track();
	struct socket *writer = kt_rts_socket();
	struct socket *slow = stream_socket();
	const char *other = "xe-0/0/0";
	KT_ASSERT_EQ(add_obj(writer, 2, other), 0);
	drain(slow);
	KT_ASSERT_EQ(del_obj(writer, 2, other), 0);
	KT_EXPECT_NE(entry_of(2, other), nullptr);
	KT_ASSERT_EQ(del_obj(writer, 1, other), 0);
	KT_EXPECT_EQ(entry_of(1, other), nullptr);
	KT_ASSERT_EQ(del_obj(writer, 0, other), 0);
	KT_EXPECT_EQ(entry_of(0, other), nullptr);
	// Without the platform's tracking nothing is recorded at all.
	if_platform()->track_unconsumed = 0;
	KT_ASSERT_EQ(add_obj(writer, 0, DEV), 0);
	KT_ASSERT_EQ(del_obj(writer, 0, DEV), 0);
	KT_EXPECT_EQ(entry_of(0, DEV), nullptr);
	drain(slow);
	KT_EXPECT_EQ(entry_of(2, other), nullptr);
	soclose(slow);
	soclose(writer);
}

// With the default single retry a re-add the backup still owes the delete
// of is refused once, then goes ahead behind the delete.
KTEST(RtsIfUnconsumed, ReaddRefusedOnceWhileTheBackupOwesTheDelete)
{
	track();
	auto *saved = rts_ifstate_hooks.slave_client;
	rts_ifstate_hooks.slave_client = backup_of;
	constexpr uint32_t types = 1u << IFS_TYPE_IFD | 1u << IFS_TYPE_IFL | 1u << IFS_TYPE_IFF;
	KT_ASSERT_EQ(rts_ifstate_client_open(&backup_cl, IFSTATE_CLIENT_RE_PEER, types, 0, 0, 0, 0, 0, "backup", 0xffff),
	    0);
	struct socket *writer = kt_rts_socket();
	for (auto &c : cases) {
		KT_ASSERT_EQ(add_obj(writer, c.kind, DEV), 0);
		backup_take_all();
		KT_ASSERT_EQ(del_obj(writer, c.kind, DEV), 0);
		KT_ASSERT_NE(entry_of(c.kind, DEV), nullptr);
		KT_EXPECT_EQ(add_obj(writer, c.kind, DEV), EBUSY);
		KT_EXPECT_EQ(record_of(c.kind, DEV), nullptr);
		KT_EXPECT_EQ(add_obj(writer, c.kind, DEV), 0);
		KT_EXPECT_TRUE(marked(record_of(c.kind, DEV)));
		backup_take_all();
		KT_EXPECT_EQ(entry_of(c.kind, DEV), nullptr);
		KT_EXPECT_FALSE(marked(record_of(c.kind, DEV)));
		// Taken: the next delete and re-add go straight through.
		KT_ASSERT_EQ(del_obj(writer, c.kind, DEV), 0);
		backup_take_all();
		KT_EXPECT_EQ(entry_of(c.kind, DEV), nullptr);
		KT_EXPECT_EQ(add_obj(writer, c.kind, DEV), 0);
		backup_take_all();
	}
	soclose(writer);
	rts_ifstate_client_close(backup_cl);
	backup_cl = nullptr;
	rts_ifstate_hooks.slave_client = saved;
}
