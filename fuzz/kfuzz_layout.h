#ifndef _FUZZ_KFUZZ_LAYOUT_H_
#define _FUZZ_KFUZZ_LAYOUT_H_

// What a kernel-booted target's input looks like to the structure-aware
// mutator (kfuzz_mutator.cc): head bytes, then records (kfuzz_records.h).
struct kfuzz_layout {
	unsigned char head;   // bytes before the first record
	unsigned char tlv;    // records are routing-socket messages in TLV form
};

#endif
