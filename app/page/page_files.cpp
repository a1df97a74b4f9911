/*
 * Splits page requests between the API callback and the embedded files. A file request passes the
 * method check, then an exact name lookup, and leaves with a type taken from its extension.
 * Opening looks up "/" first, so a PageFiles obtained that way can show the start page.
 */
#include "page/page_files.hpp"

#include <algorithm>

namespace veloway::page {

std::string_view contentTypeOf(std::string_view name) {
  struct Entry {
    std::string_view ext, type;
  };
  static constexpr Entry kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".svg", "image/svg+xml"}, {".png", "image/png"}, {".ico", "image/x-icon"},
      {".woff2", "font/woff2"}, {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& e : kTypes) {
    // Case matters: "a.png" is an image, "a.PNG" falls through to the default.
    if (name.ends_with(e.ext)) return e.type;
  }
  return "application/octet-stream";
}

Result<PageFiles> PageFiles::Open() {
  PageFiles files(embeddedFiles());
  if (files.find("/") == nullptr) return fail("open dist/index.html: file does not exist");
  return files;
}

const EmbeddedFile* PageFiles::find(std::string_view path) const {
  if (!path.starts_with('/')) return nullptr;
  std::string name(path.substr(1));
  // "/" becomes "index.html" and "/docs/" becomes "docs/index.html", while "/docs" stays "docs"
  // and needs a file of exactly that name.
  if (name.empty() || name.ends_with('/')) name += "index.html";
  auto it = std::find_if(files_.begin(), files_.end(), [&](const EmbeddedFile& f) { return f.name == name; });
  return it == files_.end() ? nullptr : &*it;
}

api::Response PageFiles::serve(const api::Request& req) const {
  if (req.method != "GET" && req.method != "HEAD") return api::textResponse(405, "405 method not allowed");
  const EmbeddedFile* f = find(req.path);
  if (f == nullptr) return api::textResponse(404, "404 page not found");
  api::Response r;
  r.set("Content-Type", std::string(contentTypeOf(f->name)));
  // The files change with the program; a cached copy from an older build
  // must not be mixed with a newer one.
  r.set("Cache-Control", "no-cache");
  // HEAD keeps the status and headers of GET but leaves the body empty.
  if (req.method == "GET") r.body = std::string(f->data);
  return r;
}

api::Response serveRequest(const PageFiles& files, const APIFunction& api, const api::Request& req) {
  if (isAPIPath(req.path)) return api(req);
  return files.serve(req);
}

}  // namespace veloway::page
