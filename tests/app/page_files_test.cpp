// The page files compiled into the programs and the routing in front of
// them: which paths reach the local control API and which are files.
#include <gtest/gtest.h>

#include "page/page_files.hpp"

namespace {

using veloway::api::Request;
using veloway::api::Response;
using veloway::page::PageFiles;

TEST(PageFiles, HoldsThePage) {
  auto files = PageFiles::Open();
  ASSERT_TRUE(files.has_value()) << files.error().message();
  for (const char* path : {"/", "/index.html", "/style.css", "/app.js"}) {
    EXPECT_NE(files->find(path), nullptr) << path;
  }
  // Equal pointers, not just equal content: both paths lead to the same stored file.
  EXPECT_EQ(files->find("/"), files->find("/index.html"));
}

// Paths are looked up as written. Neither "/../index.html" nor "index.html" without its slash is
// tidied into a known name, so both give 404, while POST to a file that exists gives 405.
TEST(PageFiles, ServesFilesWithTheirTypes) {
  auto files = PageFiles::Open();
  ASSERT_TRUE(files.has_value());
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* type;
  } cases[] = {
      {"GET", "/", 200, "text/html; charset=utf-8"},
      {"GET", "/style.css", 200, "text/css; charset=utf-8"},
      {"GET", "/app.js", 200, "text/javascript; charset=utf-8"},
      {"HEAD", "/app.js", 200, "text/javascript; charset=utf-8"},
      {"GET", "/missing.js", 404, "text/plain; charset=utf-8"},
      {"GET", "/../index.html", 404, "text/plain; charset=utf-8"},
      {"GET", "index.html", 404, "text/plain; charset=utf-8"},
      {"POST", "/index.html", 405, "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    Response r = files->serve(Request{c.method, c.path, ""});
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    // Stops the test before the next line would dereference a missing header.
    ASSERT_NE(r.get("Content-Type"), nullptr);
    EXPECT_EQ(*r.get("Content-Type"), c.type) << c.path;
    // HEAD answers with the status and type of GET but an empty body. Bodies of error answers are
    // not checked.
    if (c.status == 200) {
      EXPECT_EQ(r.body.empty(), std::string(c.method) == "HEAD") << c.path;
    }
  }
  EXPECT_NE(files->serve(Request{"GET", "/", ""}).body.find("app.js"), std::string::npos);
}

TEST(PageFiles, APIPrefixIsAPlainTextTest) {
  auto files = PageFiles::Open();
  ASSERT_TRUE(files.has_value());
  std::vector<std::string> seen;
  veloway::page::APIFunction api = [&](const Request& req) {
    seen.push_back(req.path);
    Response r;
    // A status the page files do not use marks answers that came from the API function.
    r.status = 299;
    return r;
  };
  // A bare prefix is enough: "/apix" goes to the API, and so does "/api/../index.html", because
  // dots are not resolved before the choice.
  for (const char* path : {"/api", "/api/", "/api/session", "/apix", "/api/../index.html"}) {
    EXPECT_EQ(veloway::page::serveRequest(*files, api, Request{"GET", path, ""}).status, 299) << path;
  }
  for (const char* path : {"/", "/index.html", "/ap", "/API/session", "/x/api"}) {
    // The prefix is case-sensitive and must stand at the start of the path.
    EXPECT_NE(veloway::page::serveRequest(*files, api, Request{"GET", path, ""}).status, 299) << path;
  }
  // Five calls are those of the first loop, so none of the file paths reached the API function.
  EXPECT_EQ(seen.size(), 5u);
}

}  // namespace
