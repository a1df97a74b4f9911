// The page files compiled into the program (the folder app/dist), and the
// front of every page request: paths under /api go to the local control
// API, all others to these files.
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "api/http_message.hpp"
#include "base/error.hpp"

namespace veloway::page {

struct EmbeddedFile {
  std::string_view name;  // relative to the page folder, e.g. "index.html"
  std::string_view data;
};

// Every compiled-in file, in name order (generated at build time).
std::span<const EmbeddedFile> embeddedFiles();

// The Content-Type of a file, by its name's extension.
std::string_view contentTypeOf(std::string_view name);

// The page's files as one folder.
class PageFiles {
 public:
  // Fails when the compiled-in folder has no index.html.
  static Result<PageFiles> Open();

  // The file for a URL path: "/" and paths ending in "/" mean the
  // index.html of that folder. None for anything else.
  const EmbeddedFile* find(std::string_view path) const;

  // A GET or HEAD answer for the file at `path`, or 404.
  api::Response serve(const api::Request& req) const;

 private:
  explicit PageFiles(std::span<const EmbeddedFile> files) : files_(files) {}
  std::span<const EmbeddedFile> files_;
};

// True for the paths the local control API answers: a plain prefix test,
// so "/api", "/api/status" and "/apix" all qualify.
inline bool isAPIPath(std::string_view path) { return path.starts_with("/api"); }

using APIFunction = std::function<api::Response(const api::Request&)>;

// Routes one request: isAPIPath goes to `api`, everything else to the files.
api::Response serveRequest(const PageFiles& files, const APIFunction& api, const api::Request& req);

}  // namespace veloway::page
