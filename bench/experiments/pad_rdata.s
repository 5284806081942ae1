# 512 bytes of read-only data: linked into a launcher, it moves every later section 512 bytes
# further into the file, so the payload section no longer starts on a page boundary there.
  .section .rdata,"dr"
  .space 512
