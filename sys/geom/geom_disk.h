#ifndef _GEOM_GEOM_DISK_H_
#define _GEOM_GEOM_DISK_H_

// The disk class's driver interface: a driver fills a disk record and
// publishes it; the class makes a geom with one provider and calls the
// driver's methods.
#include "sys/kerneldump.h"
#include "sys/bio.h"
#include "sys/types.h"

struct disk;
struct thread;
struct g_geom;
struct devstat;

typedef int disk_open_t(struct disk *);
typedef int disk_close_t(struct disk *);
typedef void disk_strategy_t(struct bio *);
typedef int disk_ioctl_t(struct disk *, u_long cmd, void *data, int fflag, struct thread *td);

inline constexpr uint32_t DISK_NEEDS_GIANT = 0x1;
inline constexpr uint32_t DISK_OPEN = 0x2;
inline constexpr uint32_t DISK_CAN_DELETE = 0x4;

inline constexpr int DISK_VERSION_00 = 0x58561059;
inline constexpr int DISK_VERSION_01 = 0x5856105a;
inline constexpr int DISK_VERSION = DISK_VERSION_01;

struct disk {
	struct g_geom *d_geom;
	struct devstat *d_devstat;
	int d_destroyed;
	uint32_t d_flags;
	const char *d_name;
	uint32_t d_unit;
	void *d_spare0, *d_spare1;
	disk_open_t *d_open;
	disk_close_t *d_close;
	disk_strategy_t *d_strategy;
	disk_ioctl_t *d_ioctl;
	dumper_t *d_dump;
	uint32_t d_sectorsize;
	off_t d_mediasize;
	uint32_t d_fwsectors;
	uint32_t d_fwheads;
	uint32_t d_maxsize;
	uint32_t d_stripeoffset;
	uint32_t d_stripesize;
	char d_ident[256];
	void *d_drv1;
};

struct disk *disk_alloc(void);
void disk_create(struct disk *disk, int version);
void disk_gone(struct disk *disk);
void disk_destroy(struct disk *disk);

#endif
