/* Added to the default PE script: the client image gets a section of its own,
   right after the code, whose raw data starts at a file offset that is a multiple
   of the 4096-byte page. Wine maps such a section lazily from the file; at any
   other offset it would read the whole image into memory at load time.
   The padding section in front makes up the difference (between 1 and 4096
   bytes; the headers and .text come before it, each rounded to the file
   alignment). */
SECTIONS
{
  .quevpad BLOCK(__section_alignment__) :
  {
    BYTE(0)
    . += 0xFFF - ((ALIGN(SIZEOF_HEADERS, __file_alignment__) + ALIGN(SIZEOF(.text), __file_alignment__)) % 0x1000);
  }
  .quevimg BLOCK(__section_alignment__) :
  {
    KEEP(*(.quevimg))
  }
}
INSERT AFTER .text;
