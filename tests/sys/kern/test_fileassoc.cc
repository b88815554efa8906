// File associations: the registry's slots and aliases, the per-mount
// tables keyed by file id, the callbacks' say over values, and the
// device's commands on files named by path.
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/fileassoc.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/syscall.h"
#include "sys/vnode.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_devopen.h"
#include "tests/sys/kern/kt_testfs.h"
#include "tests/sys/kern/kt_user.h"

namespace {

// Makes an M_TEMP copy of the text without its NUL, so a value's length is that of the text and
// contents must be compared with memcmp. The allocation type has to match the one count_cleanup
// frees with.
void *val(const char *text)
{
	size_t n = strlen(text);
	void *v = malloc(n, M_TEMP, M_WAITOK);
	memcpy(v, text, n);
	return v;
}

// A mount made the root with files "a" and "b", the device opened first.
struct world {
	int dev = -1;
	struct mount *mp = nullptr;
	struct vnode *a = nullptr, *b = nullptr;
	struct ktfs_node *na = nullptr, *nb = nullptr;
	world()
	{
		KT_ASSERT_EQ(kt_devopen(curthread, "fileassoc", FREAD | FWRITE, &dev), 0);
		// Only the mount is wanted here, so the vnode reference that comes back is dropped at
		// once.
		vrele(ktfs_make_root(&mp));
		struct ktfs_node *top = ktfs_root_node(mp);
		na = ktfs_add(mp, top, "a", VREG);
		nb = ktfs_add(mp, top, "b", VREG);
		ktfs_add(mp, top, "link", VLNK, "/a");
		// These references last as long as the world does; the destructor drops them.
		KT_ASSERT_EQ(ktfs_vget(mp, na, 0, &a), 0);
		KT_ASSERT_EQ(ktfs_vget(mp, nb, 0, &b), 0);
	}
	~world()
	{
		vrele(a);
		vrele(b);
	}
	// Issues a command the way a program would: the record is copied to user memory, passed by
	// address and copied back. The copy back happens even after an error, so rec then holds
	// whatever the user buffer holds.
	int ioc(uint32_t cmd, void *rec, size_t len)
	{
		// A command without a record still gets a small buffer, so there is an address to pass.
		uvaddr_t u = kt_umem(len > 0 ? len : 4);
		if (len > 0)
			KT_EXPECT_EQ(copyout(rec, u, len), 0);
		int error = kt_sc(SYS_ioctl, {(register_t)dev, (register_t)cmd, (register_t)u});
		if (len > 0)
			KT_EXPECT_EQ(copyin(u, rec, len), 0);
		return error;
	}
	int req(uint32_t cmd, const char *path, const char *name, const void *v, uint32_t len,
	    struct fileassoc_request *out = nullptr)
	{
		// The record is static to keep it off the stack and shared by all calls, hence the
		// clearing before each use. A caller that wants the result takes a copy through out.
		static struct fileassoc_request r;
		memset(&r, 0, sizeof(r));
		strlcpy(r.path, path, sizeof(r.path));
		strlcpy(r.name, name, sizeof(r.name));
		r.length = len;
		// The copy is bounded by the array while r.length keeps the caller's figure, so an
		// oversized length reaches the device unchanged.
		if (v != nullptr)
			memcpy(r.value, v, MIN(len, sizeof(r.value)));
		int error = ioc(cmd, &r, sizeof(r));
		if (out != nullptr)
			*out = r;
		return error;
	}
	// The path only selects the mount: a table made through "/b" also serves "/a".
	int table(const char *path, int size)
	{
		struct fileassoc_table_request t = {};
		t.size = size;
		strlcpy(t.path, path, sizeof(t.path));
		return ioc(FAIOC_TABLE_ADD, &t, sizeof(t));
	}
};

int cleanups, refuse_cleanup;
// A refusal must leave the value alone, since it stays in the table and will be offered again. On
// success the callback frees it, so cleanups counts values really released.
int count_cleanup(void *v, size_t, int kind)
{
	if (refuse_cleanup)
		return EBUSY;
	cleanups++;
	free(v, M_TEMP);
	return 0;
}

} // namespace

KTEST(FileAssoc, SlotsFillInOrderAndAliasesResolveToTheirTargets)
{
	// The boot's components took every slot.
	KT_EXPECT_EQ(fileassoc_register("ninth", nullptr, nullptr), -1);
	KT_EXPECT_EQ(fileassoc_register("dev-id", nullptr, nullptr), -1);
	// An alias has no id of its own; it yields that of its target.
	KT_EXPECT_EQ(fileassoc_lookup_id("dev-id"), fileassoc_lookup_id("provider-id"));
	KT_EXPECT_EQ(fileassoc_lookup_id("dev-prefix"), fileassoc_lookup_id("provider-prefix"));

	// Empties the registry that the boot filled, so the registrations below start at slot 0.
	fileassoc_init();
	for (int i = 0; i < FILEASSOC_NHOOKS; i++) {
		char name[8];
		snprintf(name, sizeof(name), "n%d", i);
		KT_EXPECT_EQ(fileassoc_register(name, nullptr, nullptr), i);
	}
	KT_EXPECT_EQ(fileassoc_register("n8", nullptr, nullptr), -1);
	KT_EXPECT_EQ(fileassoc_register("n3", nullptr, nullptr), -1);
	KT_EXPECT_EQ(fileassoc_register_alias("x", "n2"), 2);
	KT_EXPECT_EQ(fileassoc_register_alias("y", "n2"), 2);
	KT_EXPECT_EQ(fileassoc_register_alias("z", "n4"), -1);    // two at most
	KT_EXPECT_EQ(fileassoc_register_alias("n5", "n4"), -1);   // resolves already
	KT_EXPECT_EQ(fileassoc_lookup_id("x"), 2);
	// A slot freed goes to the next registration; its aliases go with it.
	KT_EXPECT_EQ(fileassoc_deregister(2), 0);
	// Both alias places of slot 2 are free again, which is why "z", refused a moment ago, is
	// accepted next.
	KT_EXPECT_EQ(fileassoc_lookup_id("x"), -1);
	KT_EXPECT_EQ(fileassoc_register_alias("z", "n4"), 4);
	// Deregistering an empty slot is no error; only an id outside the slots is.
	KT_EXPECT_EQ(fileassoc_deregister(2), 0);
	KT_EXPECT_EQ(fileassoc_deregister(8), EINVAL);
	KT_EXPECT_EQ(fileassoc_register("again", nullptr, nullptr), 2);
	KT_EXPECT_EQ(fileassoc_deregister_alias("z"), 0);
	KT_EXPECT_EQ(fileassoc_deregister_alias("z"), -1);
	// The name itself is free now, but "again" took the last open slot.
	KT_EXPECT_EQ(fileassoc_register("z", nullptr, nullptr), -1);   // full again
}

KTEST(FileAssoc, ValuesLiveInTheTableOfTheFilesMountByFileId)
{
	world w;
	int id = fileassoc_lookup_id("origin-id") >= 0 ? fileassoc_lookup_id("namespace") : -1;
	KT_ASSERT_TRUE(id >= 0);
	// Without a table on the mount there is nowhere to put a value, and adding one does not create
	// the table.
	KT_EXPECT_EQ(fileassoc_add(w.a, id, val("x"), 1), ENOTDIR);
	KT_EXPECT_EQ(fileassoc_table_add(w.mp, 0), EINVAL);
	KT_ASSERT_EQ(fileassoc_table_add(w.mp, 5), 0);
	KT_EXPECT_EQ(fileassoc_table_add(w.mp, 5), EEXIST);
	KT_EXPECT_EQ(fileassoc_add(w.a, id, val("one"), 3), 0);
	KT_EXPECT_EQ(fileassoc_add(w.a, id, val("two"), 3), EEXIST);
	// No entry exists for b yet. Once one does, clearing it succeeds even without a value, as seen
	// further down.
	KT_EXPECT_EQ(fileassoc_clear(w.b, id), ENOENT);
	// The entry is made before the value is looked at, and stays.
	KT_EXPECT_EQ(fileassoc_add(w.b, id, nullptr, 0), EFAULT);
	// Starts at a value no lookup here returns, so it shows that the length is written on a hit; a
	// miss sets it to 0.
	size_t len = 99;
	const char *v = (const char *)fileassoc_lookup(w.a, id, &len);
	KT_ASSERT_TRUE(v != nullptr);
	KT_EXPECT_EQ(len, 3u);
	KT_EXPECT_EQ(memcmp(v, "one", 3), 0);
	KT_EXPECT_TRUE(fileassoc_lookup(w.b, id, &len) == nullptr);
	KT_EXPECT_EQ(len, 0u);
	// The key is the file id: a hint of it finds the entry, one with a
	// high half never does.
	KT_EXPECT_TRUE(fileassoc_lookup_hint(w.b, id, (uint64_t)w.na->id, &len) == v);
	// The low half equals a's id, so a key cut to 32 bits would wrongly match.
	KT_EXPECT_TRUE(fileassoc_lookup_hint(w.a, id, (1ull << 32) | (uint64_t)w.na->id, &len) == nullptr);
	KT_EXPECT_EQ(fileassoc_add_hint(w.a, id, val("z"), 1, 1ull << 32), EINVAL);
	// FNV-1 of the key's eight bytes from 0x2000023.
	KT_EXPECT_EQ(fileassoc_hash(0, 0xffffffffu), 0x6500183u);
	KT_EXPECT_EQ(fileassoc_hash(7, 0xffffffffu), 0xbfad26au);
	// The second argument masks the hash: 0xbfad26a & 15 is 0xa, bucket 10.
	KT_EXPECT_EQ(fileassoc_hash(7, 15), 10u);

	KT_EXPECT_EQ(fileassoc_clear(w.b, id), 0);
	KT_EXPECT_EQ(fileassoc_clear(w.a, id), 0);
	KT_EXPECT_TRUE(fileassoc_lookup(w.a, id, &len) == nullptr);
	// The entry stays with its values cleared; deleting it makes it go.
	KT_EXPECT_EQ(fileassoc_file_delete(w.a), 0);
	KT_EXPECT_EQ(fileassoc_file_delete(w.a), ENOENT);

	KT_EXPECT_EQ(fileassoc_tabledata_add(w.mp, id, val("t"), 1), 0);
	// Unlike a file's value, data of the table itself is replaced by a second add, so the length
	// becomes 2.
	KT_EXPECT_EQ(fileassoc_tabledata_add(w.mp, id, val("tt"), 2), 0);
	KT_EXPECT_TRUE(fileassoc_tabledata_lookup(w.mp, id, &len) != nullptr);
	KT_EXPECT_EQ(len, 2u);
	KT_EXPECT_EQ(fileassoc_tabledata_clear(w.mp, id), 0);
	KT_EXPECT_TRUE(fileassoc_tabledata_lookup(w.mp, id, &len) == nullptr);

	// Unmounting deletes the table.
	KT_EXPECT_EQ(fileassoc_add(w.b, id, val("b"), 1), 0);
	// Raises only the unmount event, so the mount and its vnodes remain usable for the checks that
	// follow.
	eventhandler_invoke<void (*)(void *, struct mount *, struct thread *)>("vfs_unmounted", w.mp, curthread);
	KT_EXPECT_TRUE(fileassoc_lookup(w.b, id, &len) == nullptr);
	// EEXIST is the answer for a mount that has no table, and adding table data then gives EFAULT,
	// where adding a file value gives ENOTDIR.
	KT_EXPECT_EQ(fileassoc_table_delete(w.mp), EEXIST);
	KT_EXPECT_EQ(fileassoc_tabledata_add(w.mp, id, val("t"), 1), EFAULT);
}

KTEST(FileAssoc, ACleanupThatRefusesKeepsTheValues)
{
	world w;
	// The boot left no free slot, so the registry is emptied before the two test names are added.
	fileassoc_init();
	int owned = fileassoc_register("owned", count_cleanup, nullptr);
	int plain = fileassoc_register("plain", nullptr, nullptr);
	KT_ASSERT_EQ(fileassoc_table_add(w.mp, 8), 0);
	KT_ASSERT_EQ(fileassoc_add(w.a, plain, val("p"), 1), 0);
	KT_ASSERT_EQ(fileassoc_add(w.a, owned, val("o"), 1), 0);
	refuse_cleanup = 1;
	// One refusal fails the whole deletion. The value of "plain", which has no callback to object,
	// survives too, as the lookup near the end shows.
	KT_EXPECT_EQ(fileassoc_file_delete(w.a), EBUSY);
	KT_EXPECT_EQ(fileassoc_table_clear(w.mp, owned), EBUSY);
	KT_EXPECT_TRUE(fileassoc_lookup(w.a, owned, nullptr) != nullptr);
	refuse_cleanup = 0;
	KT_EXPECT_EQ(fileassoc_table_clear(w.mp, owned), 0);
	// The refused attempts did not count, and clearing one id left the other value in place.
	KT_EXPECT_EQ(cleanups, 1);
	KT_EXPECT_TRUE(fileassoc_lookup(w.a, plain, nullptr) != nullptr);
	KT_EXPECT_EQ(fileassoc_table_delete(w.mp), 0);
}

KTEST(FileAssoc, TheDeviceAddsReadsReplacesAndRemovesByPath)
{
	world w;
	KT_EXPECT_EQ(w.req(FAIOC_ADD, "/a", "namespace", "v1", 2), ENOTDIR);
	KT_ASSERT_EQ(w.table("/b", 4), 0);
	KT_EXPECT_EQ(w.table("/a", 4), EEXIST);
	KT_EXPECT_EQ(w.req(FAIOC_ADD, "/a", "nosuch", "v1", 2), ENOATTR);
	static const char too_long[2049] = "v1";
	// The length is checked as given, so this fails even though only part of the data was copied
	// into the record.
	KT_EXPECT_EQ(w.req(FAIOC_ADD, "/a", "namespace", too_long, sizeof(too_long)), EINVAL);
	KT_EXPECT_EQ(w.req(FAIOC_ADD, "/nosuch", "namespace", "v1", 2), ENOENT);
	KT_EXPECT_EQ(w.req(FAIOC_ADD, "/link", "namespace", "v1", 2), 0);
	// The add through the link was stored on its target, so "/a" already has a value.
	KT_EXPECT_EQ(w.req(FAIOC_ADD, "/a", "namespace", "v2", 2), EEXIST);
	struct fileassoc_request got;
	KT_EXPECT_EQ(w.req(FAIOC_GET, "/a", "namespace", nullptr, 0, &got), 0);
	KT_EXPECT_EQ(got.length, 2u);
	KT_EXPECT_EQ(memcmp(got.value, "v1", 2), 0);
	KT_EXPECT_EQ(w.req(FAIOC_REPLACE, "/a", "namespace", "v22", 3), 0);
	KT_EXPECT_EQ(w.req(FAIOC_GET, "/a", "namespace", nullptr, 0, &got), 0);
	KT_EXPECT_EQ(got.length, 3u);
	// Length 0 removes the value.
	KT_EXPECT_EQ(w.req(FAIOC_ADD, "/a", "namespace", nullptr, 0), 0);
	KT_EXPECT_EQ(w.req(FAIOC_GET, "/a", "namespace", nullptr, 0), ENOENT);
	// Identities check their lengths; aliases name them.
	const uint8_t id3[3] = {1, 2, 3};
	KT_EXPECT_EQ(w.req(FAIOC_ADD, "/a", "provider-id", id3, 3), EINVAL);
	// The same bytes pass with length 2, and the alias leads to the provider-id value looked up
	// after the delete.
	KT_EXPECT_EQ(w.req(FAIOC_ADD, "/a", "dev-id", id3, 2), 0);
	KT_EXPECT_EQ(w.req(FAIOC_ADD, "/a", "origin-id", id3, 3), EINVAL);
	// A prefix is passed with its NUL, so "abc" has length 4. With 5 bytes the text ends before
	// the given length and is refused.
	KT_EXPECT_EQ(w.req(FAIOC_ADD, "/a", "provider-prefix", "abc", 4), 0);
	KT_EXPECT_EQ(w.req(FAIOC_ADD, "/b", "provider-prefix", "abc\0", 5), EINVAL);
	// Delete removes every value of the file; the name must resolve.
	KT_EXPECT_EQ(w.req(FAIOC_DELETE, "/a", "nosuch", nullptr, 0), ENOATTR);
	KT_EXPECT_EQ(w.req(FAIOC_DELETE, "/a", "namespace", nullptr, 0), 0);
	// This value was stored under another name than the one given to the delete, and it is gone as
	// well.
	KT_EXPECT_EQ(w.req(FAIOC_GET, "/a", "provider-id", nullptr, 0), ENOENT);
	KT_EXPECT_EQ(w.req(FAIOC_DELETE, "/a", "namespace", nullptr, 0), ENOENT);
	// Texts without their NUL are refused.
	struct fileassoc_request bad;
	// With every byte set, neither the name nor the path is terminated. The name is looked at
	// first and gives ENOATTR; once it is valid, the path gives EINVAL.
	memset(&bad, 'x', sizeof(bad));
	bad.length = 1;
	KT_EXPECT_EQ(w.ioc(FAIOC_ADD, &bad, sizeof(bad)), ENOATTR);
	// Ten bytes: the nine letters and the NUL.
	memcpy(bad.name, "namespace", 10);
	KT_EXPECT_EQ(w.ioc(FAIOC_ADD, &bad, sizeof(bad)), EINVAL);

	int level = 0;
	KT_EXPECT_EQ(w.ioc(FAIOC_DEBUG_LEVEL, &level, sizeof(level)), 0);
	// The resulting level is written back into the record: 0 comes back as 1, while 5 comes back
	// as 5.
	KT_EXPECT_EQ(level, 1);
	level = 5;
	KT_EXPECT_EQ(w.ioc(FAIOC_DEBUG_LEVEL, &level, sizeof(level)), 0);
	KT_EXPECT_EQ(level, 5);
	KT_EXPECT_EQ(w.ioc(FAIOC_DEBUG_CLEAR, nullptr, 0), 0);
	KT_EXPECT_EQ(fileassoc_debug, 0);
	KT_EXPECT_EQ(w.ioc(0x20005309u, nullptr, 0), ENODEV);
}

KTEST(FileAssoc, ALongValueReadsBackItsFirstBytesAndFullLength)
{
	world w;
	int id = fileassoc_lookup_id("namespace");
	KT_ASSERT_EQ(fileassoc_table_add(w.mp, 2), 0);
	// Code inside the kernel is not held to the device's length limit: 3000 bytes are accepted
	// here, while the device refuses 2049.
	char *big = (char *)malloc(3000, M_TEMP, M_WAITOK);
	memset(big, 'q', 3000);
	KT_ASSERT_EQ(fileassoc_add(w.a, id, big, 3000), 0);
	struct fileassoc_request got;
	KT_EXPECT_EQ(w.req(FAIOC_GET, "/a", "namespace", nullptr, 0, &got), 0);
	// The length is that of the stored value, not of the part returned, so a reader must bound it
	// by the size of the value array before using it.
	KT_EXPECT_EQ(got.length, 3000u);
	KT_EXPECT_EQ(got.value[2047], 'q');
}
