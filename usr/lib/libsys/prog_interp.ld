/* A static program that names the run-time linker (its .interp section):
   prog.ld with the interpreter's header. */
ENTRY(_start)
PHDRS { interp PT_INTERP; text PT_LOAD FILEHDR PHDRS; data PT_LOAD; tls PT_TLS; }
SECTIONS
{
	. = 0x10000 + SIZEOF_HEADERS;
	.interp : { KEEP(*(.interp)) } :text :interp
	.text : { *(.text .text.*) } :text
	.rodata : { *(.rodata .rodata.*) } :text
	.ARM.exidx : { *(.ARM.exidx*) } :text
	. = ALIGN(0x1000) + (. & 0xfff);
	.tdata : ALIGN(8) { __tdata_start = .; *(.tdata .tdata.*) __tdata_end = .; } :data :tls
	.tbss : ALIGN(8) { *(.tbss .tbss.*) } :data :tls
	__tls_size = SIZEOF(.tdata) + SIZEOF(.tbss);
	.data : { *(.data .data.*) } :data
	.bss : {
		*(.bss .bss.* COMMON)
		. = ALIGN(8);
		__tls_block = .;
		. += 8 + __tls_size;
	} :data
	_end = .;   /* the first break */
	/DISCARD/ : { *(.note.* .comment .ARM.attributes) }
}
