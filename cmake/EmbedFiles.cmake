# Writes a C++ source that holds the bytes of files, for programs that carry
# them built in (cmake -P, at build time).
#   -DROOT=<folder> -DOUTPUT=<file.cpp> -DHEADER=<include> -DNAMESPACE=<ns> -DFILES=<a|b/c|...>
# The source defines `const EmbeddedFile kEmbeddedFiles[]` and `kEmbeddedFileCount`
# in NAMESPACE, declared by HEADER; the files keep the order of FILES.
string(REPLACE "|" ";" FILES "${FILES}")
set(body "// Generated from ${ROOT}; do not edit.\n#include \"${HEADER}\"\n\nnamespace ${NAMESPACE} {\nnamespace {\n")
set(entries "")
set(index 0)
foreach(relative IN LISTS FILES)
  file(READ "${ROOT}/${relative}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  if(size GREATER 0)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  else()
    set(bytes "0")
  endif()
  string(APPEND body "const unsigned char embedded_${index}[] = {${bytes}};\n")
  string(APPEND entries "    {\"${relative}\", reinterpret_cast<const char*>(embedded_${index}), ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND body "}  // namespace\n\nconst EmbeddedFile kEmbeddedFiles[] = {\n${entries}};\nconst std::size_t kEmbeddedFileCount = ${index};\n\n}  // namespace ${NAMESPACE}\n")
file(WRITE "${OUTPUT}.new" "${body}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
