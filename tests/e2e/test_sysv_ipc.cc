// System V IPC as bridge clients use it on build/kernel: message queues
// by key and type, with their limits and removal under a waiting sender;
// semaphore vectors, their undo at exit and their limits; shared segments
// between processes and across removal.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sys/sys/endian.h"
#include "tests/e2e/bridge_kevent.h"
#include "tests/e2e/bridge_sysctl.h"
#include "tests/e2e/kernel_process.h"
#include "tools/libsyscall/libsyscall.h"

using libsyscall::arg;
using namespace sysabi;

namespace {

// The macro has to exist before the include, which turns each MMAN_CONST entry of the definition
// file into an integer constant with the prefix SYS_. It is undefined right after, so the name is
// free again.
#define MMAN_CONST(name, value) constexpr int SYS_##name = value;
#include "sys/sys/abi/mman.def"
#undef MMAN_CONST

// Each test builds its own kernel, so keys, queues, sets and changed limits do not carry over from
// one test to the next. Strings in `extra` go on the kernel's command line, for instance "--env"
// followed by "kern.ipc.msgmni=2".
struct ipc_kernel : kernel_session {
	explicit ipc_kernel(std::vector<std::string> extra = {}) : kernel_session(KERNEL_BIN, std::move(extra)) {}
	// Every connection acts as a process of its own, with its own pid and credentials. The method
	// returns void because ASSERT_TRUE needs that, and a failure leaves this helper with the
	// reason in its message.
	void connect(libsyscall::conn &c)
	{
		std::string err;
		ASSERT_TRUE(c.connect(sock, err)) << err;
	}
};

libsyscall::result msgget(libsyscall::conn &c, int32_t key, int flags)
{
	return c.call(CALL_msgget, {arg::value_of((uint32_t)key), arg::value_of((uint32_t)flags)});
}

// The buffer is a little-endian type word followed by the text, but the size argument counts the
// text alone: "0123456789" makes a 14-byte buffer and a size of 10. With flags 0 the call waits
// while the queue is full, so tests that expect a full queue pass SYS_IPC_NOWAIT or send from a
// thread.
int msgsnd(libsyscall::conn &c, uint32_t id, int32_t type, const std::string &text, int flags = 0)
{
	std::vector<uint8_t> m(4 + text.size());
	le32enc(m.data(), (uint32_t)type);
	memcpy(m.data() + 4, text.data(), text.size());
	return c.call(CALL_msgsnd, {arg::value_of(id), arg::in(m.data(), (uint32_t)m.size()),
		arg::value_of((uint32_t)text.size()), arg::value_of((uint32_t)flags)})
	    .error;
}

struct received {
	int error;
	int32_t type;
	std::string text;
};

// `size` is the room for text, without the type word, so the buffer is 4 bytes longer.
// SYS_IPC_NOWAIT is the default so that a queue without a fitting message answers ENOMSG and does
// not hang the test; pass flags 0 to wait.
received msgrcv(libsyscall::conn &c, uint32_t id, uint32_t size, int32_t want, int flags = SYS_IPC_NOWAIT)
{
	std::vector<uint8_t> m(4 + size);
	libsyscall::result r = c.call(CALL_msgrcv, {arg::value_of(id), arg::out(m.data(), (uint32_t)m.size()),
		arg::value_of(size), arg::value_of((uint32_t)want), arg::value_of((uint32_t)flags)});
	if (r.error != 0)
		return {r.error, 0, ""};
	// rv0 is the number of text bytes delivered and sets the string's length, so unused room in
	// the buffer never shows up in `text`.
	return {0, (int32_t)le32dec(m.data()), std::string((const char *)m.data() + 4, r.rv0)};
}

// The queue's record; empty with the error when IPC_STAT fails.
std::vector<uint8_t> msgstat(libsyscall::conn &c, uint32_t id, int *error)
{
	std::vector<uint8_t> ds(SYS_MSQID_DS_SIZE);
	*error = c.call(CALL_msgctl, {arg::value_of(id), arg::value_of(SYS_IPC_STAT), arg::out(ds.data(), (uint32_t)ds.size())})
	             .error;
	if (*error != 0)
		ds.clear();
	return ds;
}

// An empty record, as msgstat returns on failure, gives all ones and is not read past its end. A
// comparison with an expected count then fails in the test.
uint32_t field32(const std::vector<uint8_t> &ds, int off) { return ds.size() >= (size_t)off + 4 ? le32dec(ds.data() + off) : ~0u; }
uint16_t field16(const std::vector<uint8_t> &ds, int off) { return ds.size() >= (size_t)off + 2 ? le16dec(ds.data() + off) : 0xffff; }

// SYS_IPC_SET reads the record from `ds`; commands that need no record leave it null, and the
// kernel gets 0 as the pointer.
int msgctl(libsyscall::conn &c, uint32_t id, int cmd, std::vector<uint8_t> *ds = nullptr)
{
	return c.call(CALL_msgctl, {arg::value_of(id), arg::value_of((uint32_t)cmd),
		ds != nullptr ? arg::in(ds->data(), (uint32_t)ds->size()) : arg::value_of(0)})
	    .error;
}

} // namespace

// A positive type must match exactly, 0 takes the head, and a negative one takes the first message
// whose type is at most its absolute value. With 7, 3, 1 queued, -5 skips 7 and takes 3, although
// 1 is lower; -7 already accepts the 7.
TEST(SysvMsg, ReceiveChoosesByType)
{
	ipc_kernel k;
	libsyscall::conn c;
	k.connect(c);
	struct {
		int32_t want;
		int error;
		int32_t type;
	} cases[] = {
	    {-5, 0, 3},        // the first at most 5, in queue order
	    {0, 0, 7},         // the first of the queue
	    {1, 0, 1},         // exactly that type
	    {-2, 0, 1},
	    {4, SYS_ENOMSG, 0},
	    {-6, 0, 3},
	    {-7, 0, 7},
	};
	for (const auto &t : cases) {
		// A successful receive removes a message, so every case starts with a fresh private queue
		// in the same order.
		libsyscall::result q = msgget(c, SYS_IPC_PRIVATE, 0600);
		ASSERT_EQ(q.error, 0);
		for (int32_t type : {7, 3, 1})
			ASSERT_EQ(msgsnd(c, q.rv0, type, "type " + std::to_string(type)), 0);
		received r = msgrcv(c, q.rv0, 64, t.want);
		EXPECT_EQ(r.error, t.error) << "type wanted " << t.want;
		if (t.error == 0) {
			EXPECT_EQ(r.type, t.type) << "type wanted " << t.want;
			EXPECT_EQ(r.text, "type " + std::to_string(t.type));
		}
		int error;
		// One of the three messages is gone after a success; a receive that ends in ENOMSG must
		// leave all three.
		EXPECT_EQ(field32(msgstat(c, q.rv0, &error), SYS_MSQID_DS_QNUM_OFF), t.error == 0 ? 2u : 3u);
		EXPECT_EQ(msgctl(c, q.rv0, SYS_IPC_RMID), 0);
	}
}

TEST(SysvMsg, LongMessageStaysQueuedUnlessCut)
{
	ipc_kernel k;
	libsyscall::conn c;
	k.connect(c);
	libsyscall::result q = msgget(c, 0x1234, SYS_IPC_CREAT | 0600);
	ASSERT_EQ(q.error, 0);
	ASSERT_EQ(msgsnd(c, q.rv0, 5, "0123456789"), 0);
	int error;
	std::vector<uint8_t> ds = msgstat(c, q.rv0, &error);
	EXPECT_EQ(field32(ds, SYS_MSQID_DS_QNUM_OFF), 1u);
	EXPECT_EQ(field32(ds, SYS_MSQID_DS_CBYTES_OFF), 10u);
	// Ten bytes do not fit in 4, and without SYS_MSG_NOERROR the receive fails before the message
	// is taken off, so the count below is still 1.
	EXPECT_EQ(msgrcv(c, q.rv0, 4, 0).error, SYS_E2BIG);
	EXPECT_EQ(field32(msgstat(c, q.rv0, &error), SYS_MSQID_DS_QNUM_OFF), 1u);
	received r = msgrcv(c, q.rv0, 4, 0, SYS_IPC_NOWAIT | SYS_MSG_NOERROR);
	EXPECT_EQ(r.error, 0);
	EXPECT_EQ(r.type, 5);
	EXPECT_EQ(r.text, "0123");
	// The rest went with it.
	EXPECT_EQ(msgrcv(c, q.rv0, 64, 0).error, SYS_ENOMSG);
	ds = msgstat(c, q.rv0, &error);
	// The byte count falls by the whole 10 bytes, not by the 4 that were delivered.
	EXPECT_EQ(field32(ds, SYS_MSQID_DS_CBYTES_OFF), 0u);
	// Type below 1, size above the queue's limit.
	EXPECT_EQ(msgsnd(c, q.rv0, 0, "x"), SYS_EINVAL);
	// 2049 is one more than the queue can ever hold, so the send is refused at once with EINVAL
	// instead of waiting for room.
	EXPECT_EQ(msgsnd(c, q.rv0, 1, std::string(2049, 'x')), SYS_EINVAL);
	// A 9-byte text takes two 8-byte segments and comes back whole.
	ASSERT_EQ(msgsnd(c, q.rv0, 2, "abcdefghi"), 0);
	EXPECT_EQ(msgrcv(c, q.rv0, 64, 2).text, "abcdefghi");
}

TEST(SysvMsg, BlockedSenderGetsEidrmWhenTheQueueGoes)
{
	ipc_kernel k;
	libsyscall::conn c, sender;
	k.connect(c);
	k.connect(sender);
	libsyscall::result q = msgget(c, SYS_IPC_PRIVATE, 0666);
	ASSERT_EQ(q.error, 0);
	// 2047 bytes queued of 2048: a 2-byte send has no room.
	ASSERT_EQ(msgsnd(c, q.rv0, 1, std::string(2047, 'a')), 0);
	EXPECT_EQ(msgsnd(c, q.rv0, 1, "bb", SYS_IPC_NOWAIT), SYS_EAGAIN);
	// -1 is no error number, so a result that was never stored cannot pass for one.
	int blocked = -1;
	// The send sleeps inside its call, so it needs a connection of its own while `c` polls the
	// queue and removes it.
	std::thread t([&] { blocked = msgsnd(sender, q.rv0, 1, "bb"); });
	// The waiting sender holds the queue's lock bit.
	int error;
	// The removal must come after the sender is asleep. A send that starts once the queue is gone
	// would find no such identifier and return EINVAL, not the EIDRM under test.
	EXPECT_TRUE(wait_until(30000, [&] {
		return (field16(msgstat(c, q.rv0, &error), SYS_IPC_PERM_MODE_OFF) & SYS_MSG_LOCKED) != 0;
	}));
	EXPECT_EQ(msgctl(c, q.rv0, SYS_IPC_RMID), 0);
	// The join has to come before `blocked` is read, since the thread writes it.
	t.join();
	EXPECT_EQ(blocked, SYS_EIDRM);
	EXPECT_EQ(msgstat(c, q.rv0, &error).size(), 0u);
	EXPECT_EQ(error, SYS_EINVAL);
}

TEST(SysvMsg, ReceiverWaitsForTheSend)
{
	ipc_kernel k;
	libsyscall::conn c, receiver;
	k.connect(c);
	k.connect(receiver);
	libsyscall::result q = msgget(c, SYS_IPC_PRIVATE, 0666);
	ASSERT_EQ(q.error, 0);
	received got{-1, 0, ""};
	// Flags 0 replaces the helper's no-wait default. The outcome is the same whether the receiver
	// sleeps before the sends or comes after them, so no polling is needed here: type 8 never
	// satisfies a request for type 9.
	std::thread t([&] { got = msgrcv(receiver, q.rv0, 16, 9, 0); });
	ASSERT_EQ(msgsnd(c, q.rv0, 8, "not this"), 0);
	ASSERT_EQ(msgsnd(c, q.rv0, 9, "this"), 0);
	t.join();
	EXPECT_EQ(got.error, 0);
	EXPECT_EQ(got.type, 9);
	EXPECT_EQ(got.text, "this");
	int error;
	std::vector<uint8_t> ds = msgstat(c, q.rv0, &error);
	// The message of type 8 is still queued. The last sender and the last receiver differ because
	// each connection has its own pid.
	EXPECT_EQ(field32(ds, SYS_MSQID_DS_QNUM_OFF), 1u);
	EXPECT_NE(field32(ds, SYS_MSQID_DS_LSPID_OFF), field32(ds, SYS_MSQID_DS_LRPID_OFF));
}

TEST(SysvMsg, KeysPermissionsAndIdentifiers)
{
	ipc_kernel k;
	libsyscall::conn root, user;
	k.connect(root);
	k.connect(user);
	// Only this connection's process becomes uid 1000; `root` keeps its privilege for the
	// comparisons below.
	ASSERT_EQ(user.call(CALL_setuid, {arg::value_of(1000)}).error, 0);
	libsyscall::result q = msgget(root, 0x5151, SYS_IPC_CREAT | SYS_IPC_EXCL | 0600);
	ASSERT_EQ(q.error, 0);
	EXPECT_EQ(msgget(root, 0x5151, SYS_IPC_CREAT | SYS_IPC_EXCL | 0600).error, SYS_EEXIST);
	// Without SYS_IPC_CREAT the call is a plain lookup: a known key gives the existing identifier,
	// an unknown one ENOENT.
	EXPECT_EQ(msgget(root, 0x5151, 0).rv0, q.rv0);
	EXPECT_EQ(msgget(root, 0x5152, 0).error, SYS_ENOENT);
	// Another user: no access bits for others, no right to remove.
	EXPECT_EQ(msgget(user, 0x5151, 0400).error, SYS_EACCES);
	EXPECT_EQ(msgsnd(user, q.rv0, 1, "x"), SYS_EACCES);
	EXPECT_EQ(msgctl(user, q.rv0, SYS_IPC_RMID), SYS_EPERM);
	// The owner's IPC_SET: a raised limit needs privilege, a lowered one
	// does not, a limit above kern.ipc.msgmnb is lowered to it.
	libsyscall::result uq = msgget(user, SYS_IPC_PRIVATE, 0644);
	ASSERT_EQ(uq.error, 0);
	int error;
	std::vector<uint8_t> ds = msgstat(user, uq.rv0, &error);
	ASSERT_EQ(error, 0);
	EXPECT_EQ(field16(ds, SYS_IPC_PERM_UID_OFF), 1000);
	// SYS_IPC_SET takes a whole record, so the test edits one field of the record it has just read
	// and sends the rest back as it was.
	le32enc(ds.data() + SYS_MSQID_DS_QBYTES_OFF, 4096);
	EXPECT_EQ(msgctl(user, uq.rv0, SYS_IPC_SET, &ds), SYS_EPERM);
	le32enc(ds.data() + SYS_MSQID_DS_QBYTES_OFF, 100);
	EXPECT_EQ(msgctl(user, uq.rv0, SYS_IPC_SET, &ds), 0);
	// The lowered limit holds at once: 101 bytes can never fit in a queue of 100.
	EXPECT_EQ(msgsnd(user, uq.rv0, 1, std::string(101, 'x')), SYS_EINVAL);
	le32enc(ds.data() + SYS_MSQID_DS_QBYTES_OFF, 99999);
	EXPECT_EQ(msgctl(root, uq.rv0, SYS_IPC_SET, &ds), 0);
	EXPECT_EQ(field32(msgstat(user, uq.rv0, &error), SYS_MSQID_DS_QBYTES_OFF), 2048u);
	le32enc(ds.data() + SYS_MSQID_DS_QBYTES_OFF, 0);
	// A limit of 0 is refused even to the privileged caller.
	EXPECT_EQ(msgctl(root, uq.rv0, SYS_IPC_SET, &ds), SYS_EINVAL);
	EXPECT_EQ(msgctl(user, uq.rv0, 77), SYS_EINVAL);
	// A removed queue's slot comes back with a new sequence number: the
	// old identifier stays invalid.
	EXPECT_EQ(msgctl(root, q.rv0, SYS_IPC_RMID), 0);
	libsyscall::result again = msgget(root, 0x5151, SYS_IPC_CREAT | 0600);
	ASSERT_EQ(again.error, 0);
	// The low 16 bits of an identifier are the slot and the bits above them the sequence number,
	// so the same slot with another sequence gives a different identifier.
	EXPECT_EQ(again.rv0 & 0xffff, q.rv0 & 0xffff);
	EXPECT_NE(again.rv0, q.rv0);
	EXPECT_EQ(msgsnd(root, q.rv0, 1, "x"), SYS_EINVAL);
	// Slot 39 is the last of the default table of 40 and slot 40 lies just past it, so the two
	// sends probe both sides of the table's end.
	EXPECT_EQ(msgsnd(root, 0x7fff0000u | 39u, 1, "x"), SYS_EINVAL);
	EXPECT_EQ(msgsnd(root, 40u, 1, "x"), SYS_EINVAL);
}

TEST(SysvMsg, LimitsAndTableAreSysctls)
{
	ipc_kernel k;
	libsyscall::conn c;
	k.connect(c);
	struct {
		const char *name;
		int value;
	} limits[] = {{"kern.ipc.msgmax", 16384}, {"kern.ipc.msgmni", 40}, {"kern.ipc.msgmnb", 2048},
	    {"kern.ipc.msgtql", 40}, {"kern.ipc.msgssz", 8}, {"kern.ipc.msgseg", 2048}};
	for (const auto &l : limits) {
		EXPECT_EQ(sysctl_int(c, l.name), l.value) << l.name;
		// The limits can be read but not set at run time; they change only through the kernel's
		// environment, as TunablesSizeTheTables does.
		EXPECT_EQ(bridge_sysctl_set(c, l.name, 1), SYS_EPERM) << l.name;
	}
	libsyscall::result q = msgget(c, 0x77, SYS_IPC_CREAT | 0640);
	ASSERT_EQ(q.error, 0);
	ASSERT_EQ(msgsnd(c, q.rv0, 3, "abc"), 0);
	// The sysctl returns the full table, used or not: 40 slots of 88 bytes. A queue's record
	// starts at its slot times 88, so slot 3 would begin at byte 264.
	std::vector<uint8_t> table(40 * 88);
	int error;
	EXPECT_EQ(bridge_sysctl_get(c, "kern.ipc.msqids", table.data(), (uint32_t)table.size(), &error), 40u * 88u);
	ASSERT_EQ(error, 0);
	const uint8_t *slot = table.data() + (q.rv0 & 0xffff) * 88;
	EXPECT_EQ((int32_t)le32dec(slot + SYS_IPC_PERM_KEY_OFF), 0x77);
	EXPECT_EQ(le32dec(slot + SYS_MSQID_DS_QNUM_OFF), 1u);
	// msgsys: 1 is msgget, others EINVAL.
	libsyscall::result r = c.call(CALL_msgsys, {arg::value_of(1), arg::value_of(0x77), arg::value_of(0)});
	EXPECT_EQ(r.error, 0);
	EXPECT_EQ(r.rv0, q.rv0);
	EXPECT_EQ(c.call(CALL_msgsys, {arg::value_of(4)}).error, SYS_EINVAL);
}

TEST(SysvMsg, TunablesSizeTheTables)
{
	ipc_kernel k({"--env", "kern.ipc.msgmni=2", "--env", "kern.ipc.msgssz=16"});
	libsyscall::conn c;
	k.connect(c);
	EXPECT_EQ(sysctl_int(c, "kern.ipc.msgmni"), 2);
	// msgmax is not set directly but follows from segment size times segment count: 16 * 2048 =
	// 32768 here, and 8 * 2048 = 16384 with the defaults.
	EXPECT_EQ(sysctl_int(c, "kern.ipc.msgmax"), 16 * 2048);
	EXPECT_EQ(msgget(c, SYS_IPC_PRIVATE, 0600).error, 0);
	EXPECT_EQ(msgget(c, SYS_IPC_PRIVATE, 0600).error, 0);
	// Two queues fill a table of two, so the third has no slot.
	EXPECT_EQ(msgget(c, SYS_IPC_PRIVATE, 0600).error, SYS_ENOSPC);
}

namespace {

libsyscall::result semget(libsyscall::conn &c, int32_t key, int nsems, int flags)
{
	return c.call(CALL_semget, {arg::value_of((uint32_t)key), arg::value_of((uint32_t)nsems), arg::value_of((uint32_t)flags)});
}

// One operation of a vector: a negative `op` takes that much and waits if it can't, a positive one
// adds, and 0 waits until the semaphore is zero.
struct sop {
	uint16_t num;
	int16_t op;
	int16_t flg;
};

int semop(libsyscall::conn &c, uint32_t id, std::initializer_list<sop> ops)
{
	// Each operation is encoded field by field in little-endian order, so the host's struct layout
	// plays no part. The extra byte keeps the buffer non-empty for an empty list; the kernel goes
	// by the count argument.
	std::vector<uint8_t> v(ops.size() * SYS_SEMBUF_SIZE + 1);
	size_t at = 0;
	for (const sop &o : ops) {
		le16enc(v.data() + at, o.num);
		le16enc(v.data() + at + 2, (uint16_t)o.op);
		le16enc(v.data() + at + 4, (uint16_t)o.flg);
		at += SYS_SEMBUF_SIZE;
	}
	return c.call(CALL_semop, {arg::value_of(id), arg::in(v.data(), (uint32_t)v.size()), arg::value_of((uint32_t)ops.size())})
	    .error;
}

// __semctl with the argument word `word`; the result word, or -1000 - the error.
long semctl(libsyscall::conn &c, uint32_t id, int num, int cmd, uint32_t word = 0)
{
	// The argument word is passed by address, not by value. For SYS_SETVAL it holds the new value;
	// the other commands used here leave it 0.
	uint8_t w[4];
	le32enc(w, word);
	libsyscall::result r = c.call(CALL___semctl,
	    {arg::value_of(id), arg::value_of((uint32_t)num), arg::value_of((uint32_t)cmd), arg::in(w, 4)});
	// Errors are moved below -1000 so that they can't be mistaken for a semaphore value or a
	// waiter count: a value of 3 comes back as 3, EPERM as -1000 - SYS_EPERM.
	return r.error != 0 ? -1000 - r.error : (long)(int32_t)r.rv0;
}

} // namespace

TEST(SysvSem, VectorLimitIsSemopm)
{
	ipc_kernel k({"--env", "kern.ipc.semopm=8"});
	libsyscall::conn c;
	k.connect(c);
	EXPECT_EQ(sysctl_int(c, "kern.ipc.semopm"), 8);
	// Nine semaphores make every number in the long vector valid, so only its length can be the
	// cause of the refusal.
	libsyscall::result s = semget(c, SYS_IPC_PRIVATE, 9, 0600);
	ASSERT_EQ(s.error, 0);
	std::initializer_list<sop> nine = {{0, 1, 0}, {1, 1, 0}, {2, 1, 0}, {3, 1, 0}, {4, 1, 0}, {5, 1, 0}, {6, 1, 0}, {7, 1, 0}, {8, 1, 0}};
	EXPECT_EQ(semop(c, s.rv0, nine), SYS_E2BIG);
	// The vector is refused as a whole: had it been applied in part or in full, a value would have
	// risen. The vector of exactly 8 then goes through and leaves the ninth semaphore at 0.
	EXPECT_EQ(semctl(c, s.rv0, 8, SYS_GETVAL), 0);
	std::initializer_list<sop> eight = {{0, 1, 0}, {1, 1, 0}, {2, 1, 0}, {3, 1, 0}, {4, 1, 0}, {5, 1, 0}, {6, 1, 0}, {7, 1, 0}};
	EXPECT_EQ(semop(c, s.rv0, eight), 0);
	EXPECT_EQ(semctl(c, s.rv0, 7, SYS_GETVAL), 1);
	EXPECT_EQ(semctl(c, s.rv0, 8, SYS_GETVAL), 0);
}

TEST(SysvSem, UndoneAtExit)
{
	ipc_kernel k;
	libsyscall::conn c;
	k.connect(c);
	libsyscall::result s = semget(c, 0x5e5, 2, SYS_IPC_CREAT | 0666);
	ASSERT_EQ(s.error, 0);
	// The first semaphore goes 5, then 3 after the other process takes 2, then back to 5 when its
	// exit adds the 2 again.
	ASSERT_EQ(semctl(c, s.rv0, 0, SYS_SETVAL, 5), 0);
	{
		libsyscall::conn p;
		k.connect(p);
		// Down by 2 on the first, up by 2 on the second, both to be undone.
		ASSERT_EQ(semop(p, s.rv0, {{0, -2, SYS_SEM_UNDO}, {1, 2, SYS_SEM_UNDO}}), 0);
		EXPECT_EQ(semctl(c, s.rv0, 0, SYS_GETVAL), 3);
		// Another process takes the second back to 0: the exit's -2 stops there.
		ASSERT_EQ(semop(c, s.rv0, {{1, -2, 0}}), 0);
		// The process ends inside this call, so the connection reports EEXITED in place of an
		// ordinary result.
		EXPECT_EQ(p.call(CALL_exit, {arg::value_of(0)}).error, libsyscall::EEXITED);
	}
	// The adjustments may be applied after the exit call has come back, so the value is polled,
	// not read once.
	EXPECT_TRUE(wait_until(30000, [&] { return semctl(c, s.rv0, 0, SYS_GETVAL) == 5; }));
	EXPECT_EQ(semctl(c, s.rv0, 1, SYS_GETVAL), 0);
	// SETVAL forgets the adjustments of that semaphore.
	{
		libsyscall::conn p;
		k.connect(p);
		ASSERT_EQ(semop(p, s.rv0, {{0, -1, SYS_SEM_UNDO}}), 0);
		// The value went from 5 to 4 and left an adjustment of +1. SETVAL drops it, so the exit
		// must leave 10 and not 11.
		ASSERT_EQ(semctl(c, s.rv0, 0, SYS_SETVAL, 10), 0);
		EXPECT_EQ(p.call(CALL_exit, {arg::value_of(0)}).error, libsyscall::EEXITED);
	}
	libsyscall::conn probe;
	k.connect(probe);
	ASSERT_EQ(semop(probe, s.rv0, {{1, 1, 0}}), 0);   // a process after the exit has run
	EXPECT_EQ(semctl(c, s.rv0, 0, SYS_GETVAL), 10);
}

TEST(SysvSem, VectorAppliesWholeOrWaits)
{
	ipc_kernel k;
	libsyscall::conn c, waiter;
	k.connect(c);
	k.connect(waiter);
	libsyscall::result s = semget(c, SYS_IPC_PRIVATE, 2, 0600);
	ASSERT_EQ(s.error, 0);
	ASSERT_EQ(semctl(c, s.rv0, 0, SYS_SETVAL, 1), 0);
	// The first operation could succeed alone, taking 1 to 0, but the second cannot. The vector
	// fails as one, and the first semaphore must still read 1.
	EXPECT_EQ(semop(c, s.rv0, {{0, -1, 0}, {1, -1, SYS_IPC_NOWAIT}}), SYS_EAGAIN);
	EXPECT_EQ(semctl(c, s.rv0, 0, SYS_GETVAL), 1);
	int got = -1;
	std::thread t([&] { got = semop(waiter, s.rv0, {{0, -1, 0}, {1, -1, 0}}); });
	// GETNCNT counts processes waiting for a semaphore to rise. Seeing 1 proves the waiter is
	// asleep before the test checks that nothing was taken and then raises the second semaphore.
	EXPECT_TRUE(wait_until(30000, [&] { return semctl(c, s.rv0, 1, SYS_GETNCNT) == 1; }));
	// While it waits the first semaphore keeps its value.
	EXPECT_EQ(semctl(c, s.rv0, 0, SYS_GETVAL), 1);
	ASSERT_EQ(semop(c, s.rv0, {{1, 1, 0}}), 0);
	t.join();
	EXPECT_EQ(got, 0);
	EXPECT_EQ(semctl(c, s.rv0, 0, SYS_GETVAL), 0);
	EXPECT_EQ(semctl(c, s.rv0, 1, SYS_GETVAL), 0);
	EXPECT_EQ(semctl(c, s.rv0, 1, SYS_GETNCNT), 0);
	// A waiter for zero, then the set goes: EIDRM.
	ASSERT_EQ(semctl(c, s.rv0, 0, SYS_SETVAL, 1), 0);
	// The earlier thread has been joined, so `got` and the `waiter` connection are free for a
	// second blocking call. The semaphore is 1, so an operation of 0 sleeps, and GETZCNT shows it.
	std::thread z([&] { got = semop(waiter, s.rv0, {{0, 0, 0}}); });
	EXPECT_TRUE(wait_until(30000, [&] { return semctl(c, s.rv0, 0, SYS_GETZCNT) == 1; }));
	EXPECT_EQ(semctl(c, s.rv0, 0, SYS_IPC_RMID), 0);
	z.join();
	EXPECT_EQ(got, SYS_EIDRM);
}

TEST(SysvSem, ErrorsAndValues)
{
	ipc_kernel k;
	libsyscall::conn c, user;
	k.connect(c);
	k.connect(user);
	ASSERT_EQ(user.call(CALL_setuid, {arg::value_of(1000)}).error, 0);
	struct {
		int32_t key;
		int nsems, flags, error;
	} gets[] = {
	    {SYS_IPC_PRIVATE, 0, 0600, SYS_EINVAL},
	    {SYS_IPC_PRIVATE, 61, 0600, SYS_EINVAL},   // above kern.ipc.semmsl
	    {0x99, 3, 0600, SYS_ENOENT},
	};
	for (const auto &g : gets)
		EXPECT_EQ(semget(c, g.key, g.nsems, g.flags).error, g.error) << g.nsems;
	libsyscall::result a = semget(c, 0x42, 3, SYS_IPC_CREAT | 0600);
	ASSERT_EQ(a.error, 0);
	// The size asked for in a lookup may not exceed the set's: 4 is too many for a set of 3, while
	// 2 or 0 finds it.
	EXPECT_EQ(semget(c, 0x42, 4, 0).error, SYS_EINVAL);
	EXPECT_EQ(semget(c, 0x42, 0, SYS_IPC_CREAT | SYS_IPC_EXCL).error, SYS_EEXIST);
	EXPECT_EQ(semget(c, 0x42, 2, 0).rv0, a.rv0);
	EXPECT_EQ(semget(user, 0x42, 0, 0400).error, SYS_EACCES);
	EXPECT_EQ(semop(user, a.rv0, {{0, 1, 0}}), SYS_EACCES);
	EXPECT_EQ(semctl(user, a.rv0, 0, SYS_IPC_RMID), -1000 - SYS_EPERM);
	// Numbers run from 0 to 2 in this set. semop reports a number out of range as EFBIG, semctl as
	// EINVAL.
	EXPECT_EQ(semop(c, a.rv0, {{3, 1, 0}}), SYS_EFBIG);
	// 32767 is the highest value a semaphore can hold; one more by semop, or 32768 by SETVAL,
	// gives ERANGE.
	EXPECT_EQ(semop(c, a.rv0, {{0, 32767, 0}}), 0);
	EXPECT_EQ(semop(c, a.rv0, {{0, 1, 0}}), SYS_ERANGE);
	EXPECT_EQ(semctl(c, a.rv0, 1, SYS_SETVAL, 32768), -1000 - SYS_ERANGE);
	EXPECT_EQ(semctl(c, a.rv0, 3, SYS_GETVAL), -1000 - SYS_EINVAL);
	EXPECT_EQ(semctl(c, a.rv0, 0, 99), -1000 - SYS_EINVAL);
	// An undo sum beyond kern.ipc.semaem: ERANGE, nothing applied.
	EXPECT_EQ(semop(c, a.rv0, {{1, 16384, SYS_SEM_UNDO}}), 0);
	// Adjustments add up over a process's calls: 16384 is still accepted, and 1 more is over the
	// limit although the semaphore's own value would fit.
	EXPECT_EQ(semop(c, a.rv0, {{1, 1, SYS_SEM_UNDO}}), SYS_ERANGE);
	EXPECT_EQ(semctl(c, a.rv0, 1, SYS_GETVAL), 16384);
	EXPECT_EQ(semctl(c, a.rv0, 0, SYS_IPC_RMID), 0);
	EXPECT_EQ(semctl(c, a.rv0, 0, SYS_GETVAL), -1000 - SYS_EINVAL);
	// The sets are packed: a removed set's semaphores go back to the pool.
	for (int i = 0; i < 3; i++) {
		// A set of 60 takes the whole pool, so not even one more semaphore is to be had until it
		// is removed. Three rounds show that each removal gives all 60 back.
		libsyscall::result b = semget(c, SYS_IPC_PRIVATE, 60, 0600);
		ASSERT_EQ(b.error, 0);
		EXPECT_EQ(semget(c, SYS_IPC_PRIVATE, 1, 0600).error, SYS_ENOSPC);
		EXPECT_EQ(semctl(c, b.rv0, 0, SYS_IPC_RMID), 0);
	}
}

namespace {

libsyscall::result shmget(libsyscall::conn &c, int32_t key, uint32_t size, int flags)
{
	return c.call(CALL_shmget, {arg::value_of((uint32_t)key), arg::value_of(size), arg::value_of((uint32_t)flags)});
}

// Address 0 lets the kernel choose the place; rv0 is the address where the segment was mapped.
libsyscall::result shmat(libsyscall::conn &c, uint32_t id, uint32_t addr = 0, int flags = 0)
{
	return c.call(CALL_shmat, {arg::value_of(id), arg::value_of(addr), arg::value_of((uint32_t)flags)});
}

int shmdt(libsyscall::conn &c, uint32_t addr) { return c.call(CALL_shmdt, {arg::value_of(addr)}).error; }

// `id` is an identifier for SYS_IPC_STAT but a bare slot number for SYS_SHM_STAT. On failure the
// record is empty and the error is in `*error`.
std::vector<uint8_t> shmstat(libsyscall::conn &c, uint32_t id, int *error, int cmd = SYS_IPC_STAT)
{
	std::vector<uint8_t> ds(SYS_SHMID_DS_SIZE);
	*error = c.call(CALL_shmctl, {arg::value_of(id), arg::value_of((uint32_t)cmd), arg::out(ds.data(), (uint32_t)ds.size())})
	             .error;
	if (*error != 0)
		ds.clear();
	return ds;
}

// The kernel stores a sysctl's value at a user address of the session's
// process: how a test writes into a mapped segment.
int sysctl_to(libsyscall::conn &c, const char *name, uint32_t addr, uint32_t len)
{
	int error;
	std::vector<uint8_t> oid = bridge_sysctl_oid(c, name, &error);
	if (error != 0)
		return error;
	uint8_t vlen[4];
	// The length word goes both ways: it tells the kernel how much room there is at `addr` and
	// takes the length back. The name is passed as a count of 4-byte words, hence the division of
	// its size.
	le32enc(vlen, len);
	return c.call(CALL___sysctl, {arg::in(oid.data(), (uint32_t)oid.size()), arg::value_of((uint32_t)oid.size() / 4u),
		arg::value_of(addr), arg::inout(vlen, 4), arg::value_of(0), arg::value_of(0)})
	    .error;
}

// What a segment holds at addr, read back through a message queue: the
// kernel copies a message (type word, then text) in from there.
std::string read_through_queue(libsyscall::conn &c, uint32_t q, uint32_t addr, uint32_t len, int *error)
{
	*error = c.call(CALL_msgsnd, {arg::value_of(q), arg::value_of(addr), arg::value_of(len), arg::value_of(0)}).error;
	if (*error != 0)
		return "";
	// Type 0 takes the head of the queue, so the queue must be empty before the call or an older
	// message would be returned. The word at `addr` must be at least 1, since a send with a lower
	// type is refused.
	received r = msgrcv(c, q, len, 0);
	*error = r.error;
	return r.text;
}

// Looks into the kernel's segment table by slot, because shmctl no longer accepts the identifier
// once a segment is removed. The table has 512 slots of 52 bytes; 0xffff stands for a failed read.
uint16_t slot_mode(libsyscall::conn &c, uint32_t id)
{
	std::vector<uint8_t> table(512 * 52);
	int error;
	bridge_sysctl_get(c, "kern.ipc.shmsegs", table.data(), (uint32_t)table.size(), &error);
	return error != 0 ? 0xffff : le16dec(table.data() + (id & 0xffff) * 52 + SYS_IPC_PERM_MODE_OFF);
}

} // namespace

TEST(SysvShm, SegmentIsSharedAndOutlivesRemovalUntilTheLastDetach)
{
	ipc_kernel k;
	libsyscall::conn a, b;
	k.connect(a);
	k.connect(b);
	libsyscall::result s = shmget(a, SYS_IPC_PRIVATE, 5000, 0600);
	ASSERT_EQ(s.error, 0);
	int error;
	std::vector<uint8_t> ds = shmstat(a, s.rv0, &error);
	ASSERT_EQ(error, 0);
	// The record keeps the size asked for, 5000, although the memory behind it comes in whole
	// pages.
	EXPECT_EQ(le32dec(ds.data() + SYS_SHMID_DS_SEGSZ_OFF), 5000u);
	EXPECT_EQ(le16dec(ds.data() + SYS_SHMID_DS_NATTCH_OFF), 0);
	libsyscall::result at_a = shmat(a, s.rv0), at_b = shmat(b, s.rv0);
	ASSERT_EQ(at_a.error, 0);
	ASSERT_EQ(at_b.error, 0);
	EXPECT_EQ(at_a.rv0 % 4096, 0u);
	// One process writes a type word and a text; the other reads them.
	ASSERT_EQ(sysctl_to(a, "kern.ipc.msgmni", at_a.rv0 + 4096, 4), 0);
	// The word stored just before at offset 4096 is the value of msgmni, 40, which serves as a
	// valid message type; the text follows it at 4100. Both are in the second page and inside the
	// 5000 bytes.
	ASSERT_EQ(sysctl_to(a, "kern.ostype", at_a.rv0 + 4100, 32), 0);
	libsyscall::result q = msgget(b, SYS_IPC_PRIVATE, 0600);
	ASSERT_EQ(q.error, 0);
	std::string text = read_through_queue(b, q.rv0, at_b.rv0 + 4096, 8, &error);
	EXPECT_EQ(error, 0);
	char ostype[32] = {};
	int oe;
	bridge_sysctl_get(b, "kern.ostype", ostype, sizeof(ostype), &oe);
	EXPECT_EQ(text, std::string(ostype, 8));
	ds = shmstat(b, s.rv0, &error);
	EXPECT_EQ(le16dec(ds.data() + SYS_SHMID_DS_NATTCH_OFF), 2);
	// Removed: the identifier is gone, the memory stays while attached.
	EXPECT_EQ(a.call(CALL_shmctl, {arg::value_of(s.rv0), arg::value_of(SYS_IPC_RMID), arg::value_of(0)}).error, 0);
	shmstat(a, s.rv0, &error);
	EXPECT_EQ(error, SYS_EINVAL);
	EXPECT_EQ(shmat(a, s.rv0).error, SYS_EINVAL);
	EXPECT_NE(slot_mode(a, s.rv0) & 0x0400, 0);   // removed, still allocated
	EXPECT_EQ(shmdt(a, at_a.rv0), 0);
	// The address is no longer an attachment of this process, so a second detach fails. The other
	// process's mapping is untouched and still reads the same text.
	EXPECT_EQ(shmdt(a, at_a.rv0), SYS_EINVAL);
	EXPECT_EQ(read_through_queue(b, q.rv0, at_b.rv0 + 4096, 8, &error), std::string(ostype, 8));
	EXPECT_NE(slot_mode(a, s.rv0) & 0x0800, 0);
	EXPECT_EQ(shmdt(b, at_b.rv0), 0);
	EXPECT_EQ(slot_mode(a, s.rv0), 0x0200);        // free
	// The slot comes back with a new sequence number.
	libsyscall::result again = shmget(a, SYS_IPC_PRIVATE, 100, 0600);
	ASSERT_EQ(again.error, 0);
	EXPECT_EQ(again.rv0 & 0xffff, s.rv0 & 0xffff);
	EXPECT_NE(again.rv0, s.rv0);
}

TEST(SysvShm, AttachRulesAndControl)
{
	ipc_kernel k;
	libsyscall::conn c, user;
	k.connect(c);
	k.connect(user);
	ASSERT_EQ(user.call(CALL_setuid, {arg::value_of(1000)}).error, 0);
	libsyscall::result s = shmget(c, 0x3333, 8192, SYS_IPC_CREAT | 0640);
	ASSERT_EQ(s.error, 0);
	EXPECT_EQ(shmget(c, 0x3333, 8193, 0).error, SYS_EINVAL);
	// A size of 0 in a lookup asks for no minimum, so it finds the segment, while 8193 is more
	// than its 8192. A new segment can't have size 0.
	EXPECT_EQ(shmget(c, 0x3333, 0, 0).rv0, s.rv0);
	EXPECT_EQ(shmget(c, 0x3333, 0, SYS_IPC_CREAT | SYS_IPC_EXCL).error, SYS_EEXIST);
	EXPECT_EQ(shmget(c, 0x3334, 10, 0).error, SYS_ENOENT);
	EXPECT_EQ(shmget(c, SYS_IPC_PRIVATE, 0, 0600).error, SYS_EINVAL);
	EXPECT_EQ(shmget(user, 0x3333, 0, 0600).error, SYS_EACCES);
	EXPECT_EQ(shmat(user, s.rv0).error, SYS_EACCES);
	// Read-only: mapped, but a store into it faults.
	libsyscall::result ro = shmat(c, s.rv0, 0, SYS_SHM_RDONLY);
	ASSERT_EQ(ro.error, 0);
	EXPECT_EQ(sysctl_to(c, "kern.ipc.msgmni", ro.rv0, 4), SYS_EFAULT);
	// Nor can it be made writable: an attacher with read access only.
	libsyscall::result readable = shmget(c, SYS_IPC_PRIVATE, 8192, 0644);
	ASSERT_EQ(readable.error, 0);
	EXPECT_EQ(shmat(user, readable.rv0).error, SYS_EACCES);
	libsyscall::result uro = shmat(user, readable.rv0, 0, SYS_SHM_RDONLY);
	ASSERT_EQ(uro.error, 0);
	// The segment's mode gives this user read access only, and the mapping keeps that as its
	// ceiling: mprotect can't add write permission, and the store after it still faults.
	EXPECT_EQ(user.call(CALL_mprotect, {arg::value_of(uro.rv0), arg::value_of(8192), arg::value_of(SYS_PROT_READ | SYS_PROT_WRITE)}).error,
	    SYS_EACCES);
	EXPECT_EQ(sysctl_to(user, "kern.ipc.msgmni", uro.rv0, 4), SYS_EFAULT);
	EXPECT_EQ(shmdt(user, uro.rv0), 0);
	// A given address: page-aligned, or rounded with SHM_RND.
	libsyscall::result rw = shmat(c, s.rv0);
	ASSERT_EQ(rw.error, 0);
	// Attaching and detaching at once yields an address known to be free, which the fixed-address
	// attempts below can reuse. Adding 12 takes it off the page boundary; SYS_SHM_RND rounds it
	// back down.
	ASSERT_EQ(shmdt(c, rw.rv0), 0);
	EXPECT_EQ(shmat(c, s.rv0, rw.rv0 + 12).error, SYS_EINVAL);
	libsyscall::result rnd = shmat(c, s.rv0, rw.rv0 + 12, SYS_SHM_RND);
	ASSERT_EQ(rnd.error, 0);
	EXPECT_EQ(rnd.rv0, rw.rv0);
	EXPECT_EQ(sysctl_to(c, "kern.ipc.msgmni", rnd.rv0, 4), 0);
	// Detaching needs the address where the attachment starts; its second page is not enough.
	EXPECT_EQ(shmdt(c, rnd.rv0 + 4096), SYS_EINVAL);
	// The settings record and the use record.
	uint8_t info[20];
	libsyscall::result r = c.call(CALL_shmctl, {arg::value_of(0), arg::value_of(SYS_IPC_INFO), arg::out(info, 20)});
	EXPECT_EQ(r.error, 0);
	EXPECT_EQ(r.rv0, 512u);
	// The byte limit agrees with the page limit read below: 17408 pages of 4096 bytes are
	// 71303168.
	EXPECT_EQ(le32dec(info), 71303168u);
	EXPECT_EQ(le32dec(info + 16), 17408u);
	uint8_t use[24];
	r = c.call(CALL_shmctl, {arg::value_of(0), arg::value_of(SYS_SHM_INFO), arg::out(use, 24)});
	EXPECT_EQ(r.error, 0);
	// Two segments exist at this point, the keyed one and the readable one.
	EXPECT_EQ(le32dec(use), 2u);
	int error;
	std::vector<uint8_t> ds = shmstat(c, s.rv0 & 0xffff, &error, SYS_SHM_STAT);
	EXPECT_EQ(error, 0);
	// The read-only attachment and the rounded one remain; `rw` was detached earlier.
	EXPECT_EQ(le16dec(ds.data() + SYS_SHMID_DS_NATTCH_OFF), 2);
	EXPECT_EQ(c.call(CALL_shmctl, {arg::value_of(s.rv0), arg::value_of(77), arg::value_of(0)}).error, SYS_EINVAL);
	// IPC_SET by the owner hands the segment to the user.
	le16enc(ds.data() + SYS_IPC_PERM_UID_OFF, 1000);
	EXPECT_EQ(user.call(CALL_shmctl, {arg::value_of(s.rv0), arg::value_of(SYS_IPC_SET), arg::in(ds.data(), 48)}).error,
	    SYS_EPERM);
	// The same request fails for the user and succeeds for the owner. With the uid now 1000 the
	// user falls under the owner bits of 0640, so an attachment for writing works where it was
	// refused before.
	EXPECT_EQ(c.call(CALL_shmctl, {arg::value_of(s.rv0), arg::value_of(SYS_IPC_SET), arg::in(ds.data(), 48)}).error, 0);
	EXPECT_EQ(shmat(user, s.rv0).error, 0);
	// Too big for kern.ipc.shmall: ENOMEM.
	EXPECT_EQ(bridge_sysctl_set(c, "kern.ipc.shmall", 6), 0);   // 4 pages committed
	// Two segments of 2 pages are committed: 4 + 3 is over the limit of 6, while 4 + 2 meets it
	// exactly and is allowed.
	EXPECT_EQ(shmget(c, SYS_IPC_PRIVATE, 3 * 4096, 0600).error, SYS_ENOMEM);
	EXPECT_EQ(shmget(c, SYS_IPC_PRIVATE, 2 * 4096, 0600).error, 0);
}

// Pages stay with the segment whatever order its attachments come and go
// in: after the only attachment went, two new ones share what was written,
// and one detaching leaves the other's view whole.
TEST(SysvShm, WrittenPagesSurviveAttachmentsComingAndGoing)
{
	ipc_kernel k;
	libsyscall::conn a, b;
	k.connect(a);
	k.connect(b);
	libsyscall::result s = shmget(a, SYS_IPC_PRIVATE, 8192, 0600);
	ASSERT_EQ(s.error, 0);
	libsyscall::result first = shmat(a, s.rv0);
	ASSERT_EQ(first.error, 0);
	ASSERT_EQ(sysctl_to(a, "kern.ipc.msgmni", first.rv0, 4), 0);
	ASSERT_EQ(sysctl_to(a, "kern.ostype", first.rv0 + 4, 32), 0);
	// No process maps the segment after this, so what was written survives only if the segment
	// itself holds the pages.
	ASSERT_EQ(shmdt(a, first.rv0), 0);
	libsyscall::result at_a = shmat(a, s.rv0), at_b = shmat(b, s.rv0);
	ASSERT_EQ(at_a.error, 0);
	ASSERT_EQ(at_b.error, 0);
	// This detach comes before the read, so b's mapping must show the text without a's.
	ASSERT_EQ(shmdt(a, at_a.rv0), 0);
	libsyscall::result q = msgget(b, SYS_IPC_PRIVATE, 0600);
	ASSERT_EQ(q.error, 0);
	char ostype[32] = {};
	int error;
	bridge_sysctl_get(b, "kern.ostype", ostype, sizeof(ostype), &error);
	EXPECT_EQ(read_through_queue(b, q.rv0, at_b.rv0, 8, &error), std::string(ostype, 8));
	EXPECT_EQ(error, 0);
}

// A listener of the System V filters hears of each create it asked for: one
// event a set or segment, the identifier, the creator's pid in the data and
// the key in the user word; a listener of another filter hears nothing.
TEST(SysvListeners, CreatesReachTheListenersQueue)
{
	ipc_kernel k;
	libsyscall::conn c;
	k.connect(c);
	libsyscall::result q = c.call(CALL_kqueue, {});
	ASSERT_EQ(q.error, 0);
	std::vector<struct kevent> ev;
	// The listeners must be registered before the creates they are to hear of. Idents 0 and 1 name
	// only the registrations; the events carry the identifiers of the set and the segment.
	libsyscall::result r = bridge_kevent(c, q.rv0,
	    {kev_change(0, SYS_EVFILT_SYSVSEM, SYS_EV_ADD, SYS_NOTE_IPC_CREATE),
		kev_change(1, SYS_EVFILT_SYSVSHM, SYS_EV_ADD, SYS_NOTE_IPC_CREATE)},
	    &ev, 0);
	ASSERT_EQ(r.error, 0);
	libsyscall::result pid = c.call(CALL_getpid, {});
	libsyscall::result s = semget(c, 0x5e11, 2, SYS_IPC_CREAT | 0600);
	ASSERT_EQ(s.error, 0);
	libsyscall::result m = shmget(c, 0x5e12, 4096, SYS_IPC_CREAT | 0600);
	ASSERT_EQ(m.error, 0);
	std::vector<struct kevent> got;
	// The two events may arrive in separate batches and in either order, so the loop collects them
	// until both are there, and the checks below go by each event's filter.
	for (int i = 0; i < 50 && got.size() < 2; i++) {
		ASSERT_EQ(bridge_kevent(c, q.rv0, {}, &ev, 4, 200).error, 0);
		got.insert(got.end(), ev.begin(), ev.end());
	}
	ASSERT_EQ(got.size(), 2u);
	for (const struct kevent &e : got) {
		EXPECT_EQ(e.fflags & SYS_NOTE_IPC_CREATE, SYS_NOTE_IPC_CREATE);
		if (e.filter == SYS_EVFILT_SYSVSEM) {
			EXPECT_EQ(e.ident, (uint32_t)s.rv0);
			EXPECT_EQ(e.udata, 0x5e11u);
		} else {
			EXPECT_EQ(e.filter, SYS_EVFILT_SYSVSHM);
			EXPECT_EQ(e.ident, (uint32_t)m.rv0);
			EXPECT_EQ(e.udata, 0x5e12u);
		}
		EXPECT_EQ((uint32_t)e.data & 0xfffff, (uint32_t)pid.rv0 & 0xfffff);
	}
	// Nothing more: one event a create.
	ASSERT_EQ(bridge_kevent(c, q.rv0, {}, &ev, 4, 300).error, 0);
	EXPECT_TRUE(ev.empty());
}
