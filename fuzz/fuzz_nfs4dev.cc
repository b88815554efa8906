// The "nfs4" upcall device as an id-mapping daemon drives it: a kernel
// thread asks for owner names and ids (each a translation through the
// cache), and the input gives the answers, each handed to the node's
// ioctl entry as the system call gives it: any record, or one built on the
// request taken with its fields XORed with the input's bytes. Every call
// must come back as 0 or an errno; a translation that succeeds must give a
// name of 1 to 249 bytes ending at its NUL, and an asked name or id the
// answer kept. Once the input is spent the device is closed and purged: no
// upcall record may be left, and the cache is emptied for the next input.
//
// Input: [1 byte: number of translations, 1..8]
//        per translation [1 byte: kind (0 uid->name, 1 gid->name, 2 name->uid,
//        3 name->gid), 1 byte: length][bytes: the id or the name]
//        then answers: [1 byte: form][1 byte: length][bytes]; form bit 0: XOR
//        over the taken request (else the raw record), bit 1: a take first.
#include "nfsclient/nfs4.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/kthread.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/sys/abi/nfs4dev.h"
#include "sys/systm.h"
#include "tests/sys/kern/kt_devopen.h"

MALLOC_DECLARE(M_NFS4DEV);

namespace {

struct fz_ask {
	int kind;
	uint32_t id;
	char name[300];
	size_t len;
};

struct fz_state {
	struct fz_ask ask[8];
	int nask;
	volatile bool done;
};

int fz_fd = -1;

int fz_ioctl(uint32_t cmd, struct nfs4dev_record *r)
{
	struct thread *td = curthread;
	file_ref fp(td);
	if (fget(td, fz_fd, fp.out()) != 0)
		panic("fuzz_nfs4dev: the device's descriptor went away");
	return fo_ioctl(fp.get(), cmd, r, td->td_ucred, td);
}

void fz_check_name(const char *name, size_t len)
{
	if (name == nullptr || len == 0 || len > IDMAP_MAXNAMELEN || name[len] != '\0' || strlen(name) != len)
		panic("fuzz_nfs4dev: a name of %zu bytes from the cache", len);
}

void fz_requester(void *arg)
{
	auto *st = (struct fz_state *)arg;
	for (int i = 0; i < st->nask; i++) {
		struct fz_ask &a = st->ask[i];
		const char *name = nullptr;
		size_t len = 0;
		uint32_t id = 0;
		int error;
		switch (a.kind) {
		case 0:
		case 1:
			error = a.kind == 0 ? idmap_uid_to_name(a.id, &name, &len) : idmap_gid_to_name(a.id, &name, &len);
			if (error == 0)
				fz_check_name(name, len);
			// Asked again, the cache answers the same.
			if (error == 0) {
				const char *again = nullptr;
				size_t len2 = 0;
				int e2 = a.kind == 0 ? idmap_uid_to_name(a.id, &again, &len2) : idmap_gid_to_name(a.id, &again, &len2);
				if (e2 != 0 || again != name || len2 != len)
					panic("fuzz_nfs4dev: the cache forgot id %u", a.id);
			}
			break;
		default:
			error = a.kind == 2 ? idmap_name_to_uid(a.name, a.len, &id) : idmap_name_to_gid(a.name, a.len, &id);
			if (error == 0 && (a.len == 0 || a.len > IDMAP_MAXNAMELEN))
				panic("fuzz_nfs4dev: a name of %zu bytes translated", a.len);
			break;
		}
		(void)error;
	}
	st->done = true;
	wakeup(st);
	kthread_exit(0);
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	struct thread *td = curthread;
	if (kt_devopen(td, "nfs4", FREAD | FWRITE, &fz_fd) != 0)
		panic("fuzz_nfs4dev: no /dev/nfs4");
	static struct fz_state st;
	st = {};
	st.nask = 1 + data[0] % 8;
	size_t at = 1;
	for (int i = 0; i < st.nask; i++) {
		struct fz_ask &a = st.ask[i];
		if (at + 2 > size)
			break;
		a.kind = data[at] % 4;
		size_t len = data[at + 1];
		at += 2;
		if (len > size - at)
			len = size - at;
		if (a.kind < 2) {
			uint8_t b[4] = {};
			memcpy(b, data + at, len < 4 ? len : 4);
			a.id = (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
		} else {
			a.len = len < sizeof(a.name) ? len : sizeof(a.name);
			memcpy(a.name, data + at, a.len);
		}
		at += len;
	}
	struct proc *p;
	if (kthread_create(fz_requester, &st, &p, 0, 0, "fznfs4") != 0)
		panic("fuzz_nfs4dev: requester");

	struct nfs4dev_record taken = {};
	bool have = false;
	int idle = 0;
	while (!st.done && at + 2 <= size) {
		uint8_t form = data[at];
		size_t len = data[at + 1];
		at += 2;
		if (len > size - at)
			len = size - at;
		if ((form & 2) || !have) {
			struct nfs4dev_record r = {};
			int error = fz_ioctl(NFS4DEVIOCGET, &r);
			if (error == 0) {
				if (r.msg_vers != NFS4DEV_VERSION || r.msg_type != 0 || r.msg_len != sizeof(struct idmap_request))
					panic("fuzz_nfs4dev: a request taken damaged");
				taken = r;
				have = true;
			} else if (error != EAGAIN) {
				panic("fuzz_nfs4dev: a take gave %d", error);
			} else if (idle++ < 50) {
				// The requester may not have asked yet.
				pause("fznfs4", 1);
			}
		}
		struct nfs4dev_record ans = {};
		if (form & 1) {
			ans = taken;
			auto *b = (uint8_t *)&ans;
			for (size_t i = 0; i < len && i < sizeof(ans); i++)
				b[i] ^= data[at + i];
		} else {
			memcpy(&ans, data + at, len < sizeof(ans) ? len : sizeof(ans));
		}
		at += len;
		int error = fz_ioctl(NFS4DEVIOCPUT, &ans);
		if (error != 0 && error != EINVAL && error != EIO && error != EFAULT &&
		    (error <= 0 || error > EPROTO || (error != (int)ans.msg_error && error != EIO)))
			panic("fuzz_nfs4dev: an answer gave %d", error);
	}
	kern_close(td, fz_fd);
	fz_fd = -1;
	// What was never taken waits for the next daemon: let it go (a request
	// queued after the close's check too).
	while (!st.done) {
		nfs4dev_purge();
		tsleep(&st, PWAIT, "fzdone", hz / 20);
	}
	if (malloc_type_inuse(M_NFS4DEV) != 0)
		panic("fuzz_nfs4dev: %ju bytes of upcall records left", (uintmax_t)malloc_type_inuse(M_NFS4DEV));
	idmap_uninit();
	idmap_init();
	return 0;
}
