/* Memory layout of the compute benchmark: the chip's flash and RAM. */
MEMORY
{
  FLASH (rx) : ORIGIN = 0x08000000, LENGTH = 1024K
  RAM (rwx)  : ORIGIN = 0x20000000, LENGTH = 320K
}
ENTRY(Reset_Handler)
SECTIONS
{
  /* code from the second KB of flash, as in the firmware: its literal pools then do not
     share the engine's TLB set with the first KB of RAM, which costs a third of the speed */
  .text : { KEEP(*(.vectors)) . = ALIGN(0x400); *(.text*) *(.rodata*) . = ALIGN(4); } > FLASH
  .data : { _sdata = .; *(.data*) . = ALIGN(4); _edata = .; } > RAM AT > FLASH
  _sidata = LOADADDR(.data);
  .bss (NOLOAD) : { _sbss = .; *(.bss*) *(COMMON) . = ALIGN(4); _ebss = .; } > RAM
  .noinit (NOLOAD) : { *(.noinit*) } > RAM
  _estack = ORIGIN(RAM) + 0x10000;
}
