#!/usr/bin/env python3
"""Flash and RAM use of the firmware image, from the section headers of its ELF file.

flash = vector table + code + constants + the initialised-data image
RAM   = initialised data + zero-initialised data + stack

Exits with 1 when a figure is above its limit, with 2 when the ELF file cannot be read.
"""
import argparse
import struct
import sys

FLASH = (0x08000000, 0x08100000)
RAM = (0x20000000, 0x20010000)
SHF_WRITE, SHF_ALLOC, SHF_EXECINSTR = 0x1, 0x2, 0x4
SHT_NOBITS = 8


def sections(path):
    """(name, type, flags, addr, size) of every section of a 32-bit little-endian ELF file."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or data[4] != 1 or data[5] != 1:
        raise ValueError(f"{path}: not a 32-bit little-endian ELF file")
    shoff, = struct.unpack_from("<I", data, 0x20)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x2E)
    headers = [struct.unpack_from("<IIIIIIIIII", data, shoff + i * shentsize) for i in range(shnum)]
    strtab_off = headers[shstrndx][4]

    def name(offset):
        end = data.index(b"\0", strtab_off + offset)
        return data[strtab_off + offset:end].decode()

    return [(name(h[0]), h[1], h[2], h[3], h[5]) for h in headers]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("elf")
    parser.add_argument("--flash-limit", type=int, default=4096)
    parser.add_argument("--ram-limit", type=int, default=1536)
    args = parser.parse_args()
    try:
        secs = sections(args.elf)
    except (OSError, ValueError, struct.error) as e:
        print(f"size report: cannot read the firmware image: {e}", file=sys.stderr)
        return 2

    use = {"vectors": 0, "text": 0, "rodata": 0, "data": 0, "bss": 0, "stack": 0}
    for name, kind, flags, addr, size in secs:
        if not flags & SHF_ALLOC or size == 0:
            continue
        if FLASH[0] <= addr < FLASH[1]:
            key = "vectors" if name == ".isr_vector" else "text" if flags & SHF_EXECINSTR else "rodata"
        elif RAM[0] <= addr < RAM[1]:
            key = "stack" if name == ".stack" else "bss" if kind == SHT_NOBITS else "data"
        else:
            print(f"size report: section {name} at {addr:#x} lies outside flash and RAM", file=sys.stderr)
            return 1
        use[key] += size

    flash = use["vectors"] + use["text"] + use["rodata"] + use["data"]
    ram = use["data"] + use["bss"] + use["stack"]
    print(f"flash: {flash} bytes (vectors {use['vectors']}, text {use['text']}, rodata {use['rodata']}, "
          f"data {use['data']}), limit {args.flash_limit}")
    print(f"RAM:   {ram} bytes (data {use['data']}, bss {use['bss']}, stack {use['stack']}), limit {args.ram_limit}")
    status = 0
    if flash > args.flash_limit:
        print(f"size report: flash use {flash} is above the limit of {args.flash_limit} bytes", file=sys.stderr)
        status = 1
    if ram > args.ram_limit:
        print(f"size report: RAM use {ram} is above the limit of {args.ram_limit} bytes", file=sys.stderr)
        status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
