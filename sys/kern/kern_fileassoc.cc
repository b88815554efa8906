// File associations: the hook registry and a small table of per-file
// values. Everything runs under Giant; callbacks may sleep.
#include "sys/fileassoc.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/systm.h"

namespace {

struct fileassoc_hook {
	char name[32];
	fileassoc_cleanup_t cleanup;
	fileassoc_add_t add;
	bool used;
};

struct fileassoc_value {
	const void *file;
	int id;
	void *data;
	size_t size;
};

fileassoc_hook fileassoc_hooks[FILEASSOC_NHOOKS];
fileassoc_value fileassoc_values[FILEASSOC_NVALUES];

bool valid_id(int id)
{
	return id >= 0 && id < FILEASSOC_NHOOKS && fileassoc_hooks[id].used;
}

fileassoc_value *find(const void *file, int id)
{
	for (fileassoc_value &v : fileassoc_values)
		if (v.file != nullptr && v.file == file && v.id == id)
			return &v;
	return nullptr;
}

} // namespace

int fileassoc_register(const char *name, fileassoc_cleanup_t cleanup, fileassoc_add_t add)
{
	if (name == nullptr || strlen(name) >= sizeof(fileassoc_hooks[0].name))
		return -1;
	int slot = -1;
	for (int i = FILEASSOC_NHOOKS - 1; i >= 0; i--) {
		if (!fileassoc_hooks[i].used)
			slot = i;
		else if (strcmp(fileassoc_hooks[i].name, name) == 0)
			return -1;
	}
	if (slot < 0)
		return -1;
	fileassoc_hook &h = fileassoc_hooks[slot];
	strlcpy(h.name, name, sizeof(h.name));
	h.cleanup = cleanup;
	h.add = add;
	h.used = true;
	return slot;
}

int fileassoc_deregister(int id)
{
	if (id < 0 || id >= FILEASSOC_NHOOKS)
		return EINVAL;
	memset(&fileassoc_hooks[id], 0, sizeof(fileassoc_hooks[id]));
	return 0;
}

int fileassoc_add(const void *file, int id, const void *data, size_t len)
{
	if (file == nullptr || !valid_id(id) || data == nullptr || len == 0)
		return EINVAL;
	if (find(file, id) != nullptr)
		return EEXIST;
	fileassoc_value *slot = nullptr;
	for (fileassoc_value &v : fileassoc_values)
		if (v.file == nullptr) {
			slot = &v;
			break;
		}
	if (slot == nullptr)
		return ENOSPC;
	void *copy = malloc(len, M_TEMP, M_WAITOK);
	memcpy(copy, data, len);
	void *value = copy, *old = nullptr;
	size_t size = len;
	int error = 0;
	const fileassoc_hook &h = fileassoc_hooks[id];
	if (h.add != nullptr)
		error = h.add(&value, &size, FILEASSOC_OP_FILE, &old);
	// What the hook hands back is the caller's copy, kept or not.
	if (old != nullptr)
		free(old, M_TEMP);
	if (error != 0) {
		if (old == nullptr && value == copy)
			free(copy, M_TEMP);
		return error;
	}
	slot->file = file;
	slot->id = id;
	slot->data = value;
	slot->size = size;
	return 0;
}

int fileassoc_clear(const void *file, int id)
{
	fileassoc_value *v = file != nullptr ? find(file, id) : nullptr;
	if (v == nullptr)
		return ENOENT;
	const fileassoc_hook &h = fileassoc_hooks[id];
	if (h.cleanup != nullptr) {
		int error = h.cleanup(v->data, v->size, FILEASSOC_OP_FILE);
		if (error != 0)
			return error;
	}
	// A hook with an add callback owns what it made of the value.
	if (h.add == nullptr)
		free(v->data, M_TEMP);
	memset(v, 0, sizeof(*v));
	return 0;
}

void *fileassoc_lookup(const void *file, int id, size_t *size)
{
	fileassoc_value *v = file != nullptr && valid_id(id) ? find(file, id) : nullptr;
	if (size != nullptr)
		*size = v != nullptr ? v->size : 0;
	return v != nullptr ? v->data : nullptr;
}

const void *fileassoc_proc_file(const struct proc *p)
{
	return p != nullptr ? p->p_image : nullptr;
}
