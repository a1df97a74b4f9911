// Builds tar archives in memory for the extraction tests, gzip-compressed or
// not, with regular files, folders and links under any name.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <string>
#include <vector>

namespace veloway::quicktunnel::testsupport {

// One member of the archive. Names are passed on unchanged, so a test can use absolute paths or
// "..".
struct Entry {
  enum Kind { File, Dir, Symlink, Hardlink };
  std::string name;
  std::string content;  // file bytes, or the link's target
  Kind kind = File;
  // Lets the header state a size that differs from the content. With 100 here and 3 bytes of
  // content, the header says 100.
  long long declaredSize = -1;  // a file's size in its header; -1: the content's
};

// Returns the finished archive as bytes in a string. Entries are written in the given order, and
// duplicates are kept.
inline std::string buildArchive(const std::vector<Entry>& entries, bool gzip = true) {
  std::string out;
  archive* a = archive_write_new();
  if (gzip) archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // Turns off the padding of the last block, which would otherwise fill it up to the full block
  // size.
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* data, const void* buf, size_t n) -> la_ssize_t {
        // The library hands over its output in pieces; returning n tells it that the whole piece
        // was taken.
        static_cast<std::string*>(data)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_perm(en, 0755);
    switch (e.kind) {
      case Entry::File:
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_size(en, e.declaredSize >= 0 ? e.declaredSize : static_cast<la_int64_t>(e.content.size()));
        break;
      case Entry::Dir:
        archive_entry_set_filetype(en, AE_IFDIR);
        break;
      case Entry::Symlink:
        archive_entry_set_filetype(en, AE_IFLNK);
        archive_entry_set_symlink(en, e.content.c_str());
        break;
      case Entry::Hardlink:
        // A hard link has the type of a regular file; the link target set next is what makes it a
        // link.
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_hardlink(en, e.content.c_str());
        break;
    }
    archive_write_header(a, en);
    // For links the content is the target and already in the header, so it must not be written as
    // data.
    if (e.kind == Entry::File && !e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(en);
  }
  // Closing writes the end of the archive and the last compressed bytes into out, so it has to
  // come before the return.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

}  // namespace veloway::quicktunnel::testsupport
