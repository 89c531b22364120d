// The built-in colormap tables (tools/gen_colormaps.py writes colormaps.bin).
    .section .rodata.quillmar_colormaps, "a"
    .balign 16
    .globl quillmar_colormap_data
    .hidden quillmar_colormap_data
    .type quillmar_colormap_data, @object
quillmar_colormap_data:
    .incbin "colormaps.bin"
    .size quillmar_colormap_data, . - quillmar_colormap_data
    .globl quillmar_colormap_data_end
    .hidden quillmar_colormap_data_end
quillmar_colormap_data_end:
    .byte 0
    .section .note.GNU-stack, "", @progbits
