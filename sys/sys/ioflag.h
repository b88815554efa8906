#ifndef _SYS_IOFLAG_H_
#define _SYS_IOFLAG_H_

// I/O flags of the read and write operations.
inline constexpr int IO_UNIT = 0x1;           // undo a partial write on error
inline constexpr int IO_APPEND = 0x2;
inline constexpr int IO_NDELAY = 0x4;        // do not block
inline constexpr int IO_NODELOCKED = 0x8;     // the caller holds the vnode lock
inline constexpr int IO_ASYNC = 0x10;        // write without waiting
inline constexpr int IO_INVAL = 0x40;         // drop the buffers once written
inline constexpr int IO_SYNC = 0x80;
inline constexpr int IO_DIRECT = 0x100;
inline constexpr int IO_EXT = 0x400;          // the file's extended-attribute area
inline constexpr int IO_VMIO = 0x800;         // the data lives in a VM object's pages
inline constexpr int IO_NOMACCHECK = 0x1000;
inline constexpr int IO_SEQMAX = 0x7f;        // sequential count, bits 16 and up
inline constexpr int IO_SEQSHIFT = 16;

#endif
