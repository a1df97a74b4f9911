# Writes a C++ source that holds every file below DIR as a byte array, for
# page files that are compiled into a program.
#   cmake -DDIR=<folder> -DOUT=<file.cpp> -P embed_files.cmake
# The generated source defines veloway::page::embeddedFiles() (see
# app/page/page_files.hpp): the files in name order, names relative to DIR
# with "/" between folders.
file(GLOB_RECURSE files RELATIVE ${DIR} ${DIR}/*)
list(SORT files)
set(arrays "")
set(entries "")
set(i 0)
foreach(name ${files})
  file(READ ${DIR}/${name} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # An empty file still needs one element; its size stays 0.
  if(size EQUAL 0)
    set(bytes "0")
  endif()
  string(APPEND arrays "const unsigned char file${i}[] = {${bytes}};\n")
  string(APPEND entries "    {\"${name}\", std::string_view(reinterpret_cast<const char*>(file${i}), ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()
set(text "// Generated from the page folder at build time; do not edit.
#include <span>
#include <string_view>

#include \"page/page_files.hpp\"

namespace veloway::page {
namespace {
${arrays}
const EmbeddedFile kFiles[] = {
${entries}    {\"\", std::string_view()},
};
}  // namespace

std::span<const EmbeddedFile> embeddedFiles() { return std::span<const EmbeddedFile>(kFiles, ${i}); }

}  // namespace veloway::page
")
# Rewrite only on change, so that an unchanged page does not relink.
if(EXISTS ${OUT})
  file(READ ${OUT} old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE ${OUT} "${text}")
