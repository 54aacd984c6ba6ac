#!/usr/bin/env python3
"""Checks the SVD file f746sim generates (make_svd): well-formed XML a debugger can read, every
register inside its block, every field inside its register and clear of the others, and the
registers and fields the reference manual (RM0385) gives for a few blocks where the file puts
them: base addresses, offsets, reset values, bit positions and access.
usage: check_svd.py FILE.svd"""
import sys
import xml.etree.ElementTree as ET

ACCESS = {"read-only", "write-only", "read-write"}

# block: (base, {register: (offset, reset or None, {field: (bit offset, width, access)})})
# RM0385: memory map (section 2.2.2) and the register descriptions of each block.
FACTS = {
    "RCC": (0x40023800, {
        "CR": (0x00, None, {"HSION": (0, 1, "read-write"), "HSIRDY": (1, 1, "read-only"),
                            "HSEON": (16, 1, "read-write"), "PLLON": (24, 1, "read-write")}),
        "PLLCFGR": (0x04, 0x24003010, {"PLLM": (0, 6, "read-write"), "PLLN": (6, 9, "read-write"),
                                       "PLLP": (16, 2, "read-write"), "PLLSRC": (22, 1, "read-write"),
                                       "PLLQ": (24, 4, "read-write")}),
        # (the enable bits are named after their blocks, GPIOA for the manual's GPIOAEN: a name
        # ending in * matches the field whose name starts so)
        "AHB1ENR": (0x30, None, {"GPIOA*": (0, 1, "read-write"), "GPIOC*": (2, 1, "read-write")}),
        "APB1ENR": (0x40, None, {"USART3*": (18, 1, "read-write")}),
    }),
    "USART3": (0x40004800, {
        "CR1": (0x00, 0x00000000, {"UE": (0, 1, "read-write"), "RE": (2, 1, "read-write"),
                                   "TE": (3, 1, "read-write")}),
        "BRR": (0x0C, 0x00000000, {}),
        "ISR": (0x1C, 0x020000C0, {"TC": (6, 1, "read-only"), "TXE": (7, 1, "read-only"),
                                   "RXNE": (5, 1, "read-only")}),
        "RDR": (0x24, None, {}),
        "TDR": (0x28, None, {}),
    }),
    "GPIOA": (0x40020000, {"MODER": (0x00, 0xA8000000, {}), "IDR": (0x10, None, {}), "BSRR": (0x18, 0, {})}),
    "GPIOB": (0x40020400, {"MODER": (0x00, 0x00000280, {})}),
    "FLASH": (0x40023C00, {"ACR": (0x00, None, {"LATENCY": (0, 4, "read-write")})}),
    "EXTI": (0x40013C00, {"IMR": (0x00, None, {}), "PR": (0x14, None, {})}),
    "PWR": (0x40007000, {"CR1": (0x00, None, {})}),
}


def number(text):
    return int(text, 0)


def main(path):
    root = ET.parse(path).getroot()
    problems = []
    assert root.tag == "device", root.tag
    assert root.findtext("name") == "STM32F746"
    assert root.find("cpu/name").text == "CM7"
    blocks = {}
    for p in root.iter("peripheral"):
        name = p.findtext("name")
        if name in blocks:
            problems.append(f"{name}: twice")
        base = number(p.findtext("baseAddress"))
        size = number(p.findtext("addressBlock/size"))
        registers = {}
        taken = set()
        for r in p.iter("register"):
            rname = r.findtext("name")
            offset = number(r.findtext("addressOffset"))
            if rname in registers or offset in taken:
                problems.append(f"{name}.{rname}: a second register of that name or offset")
            if offset % 4 or offset >= size:
                problems.append(f"{name}.{rname}: offset {offset:#x} outside the block or not aligned")
            taken.add(offset)
            fields = {}
            used = 0
            for f in r.iter("field"):
                fname = f.findtext("name")
                lsb, width = number(f.findtext("bitOffset")), number(f.findtext("bitWidth"))
                access = f.findtext("access")
                mask = ((1 << width) - 1) << lsb
                if width < 1 or lsb + width > 32 or used & mask or access not in ACCESS:
                    problems.append(f"{name}.{rname}.{fname}: bits {lsb}+{width} ({access}) overlap or leave the register")
                used |= mask
                fields[fname] = (lsb, width, access)
            registers[rname] = (offset, number(r.findtext("resetValue")), fields)
        blocks[name] = (base, registers)

    for block, (base, regs) in FACTS.items():
        if block not in blocks:
            problems.append(f"{block}: missing")
            continue
        if blocks[block][0] != base:
            problems.append(f"{block}: base {blocks[block][0]:#x}, the manual's {base:#x}")
        for rname, (offset, reset, fields) in regs.items():
            got = blocks[block][1].get(rname)
            if not got:
                problems.append(f"{block}.{rname}: missing")
                continue
            if got[0] != offset:
                problems.append(f"{block}.{rname}: offset {got[0]:#x}, the manual's {offset:#x}")
            if reset is not None and got[1] != reset:
                problems.append(f"{block}.{rname}: reset {got[1]:#010x}, the manual's {reset:#010x}")
            for fname, want in fields.items():
                if fname.endswith("*"):
                    named = [n for n in got[2] if n.startswith(fname[:-1])]
                    fname = named[0] if len(named) == 1 else fname
                if got[2].get(fname) != want:
                    problems.append(f"{block}.{rname}.{fname}: {got[2].get(fname)}, the manual's {want}")

    for p in problems:
        print("SVD:", p)
    print(f"{path}: {len(blocks)} blocks, {sum(len(r) for _, r in blocks.values())} registers;",
          "passed" if not problems else f"{len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
