/* The module's code in an output section of its own, so that the counting
   program knows its address range: the code sections of the objects compiled
   from module/ (the objects of pei_host, given on the command line, whose
   paths contain /module/). The compiler's position-independent-code helpers
   (.text.__x86.get_pc_thunk.*) are left out: host code calls the same
   shared copy. Added to the default linker script. */
SECTIONS
{
    .pei_module_text :
    {
        __pei_module_text_start = .;
        */module/*(.text .text.[!_]* .text._Z*)
        __pei_module_text_end = .;
    }
}
INSERT AFTER .text;
