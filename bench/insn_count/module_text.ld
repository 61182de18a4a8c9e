/* The module's code in an output section of its own, so that the counting
   program knows its address range: every code section of the objects
   compiled from module/ (the objects of pei_host, given on the command line,
   whose paths contain /module/). Added to the default linker script. */
SECTIONS
{
    .pei_module_text :
    {
        __pei_module_text_start = .;
        */module/*(.text .text.*)
        __pei_module_text_end = .;
    }
}
INSERT AFTER .text;
