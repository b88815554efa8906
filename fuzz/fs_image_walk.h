// The part the file-system image targets share: a test disk holding the
// input, the walk over a mounted image (every name listed looked up, its
// attributes read, a file read to its end, a link read), the changes'
// helpers, the errnos a damaged image may answer, and the forced unmount.
// Each target keeps its mount arguments, its changes and its own checks.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/types.h"

struct dirent;
struct disk;
struct mount;
struct vnode;

// What readdir's record asks of the walk.
enum fz_pick { FZ_SKIP, FZ_COUNT, FZ_WALK };

struct fz_image {
	const char *target;         // the name findings carry
	const char *fstype;         // what the mount must be
	const char *disk;           // the test disk's name
	size_t disk_size = 0;       // 0: the input rounded up to whole sectors
	int max_depth = 6;
	int max_names = 400;
	int dirbuf = 4096;          // bytes one readdir asks for
	bool cookies = false;       // readdir asked for cookies
	bool never_written = false; // any request but a read is a finding
	// Errnos a damaged image may answer (0-terminated), and those the
	// changes may meet besides on a read-write mount.
	const int *ok = nullptr;
	const int *ok_rw = nullptr;
	// A record's fate; null: every named entry but the dots with a number.
	fz_pick (*pick)(const struct dirent *dp) = nullptr;
	// Called for every record readdir gave, the directory unlocked.
	void (*record)(struct vnode *dvp, const struct dirent *dp, const char *path) = nullptr;
	// Called after each readdir round that moved, with its start.
	void (*round)(struct vnode *dvp, const char *path, off_t off) = nullptr;
};

// Puts the input on a new test disk; its device path goes to from.
struct disk *fz_disk_attach(const struct fz_image *img, const uint8_t *data, size_t size, char *from, size_t fromlen);
void fz_disk_detach(struct disk *dp);
// The walk's image for a file system without a disk (one of the network),
// its changes allowed.
void fz_bind_image(const struct fz_image *image);
void fz_settle();

void fz_expect(int error, const char *what, const char *path);
// The walk of the mount over the root ("/." crosses onto it).
void fz_walk_root();
void fz_write(const char *path, off_t off, int n);
void fz_truncate(const char *path, off_t len);
// The regular file at path, locked, or null (its lookup's answer checked).
struct vnode *fz_lookup_file(const char *path, const char *what);
void fz_create(const char *path);
// A new file at path written, grown past a gap, cut back and grown again.
void fz_grow_and_cut(const char *path);
// The last mount, unmounted by force.
void fz_unmount();

// The input on a test disk, mounted read-only (mount(from, false)) and
// walked; then, when it takes a read-write mount (mount(from, true)),
// walked, changed and walked again.
int fz_image_ro_rw(const struct fz_image *img, const uint8_t *data, size_t size, int (*mount)(const char *from, bool rw),
    void (*changes)());
