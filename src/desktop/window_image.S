/* The window library's bytes inside the program (see app/window_module.cpp): an update, which
   replaces the executable alone, brings the window of its own build along. Read-only and never
   touched by a headless run, so its pages are never loaded. */
        .section .rodata.corvantis_window_image, "a"
        .balign 4096
        .globl corvantis_window_image
        .type corvantis_window_image, @object
corvantis_window_image:
        .incbin CORVANTIS_WINDOW_LIBRARY
        .globl corvantis_window_image_end
corvantis_window_image_end:
        .size corvantis_window_image, corvantis_window_image_end - corvantis_window_image

        .section .note.GNU-stack, "", @progbits
