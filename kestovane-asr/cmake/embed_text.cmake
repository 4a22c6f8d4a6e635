# cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DNAMESPACE=<ns> -DSYMBOL=<name> -P embed_text.cmake
# Writes a C++ source holding the file's bytes as a std::string_view constant. Every byte is
# a \x escape, so no content of the file can end the literal or change its meaning.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" bytes "${hex}")
# 32 bytes per source line (CMake regexes have no repeat counts).
string(REPEAT "\\\\x[0-9a-f][0-9a-f]" 32 line_pattern)
string(REGEX REPLACE "(${line_pattern})" "\\1\"\n    \"" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT}; do not edit.\n"
"#include <string_view>\n\n"
"namespace ${NAMESPACE} {\n"
"extern const std::string_view ${SYMBOL};\n"
"constinit const std::string_view ${SYMBOL}{\n    \"${bytes}\",\n    ${size}};\n"
"}  // namespace ${NAMESPACE}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
