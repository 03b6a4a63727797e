# Turns the PEM bundle INPUT into the C++ source OUTPUT defining kelvo_builtin_roots_pem
# (NUL-terminated) and kelvo_builtin_roots_pem_len with C linkage. Run at build time, so the bundle
# is never committed.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR byte_len "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
  "/* Generated from ${INPUT}; do not edit. */\n"
  "extern \"C\" const char kelvo_builtin_roots_pem[] = {\n${bytes}0x00};\n"
  "extern \"C\" const unsigned long kelvo_builtin_roots_pem_len = ${byte_len};\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
