// temporary
#include "log_line.hpp"
#include "shell.hpp"
using namespace veloway;
int main(int argc, char** argv) {
  if (auto s = app::InitShell(argc, argv); !s) { app::logLine(s.error().message()); return 1; }
  auto files = page::PageFiles::Open();
  if (!files) { app::logLine("failed to create sub filesystem: " + files.error().message()); return 1; }
  auto r = app::RunShell({}, [&](const api::Request& req) {
    if (page::isAPIPath(req.path)) {
      api::Response resp; resp.status = 200; resp.set("Content-Type", "application/json");
      resp.body = "{\"method\":\"" + req.method + "\",\"path\":\"" + req.path + "\",\"len\":" + std::to_string(req.body.size()) + "}\n";
      fprintf(stderr, "API %s %s body=[%s]\n", req.method.c_str(), req.path.c_str(), req.body.c_str());
      return resp;
    }
    return files->serve(req);
  }, [] { fprintf(stderr, "shutdown hook\n"); });
  return 0;
}
