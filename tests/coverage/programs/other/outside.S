@ Code outside firmware/: mapped, then left out of the report.
        .syntax unified
        .cpu cortex-m7
        .thumb
        .text

        .thumb_func
        .global outside
        .type outside, %function
outside:
        cmp r0, #1
        beq 1f
        movs r0, #0
1:      bx lr
        .size outside, . - outside
