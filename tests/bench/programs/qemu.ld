/* Memory layout of the compute benchmark for QEMU's mps2-an500 (a Cortex-M7 board): code in
   its SSRAM1 at 0 (where the vector table is at reset), data in SSRAM2/3 at 0x20000000. */
MEMORY
{
  CODE (rx) : ORIGIN = 0x00000000, LENGTH = 4096K
  RAM (rwx) : ORIGIN = 0x20000000, LENGTH = 4096K
}
ENTRY(Reset_Handler)
SECTIONS
{
  .text : { KEEP(*(.vectors)) . = ALIGN(0x400); *(.text*) *(.rodata*) . = ALIGN(4); } > CODE
  .noinit (NOLOAD) : { *(.noinit*) } > RAM
  .data : { _sdata = .; *(.data*) . = ALIGN(4); _edata = .; } > RAM AT > CODE
  _sidata = LOADADDR(.data);
  .bss (NOLOAD) : { _sbss = .; *(.bss*) *(COMMON) . = ALIGN(4); _ebss = .; } > RAM
  _estack = ORIGIN(RAM) + 0x10000;
}
