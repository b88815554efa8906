// Preloaded-file metadata left by the boot loader.
#include "sys/linker.h"
#include "sys/param.h"
#include "sys/systm.h"
#include "sys/endian.h"

// Walks a packed list of records, each a little-endian 32-bit type, a 32-bit length and the data,
// up to a record with both words zero. A name record opens the group belonging to one file. The
// name and type searches return a record, which preload_search_info takes to find data within that
// file's group. Without metadata the searches return null.
caddr_t preload_metadata;

// Next record: 8 bytes of header and the data rounded up to 4 bytes.
static inline caddr_t md_next(caddr_t curp)
{
	// Data of 5 bytes is padded to 8, so the next record starts 16 bytes on.
	return curp + 8 + roundup(le32dec(curp + 4), 4u);
}

static inline bool md_end(caddr_t curp) { return le32dec(curp) == 0 && le32dec(curp + 4) == 0; }

caddr_t preload_search_by_name(const char *name)
{
	if (preload_metadata == nullptr)
		return nullptr;
	for (caddr_t curp = preload_metadata; !md_end(curp); curp = md_next(curp)) {
		if (le32dec(curp) == MODINFO_NAME && strcmp(name, curp + 8) == 0)
			return curp;
	}
	return nullptr;
}

caddr_t preload_search_by_type(const char *type)
{
	if (preload_metadata == nullptr)
		return nullptr;
	// The result is the latest name record seen, not the matching type record, so it can be passed
	// to preload_search_info.
	caddr_t lname = nullptr;
	for (caddr_t curp = preload_metadata; !md_end(curp); curp = md_next(curp)) {
		if (le32dec(curp) == MODINFO_NAME)
			lname = curp;
		if (le32dec(curp) == MODINFO_TYPE && strcmp(type, curp + 8) == 0)
			return lname;
	}
	return nullptr;
}

caddr_t preload_search_next_name(caddr_t base)
{
	if (preload_metadata == nullptr)
		return nullptr;
	caddr_t curp = base != nullptr ? md_next(base) : preload_metadata;
	for (; !md_end(curp); curp = md_next(curp))
		if (le32dec(curp) == MODINFO_NAME)
			return curp;
	return nullptr;
}

caddr_t preload_search_info(caddr_t mod, int inf)
{
	if (mod == nullptr)
		return nullptr;
	uint32_t next = 0;
	for (caddr_t curp = mod; !md_end(curp); curp = md_next(curp)) {
		uint32_t type = le32dec(curp);
		// The first record's type marks the start of the next file.
		if (next == 0)
			next = type;
		else if (type == next)
			break;
		// Tested after the group check, so the starting record can match too; the result points
		// past the header.
		if (type == (uint32_t)inf)
			return curp + 8;
	}
	return nullptr;
}

void preload_delete_name(const char *name)
{
	if (preload_metadata == nullptr)
		return;
	bool clearing = false;
	for (caddr_t curp = preload_metadata; !md_end(curp); curp = md_next(curp)) {
		// The flag holds until the next name record, so the whole group is blanked. Only types are
		// overwritten; the lengths must stay for the walk to continue.
		if (le32dec(curp) == MODINFO_NAME)
			clearing = strcmp(name, curp + 8) == 0;
		if (clearing)
			le32enc(curp, MODINFO_EMPTY);
	}
}

void preload_bootstrap_relocate(vm_offset_t offset)
{
	if (preload_metadata == nullptr)
		return;
	for (caddr_t curp = preload_metadata; !md_end(curp); curp = md_next(curp)) {
		uint32_t type = le32dec(curp);
		// These types carry a 32-bit address as data. Every call adds the offset again.
		if (type == MODINFO_ADDR || type == MODINFO_METADATA_SSYM || type == MODINFO_METADATA_ESYM)
			le32enc(curp + 8, le32dec(curp + 8) + (uint32_t)offset);
	}
}

// A failed search can be passed straight in and reads as 0, just like a stored zero.
uint32_t preload_info_word(caddr_t data) { return data != nullptr ? le32dec(data) : 0; }
